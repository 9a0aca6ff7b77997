// The tests' answers to the real file panel: taken whatever has keyboard
// focus, and a panel that an answer cannot close is reported with what it
// shows and closed within seconds.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <fstream>

#include "AppTestSupport.h"
#include "FilePanels.h"
#include "app/shell/PickFile.h"

namespace fs = std::filesystem;

namespace {

// Runs real Qt file panels over an exposed window and lets timers work them while the opening call
// blocks. Each test therefore arms `answerNextFilePanel` before it calls `pickFile` or `exec`,
// which return only once the panel is gone. Panel failures go to `failures` instead of the handler
// the tests' main installs, so a test can expect one without failing itself. The two focus tests
// also arm a second timer that puts the keyboard in the name field first.
class FilePanels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder; the
    // removal clears what an earlier process with the same id left.
    dir = fs::temp_directory_path() / ("corvane-file-panels-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "rows.jsonl") << "{}\n";
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    saved = apptest::filePanelFailureHandler();
    apptest::filePanelFailureHandler() = [this](const std::string& m) { failures.push_back(m); };
  }
  void TearDown() override {
    // The handler is shared by the whole program and the replacement captures this fixture, so it
    // has to be put back before the fixture is destroyed.
    apptest::filePanelFailureHandler() = saved;
    fs::remove_all(dir);
  }
  // Gives the panel's file-name field keyboard focus as soon as it shows,
  // the state in which choosing a file programmatically writes nothing.
  void focusTheNameFieldOfTheNextPanel() {
    auto focus = std::make_shared<std::function<void()>>();
    *focus = [this, focus] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // Looks again every 5 ms, where the answer looks every 20 ms, so the focus is normally in
      // place before the path is typed.
      if (!dialog) return QTimer::singleShot(5, *focus);
      // A widget holds keyboard focus only inside the active window, so the panel is activated
      // before its field.
      QApplication::setActiveWindow(dialog);
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      if (!name) return;
      name->setFocus(Qt::OtherFocusReason);
      nameFieldFocused = name->hasFocus();
    };
    QTimer::singleShot(0, *focus);
  }

  fs::path dir;
  QWidget window;
  std::vector<std::string> failures;
  // Shows that the focus really landed; without it the two focus tests could pass without meeting
  // the case they are about.
  bool nameFieldFocused = false;
  std::function<void(const std::string&)> saved;
};

TEST_F(FilePanels, AFileIsTakenWhileTheNameFieldHasFocus) {
  focusTheNameFieldOfTheNextPanel();
  apptest::answerNextFilePanel((dir / "rows.jsonl").string(), {20000, 3000});
  const auto chosen = app::pickFile({"jsonl", "json"}, &window);
  EXPECT_TRUE(nameFieldFocused) << "the field had focus when the answer came";
  EXPECT_EQ(chosen, std::optional<std::string>((dir / "rows.jsonl").string()));
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(FilePanels, AFolderIsTakenWhileTheNameFieldHasFocus) {
  QFileDialog dialog(&window, QStringLiteral("Choose where to save"));
  // Qt's own panel has the `fileNameEdit` field that both the focus helper and the answer look up
  // by name.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  focusTheNameFieldOfTheNextPanel();
  apptest::answerNextFilePanel((dir / "folder").string(), {20000, 3000});
  ASSERT_EQ(dialog.exec(), QDialog::Accepted) << (failures.empty() ? "" : failures.front());
  EXPECT_TRUE(nameFieldFocused) << "the field had focus when the answer came";
  EXPECT_EQ(dialog.selectedFiles(), QStringList{QString::fromStdString((dir / "folder").string())});
}

TEST_F(FilePanels, ACancelledPanelChoosesNothing) {
  apptest::answerNextFilePanel("");
  EXPECT_EQ(app::pickFile({"jsonl"}, &window), std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(FilePanels, APanelTheAnswerCannotCloseIsReportedAndClosed) {
  // A file that is not there: the panel says so in a message box and stays.
  QElapsedTimer timer;
  timer.start();
  // One second after the answer the watch reports, dismisses the message box and then rejects the
  // panel, which is why nothing is chosen.
  apptest::answerNextFilePanel((dir / "missing.jsonl").string(), {20000, 1000});
  EXPECT_EQ(app::pickFile({"jsonl"}, &window), std::nullopt);
  EXPECT_LT(timer.elapsed(), 15000) << "closed by the answer's own bound";
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("did not close"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("missing.jsonl"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("in folder " + dir.string()), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("message box"), std::string::npos) << failures[0];
}

TEST_F(FilePanels, AnAnswerNoPanelTakesIsReported) {
  // The wait grows by 20 ms a look and must exceed 200, so the eleventh look, at 220, reports.
  apptest::answerNextFilePanel((dir / "rows.jsonl").string(), {200, 1000});
  // The looks are timer events, so the event loop has to run for the report to come.
  apptest::waitUntil([&] { return !failures.empty(); }, 5000);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("no file panel opened"), std::string::npos) << failures[0];
  EXPECT_EQ(apptest::lastFilePanelFailure(), failures[0]);
}

}  // namespace
