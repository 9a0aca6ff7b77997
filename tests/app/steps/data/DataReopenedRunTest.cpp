// The Data step after a trained model is reopened from the library: the
// check shown is the run's own file's, never the one held for the file the
// wizard had before, and every control on the check part either works or
// says what it waits for.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QTest>

#include <chrono>

#include "AppTestSupport.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/TrainedModelsView.h"
#include "app/shell/WizardModel.h"
#include "app/theme/TextBlock.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class DataReopenedRunTest : public ::testing::Test {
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
  WizardModel& wizard() { return corvane->wizard(); }
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  QString footer() {
    auto* status = find<TextBlock>("footer.status");
    return status ? status->text() : QStringLiteral("<no footer>");
  }
  // Reopens the run through the library sheet, as its "Package" button (or
  // with Step::result its "Test" button) does.
  void reopen(const fs::path& run, Step at = Step::export_) {
    TrainedModelsView sheet(wizard(), corvane->engine(), &corvane->window());
    for (const auto& record : corvane->engine().trainedModels())
      if (record.runDirectory == run) return sheet.open(record, at);
    FAIL() << "run not listed: " << run;
  }
  std::string accessibleName(QWidget* w) {
    QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return a ? a->text(QAccessible::Name).toStdString() : "<not shown>";
  }

  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::unique_ptr<CorvaneApp> corvane;
};

}  // namespace

TEST_F(DataReopenedRunTest, TheCheckShownIsTheReopenedRunsOwn) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now() - 1h,
                                               20, std::nullopt);
  // The wizard's file passed its check; then the user goes to Train.
  wizard().setStarted(true);
  wizard().setValidation(apptest::report(320, true));
  wizard().setStep(Step::train);
  apptest::settle();
  ASSERT_TRUE(wizard().dataDone());

  const size_t before = commands.callCount();
  reopen(run);
  apptest::settle();
  const std::string runFile = (workspace.root() / "jobs/model-earlier/train.jsonl").string();
  ASSERT_EQ(wizard().datasetPath(), runFile);
  EXPECT_FALSE(wizard().validation()) << "the 320 rows of the other file are not this run's check";
  EXPECT_FALSE(wizard().dataReadyForTraining());
  // The run's own file is checked, from the moment it is reopened.
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == before + 1; }))
      << "no check of the reopened run's examples was started";
  EXPECT_EQ(commands.calls().back().dataset, runFile);

  // Review and approve: the check under way is the one shown, not started twice.
  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::check);
  apptest::settle();
  EXPECT_EQ(commands.callCount(), before + 1);
  commands.release(before, apptest::report(20, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().validating() && wizard().validation(); }));
  apptest::settle();
  EXPECT_EQ(footer(), QStringLiteral("20 examples \u00B7 all valid"));
  ASSERT_NE(find<TextBlock>("validation.title"), nullptr);
  EXPECT_EQ(find<TextBlock>("validation.title")->text(), QStringLiteral("All 20 examples look good"));
  EXPECT_NE(find<QAbstractButton>("validation.recheck"), nullptr) << "the check can be run again";
  EXPECT_TRUE(wizard().dataReadyForTraining());
}

// A reopened run says where its contract came from, as its job names it: one
// built from the uploaded answers was never confirmed, even where the wizard
// held a confirmed contract before.
TEST_F(DataReopenedRunTest, TheContractSourceIsTheReopenedRunsOwn) {
  const std::string inferred = (workspace.root() / "jobs/velkor/inferred.schema.toml").string();
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-uploaded", std::chrono::system_clock::now() - 1h,
                                               20, inferred);
  wizard().setStarted(true);
  wizard().setOutputSchemaApproved(true);
  commands.setAutoRelease(true);  // every check of the reopened run's file passes at once
  reopen(run);
  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::check);
  ASSERT_TRUE(apptest::waitUntil([&] { return find("validation.contractSource") != nullptr; }))
      << "validating " << wizard().validating() << ", checked " << wizard().validation().has_value();
  EXPECT_EQ(wizard().contractSource(), engine::ContractSource::inferred);
  EXPECT_EQ(accessibleName(find("validation.contractSource")), engine::sentence(engine::ContractSource::inferred));
  // The generator's heading does not call the reopened run's examples or contract approved.
  ASSERT_TRUE(apptest::waitUntil([&] { return find("guidedStep.3") != nullptr; }));
  QStringList texts;
  for (auto* t : find("guidedStep.3")->findChildren<TextBlock*>()) texts << t->text();
  EXPECT_TRUE(texts.contains("The generator uses your examples as its guide. Every new row is checked against the "
                             "contract built from their answers before you see it."))
      << texts.join(" | ").toStdString();
}

TEST_F(DataReopenedRunTest, GeneratingWithoutAContractSaysWhatItWaitsFor) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now() - 1h,
                                               20, std::nullopt);
  wizard().setStarted(true);
  reopen(run);
  ASSERT_FALSE(wizard().outputSchema());
  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::check);
  // The screen follows the preview of the examples, read off the GUI thread.
  ASSERT_TRUE(apptest::waitUntil([&] { return find<QAbstractButton>("Generate 100 examples") != nullptr; }));
  auto* generate = find<QAbstractButton>("Generate 100 examples");
  EXPECT_FALSE(generate->isEnabled()) << "pressing it would do nothing";
  auto* reason = find<TextBlock>("fullSet.needsContract");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->text(),
            QStringLiteral("Confirm the answer in Data \u00B7 1 first \u2014 new examples are written to match it."));
  EXPECT_EQ(generate->accessibleDescription(), reason->text());
}

// The approvals of the generated examples the wizard held go with them: the
// reopened run's file has to pass its own check first.
TEST_F(DataReopenedRunTest, ReopeningDropsTheApprovalsOfTheEarlierExamples) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now() - 1h,
                                               20, std::nullopt);
  wizard().setStarted(true);
  wizard().setDatasetOrigin(DatasetOrigin::generatedFull);
  wizard().setGeneratedDatasetApproved(true);
  wizard().setFinalDatasetReviewed(true);
  reopen(run);
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::recovered);
  EXPECT_FALSE(wizard().generatedDatasetApproved());
  EXPECT_FALSE(wizard().finalDatasetReviewed());
  EXPECT_FALSE(wizard().dataReadyForTraining());
}

// The reopened run's own settings stay when its check finds answers its
// sequence length cuts: the check says so instead.
TEST_F(DataReopenedRunTest, TheReopenedRunsSequenceLengthSurvivesItsCheck) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now() - 1h,
                                               20, std::nullopt);
  wizard().setStarted(true);
  reopen(run);
  ASSERT_EQ(wizard().trainConfig().seqMax, 128);
  const size_t before = commands.callCount();
  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::check);
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == before + 1; }));
  engine::ValidateResponse cut = apptest::report(19, true);
  cut.total = 20;
  cut.overSeqHeuristic = 1;
  cut.answersCut = 1;
  cut.tokensMax = 244;
  cut.ctxMax = 512;
  commands.release(before, cut);
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().validating() && wizard().validation(); }));
  EXPECT_EQ(wizard().trainConfig().seqMax, 128);
  EXPECT_EQ(commands.callCount(), before + 1) << "checked once, at the run's own length";
  EXPECT_EQ(wizard().validation()->cutAnswers(), 1);
}

// One example is "1 example", wherever the count meets the word.
TEST_F(DataReopenedRunTest, OneExampleIsCountedInTheSingular) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now() - 1h,
                                               1, std::nullopt);
  wizard().setStarted(true);
  reopen(run);
  const size_t before = commands.callCount();
  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::check);
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == before + 1; }));
  commands.release(before, apptest::report(1, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().validating() && wizard().validation(); }));
  apptest::settle();
  EXPECT_EQ(footer(), QStringLiteral("1 example \u00B7 all valid"));
  ASSERT_NE(find<TextBlock>("validation.title"), nullptr);
  EXPECT_EQ(find<TextBlock>("validation.title")->text(), QStringLiteral("1 example looks good"));
}

// Item 2: a run reopened by "Test" is shown as that run on every step: its
// file is checked at once, the rail ticks Data once it passes, the Data step
// names the run's file as the one in use, the Train step counts it as
// checked, and the Ship step names the run it packages.
TEST_F(DataReopenedRunTest, AReopenedRunIsShownAsThatRunOnEveryStep) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now() - 1h,
                                               20, std::nullopt);
  apptest::makeTrainedRun(workspace.root(), "model-later", std::chrono::system_clock::now() - 1min, 30, std::nullopt);
  wizard().setStarted(true);
  const size_t before = commands.callCount();
  reopen(run, Step::result);
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == before + 1; }))
      << "the reopened run's examples are not checked until the Data step is opened";
  EXPECT_EQ(commands.calls().back().dataset, (workspace.root() / "jobs/model-earlier/train.jsonl").string());
  commands.release(before, apptest::report(20, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().validating() && wizard().validation(); }));
  apptest::settle();
  EXPECT_EQ(find("rail.Data")->accessibleDescription(), "done") << "the rail does not tick the run's examples";

  wizard().setStep(Step::data);
  wizard().setDataStepPart(DataStepPart::add);
  // The panel follows the preview of the examples, read off the GUI thread.
  apptest::waitUntil([&] { return find("fileChoice.name") || find("fileChoice.sample"); });
  apptest::settle();
  EXPECT_EQ(accessibleName(find("fileChoice.name")), "model-earlier/train.jsonl");
  EXPECT_EQ(accessibleName(find("fileChoice.status")), "Ready to use");
  EXPECT_EQ(find<QAbstractButton>("Choose dataset"), nullptr) << "offered as if no file were chosen";

  wizard().setStep(Step::train);
  apptest::settle();
  ASSERT_TRUE(apptest::waitUntil([&] { return accessibleName(find("train.examples")).rfind("Reading", 0) != 0; }));
  const std::string examples = accessibleName(find("train.examples"));
  EXPECT_EQ(examples.rfind("Training on ", 0), 0u) << examples;
  EXPECT_EQ(examples.find("not checked yet"), std::string::npos) << examples;
  EXPECT_EQ(examples.find("up to"), std::string::npos) << examples;
  EXPECT_EQ(accessibleName(find("train.examples.file")), "model-earlier/train.jsonl");
  EXPECT_EQ(find("train.examples.note"), nullptr);

  wizard().setStep(Step::export_);
  apptest::settle();
  QWidget* note = find("ship.recovered");
  ASSERT_NE(note, nullptr);
  auto* line = note->findChild<TextBlock*>();
  EXPECT_EQ(accessibleName(line), "Packaging the model you opened from the library \u2014 model-earlier.");
}
