// The window shows only the current run: a model trained once on a copy of
// the shipped receipts, scored and packaged through the window, then another
// model chosen or the training file edited in place. What the footer, the
// forward button, the rail and the pages say is read as a screen reader
// reads it, through the accessible interfaces.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "AccessibleHands.h"
#include "AppTestSupport.h"
#include "FilePanels.h"
#include "app/shell/ContentView.h"
#include "app/shell/NavigationRules.h"
#include "app/steps/score/ScoreStep.h"
#include "app/steps/ship/ShipStep.h"
#include "app/theme/TextBlock.h"
#include "assistant/AssistantLog.h"
#include "assistant/ResultsReview.h"
#include "steps/TrainedEngineSuite.h"

using namespace app;
using namespace apptest;

namespace {

// A review backend that counts the requests and never answers.
struct CountingBackend : assistant::AssistantBackend {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::string id() const override { return "counting"; }
  void complete(const assistant::AssistantRequest&, assistant::Callback<assistant::AssistantRawResponse>) override {
    ++*calls;
  }
};

QString accessibleName(QWidget* w) {
  QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
  return a ? a->text(QAccessible::Name) : QStringLiteral("<none>");
}
bool accessiblyEnabled(QWidget* w) {
  QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
  return a && !a->state().disabled;
}
QWidget* shown(QWidget* root, const QString& name) {
  for (QWidget* w : root->findChildren<QWidget*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}
// Whether a text the user can see under `root` reads `text`, as a screen
// reader finds it.
bool reads(QWidget* root, const QString& text) {
  for (QWidget* w : root->findChildren<QWidget*>())
    if (w->isVisible() && accessibleName(w) == text) return true;
  return false;
}

class CurrentRunTest : public TrainedEngineSuite<2, true> {
 protected:
  void SetUp() override {
    TrainedEngineSuite::SetUp();
    if (IsSkipped()) return;
    wizard = std::make_unique<WizardModel>(resourcesCLI(), commands.commands());
    wizard->setDatasetPath(dataset.string());
    wizard->setSelectedModelID("stories260K");
    // The suite's run stands for one this wizard's Train step started.
    wizard->setOwnsEngineRun(true);
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    content = new ContentView(*wizard, *engine);
    layout->addWidget(content);
    window->resize(1400, 900);
    wizard->setStarted(true);
    window->show();
    settle();
  }
  void TearDown() override {
    QObject::disconnect(goesAway_);
    window.reset();
    commands.releaseAll();
  }
  void at(Step step) {
    wizard->setStep(step);
    settle();
  }
  // Presses "Create the package" on the window's Ship step with `chosen` as
  // the folder the panel gives, and waits for the export to end.
  void pressCreate(const std::string& name, const fs::path& chosen) {
    at(Step::export_);
    auto* ship = content->findChild<ShipStep*>();
    ASSERT_TRUE(ship);
    ship->setFolderChooser([chosen](QFileDialog&) { return std::optional<std::string>(chosen.string()); });
    wizard->setExportName(name);
    wizard->setVerifyExport(false);
    settle();
    auto* create = shown(ship, "ship.create");
    ASSERT_TRUE(create);
    create->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(actAccessibly(static_cast<QAbstractButton*>(create)));
    ASSERT_TRUE(waitUntil([] { return !engine->exporting(); }, 300000));
    settle();
  }
  // Packages into a folder of the workspace.
  void packageThroughTheWindow(const std::string& name, const std::string& folder) {
    const fs::path chosen = workspace->dir() / folder;
    fs::create_directories(chosen);
    pressCreate(name, chosen);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(engine->exportedPackage()) << ::testing::PrintToString(engine->exportLog());
  }
  // A folder that becomes a file once the export has started: the Ship step
  // takes it when it is chosen, and the package folder cannot be made in it
  // when the run has ended.
  fs::path notAFolder() {
    const fs::path path = workspace->dir() / "not a folder";
    std::error_code ec;
    if (!fs::is_directory(path, ec)) fs::remove(path, ec);
    fs::create_directories(path);
    if (!goesAway_)
      goesAway_ = QObject::connect(engine, &engine::Engine::exportingChanged, [path] {
        std::error_code gone;
        if (!engine->exporting() || !fs::is_directory(path, gone)) return;
        fs::remove_all(path, gone);
        std::ofstream(path) << "x";
      });
    return path;
  }
  QMetaObject::Connection goesAway_;
  // The last export failed to save: the keyboard is on the log, and the line
  // that says why shows whole inside the log box and, `onThePage`, above the
  // footer.
  void expectTheReasonWhole(bool onThePage = true) {
    auto* ship = content->findChild<ShipStep*>();
    ASSERT_TRUE(ship);
    ASSERT_FALSE(engine->exportedPackage());
    ASSERT_FALSE(engine->exportLog().empty());
    ASSERT_EQ(engine->exportLog().back().rfind("Failed to save package: ", 0), 0u)
        << ::testing::PrintToString(engine->exportLog());
    auto* log = ship->findChild<QScrollArea*>("ship.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(QApplication::focusWidget(), log) << accessibleName(QApplication::focusWidget()).toStdString();
    const auto lines = ship->findChildren<TextBlock*>("ship.logLine");
    ASSERT_FALSE(lines.isEmpty());
    TextBlock* reason = lines.back();
    ASSERT_EQ(reason->text().toStdString(), engine->exportLog().back());
    const QRect inLog(reason->mapTo(log->viewport(), QPoint(0, 0)), reason->size());
    EXPECT_TRUE(log->viewport()->rect().contains(inLog))
        << "at y " << inLog.top() << "-" << inLog.bottom() << ", the log shows to " << log->viewport()->height();
    // What shows of the lines is also what the box itself covers.
    EXPECT_TRUE(log->rect().contains(log->viewport()->geometry()))
        << "the lines' view ends at y " << log->viewport()->geometry().bottom() << ", the box at " << log->rect().bottom();
    if (!onThePage) return;
    auto* page = content->findChild<QScrollArea*>("detail.scroll");
    const QRect inPage(reason->mapTo(page->viewport(), QPoint(0, 0)), reason->size());
    EXPECT_TRUE(page->viewport()->rect().contains(inPage))
        << "at y " << inPage.top() << "-" << inPage.bottom() << ", the page shows to " << page->viewport()->height();
  }
  QString footer() { return accessibleName(content->findChild<QWidget*>("footer.status")); }
  QWidget* forward() {
    for (auto* b : content->findChildren<QAbstractButton*>())
      if (b->isVisible() && (b->text() == "Next" || b->text() == "Done")) return b;
    return nullptr;
  }

  ScriptedCommands commands;
  std::unique_ptr<WizardModel> wizard;
  std::unique_ptr<QWidget> window;
  ContentView* content = nullptr;
};

}  // namespace

// Item 1 (and item 5 at the end of an export): scored and packaged, then
// another model chosen: neither the footer nor Done nor the review speaks of
// the first model's run; choosing it back brings them back.
TEST_F(CurrentRunTest, AnotherModelsRunReachesNoFooterNoDoneAndNoReview) {
  // Scored, with a review that only counts what it is asked.
  auto backend = std::make_shared<CountingBackend>();
  auto review = std::make_shared<assistant::ResultsReview>(
      [backend] { return backend; }, std::make_shared<assistant::AssistantLog>(workspace->dir() / "assistant.jsonl"));
  {
    ScoreStep score(*wizard, *engine, review);
    settle();
    ASSERT_TRUE(waitUntil([&] { return !score.readingRows(); }));
    score.setSampleSize(2);
    ASSERT_TRUE(score.canScore());
    score.score();
    ASSERT_TRUE(waitUntil([] { return !engine->evalRunning() && !engine->heldOutLossRunning(); }, 300000));
    settle();
  }
  ASSERT_TRUE(engine->evalAdapted()) << engine->evalError().value_or("no scores");

  // Packaged through the window's Ship step.
  packageThroughTheWindow("ReceiptKit", "Packages");
  if (HasFatalFailure()) return;
  EXPECT_EQ(footer(), "Package ready \u00B7 ReceiptKit");
  EXPECT_TRUE(accessiblyEnabled(forward())) << "Done, once a package of this run is made";
  // Item 5: the control the keyboard is handed shows whole above the footer.
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused && accessibleName(focused) == "Show in File Manager") << accessibleName(focused).toStdString();
  auto* page = content->findChild<QScrollArea*>("detail.scroll");
  const QRect inPage(focused->mapTo(page->viewport(), QPoint(0, 0)), focused->size());
  EXPECT_TRUE(page->viewport()->rect().contains(inPage))
      << "at y " << inPage.top() << "-" << inPage.bottom() << ", the page shows to " << page->viewport()->height();

  const int reviewsBefore = *backend->calls;
  wizard->setSelectedModelID("my-2-layer-model");
  settle();
  EXPECT_TRUE(reads(content, "Train a model first \u2014 there's nothing to package yet."));
  EXPECT_EQ(footer(), "Package it for an app");
  EXPECT_FALSE(accessiblyEnabled(forward())) << "Done for another model's package";

  // The Score step's footer and its review card, with another model chosen.
  at(Step::score);
  EXPECT_EQ(footer(), "Score it on examples it hasn't seen");
  EXPECT_FALSE(engineStateOf(*engine, *wizard).evalAccuracy) << "another model's figure reaches the footer's rules";
  EXPECT_TRUE(reads(content, "Train a model first \u2014 there's nothing to score yet."));
  {
    ScoreStep score(*wizard, *engine, review);
    score.resize(900, 1400);
    score.show();
    settle();
    waitUntil([&] { return !score.readingRows(); });
    settle();
    EXPECT_FALSE(shown(&score, "panel.Is this good enough to ship?")) << "a review card of another model's scores";
    EXPECT_EQ(*backend->calls, reviewsBefore) << "another model's scores were sent for review";
  }

  // Item 8: nor the Result step's facts of that run.
  at(Step::result);
  ASSERT_GT(engine->peakRssMB(), 0);
  const QString memory = QString::asprintf("%.0f MB", engine->peakRssMB());
  EXPECT_FALSE(reads(content, memory)) << "the memory another model's run used";

  // The run's own model again: its figures are the current ones once more.
  wizard->setSelectedModelID("stories260K");
  settle();
  EXPECT_TRUE(reads(content, memory));
  {
    // The Score step's line (its screen is not shown here: it would ask the
    // assistant for its review).
    const EngineState state = engineStateOf(*engine, *wizard);
    ASSERT_TRUE(state.evalAccuracy);
    WizardModel& w = *wizard;
    const Step was = w.step();
    w.setStep(Step::score);
    EXPECT_TRUE(NavigationRules(w, state).footerStatus().endsWith("% of fields right on held-out examples"));
    w.setStep(was);
  }
  at(Step::export_);
  EXPECT_EQ(footer(), "Package ready \u00B7 ReceiptKit");
  EXPECT_TRUE(accessiblyEnabled(forward()));
}

// Item 3: the training file rewritten in place is another file: the run made
// from it is no longer the current one, and the check says so.
TEST_F(CurrentRunTest, AFileEditedInPlaceIsNoLongerTheRunsFile) {
  at(Step::train);
  // Start training, whatever it is titled now.
  auto startButton = [&]() -> QWidget* {
    for (auto* b : content->findChildren<QAbstractButton*>())
      if (b->isVisible() && (accessibleName(b) == "Start training" || accessibleName(b) == "Train again")) return b;
    return nullptr;
  };
  auto trainRow = [&] { return content->findChild<QWidget*>("rail.Train"); };
  ASSERT_EQ(engine->phase(), "done");
  EXPECT_TRUE(wizard->ownsEngineRun());
  EXPECT_EQ(trainRow()->accessibleDescription(), "done");
  int published = 0;
  QObject::connect(wizard.get(), &WizardModel::ownsEngineRunChanged, [&] { ++published; });

  // Fewer rows, written over the same file.
  const std::string whole = readFile(dataset);
  const auto stamp = fs::last_write_time(dataset);
  std::string fewer;
  {
    std::istringstream lines(whole);
    std::string line;
    for (int i = 0; i < 10 && std::getline(lines, line); ++i) fewer += line + "\n";
  }
  writeFile(dataset, fewer);
  // The check of the file, as "Check the file again" starts it.
  wizard->validate();
  settle();
  EXPECT_FALSE(wizard->ownsEngineRun());
  EXPECT_EQ(published, 1) << "the change is published";
  EXPECT_NE(footer(), QString::fromStdString(engine->trainStatus())) << "the edited file's run is shown as done";
  EXPECT_TRUE(trainRow()->accessibleDescription().isEmpty()) << "the rail ticks the run of the file as it was";
  at(Step::score);
  at(Step::train);
  ASSERT_TRUE(startButton());
  EXPECT_EQ(accessibleName(startButton()), "Start training");

  // The file as it was: the run's own again.
  writeFile(dataset, whole);
  fs::last_write_time(dataset, stamp);
  at(Step::score);
  at(Step::train);
  EXPECT_TRUE(wizard->ownsEngineRun());
  EXPECT_EQ(accessibleName(startButton()), "Train again");
}

// Item 1: a newer run of the same model and file is the current one; the
// package made from the run before is not its package.
TEST_F(CurrentRunTest, ANewerRunIsNotShownAsPackaged) {
  packageThroughTheWindow("EarlierKit", "Earlier");
  if (HasFatalFailure()) return;
  ASSERT_EQ(footer(), "Package ready \u00B7 EarlierKit");

  std::string why;
  ASSERT_TRUE(trainShippedModel(*engine, 2, why, dataset)) << why;
  wizard->setOwnsEngineRun(true);
  settle();
  EXPECT_FALSE(engine->exportedPackage()) << "the earlier run's package stays with the newer run";
  EXPECT_EQ(footer(), "Package it for an app");
  EXPECT_FALSE(accessiblyEnabled(forward())) << "Done for a package of the run before";
  EXPECT_TRUE(content->findChild<QWidget*>("rail.Ship")->accessibleDescription().isEmpty()) << "Ship ticked";
}

// An export that fails to save: the keyboard is on the log, and the line that
// says why shows whole, inside the log box and above the footer.
TEST_F(CurrentRunTest, AFailedSaveShowsItsReasonWholeAboveTheFooter) {
  // The smallest window the wizard opens at.
  window->resize(1000, 700);
  pressCreate("ReasonKit", notAFolder());
  if (HasFatalFailure()) return;
  expectTheReasonWhole();
  // The window made larger and smaller again: the box follows its lines,
  // which wrap anew at every width.
  for (const QSize size : {QSize(1024, 700), QSize(1400, 870), QSize(1000, 700), QSize(1400, 900)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    window->resize(size);
    settle();
    expectTheReasonWhole(false);
  }
}

// Create pressed by the pointer, which leaves the keyboard where it was: on
// the last package, which the run takes away, or on the log of the last
// failure, which the run rewrites. Either way the run's end shows its reason
// whole, wherever the page was scrolled to.
TEST_F(CurrentRunTest, APointerPressOfCreateEndsOnTheReasonWholeWhereverTheKeyboardWas) {
  window->resize(1000, 700);
  packageThroughTheWindow("PointerKit", "Packages");
  if (HasFatalFailure()) return;
  auto* ship = content->findChild<ShipStep*>();
  ASSERT_EQ(accessibleName(QApplication::focusWidget()), "Show in File Manager");
  // The panel opens in front of the window and closes, as a person's does;
  // what it answers is a folder the package cannot be saved in by the end.
  QWidget* shownWindow = window.get();
  ship->setFolderChooser([this, shownWindow](QFileDialog& dialog) {
    answerNextFilePanel({});
    dialog.exec();
    // The window manager gives the window back its activation afterwards.
    QTimer::singleShot(0, shownWindow, [shownWindow] { shownWindow->activateWindow(); });
    return std::optional<std::string>(notAFolder().string());
  });
  auto* page = content->findChild<QScrollArea*>("detail.scroll");
  for (const char* held : {"on the package the run takes away", "on the log, scrolled away from"}) {
    SCOPED_TRACE(held);
    auto* create = shown(ship, "ship.create");
    ASSERT_TRUE(create);
    QTest::mouseClick(create, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return !engine->exporting(); }, 300000));
    settle();
    expectTheReasonWhole();
    // The wheel takes the page back to its top.
    page->verticalScrollBar()->setValue(0);
    settle();
  }
}
