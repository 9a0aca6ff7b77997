// The shell on screen (offscreen platform): welcome screen, rail, footer,
// trained-models sheet, menus, the sign-in window, the quit path, and the
// theme's controls.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <map>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QWheelEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QProcess>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QInputMethodEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <csignal>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "AccessibleHands.h"
#include "AppTestSupport.h"
#include "app/shell/ContentView.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/FlowWrap.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/shell/MainWindow.h"
#include "app/shell/QuitSignals.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/TrainedModelsView.h"
#include "app/shell/WelcomeView.h"
#include "app/shell/WizardModel.h"
#include "app/steps/model/ModelDetailSheet.h"
#include "app/steps/train/LossChart.h"
#include "app/theme/NamedComboBox.h"
#include "app/theme/RingedScrollArea.h"
#include "assistant/CodexAppServer.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "engine/Workspace.h"

using namespace app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Receives what "Show" asks the desktop to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane = std::make_unique<CorvaneApp>(
        std::make_unique<engine::Engine>(),
        std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    apptest::settle();
  }
  void TearDown() override {
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
  }

  ContentView& content() { return *corvane->window().content(); }
  WizardModel& wizard() { return corvane->wizard(); }
  QString currentStep() { return content().findChild<QLabel*>("wizard.currentStep")->text(); }
  template <class T = QAbstractButton>
  T* button(const QString& name, QWidget* in = nullptr) {
    QWidget* root = in ? in : static_cast<QWidget*>(&corvane->window());
    for (T* b : root->findChildren<T*>(name))
      if (b->isVisible()) return b;
    return nullptr;
  }
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  TrainedModelsView* openSheetFromWelcome() {
    click(button("Trained models", content().welcome()));
    return listed(content().sheet());
  }
  // The sheet lists the runs off the GUI thread.
  TrainedModelsView* listed(TrainedModelsView* sheet) {
    if (sheet) EXPECT_TRUE(apptest::waitUntil([&] { return sheet->listed(); })) << "the runs were never listed";
    apptest::settle();
    return sheet;
  }

  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::unique_ptr<CorvaneApp> corvane;
};

}  // namespace

TEST_F(ShellTest, WelcomeLeadsIntoTheStepsAndBackOutKeepingEverything) {
  EXPECT_EQ(content().currentWidget(), content().welcome());
  corvane->window().resize(600, 400);
  EXPECT_GE(corvane->window().width(), 1000) << "the window cannot be made smaller";
  EXPECT_GE(corvane->window().height(), 700) << "the window cannot be made smaller";

  click(button("Add intelligence to my app"));
  EXPECT_TRUE(wizard().started());
  EXPECT_EQ(currentStep(), "Task");
  EXPECT_EQ(button("Next"), nullptr) << "the Task step has no forward button";
  ASSERT_NE(button("Back"), nullptr);
  EXPECT_NE(content().stepBody()->findChild<QWidget*>("goalPanel"), nullptr) << "the Task step shows its goal panel";

  // The rail does not gate: straight to Ship on a fresh wizard.
  click(button("rail.Ship"));
  EXPECT_EQ(currentStep(), "Ship");
  ASSERT_NE(button("Done"), nullptr);
  EXPECT_FALSE(button("Done")->isEnabled()) << "no package exported yet";
  EXPECT_EQ(content().findChild<TextBlock*>("footer.status")->text(), "Package it for an app");

  click(button("Back"));
  EXPECT_EQ(currentStep(), "Result");
  ASSERT_NE(button("Next"), nullptr);
  EXPECT_TRUE(button("Next")->isEnabled());
  click(button("Next"));
  EXPECT_EQ(currentStep(), "Ship");

  // Data sub-parts: three rows for the starter examples, each a shortcut.
  const auto parts = content().findChildren<QAbstractButton*>(QRegularExpression("^rail\\.part\\."));
  EXPECT_EQ(parts.size(), 3);
  click(button("rail.part.Review and approve"));
  EXPECT_EQ(currentStep(), "Data");
  EXPECT_EQ(wizard().dataStepPart(), DataStepPart::check);
  EXPECT_FALSE(button("Next")->isEnabled()) << "starter examples never lead on";
  click(button("Back"));
  EXPECT_EQ(wizard().dataStepPart(), DataStepPart::add);
  click(button("Back"));
  click(button("Back"));
  EXPECT_EQ(currentStep(), "Model");
  EXPECT_FALSE(button("Next")->isEnabled()) << "no base model chosen";
  click(button("Back"));
  EXPECT_EQ(currentStep(), "Task");
  wizard().setGoalDescription("Read receipts");
  click(button("Back"));
  EXPECT_EQ(content().currentWidget(), content().welcome());
  EXPECT_EQ(content().stepBody(), nullptr) << "the step screen goes with the wizard layout";

  click(button("Add intelligence to my app"));
  EXPECT_EQ(currentStep(), "Task");
  EXPECT_EQ(wizard().goalDescription(), "Read receipts");
}

TEST_F(ShellTest, AStepScreenIsMadeAfreshEachTimeItIsShown) {
  click(button("Add intelligence to my app"));
  click(button("rail.Model"));
  QPointer<QWidget> first = content().stepBody();
  click(button("rail.Model"));
  EXPECT_EQ(content().stepBody(), first.data()) << "the same step stays";
  click(button("rail.Data"));
  click(button("rail.Model"));
  EXPECT_TRUE(first.isNull());
  EXPECT_NE(content().stepBody(), nullptr);
}

TEST_F(ShellTest, UploadedExamplesHaveTwoSubPartsAndLeadStraightToTraining) {
  click(button("Add intelligence to my app"));
  wizard().setDatasetOrigin(DatasetOrigin::uploaded);
  wizard().setValidation(apptest::report(5, true));
  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::add);
  apptest::settle();
  EXPECT_EQ(content().findChildren<QAbstractButton*>(QRegularExpression("^rail\\.part\\.")).size(), 2);
  click(button("Next"));
  EXPECT_EQ(currentStep(), "Train");
  click(button("Back"));
  EXPECT_EQ(currentStep(), "Data");
  EXPECT_EQ(wizard().dataStepPart(), DataStepPart::add);
}

// No model is downloaded here: the welcome screen promises none.
TEST_F(ShellTest, TheWelcomeScreenSaysWhereTheModelComesFrom) {
  QStringList texts;
  for (TextBlock* t : content().welcome()->findChildren<TextBlock*>()) texts << t->text();
  for (QLabel* l : content().welcome()->findChildren<QLabel*>()) texts << l->text();
  const QString all = texts.join('\n');
  EXPECT_TRUE(all.contains("this computer's models folder")) << all.toStdString();
  for (const char* promise : {"fetch", "download"})
    EXPECT_FALSE(all.contains(promise, Qt::CaseInsensitive)) << promise;
}

// The whole window, menu bar included, fits a 1000 x 700 screen with the
// footer's buttons and the rail's foot inside it.
TEST_F(ShellTest, TheWholeWindowFitsA1000By700Screen) {
  QMainWindow& window = corvane->window();
  EXPECT_EQ(window.minimumSize(), QSize(1000, 700));
  window.resize(1000, 700);
  apptest::settle();
  EXPECT_EQ(window.size(), QSize(1000, 700));
  click(button("Add intelligence to my app"));
  click(button("rail.Result"));
  ASSERT_EQ(currentStep(), "Result");
  const QRect inside = window.rect();
  for (const char* name : {"Back", "Next", "Trained models"}) {
    QAbstractButton* b = button(name, name == std::string("Trained models") ? content().wizardBody() : nullptr);
    ASSERT_NE(b, nullptr) << name;
    const QRect at(b->mapTo(&window, QPoint(0, 0)), b->size());
    EXPECT_TRUE(inside.contains(at)) << name << " at " << at.y() << "+" << at.height();
    EXPECT_GE(b->height(), b->minimumSizeHint().height()) << name << " is squeezed";
  }
  window.resize(900, 600);
  apptest::settle();
  EXPECT_EQ(window.size(), QSize(1000, 700)) << "no smaller than the screen it fits";
}

TEST_F(ShellTest, TrainedModelsSheetListsRunsNewestFirstAndReopensOne) {
  const auto now = std::chrono::system_clock::now();
  const fs::path older = apptest::makeTrainedRun(workspace.root(), "receipt parser v2", now - 48h, 12, "/c/answer.schema.toml");
  const fs::path newer = apptest::makeTrainedRun(workspace.root(), "model-2026-03-01T09-00-00", now - 1h, 30, std::nullopt);

  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->size(), QSize(780, 540));
  ASSERT_EQ(sheet->models().size(), 2u);
  EXPECT_EQ(sheet->models()[0].name, "model-2026-03-01T09-00-00");
  EXPECT_EQ(content().currentWidget(), content().welcome()) << "the welcome screen stays underneath";

  // Show: the run's folder goes to the file manager, nothing else changes.
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  QWidget* olderCard = sheet->findChild<QWidget*>("trainedModel.receipt parser v2");
  ASSERT_NE(olderCard, nullptr);
  // A screen reader hears which run each row's buttons are for.
  for (const char* name : {"Show", "Test", "Package"}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button(name, olderCard));
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->text(QAccessible::Name), QString(name) + " receipt parser v2");
  }
  click(button("Show", olderCard));
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_EQ(fs::path(catcher.urls[0].toLocalFile().toStdString()), older);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_FALSE(wizard().started());

  QPointer<TrainedModelsView> closing = sheet;
  click(button("Close", sheet));
  EXPECT_FALSE(wizard().showingModels());
  EXPECT_TRUE(closing.isNull() || !closing->isVisible());
  EXPECT_EQ(content().currentWidget(), content().welcome());

  sheet = openSheetFromWelcome();
  olderCard = sheet->findChild<QWidget*>("trainedModel.receipt parser v2");
  click(button("Package", olderCard));
  EXPECT_TRUE(wizard().started());
  EXPECT_FALSE(wizard().showingModels());
  EXPECT_EQ(currentStep(), "Ship");
  EXPECT_EQ(wizard().exportName(), "ReceiptParserV2Kit");
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::recovered);
  EXPECT_EQ(wizard().schemaPath(), "/c/answer.schema.toml");
  EXPECT_EQ(wizard().trainConfig().steps, 40);
  EXPECT_EQ(wizard().trainConfig().rank, 4);
  EXPECT_EQ(fs::path(corvane->engine().adapterRunDir()), older);

  // From the rail, "Test" on the newer run: no contract, the Result step.
  click(button("Trained models", content().wizardBody()));
  ASSERT_NE(content().sheet(), nullptr);
  listed(content().sheet());
  QWidget* newerCard = content().sheet()->findChild<QWidget*>("trainedModel.model-2026-03-01T09-00-00");
  click(button("Test", newerCard));
  EXPECT_EQ(currentStep(), "Result");
  // The keyboard is on the Result step's first control, not on the rail's
  // button that opened the sheet (the window's own focus: offscreen, no
  // window manager brings the window back in front).
  auto held = [&] { return corvane->window().focusWidget(); };
  auto onStep = [&] {
    QWidget* body = content().findChild<QWidget*>("detail.body");
    return held() && body && body->isAncestorOf(held());
  };
  apptest::waitUntil(onStep, 3000);
  ASSERT_NE(held(), nullptr);
  EXPECT_TRUE(onStep()) << held()->accessibleName().toStdString();
  EXPECT_FALSE(held()->accessibleName().isEmpty());
  EXPECT_EQ(wizard().schemaPath(), "");
  EXPECT_EQ(wizard().exportName(), "Model20260301T09Kit");
}

// Item 2: an older run reopened from the library is shown as that run: the
// Ship step names it as the one opened (not the last run), and the Train
// step gives its outcome and says its loss readings are not kept.
TEST_F(ShellTest, AnOlderRunReopenedIsShownAsThatRun) {
  const auto now = std::chrono::system_clock::now();
  const fs::path older = apptest::makeTrainedRun(workspace.root(), "model-older", now - 48h, 12, std::nullopt);
  apptest::makeTrainedRun(workspace.root(), "model-newer", now - 1h, 30, std::nullopt);
  apptest::writeFile(older / ".corvane" / "train.json",
                     nlohmann::json{{"message", "smoothed loss 0.123456 after 40 steps"}}.dump());
  commands.setCatalog([] {
    engine::ModelEntry base = apptest::modelEntry("stories260K", true, "ready");
    base.localPath = "/models/stories260K";
    return apptest::catalogOf({base}, "stories260K");
  });
  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  QWidget* card = sheet->findChild<QWidget*>("trainedModel.model-older");
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(apptest::actAccessibly(button("Package", card)));
  ASSERT_EQ(currentStep(), "Ship");
  auto named = [&](const QString& name) {
    QWidget* w = nullptr;
    for (QWidget* c : content().findChildren<QWidget*>(name))
      if (c->isVisible()) w = c;
    QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return a ? a->text(QAccessible::Name).toStdString() : "<not shown: " + name.toStdString() + ">";
  };
  QWidget* note = content().findChild<QWidget*>("ship.recovered");
  ASSERT_TRUE(note && note->isVisible());
  auto* line = note->findChild<TextBlock*>();
  ASSERT_TRUE(line);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name).toStdString(),
            "Packaging the model you opened from the library \u2014 model-older.");

  wizard().setStep(Step::train);
  apptest::settle();
  EXPECT_EQ(named("train.lossChart.idle"),
            "This run's loss readings are not kept with it: trained for 40 steps. Train again to watch it learn.");
  bool outcome = false;
  for (TextBlock* t : content().findChildren<TextBlock*>())
    outcome = outcome || (t->isVisible() && t->accessibleName() == lossFigure(0.123456));
  EXPECT_TRUE(outcome) << "the run's loss is not shown";
  // Opened from the welcome screen: its base model is the chosen one, named
  // on the Train step, whose Train again can start.
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard().catalog().has_value(); })) << "the catalogue was never fetched";
  apptest::settle();
  ASSERT_TRUE(wizard().selectedModel());
  EXPECT_EQ(wizard().selectedModel()->id, "stories260K");
  EXPECT_EQ(content().findChild<QWidget*>("rail.Model")->accessibleDescription(), "done");
  bool canTrainAgain = false;
  for (auto* b : content().findChildren<QAbstractButton*>())
    canTrainAgain = canTrainAgain || (b->isVisible() && b->accessibleName() == "Train again" && b->isEnabled());
  EXPECT_TRUE(canTrainAgain);
}

// The list stays while the sheet is open: Test and Package follow a run
// that starts or ends meanwhile, and the sheet says why they wait.
// A row's details line (base model, examples, steps, the adapter's size)
// shows whole however long the base model's name: it wraps, never cut.
TEST_F(ShellTest, TrainedModelsSheetRowsShowTheirDetailsWhole) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-2026-12-17T20-13-42Z",
                                               std::chrono::system_clock::now() - 1h, 160, std::nullopt);
  // A model folder of the user's own, named at length.
  nlohmann::json resolved = nlohmann::json::parse(apptest::readFile(run / "job.resolved.json"));
  resolved["base"]["model"] = "my-models/stories260K-cut-to-two-layers-of-my-own";
  apptest::writeFile(run / "job.resolved.json", resolved.dump(2));

  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  QWidget* card = sheet->findChild<QWidget*>("trainedModel.model-2026-12-17T20-13-42Z");
  ASSERT_NE(card, nullptr);
  TextBlock* details = nullptr;
  for (auto* t : card->findChildren<TextBlock*>())
    if (t->text().startsWith("my-models/")) details = t;
  ASSERT_NE(details, nullptr);
  QCoreApplication::processEvents();
  const QString shown = details->displayedText();
  EXPECT_FALSE(shown.contains(QChar(0x2026))) << "cut to " << shown.toStdString();
  EXPECT_EQ(QString(shown).remove('\n'), details->text());
  if (details->hasHeightForWidth()) EXPECT_GE(details->height(), details->heightForWidth(details->width()));
}

TEST_F(ShellTest, TrainedModelsSheetFollowsARunInFlightAndSaysWhyItWaits) {
  apptest::makeTrainedRun(workspace.root(), "earlier", std::chrono::system_clock::now() - 1h, 3, std::nullopt);
  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  QWidget* card = sheet->findChild<QWidget*>("trainedModel.earlier");
  ASSERT_NE(card, nullptr);
  auto* note = sheet->findChild<TextBlock*>("trainedModels.unavailable");
  ASSERT_NE(note, nullptr);
  auto expectOpenable = [&](bool openable, const char* when) {
    for (const char* name : {"Test", "Package"}) {
      QAbstractButton* b = button(name, card);
      ASSERT_NE(b, nullptr) << name;
      EXPECT_EQ(b->isEnabled(), openable) << name << " " << when;
      EXPECT_EQ(b->toolTip().isEmpty(), openable) << name << " " << when;
    }
    EXPECT_EQ(note->isVisible(), !openable) << when;
  };
  expectOpenable(true, "before the run");

  const fs::path root = workspace.dir() / "tool";
  apptest::writeFile(root / "bin" / "corvane", "#!/bin/bash\ntrap 'exit 0' TERM\nwhile true; do sleep 0.05; done\n");
  fs::permissions(root / "bin" / "corvane", fs::perms::owner_all);
  const fs::path dataset = workspace.dir() / "rows.jsonl";
  apptest::writeFile(dataset, apptest::chatRow("Receipt", R"({"vendor":"Shop"})"));
  engine::JobSpecInput input;
  input.baseModelID = "stories260K";
  input.baseModelPath = "/models/stories260K";
  input.datasetPath = dataset.string();
  corvane->engine().runJob(engine::CoreCLI(root, root / "bin" / "corvane", false), input, true);
  apptest::settle();
  expectOpenable(false, "while the run trains");
  EXPECT_EQ(note->text(), "Available when the training run ends.");
  EXPECT_EQ(button("Package", card)->toolTip(), "Available when the training run ends.");

  corvane->engine().cancelTraining();
  ASSERT_TRUE(apptest::waitUntil([&] { return !corvane->engine().training(); }));
  apptest::settle();
  expectOpenable(true, "after the run");
  click(button("Test", card));
  EXPECT_EQ(currentStep(), "Result");
}

// A card gives the rows the run trained and the steps its adapter holds, as
// the run's records say, not the settings it was started with (40 steps,
// every line of the file).
TEST_F(ShellTest, TrainedModelsCardsSayWhatEachRunTrained) {
  struct Case {
    const char* name;
    int fileRows;
    const char* prepared;  // the prepare stage's detail; none: no record
    const char* trained;   // the train stage's message; none: no record
    const char* details;   // without the adapter's size
  };
  const Case cases[] = {
      {"finished", 9, "7 training rows, 2 held back in data/valid.jsonl", "smoothed loss 0.4000 after 20 steps",
       "stories260K \u00B7 7 examples \u00B7 20 steps"},
      {"stopped", 2000, "2000 training rows; 40 held-out rows from eval.jsonl",
       "stopped after step 650 of 5000; the latest checkpoint is the adapter",
       "stories260K \u00B7 2000 examples \u00B7 500 steps \u00B7 stopped at round 650 of 5000"},
      {"bad-rows", 40, "37 training rows, 0 held back in data/valid.jsonl", "smoothed loss 0.9000 after 1 steps",
       "stories260K \u00B7 37 examples \u00B7 1 step"},
      {"unrecorded", 5, nullptr, nullptr, "stories260K"},
  };
  auto at = std::chrono::system_clock::now() - 1h;
  for (const Case& c : cases) {
    const fs::path run = apptest::makeTrainedRun(workspace.root(), c.name, at += 1min, c.fileRows, std::nullopt);
    if (c.prepared)
      apptest::writeFile(run / ".corvane" / "prepare.json", nlohmann::json{{"detail", c.prepared}, {"message", ""}}.dump());
    if (c.trained)
      apptest::writeFile(run / ".corvane" / "train.json", nlohmann::json{{"message", c.trained}}.dump());
  }
  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* card = sheet->findChild<QWidget*>(QStringLiteral("trainedModel.") + c.name);
    ASSERT_NE(card, nullptr);
    const fs::path adapter = workspace.root() / "runs" / c.name / "adapter";
    const QString size = QString::fromStdString(engine::Engine::directorySize(adapter));
    QStringList texts;
    for (auto* t : card->findChildren<TextBlock*>()) texts << t->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.details) + QStringLiteral(" \u00B7 ") + size)) << texts.join(" | ").toStdString();
  }
}

// The list is read when the sheet opens; a card's action reads the run's
// folder again: a folder deleted meanwhile, or one a run works in, is refused
// with a sentence, and a run in flight reads as such on its card.
TEST_F(ShellTest, TrainedModelsCardsActOnlyOnWhatIsOnDisk) {
  using namespace std::chrono_literals;
  const fs::path gone = apptest::makeTrainedRun(workspace.root(), "model-gone", std::chrono::system_clock::now() - 2h, 3, std::nullopt);
  const fs::path busy = apptest::makeTrainedRun(workspace.root(), "model-busy", std::chrono::system_clock::now() - 1h, 3, std::nullopt);
  // A core tool working in the busy run's folder, holding its lock.
  const fs::path tool = workspace.dir() / "bin" / "corvane";
  fs::create_directories(tool.parent_path());
  fs::copy_file("/bin/sleep", tool);
  QProcess holder;
  holder.start(QString::fromStdString(tool.string()), {QStringLiteral("60")});
  ASSERT_TRUE(holder.waitForStarted(5000)) << holder.errorString().toStdString();
  apptest::writeFile(busy / "run.lock", std::to_string(holder.processId()) + "\n");

  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  QWidget* busyCard = sheet->findChild<QWidget*>("trainedModel.model-busy");
  ASSERT_NE(busyCard, nullptr);
  QStringList texts;
  for (auto* t : busyCard->findChildren<TextBlock*>()) texts << t->text();
  EXPECT_TRUE(texts.join(" | ").contains("in use by a run now")) << texts.join(" | ").toStdString();

  struct Case {
    const char* card;
    QString said;
  };
  const Case cases[] = {
      {"model-gone", "model-gone is no longer on this computer: its run folder was moved or deleted, or no longer "
                     "holds a trained model."},
      {"model-busy", "model-busy is in use by a training or export run: open it when that run has ended."},
  };
  fs::remove_all(gone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    click(button("Test", sheet->findChild<QWidget*>(QStringLiteral("trainedModel.") + c.card)));
    EXPECT_TRUE(sheet->isVisible()) << "the sheet stays to say why";
    EXPECT_FALSE(wizard().started());
    EXPECT_TRUE(corvane->engine().lastAdapterDir().empty()) << corvane->engine().lastAdapterDir();
    auto* refused = sheet->findChild<TextBlock*>("trainedModels.refused");
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->isVisible());
    EXPECT_EQ(refused->text(), c.said);
    EXPECT_EQ(refused->accessibleName(), c.said);
  }
  holder.kill();
  holder.waitForFinished(5000);
}

TEST_F(ShellTest, TrainedModelsSheetWithoutRunsShowsItsEmptyState) {
  TrainedModelsView* sheet = openSheetFromWelcome();
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(sheet->findChild<QWidget*>("trainedModels.empty"), nullptr);
  EXPECT_EQ(sheet->findChild<QWidget*>("trainedModels.list"), nullptr);
}

TEST_F(ShellTest, MenusReturnToTheWelcomeScreenAndReuseOneSignInWindow) {
  click(button("Add intelligence to my app"));
  click(button("rail.Train"));
  auto* newModel = corvane->window().findChild<QAction*>("menu.newModel");
  auto* account = corvane->window().findChild<QAction*>("menu.codexAccount");
  auto* about = corvane->window().findChild<QAction*>("menu.about");
  ASSERT_TRUE(newModel && account && about);
  EXPECT_EQ(newModel->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
  EXPECT_EQ(account->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(account->text(), QStringLiteral("Codex Account\u2026"));
  // Every screen's signed-out text sends the user to this menu item.
  const QString signedOut = QString::fromStdString(assistant::CodexError::signedOut().what());
  EXPECT_TRUE(signedOut.contains(account->text())) << signedOut.toStdString();
  EXPECT_TRUE(signedOut.contains("File menu")) << signedOut.toStdString();

  newModel->trigger();
  apptest::settle();
  EXPECT_EQ(content().currentWidget(), content().welcome());
  EXPECT_EQ(wizard().step(), Step::train) << "nothing is reset";
  click(button("Add intelligence to my app"));
  about->trigger();
  apptest::settle();
  EXPECT_FALSE(wizard().started());

  account->trigger();
  QWidget* first = settingsWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), "Codex Account");
  EXPECT_TRUE(first->isVisible());
  first->close();
  EXPECT_FALSE(first->isVisible());
  account->trigger();
  EXPECT_EQ(settingsWindow(), first) << "built once, reused";
  EXPECT_TRUE(first->isVisible());
}

TEST_F(ShellTest, StartUpWritesTheBannerAndASignalQuitsStoppingARunInFlight) {
  // A core tool that runs until it is told to stop.
  const fs::path root = workspace.dir() / "tool";
  apptest::writeFile(root / "bin" / "corvane", "#!/bin/bash\ntrap 'exit 0' TERM\nwhile true; do sleep 0.05; done\n");
  fs::permissions(root / "bin" / "corvane", fs::perms::owner_all);
  const fs::path dataset = workspace.dir() / "rows.jsonl";
  apptest::writeFile(dataset, apptest::chatRow("Receipt", R"({"vendor":"Shop"})"));
  engine::JobSpecInput input;
  input.baseModelID = "stories260K";
  input.baseModelPath = "/models/stories260K";
  input.datasetPath = dataset.string();
  corvane->engine().runJob(engine::CoreCLI(root, root / "bin" / "corvane", false), input, true);
  ASSERT_TRUE(corvane->engine().busy());

  click(button("Add intelligence to my app"));
  click(button("rail.Train"));
  EXPECT_TRUE(content().findChild<QWidget*>("footer.spinner")->isVisible()) << "a run is in flight";
  EXPECT_TRUE(corvane->hasTerminateHook()) << "set when the window was shown";

  // The library cannot reopen a run while another one trains.
  apptest::makeTrainedRun(workspace.root(), "earlier", std::chrono::system_clock::now() - 1h, 3, std::nullopt);
  click(button("Trained models", content().wizardBody()));
  ASSERT_NE(content().sheet(), nullptr);
  // The sheet lists its runs off the GUI thread.
  QAbstractButton* package = nullptr;
  ASSERT_TRUE(apptest::waitUntil([&] { return (package = button("Package", content().sheet())) != nullptr; }, 10000))
      << "the sheet lists " << content().sheet()->models().size() << " runs and shows no Package button";
  EXPECT_FALSE(package->isEnabled());
  content().sheet()->open(content().sheet()->models().front(), Step::export_);
  EXPECT_EQ(wizard().step(), Step::train) << "nothing changes";
  EXPECT_NE(wizard().datasetOrigin(), DatasetOrigin::recovered);
  click(button("Close", content().sheet()));

  QSignalSpy quitAsked(corvane->findChild<QuitSignals*>(), &QuitSignals::quitRequested);
  ::raise(SIGTERM);
  ASSERT_TRUE(apptest::waitUntil([&] { return quitAsked.count() == 1; }));
  EXPECT_FALSE(corvane->window().isVisible()) << "the same path as closing the window";
  corvane->willTerminate();  // what the end of the event loop runs
  ASSERT_TRUE(apptest::waitUntil([&] { return !corvane->engine().busy(); }));

  engine::AppLog::flush();
  const std::string log = apptest::readFile(workspace.root() / "app.log");
  EXPECT_NE(log.find("launched"), std::string::npos);
  EXPECT_NE(log.find("quitting while a run is in flight"), std::string::npos);
  EXPECT_NE(log.find("run stopped cleanly"), std::string::npos);
}

TEST_F(ShellTest, TheWindowGrabsToAPicture) {
  click(button("Add intelligence to my app"));
  const QImage shot = corvane->window().grab().toImage();
  EXPECT_GE(shot.width(), 1000);
  EXPECT_GE(shot.height(), 700);
  // The rail's deep background on the left, the detail's lighter one beside it.
  EXPECT_EQ(QColor(shot.pixel(100, 400)).rgb() & 0xFFFFFF, Lab::bgDeep.rgb() & 0xFFFFFF);
  EXPECT_EQ(QColor(shot.pixel(700, 400)).rgb() & 0xFFFFFF, Lab::bg.rgb() & 0xFFFFFF);
  const fs::path out = workspace.dir() / "window.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(out.string())));
  EXPECT_GT(fs::file_size(out), 1000u);
}

// ---- the theme's controls ------------------------------------------------------

TEST(FlowWrapLayout, AChildWiderThanTheRowReachesPastTheRightEdge) {
  QWidget outer;
  auto* column = new QVBoxLayout(&outer);
  column->setContentsMargins(0, 0, 0, 0);
  auto* holder = new QWidget;
  auto* flow = new FlowWrap(6, holder);
  auto* wide = new QWidget;
  wide->setFixedSize(300, 20);
  auto* small = new QWidget;
  small->setFixedSize(50, 10);
  flow->addWidget(wide);
  flow->addWidget(small);
  column->addWidget(holder);
  outer.resize(200, 100);
  outer.show();
  apptest::settle();
  EXPECT_EQ(outer.width(), 200) << "the parent kept its width";
  EXPECT_EQ(holder->width(), 200);
  EXPECT_EQ(wide->geometry(), QRect(0, 0, 300, 20)) << "alone on its line at its full width";
  EXPECT_EQ(small->geometry(), QRect(0, 26, 50, 10));
}

TEST(ThemeControls, IdentifiersCaptionsAndDisabledLooks) {
  Panel labelled(QStringLiteral("Held-out set"));
  Panel plain;
  EXPECT_EQ(labelled.objectName(), "panel.Held-out set");
  EXPECT_EQ(plain.objectName(), "panel");
  auto* caption = labelled.findChild<LabLabel*>();
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text(), "HELD-OUT SET");
  EXPECT_EQ(plain.findChild<LabLabel*>(), nullptr);
  EXPECT_EQ(LabLabel("step 2: ß-3 ok").text(), QStringLiteral("STEP 2: SS-3 OK"));

  int clicks = 0;
  GlowButton off("Start", QStringLiteral("wand.and.stars"), false, false, std::nullopt, [&] { ++clicks; });
  GlowButton withId("Start", std::nullopt, true, false, QStringLiteral("train.start"), [&] { ++clicks; });
  EXPECT_EQ(off.objectName(), "Start");
  EXPECT_EQ(withId.objectName(), "train.start");
  off.show();
  QTest::mouseClick(&off, Qt::LeftButton);
  EXPECT_EQ(clicks, 0);
  withId.show();
  QTest::mouseClick(&withId, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  const QImage disabled = off.grab().toImage();
  EXPECT_EQ(QColor(disabled.pixel(disabled.width() / 2, 3)).rgb() & 0xFFFFFF, Lab::surfaceHi.rgb() & 0xFFFFFF);

  QWidget holder;
  auto* ghost = new GhostButton("Back", std::nullopt, QColor(), std::nullopt, [&] { ++clicks; }, &holder);
  holder.setEnabled(false);
  holder.show();
  QTest::mouseClick(ghost, Qt::LeftButton);
  EXPECT_EQ(clicks, 1) << "a disabled part of the window disables the button inside";
  EXPECT_FALSE(ghost->isEnabled());
}

TEST(ThemeControls, FontSizesArePointsAsTheInterfaceDrawsThem) {
  const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  EXPECT_DOUBLE_EQ(Lab::system(13).pointSizeF(), 13 * 72 / dpi);
  EXPECT_NEAR(QFontInfo(Lab::system(13)).pixelSize(), 13, 1);
  EXPECT_NEAR(QFontInfo(Lab::display(26, QFont::DemiBold)).pixelSize(), 26, 1);
  EXPECT_TRUE(QFontInfo(Lab::mono(10, QFont::Medium)).fixedPitch());
}

TEST(ThemeControls, DisclosureRowBuildsItsContentOnlyWhenExpanded) {
  bool expanded = false;
  int built = 0;
  DisclosureRow row("Advanced settings", {[&] { return expanded; }, [&](bool v) { expanded = v; }}, QColor(),
                    [&] {
                      ++built;
                      return new QLabel("inside");
                    });
  row.show();
  EXPECT_EQ(built, 0);
  EXPECT_EQ(row.content(), nullptr);
  QTest::mouseClick(row.header(), Qt::LeftButton);
  EXPECT_TRUE(expanded);
  EXPECT_EQ(built, 1);
  EXPECT_NE(row.content(), nullptr);
  QTest::mouseClick(row.header(), Qt::LeftButton);
  EXPECT_FALSE(expanded);
  EXPECT_EQ(row.content(), nullptr);
}

TEST(ThemeControls, StepperAndExampleCardAndHeader) {
  int value = 98;
  std::unique_ptr<PMStepper> stepper(PMStepper::bound({[&] { return value; }, [&](int v) { value = v; }}, 5, 100, 5));
  stepper->show();
  EXPECT_TRUE(stepper->minusButton()->isEnabled());
  QTest::mouseClick(stepper->plusButton(), Qt::LeftButton);
  EXPECT_EQ(value, 100);
  EXPECT_FALSE(stepper->plusButton()->isEnabled());

  ExamplePairCard card(QString("line one\n").repeated(40), "{\n  \"total\": 4.2\n}");
  card.resize(300, 400);
  card.show();
  apptest::settle();
  const QString shown = card.inputText()->displayedText();
  EXPECT_LE(shown.count('\n'), 2) << "at most three lines";
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(card.answerText()->text(), "{\n  \"total\": 4.2\n}") << "the answer is never cut";
  EXPECT_EQ(card.answerText()->textFormat(), Qt::PlainText);

  std::unique_ptr<QWidget> header(stepHeader("Step 2", "Model", QString("A long subtitle that goes on. ").repeated(20)));
  header->resize(900, 400);
  header->show();
  apptest::settle();
  auto* sub = header->findChild<TextBlock*>("stepHeader.subtitle");
  EXPECT_LE(sub->textWidth(), 620);
  EXPECT_GT(sub->height(), 3 * QFontMetrics(sub->font()).height()) << "it wraps instead of truncating";
}

// A stepper pressed to its bound keeps the keyboard where the user put it:
// a further press, by key or through the accessible action, does nothing,
// and the button says the bound is reached; it goes off once the focus
// leaves it.
TEST(ThemeControls, AStepperAtItsBoundKeepsTheKeyboard) {
  int value = 45;
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* before = new GhostButton(QStringLiteral("Before"));
  PMStepper* stepper = PMStepper::bound({[&] { return value; }, [&](int v) { value = v; }}, 5, 50, 5);
  stepper->setButtonNames(QStringLiteral("Fewer examples"), QStringLiteral("More examples"));
  auto* after = new GhostButton(QStringLiteral("After"));
  row->addWidget(before);
  row->addWidget(stepper);
  row->addWidget(after);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QAbstractButton* more = stepper->plusButton();
  QAbstractButton* fewer = stepper->minusButton();
  auto holder = [] {
    auto* b = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    return b ? b->accessibleName().toStdString() : std::string("no button");
  };
  more->setFocus(Qt::TabFocusReason);
  QTest::keyClick(more, Qt::Key_Space);
  apptest::settle();
  EXPECT_EQ(value, 50);
  EXPECT_TRUE(more->hasFocus()) << holder();
  EXPECT_EQ(more->accessibleDescription(), "Already at the highest");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  apptest::settle();
  EXPECT_EQ(value, 50) << "the next press turned around";
  EXPECT_TRUE(more->hasFocus()) << holder();
  EXPECT_TRUE(apptest::actAccessibly(more));
  EXPECT_EQ(value, 50);
  EXPECT_TRUE(more->hasFocus()) << holder();

  // The keyboard moves on: the button at its bound goes off; a step down
  // brings it back.
  fewer->setFocus(Qt::BacktabFocusReason);
  apptest::settle();
  EXPECT_FALSE(more->isEnabled());
  QTest::keyClick(fewer, Qt::Key_Space);
  apptest::settle();
  EXPECT_EQ(value, 45);
  EXPECT_TRUE(more->isEnabled());
  EXPECT_TRUE(more->accessibleDescription().isEmpty());
  // And at the lower bound the same.
  for (int i = 0; i < 9; ++i) QTest::keyClick(fewer, Qt::Key_Space);
  apptest::settle();
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(fewer->hasFocus()) << holder();
  EXPECT_EQ(fewer->accessibleDescription(), "Already at the lowest");
}

// Return and keypad Enter press the focused button as Space does, in a
// window and in a sheet whose default button is another; a text box keeps
// Return for itself and a check box is not ticked by it.
TEST(ThemeControls, ReturnPressesTheFocusedButton) {
  QDialog sheet;
  auto* column = new QVBoxLayout(&sheet);
  auto* field = new QLineEdit;
  auto* box = new QCheckBox(QStringLiteral("Check it"));
  auto* next = new GlowButton(QStringLiteral("Next"));
  auto* back = new GhostButton(QStringLiteral("Back"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  auto* fallback = new QPushButton(QStringLiteral("Default"));
  fallback->setDefault(true);
  for (QWidget* w : std::initializer_list<QWidget*>{field, box, next, back, cancel, fallback}) column->addWidget(w);
  std::map<QString, int> pressed;
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{next, back, cancel, fallback})
    QObject::connect(b, &QAbstractButton::clicked, [&pressed, b] { ++pressed[b->text()]; });
  int returned = 0;
  QObject::connect(field, &QLineEdit::returnPressed, [&] { ++returned; });
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
  struct Press {
    QWidget* on;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (const Press& p : {Press{next, Qt::Key_Return, Qt::NoModifier}, Press{next, Qt::Key_Enter, Qt::KeypadModifier},
                         Press{back, Qt::Key_Return, Qt::NoModifier}, Press{cancel, Qt::Key_Enter, Qt::KeypadModifier}}) {
    auto* b = static_cast<QAbstractButton*>(p.on);
    SCOPED_TRACE(b->text().toStdString() + (p.key == Qt::Key_Enter ? " keypad Enter" : " Return"));
    pressed.clear();
    b->setFocus(Qt::TabFocusReason);
    QTest::keyClick(b, p.key, p.modifiers);
    ASSERT_TRUE(apptest::waitUntil([&] { return !pressed.empty(); }, 5000)) << "nothing was pressed";
    apptest::settle();
    EXPECT_EQ(pressed, (std::map<QString, int>{{b->text(), 1}}));
  }
  pressed.clear();
  field->setFocus(Qt::TabFocusReason);
  QTest::keyClick(field, Qt::Key_Return);
  apptest::settle();
  EXPECT_EQ(returned, 1) << "the text box keeps Return";
  box->setFocus(Qt::TabFocusReason);
  QTest::keyClick(box, Qt::Key_Return);
  apptest::settle();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(pressed.count(QStringLiteral("Next")) + pressed.count(QStringLiteral("Back")), 0u);
}

TEST(QuitPath, TheRealProgramQuitsCleanlyOnSigterm) {
  apptest::ScopedWorkspace workspace;
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_DATA_HOME", QString::fromStdString(workspace.dir().string()));
  app.setProcessEnvironment(env);
  app.start(QStringLiteral(CORVANE_APP_BINARY), {});
  ASSERT_TRUE(app.waitForStarted());
  const fs::path log = workspace.root() / "app.log";
  ASSERT_TRUE(apptest::waitUntil([&] { return apptest::readFile(log).find("launched") != std::string::npos; }, 20000))
      << "the window never came up";
  ::kill(pid_t(app.processId()), SIGTERM);
  ASSERT_TRUE(app.waitForFinished(10000));
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_NE(apptest::readFile(log).find("quit requested by signal"), std::string::npos);
}

#include "ShellWidgetsTest.moc"

namespace {

// One notch of the mouse wheel, turned with the pointer over `w`'s middle.
void wheelOver(QWidget* w, int notches) {
  const QPoint at = w->rect().center();
  QWheelEvent turn(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &turn);
  apptest::settle();
}

}  // namespace

// A slider, spin box or menu inside a scrolling page takes the wheel only
// while it has the focus; otherwise the wheel scrolls the page. Outside a
// scrolling page it keeps the wheel as ever.
namespace {

// A window of 400 x 500 holding one scrolling page, whose column a test
// fills before it is shown.
struct ScrollingPage {
  QWidget window;
  QVBoxLayout* outer = new QVBoxLayout(&window);
  QScrollArea* area = new QScrollArea;
  QWidget* page = new QWidget;
  QVBoxLayout* column = new QVBoxLayout(page);
  ScrollingPage() {
    area->setWidgetResizable(true);
    outer->addWidget(area);
  }
  bool show() {
    area->setWidget(page);
    window.resize(400, 500);
    window.show();
    const bool exposed = QTest::qWaitForWindowExposed(&window);
    apptest::settle();
    return exposed;
  }
};

// Whether `w` shows whole in the view of `in`.
bool wholeIn(QWidget* w, QAbstractScrollArea* in) {
  const QRect r(w->mapTo(in->viewport(), QPoint(0, 0)), w->size());
  return in->viewport()->rect().contains(r);
}

}  // namespace

TEST(WheelRule, ControlsInAScrollingPageTakeTheWheelOnlyWithTheFocus) {
  ScrollingPage shown;
  QScrollArea* area = shown.area;
  QVBoxLayout* column = shown.column;
  auto* loose = new QSlider(Qt::Horizontal);  // not on the page
  loose->setRange(0, 100);
  loose->setValue(50);
  shown.outer->addWidget(loose);
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setRange(0, 100);
  slider->setValue(50);
  auto* spin = new QSpinBox;
  spin->setRange(0, 100);
  spin->setValue(50);
  auto* menu = new QComboBox;
  for (int i = 0; i < 9; ++i) menu->addItem(QString::number(i));
  menu->setCurrentIndex(4);
  auto* other = new QLineEdit;
  column->addWidget(other);
  for (QWidget* w : std::initializer_list<QWidget*>{slider, spin, menu}) {
    column->addSpacing(900);
    column->addWidget(w);
  }
  column->addSpacing(800);
  ASSERT_TRUE(shown.show());
  struct Control {
    const char* name;
    QWidget* widget;
    std::function<int()> value;
  };
  const std::vector<Control> controls = {
      {"slider", slider, [=] { return slider->value(); }},
      {"spin box", spin, [=] { return spin->value(); }},
      {"menu", menu, [=] { return menu->currentIndex(); }},
      // A wheel a test sends is never handed on to the parent, as the
      // window system's is: over the edit field only the page's part is seen.
      {"spin box's edit field", spin->findChild<QLineEdit*>(), [=] { return spin->value(); }},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.widget, nullptr);
    other->setFocus();
    area->ensureWidgetVisible(c.widget);
    apptest::settle();
    const int before = c.value();
    const int scrolled = area->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    wheelOver(c.widget, 1);  // up: towards the top of the page
    EXPECT_EQ(c.value(), before) << "the value changed under a passing wheel";
    EXPECT_LT(area->verticalScrollBar()->value(), scrolled) << "the page did not scroll";
    EXPECT_FALSE(c.widget->hasFocus()) << "the wheel gave it the focus";
    EXPECT_EQ(c.widget->focusPolicy() & Qt::WheelFocus, Qt::StrongFocus);

    if (c.widget->parentWidget() == spin) continue;
    area->ensureWidgetVisible(c.widget);
    c.widget->setFocus();
    apptest::settle();
    const int still = area->verticalScrollBar()->value();
    wheelOver(c.widget, 1);
    EXPECT_NE(c.value(), before) << "with the focus it takes the wheel";
    EXPECT_EQ(area->verticalScrollBar()->value(), still);
  }
  other->setFocus();
  wheelOver(loose, 1);
  EXPECT_NE(loose->value(), 50) << "a control outside a scrolling page keeps the wheel";
}

namespace {
// A window content whose Tab order and hand-overs the keeper decides, as the
// wizard's: a scrolling page above a footer.
class KeptContent : public QWidget {
 public:
  KeptContent() : keeper(new app::KeyboardFocus(this)) {}
  app::KeyboardFocus* keeper;

 protected:
  bool focusNextPrevChild(bool next) override { return keeper->moveFocus(next); }
};

// The wizard's window with a file panel in front: a rail button beside a
// scrolling page whose "Choose dataset" has the focus, the window then
// deactivated as the panel opens.
struct RailBesidePage {
  KeptContent window;
  QHBoxLayout* row = new QHBoxLayout(&window);
  QPushButton* rail = new QPushButton(QStringLiteral("Task"));
  QScrollArea* area = new QScrollArea;
  QWidget* page = new QWidget;
  QVBoxLayout* column = new QVBoxLayout(page);
  QPushButton* choose = new QPushButton(QStringLiteral("Choose dataset"));
  RailBesidePage() {
    row->addWidget(rail);
    area->setWidgetResizable(true);
    // As the wizard's page: its controls take the focus, not the area.
    area->setFocusPolicy(Qt::NoFocus);
    column->addWidget(choose);
  }
  // Shows the window with the focus on "Choose dataset", then puts a panel in front.
  ::testing::AssertionResult showThenOpenAPanel() {
    area->setWidget(page);
    row->addWidget(area, 1);
    window.resize(500, 300);
    window.show();
    if (!QTest::qWaitForWindowActive(&window)) return ::testing::AssertionFailure() << "the window never came up";
    choose->setFocus(Qt::TabFocusReason);
    apptest::settle();
    if (!choose->hasFocus()) return ::testing::AssertionFailure() << "Choose dataset did not take the focus";
    QEvent away(QEvent::WindowDeactivate);
    QApplication::sendEvent(&window, &away);
    return ::testing::AssertionSuccess();
  }
};
}  // namespace

// A control that is disabled or hidden hands the focus to the nearest
// control of its own page, never to the footer beside the page: the Result
// step's "Read it with your model" while it reads, its Stop when it is done,
// with a key pressed in between.
TEST(KeyboardFocus, AControlThatGoesHandsTheFocusOnInsideItsPage) {
  KeptContent window;
  auto* outer = new QVBoxLayout(&window);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* field = new QLineEdit;
  auto* read = new QPushButton(QStringLiteral("Read it with your model"));
  auto* stop = new QPushButton(QStringLiteral("Stop"));
  column->addWidget(field);
  column->addWidget(read);
  column->addWidget(stop);
  column->addStretch(1);
  area->setWidget(page);
  outer->addWidget(area, 1);
  auto* footer = new QWidget;
  auto* row = new QHBoxLayout(footer);
  auto* back = new QPushButton(QStringLiteral("Back"));
  auto* next = new QPushButton(QStringLiteral("Next"));
  row->addWidget(back);
  row->addWidget(next);
  outer->addWidget(footer);
  stop->hide();
  window.resize(400, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto holder = [] {
    auto* b = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (b) return b->text().toStdString();
    return QApplication::focusWidget() ? std::string(QApplication::focusWidget()->metaObject()->className())
                                       : std::string("nothing");
  };
  read->setFocus(Qt::TabFocusReason);
  apptest::settle();
  ASSERT_TRUE(read->hasFocus());

  // The press disables it before its Stop shows.
  read->setEnabled(false);
  apptest::settle();
  EXPECT_TRUE(page->isAncestorOf(QApplication::focusWidget())) << holder();
  stop->show();
  apptest::settle();
  EXPECT_TRUE(stop->hasFocus()) << holder();
  // A key while it reads ends the hand-over; then the answer is done.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
  read->setEnabled(true);
  stop->hide();
  apptest::settle();
  EXPECT_TRUE(read->hasFocus()) << holder();

  // The last control of the page going, with nothing after it in the page.
  stop->show();
  stop->setFocus(Qt::TabFocusReason);
  apptest::settle();
  QTest::keyClick(stop, Qt::Key_A);
  stop->setEnabled(false);
  apptest::settle();
  EXPECT_TRUE(read->hasFocus()) << holder();
  EXPECT_FALSE(back->hasFocus());
}

// However the focus arrives at a control just below the page's edge (Tab,
// a screen's hand-over, the program's own), the page moves by the one rule:
// no further than shows the control whole with room for its ring, so as
// much as can be of what stands above it (a step's heading) stays in view.
TEST(KeyboardFocus, EveryWayTheFocusArrivesMovesThePageAlike) {
  KeptContent window;
  auto* outer = new QVBoxLayout(&window);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* heading = new QLabel(QStringLiteral("STEP 6"));
  auto* first = new QPushButton(QStringLiteral("First"));
  auto* below = new QPushButton(QStringLiteral("Read it with your model"));
  column->addWidget(heading);
  column->addWidget(first);
  column->addSpacing(360);
  column->addWidget(below);
  column->addSpacing(600);
  area->setWidget(page);
  outer->addWidget(area, 1);
  window.resize(400, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  struct Way {
    const char* how;
    std::function<void()> move;
  };
  const Way ways[] = {
      {"Tab", [&] { QTest::keyClick(first, Qt::Key_Tab); }},
      {"a hand-over to the page's first control", [&] {
         first->setEnabled(false);
         window.keeper->handTo(page);
       }},
      {"the program", [&] { below->setFocus(Qt::OtherFocusReason); }},
  };
  std::vector<int> scrolled;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.how);
    first->setEnabled(true);
    first->setFocus(Qt::MouseFocusReason);
    area->verticalScrollBar()->setValue(0);
    apptest::settle();
    way.move();
    apptest::settle();
    ASSERT_TRUE(below->hasFocus());
    const QRect at(below->mapTo(area->viewport(), QPoint(0, 0)), below->size());
    EXPECT_TRUE(wholeIn(below, area)) << "at y " << at.y() << " in a view " << area->viewport()->height();
    EXPECT_LE(area->viewport()->height() - at.bottom(), 20) << "the page moved past what shows the control whole";
    scrolled.push_back(area->verticalScrollBar()->value());
  }
  EXPECT_EQ(scrolled, std::vector<int>(scrolled.size(), scrolled.front()));
}

// A hand-over made while another window is still in front (the trained
// models sheet closing as it opens a step): no focus event comes until the
// window is active again, and then for the window's own reason; the control
// the page hands the keyboard to shows whole all the same, before and after.
TEST(KeyboardFocus, AControlHandedTheFocusBehindAnotherWindowShowsWhole) {
  KeptContent window;
  auto* outer = new QVBoxLayout(&window);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->addWidget(new QLabel(QStringLiteral("STEP 6")));
  column->addSpacing(500);
  auto* read = new QPushButton(QStringLiteral("Read it with your model"));
  column->addWidget(read);
  column->addSpacing(600);
  area->setWidget(page);
  outer->addWidget(area, 1);
  window.resize(400, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QWidget sheet;
  sheet.resize(200, 100);
  sheet.show();
  sheet.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
  auto whole = [&] { return wholeIn(read, area); };
  window.keeper->handTo(page);
  apptest::settle();
  ASSERT_EQ(window.focusWidget(), read);
  EXPECT_TRUE(whole()) << "behind the sheet, at y " << read->mapTo(area->viewport(), QPoint(0, 0)).y();
  sheet.hide();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  apptest::settle();
  EXPECT_TRUE(read->hasFocus());
  EXPECT_TRUE(whole()) << "back in front, at y " << read->mapTo(area->viewport(), QPoint(0, 0)).y();
}

// A control that went while another window was in front (a file panel
// whose answer rebuilt the page) hands the focus to the page shown now,
// never to the rail beside it, even when the page itself was replaced.
TEST(KeyboardFocus, AControlGoneBehindAPanelHandsTheFocusToThePageShownNow) {
  RailBesidePage shown;
  KeptContent& window = shown.window;
  QScrollArea* area = shown.area;
  ASSERT_TRUE(shown.showThenOpenAPanel());
  // The panel's answer: the page built anew.
  auto* rebuilt = new QWidget;
  auto* rebuiltColumn = new QVBoxLayout(rebuilt);
  auto* another = new QPushButton(QStringLiteral("Choose another file"));
  rebuiltColumn->addWidget(another);
  area->setWidget(rebuilt);
  apptest::settle();
  QEvent back(QEvent::WindowActivate);
  QApplication::sendEvent(&window, &back);
  apptest::settle();
  QWidget* held = QApplication::focusWidget();
  EXPECT_EQ(held, another) << (held ? held->metaObject()->className() : "nothing") << " "
                           << (qobject_cast<QAbstractButton*>(held) ? qobject_cast<QAbstractButton*>(held)->text().toStdString() : "");
}

// The page rebuilt behind a file panel shows its controls only after the
// window is back in front: the control Qt puts the focus on meanwhile (the
// first of the window, a rail button) is its own stopgap, and the focus goes
// on to the page once it shows.
TEST(KeyboardFocus, TheWindowsOwnFocusOnItsReturnGivesWayToThePageShownLater) {
  RailBesidePage shown;
  KeptContent& window = shown.window;
  QPushButton* rail = shown.rail;
  QPushButton* choose = shown.choose;
  auto* another = new QPushButton(QStringLiteral("Choose another file"));
  another->hide();
  shown.column->addWidget(another);
  ASSERT_TRUE(shown.showThenOpenAPanel());
  // The panel's answer takes the control away; what stands in its place is
  // built from the event loop, after the window is back.
  choose->hide();
  QEvent back(QEvent::WindowActivate);
  QApplication::sendEvent(&window, &back);
  // What Qt does on the window's return when its focus control is hidden.
  rail->setFocus(Qt::ActiveWindowFocusReason);
  another->show();
  apptest::settle();
  QWidget* held = QApplication::focusWidget();
  auto* button = qobject_cast<QAbstractButton*>(held);
  EXPECT_EQ(held, another) << (button ? button->text().toStdString() : "no button");
}

// A file panel whose name field showed its list of completions, answered
// with Return: the window manager gives the window the keyboard while that
// list is still up, so Qt does not make the window active then, and as the
// panel goes Qt leaves no window active at all. The window holds the
// system's focus and no key reaches any control, until the window is made
// the active one again, its control with the keyboard as before.
TEST(KeyboardFocus, AWindowLeftInactiveWithTheSystemsFocusAfterAPanelTakesTheKeysAgain) {
  KeptContent window;
  auto* column = new QVBoxLayout(&window);
  auto* create = new QPushButton(QStringLiteral("Create the package"));
  auto* after = new QPushButton(QStringLiteral("Show in File Manager"));
  column->addWidget(create);
  column->addWidget(after);
  window.resize(400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  create->setFocus(Qt::TabFocusReason);
  apptest::settle();
  auto* panel = new QDialog(&window);
  panel->setModal(true);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  auto* name = new QLineEdit(panel);
  panel->show();
  ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == panel; }, 5000));
  name->setFocus();
  ASSERT_TRUE(name->hasFocus());
  // The name field's completions.
  auto* completions = new QWidget(panel, Qt::Popup);
  completions->resize(100, 50);
  completions->show();
  apptest::settle();
  // The window manager hands the window the keyboard while they are up.
  window.windowHandle()->requestActivate();
  ASSERT_TRUE(apptest::waitUntil([&] { return QGuiApplication::focusWindow() == window.windowHandle(); }, 5000));
  completions->close();
  panel->close();
  apptest::settle();
  EXPECT_EQ(QApplication::activeWindow(), &window) << "no active window";
  EXPECT_TRUE(create->hasFocus());
  QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
  EXPECT_TRUE(after->hasFocus());
}

// Item 5: a control inside a scrolling page that takes the focus from the
// keyboard or from the program shows whole, through nested pages; a click
// leaves the page where it is.
TEST(FocusInView, AControlTakingTheFocusInAScrollingPageShowsWhole) {
  ScrollingPage shown;
  QScrollArea* area = shown.area;
  QVBoxLayout* column = shown.column;
  auto* first = new QPushButton(QStringLiteral("First"));
  auto* far = new QPushButton(QStringLiteral("Far down"));
  auto* inner = new QScrollArea;
  inner->setWidgetResizable(true);
  inner->setFixedHeight(120);
  auto* innerPage = new QWidget;
  auto* innerColumn = new QVBoxLayout(innerPage);
  auto* deep = new QPushButton(QStringLiteral("Deep inside"));
  innerColumn->addSpacing(400);
  innerColumn->addWidget(deep);
  innerColumn->addSpacing(200);
  inner->setWidget(innerPage);
  column->addWidget(first);
  column->addSpacing(900);
  column->addWidget(far);
  column->addSpacing(900);
  column->addWidget(inner);
  column->addSpacing(800);
  ASSERT_TRUE(shown.show());
  struct Move {
    const char* how;
    QWidget* to;
    Qt::FocusReason reason;
  };
  for (const Move& m : {Move{"Tab", far, Qt::TabFocusReason}, Move{"Shift+Tab", first, Qt::BacktabFocusReason},
                        Move{"the program's hand-over", far, Qt::OtherFocusReason},
                        Move{"Tab into a nested page", deep, Qt::TabFocusReason}}) {
    SCOPED_TRACE(m.how);
    if (m.to != first) first->setFocus(Qt::MouseFocusReason);
    else far->setFocus(Qt::MouseFocusReason);
    apptest::settle();
    m.to->setFocus(m.reason);
    apptest::settle();
    ASSERT_TRUE(m.to->hasFocus());
    EXPECT_TRUE(wholeIn(m.to, area)) << "not shown whole on the page";
    if (m.to == deep) EXPECT_TRUE(wholeIn(deep, inner)) << "not shown whole in its own page";
  }
  // A click: the page stays where it was (the press and the release land on
  // the same place).
  area->verticalScrollBar()->setValue(0);
  apptest::settle();
  far->setFocus(Qt::MouseFocusReason);
  apptest::settle();
  EXPECT_EQ(area->verticalScrollBar()->value(), 0);
}

// A control handed the focus stays whole while its screen goes on laying
// itself out after the hand-over (the Train step's Stop as the run's panel
// appears and its lines grow above it), until the user's next key.
TEST(FocusInView, AControlHandedTheFocusStaysWholeAsItsPageChangesLater) {
  ScrollingPage shown;
  QScrollArea* area = shown.area;
  QVBoxLayout* column = shown.column;
  auto* above = new QWidget;
  above->setFixedHeight(200);
  auto* stop = new QPushButton(QStringLiteral("Stop"));
  column->addWidget(above);
  column->addWidget(stop);
  column->addStretch(1);
  ASSERT_TRUE(shown.show());
  auto whole = [&] { return wholeIn(stop, area); };
  stop->setFocus(Qt::TabFocusReason);
  apptest::settle();
  ASSERT_TRUE(whole());
  // Later passes of the event loop, as a run's events arrive.
  for (int height : {420, 700, 1100}) {
    SCOPED_TRACE(height);
    above->setFixedHeight(height);
    apptest::settle();
    EXPECT_TRUE(apptest::waitUntil(whole, 3000))
        << "at y " << stop->mapTo(area->viewport(), QPoint(0, 0)).y() << " in a view " << area->viewport()->height();
  }
  // The user's own key: the page is the user's again.
  QTest::keyClick(stop, Qt::Key_Shift);
  area->verticalScrollBar()->setValue(0);
  apptest::settle();
  above->setFixedHeight(1200);
  apptest::settle();
  EXPECT_EQ(area->verticalScrollBar()->value(), 0);
}

// A line that stands above the control for a while as the screen settles (a
// "Reading…" line, a notice that goes) pushes it down, and the page follows;
// once the line goes, the page moves back as far as the control allows, so
// what stood above it (a step's heading) shows again: the page ends where
// it would have stood had the line never been there.
TEST(FocusInView, APageMovedForALineThatGoesAgainMovesBack) {
  ScrollingPage shown;
  QScrollArea* area = shown.area;
  QVBoxLayout* column = shown.column;
  auto* heading = new QLabel(QStringLiteral("STEP 6"));
  auto* passing = new QWidget;
  passing->setFixedHeight(150);
  auto* body = new QWidget;
  body->setFixedHeight(300);
  auto* read = new QPushButton(QStringLiteral("Read it with your model"));
  column->addWidget(heading);
  column->addWidget(passing);
  column->addWidget(body);
  column->addWidget(read);
  column->addSpacing(400);
  ASSERT_TRUE(shown.show());
  auto topOf = [&](QWidget* w) { return w->mapTo(area->viewport(), QPoint(0, 0)).y(); };

  // Without the passing line: where the page stands.
  passing->hide();
  apptest::settle();
  read->setFocus(Qt::TabFocusReason);
  apptest::settle();
  const int settled = area->verticalScrollBar()->value();
  ASSERT_GE(topOf(heading), 0) << "the fixture should leave the heading in view";

  // With it at the hand-over, then gone.
  read->clearFocus();
  area->verticalScrollBar()->setValue(0);
  passing->show();
  apptest::settle();
  read->setFocus(Qt::TabFocusReason);
  apptest::settle();
  ASSERT_LT(topOf(heading), 0) << "the passing line should push the heading out";
  passing->hide();
  apptest::settle();
  EXPECT_TRUE(apptest::waitUntil([&] { return area->verticalScrollBar()->value() == settled; }, 3000))
      << "the page stands at " << area->verticalScrollBar()->value() << ", not " << settled;
  EXPECT_TRUE(wholeIn(read, area));
  EXPECT_GE(topOf(heading), 0);
}

// A screen that changes as it hands the focus on (a line added, a text above
// grown) moves the control one layout level per pass of the event loop; the
// page shows the control whole where it stands once every level has run.
TEST(FocusInView, AControlHandedTheFocusAsItsPageGrowsShowsWholeWhereItEnds) {
  ScrollingPage shown;
  QScrollArea* area = shown.area;
  QVBoxLayout* column = shown.column;
  column->addSpacing(600);
  // The control four boxes deep, a box above it in each that grows with it.
  QWidget* holder = nullptr;
  QVBoxLayout* at = column;
  std::vector<QWidget*> growers;
  for (int depth = 0; depth < 4; ++depth) {
    auto* grower = new QWidget;
    grower->setFixedHeight(10);
    at->addWidget(grower);
    growers.push_back(grower);
    holder = new QWidget;
    at->addWidget(holder);
    at = new QVBoxLayout(holder);
    at->setContentsMargins(0, 0, 0, 0);
  }
  auto* control = new QPushButton(QStringLiteral("Here"));
  at->addWidget(control);
  column->addSpacing(400);
  ASSERT_TRUE(shown.show());
  auto wholeInPage = [&] { return wholeIn(control, area); };
  struct Change {
    const char* how;
    int grownBy;
  };
  // Growing the boxes above pushes the control past the bottom edge; at
  // first it shows near the bottom, then near the top.
  for (const Change& c : {Change{"pushed below the bottom edge", 60}, Change{"pushed far down", 300}}) {
    SCOPED_TRACE(c.how);
    control->clearFocus();
    for (QWidget* g : growers) g->setFixedHeight(10);
    apptest::settle();
    area->ensureWidgetVisible(control, 0, 0);
    apptest::settle();
    ASSERT_TRUE(wholeInPage());
    // In one go, as a screen's refresh does: the page grows above the
    // control, then the control is handed the focus.
    for (QWidget* g : growers) g->setFixedHeight(10 + c.grownBy / 4);
    control->setFocus(Qt::OtherFocusReason);
    apptest::settle();
    ASSERT_TRUE(control->hasFocus());
    EXPECT_TRUE(wholeInPage()) << "at y " << control->mapTo(area->viewport(), QPoint(0, 0)).y() << ", the page shows to "
                               << area->viewport()->height();
  }
}

namespace {

// Every object a screen reader finds marked focused below `root`.
std::vector<QAccessibleInterface*> focusedBelow(QAccessibleInterface* root) {
  std::vector<QAccessibleInterface*> found;
  if (!root) return found;
  if (root->state().focused) found.push_back(root);
  for (int i = 0; i < root->childCount(); ++i) {
    auto below = focusedBelow(root->child(i));
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

// What a stop looks like with and without the keyboard on it.
QImage lookOf(QWidget* w) { return w->grab().toImage(); }

}  // namespace

// Each Tab stop that scrolls or draws is one named object with a ring: its
// viewport is no second, unnamed "filler" read as focused beside it, a chart
// reads as a chart, and a menu's list carries the menu's name.
TEST(OneFocusedObject, AScrollingStopAChartAndAMenusListReadAsOneNamedObject) {
  engine::ModelEntry model;
  model.id = "mine/two-layer";
  model.displayName = "Mine two-layer";
  model.supported = true;
  model.status = "ready";
  model.summary = "A model of the user's own, with a summary long enough to read.";

  struct Case {
    const char* what;
    std::function<QWidget*(QWidget* window)> build;  // the stop, placed in `window`
    QString name;
    std::optional<QAccessible::Role> role;
    bool ringed;
  };
  const std::vector<Case> cases = {
      {"the model sheet's body",
       [&](QWidget* window) {
         auto* sheet = new ModelDetailSheet(model, [] {}, window);
         sheet->show();
         return sheet->findChild<QWidget*>(QStringLiteral("modelDetail.scroll"));
       },
       QStringLiteral("About Mine two-layer"), std::nullopt, true},
      {"a ringed scrolling box (the Ship log's)",
       [](QWidget* window) {
         auto* box = new RingedScrollArea(QStringLiteral("What it's doing"), window);
         auto* lines = new QWidget;
         auto* column = new QVBoxLayout(lines);
         for (int i = 0; i < 12; ++i) column->addWidget(new QLabel(QStringLiteral("line %1").arg(i)));
         box->setWidget(lines);
         box->setGeometry(10, 10, 300, 80);
         return box;
       },
       QStringLiteral("What it's doing"), std::nullopt, true},
      {"the loss chart",
       [](QWidget* window) {
         auto* chart = new LossChart(window);
         chart->setGeometry(10, 10, 380, 172);
         return chart->findChild<QWidget*>(QStringLiteral("train.lossChart.view"));
       },
       QStringLiteral("Loss chart"), QAccessible::Chart, false},
      {"a text box",
       [](QWidget* window) {
         auto* box = new QPlainTextEdit(window);
         box->setAccessibleName(QStringLiteral("What do you want the AI in your app to do"));
         box->setGeometry(10, 10, 300, 80);
         return box;
       },
       QStringLiteral("What do you want the AI in your app to do"), std::nullopt, false},
      {"a text to select",
       [](QWidget* window) {
         auto* text = new QTextEdit(window);
         text->setReadOnly(true);
         text->setPlainText(QStringLiteral("Extract the carrier and the tracking number."));
         text->setAccessibleName(QStringLiteral("Your task"));
         text->setGeometry(10, 10, 300, 80);
         return text;
       },
       QStringLiteral("Your task"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    window.resize(420, 300);
    QWidget* stop = c.build(&window);
    ASSERT_NE(stop, nullptr);
    window.show();
    QWidget* top = stop->window();
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top));
    stop->clearFocus();
    const QImage before = lookOf(stop);
    stop->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stop->hasFocus(); }, 2000));

    const auto focused = focusedBelow(QAccessible::queryAccessibleInterface(top));
    ASSERT_EQ(focused.size(), 1u) << "focused objects: " << focused.size();
    EXPECT_EQ(focused.front()->object(), stop);
    EXPECT_EQ(focused.front()->text(QAccessible::Name), c.name);
    EXPECT_NE(focused.front()->role(), QAccessible::Client);
    if (c.role) EXPECT_EQ(focused.front()->role(), *c.role);
    if (c.ringed) EXPECT_NE(lookOf(stop), before) << "no ring drawn with the focus";
  }
}

// The focus ring of a scrolling box is drawn round its lines, never into
// them: no pixel the ring changes lies where the lines are drawn, not even at
// its rounded corners, and the lines keep clear of its stroke by a few pixels.
TEST(OneFocusedObject, ARingedBoxDrawsItsRingClearOfItsLines) {
  for (const QSize size : {QSize(300, 80), QSize(520, 40), QSize(200, 200)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    QWidget window;
    window.resize(size + QSize(40, 40));
    auto* box = new RingedScrollArea(QStringLiteral("What it's doing"), &window);
    box->setWidget(new QWidget);
    box->setWidgetResizable(true);
    box->setGeometry(QRect(QPoint(10, 10), size));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    box->clearFocus();
    const QImage plain = lookOf(box);
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, 2000));
    const QImage ringed = lookOf(box);
    ASSERT_EQ(plain.size(), ringed.size());
    const qreal ratio = ringed.devicePixelRatio();
    const QRect lines = box->viewport()->geometry();
    // Where the ring ends at the top: the last changed pixel of the upper
    // half, down the middle.
    int strokeEnd = -1;
    int changed = 0;
    for (int y = 0; y < ringed.height(); ++y) {
      for (int x = 0; x < ringed.width(); ++x) {
        if (plain.pixel(x, y) == ringed.pixel(x, y)) continue;
        ++changed;
        const QPoint at(int(x / ratio), int(y / ratio));
        EXPECT_FALSE(lines.contains(at)) << "the ring is drawn over the lines at " << at.x() << "," << at.y()
                                         << "; the lines are drawn in " << lines.x() << "," << lines.y() << " "
                                         << lines.width() << "x" << lines.height();
        if (x == ringed.width() / 2 && y < ringed.height() / 2) strokeEnd = std::max(strokeEnd, at.y());
      }
    }
    ASSERT_GT(changed, 0) << "no ring drawn with the focus";
    EXPECT_GE(lines.top() - strokeEnd, 3) << "the lines begin " << lines.top() - strokeEnd - 1
                                          << " px under the ring's last pixel";
  }
}

// The box alone holds the focus, and still takes it from a click on its
// lines and takes what is typed or composed there.
TEST(OneFocusedObject, ATextBoxTakesClicksKeysAndComposedText) {
  QWidget window;
  auto* box = new QPlainTextEdit(&window);
  box->setGeometry(10, 10, 300, 80);
  auto* other = new QPushButton(QStringLiteral("Next"), &window);
  other->setGeometry(10, 120, 100, 30);
  window.resize(340, 200);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  other->setFocus(Qt::TabFocusReason);

  QTest::mouseClick(box->viewport(), Qt::LeftButton, {}, QPoint(40, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, 2000)) << "focus on " << QApplication::focusWidget();
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Parcel "));
  QInputMethodEvent composed;
  composed.setCommitString(QStringLiteral("\u5c0f\u5305"));
  QApplication::sendEvent(QGuiApplication::focusObject(), &composed);
  EXPECT_EQ(box->toPlainText(), QStringLiteral("Parcel \u5c0f\u5305"));
  EXPECT_FALSE(other->hasFocus());
}

TEST(OneFocusedObject, AClickedMenuOpensOntoAListCarryingItsName) {
  QWidget window;
  auto* menu = new NamedComboBox(&window);
  menu->addItems({QStringLiteral("Text"), QStringLiteral("Number")});
  menu->setAccessibleName(QStringLiteral("Type of field 2"));
  menu->setGeometry(10, 10, 160, 30);
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(menu, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->view()->isVisible(); }, 2000));
  auto* list = QAccessible::queryAccessibleInterface(menu->view());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Type of field 2"));
  menu->hidePopup();
}

// A row's details never break between the adapter's size and its unit
// ("152" at a line's end, "KB" starting the next), at any width the size
// itself fits in.
TEST(TrainedModelsDetails, ASizeStaysWithItsUnitAtEveryWidth) {
  const struct {
    uint64_t bytes;
    const char* unit;
  } cases[] = {{152'000, "KB"}, {12'345'678, "MB"}, {1'234'567'890, "GB"}, {999, "bytes"}};
  for (const auto& c : cases) {
    engine::TrainedModelRecord record;
    record.baseModelID = "my-models/stories260K-cut-to-two-layers-of-my-own";
    record.trainingRows = 160;
    record.trainedSteps = 720;
    record.size = engine::Engine::byteCountText(c.bytes);
    SCOPED_TRACE(record.size);
    const QFont font = Lab::mono(10.5, QFont::Medium);
    TextBlock details(TrainedModelsView::detailsLine(record), font, Lab::textLow);
    const int narrowest = QFontMetrics(font).horizontalAdvance(QString::fromStdString(record.size)) + 2;
    for (int width = narrowest; width < 700; width += 2) {
      details.resize(width, 400);
      const QStringList lines = details.displayedText().split(QLatin1Char('\n'));
      for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith(QLatin1String(c.unit))) << "at " << width << ": " << details.displayedText().toStdString();
    }
  }
}
