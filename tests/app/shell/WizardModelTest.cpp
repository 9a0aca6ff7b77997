// The wizard's state object: initial values, the catalogue's first choice,
// validation (the newest check for the current files wins), the contract
// decision and the inferred contract, and change reactions that run after
// the action that caused them.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>

#include <chrono>
#include <thread>


#include "AppTestSupport.h"
#include "ModelFixtures.h"
#include "app/shell/Reactions.h"
#include "app/shell/WizardModel.h"
#include "engine/Workspace.h"

using namespace app;
using apptest::report;
namespace fs = std::filesystem;

namespace {

class WizardModelTest : public ::testing::Test {
 protected:
  void TearDown() override { commands.releaseAll(); }

  // A chat-format file of three rows with record (or prose) answers.
  std::string examplesFile(const std::string& name, bool records) {
    std::string text;
    for (int i = 0; i < 3; ++i)
      text += apptest::chatRow("Receipt " + std::to_string(i),
                               records ? R"({"vendor":"Shop","total":)" + std::to_string(i) + "}" : "A fine shop.");
    const fs::path path = workspace.dir() / name;
    apptest::writeFile(path, text);
    return path.string();
  }
  void loadCatalog(engine::CatalogResponse catalogue) {
    commands.setCatalog([catalogue] { return catalogue; });
    wizard.loadCatalog();
    EXPECT_TRUE(wizard.loadingCatalog());
    ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.loadingCatalog(); }));
  }
  bool waitForCalls(size_t n) {
    return apptest::waitUntil([&] { return commands.callCount() >= n; });
  }

  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  WizardModel wizard{apptest::fakeCLI(workspace.dir()), commands.commands()};
};

}  // namespace

TEST_F(WizardModelTest, StartsFromTheDefaultsWithoutRunningAnything) {
  EXPECT_FALSE(wizard.started());
  EXPECT_EQ(wizard.step(), Step::goal);
  EXPECT_EQ(wizard.dataStepPart(), DataStepPart::understand);
  EXPECT_EQ(wizard.datasetOrigin(), DatasetOrigin::starter);
  EXPECT_EQ(wizard.datasetPath(), (workspace.dir() / "data/train-receipts-v2.jsonl").string());
  EXPECT_EQ(wizard.schemaPath(), (workspace.dir() / "data/receipt.schema.toml").string());
  EXPECT_EQ(wizard.exportName(), "RuvodivIza");
  EXPECT_EQ(wizard.exportTarget(), "staticlib");
  EXPECT_TRUE(wizard.bundleWeights());
  EXPECT_TRUE(wizard.verifyExport());
  EXPECT_EQ(wizard.trainConfig(), engine::TrainSettings{});
  EXPECT_EQ(wizard.seqMax(), 128);
  EXPECT_EQ(commands.callCount(), 0u);
  EXPECT_FALSE(fs::exists(workspace.root())) << "creating the wizard writes nothing";
}

TEST_F(WizardModelTest, ChangeSignalsFireOnlyOnRealChanges) {
  int steps = 0, configs = 0;
  QObject::connect(&wizard, &WizardModel::stepChanged, [&] { ++steps; });
  QObject::connect(&wizard, &WizardModel::trainConfigChanged, [&] { ++configs; });
  wizard.setStep(Step::goal);
  wizard.setStep(Step::data);
  wizard.setStep(Step::data);
  engine::TrainSettings same = wizard.trainConfig();
  wizard.setTrainConfig(same);
  same.steps = 30;
  wizard.setTrainConfig(same);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(configs, 1);
}

TEST_F(WizardModelTest, RestartOnlyLeavesTheWizard) {
  wizard.setStarted(true);
  wizard.setStep(Step::train);
  wizard.setGoalDescription("Read receipts");
  wizard.restart();
  EXPECT_FALSE(wizard.started());
  EXPECT_EQ(wizard.step(), Step::train);
  EXPECT_EQ(wizard.goalDescription(), "Read receipts");
}

TEST_F(WizardModelTest, CatalogueSelectsARecommendedReadyModelFirst) {
  using apptest::catalogOf;
  using apptest::modelEntry;
  struct Row {
    const char* name;
    engine::CatalogResponse catalogue;
    std::optional<std::string> picked;
  };
  const std::vector<Row> rows = {
      {"recommended and ready",
       catalogOf({modelEntry("a", true, "ready"), modelEntry("b", true, "ready")}, "b"), "b"},
      {"recommended not ready: first ready",
       catalogOf({modelEntry("a", true, "coming-soon"), modelEntry("b", true, "ready"), modelEntry("c", true, "ready")},
                 "a"),
       "b"},
      {"status compared exactly", catalogOf({modelEntry("a", true, "Ready"), modelEntry("b", false, "ready")}, "a"),
       std::nullopt},
  };
  for (const auto& r : rows) {
    apptest::ScriptedCommands local;
    WizardModel w(apptest::fakeCLI(workspace.dir()), local.commands());
    local.setCatalog([c = r.catalogue] { return c; });
    w.loadCatalog();
    ASSERT_TRUE(apptest::waitUntil([&] { return !w.loadingCatalog(); }));
    EXPECT_EQ(w.selectedModelID(), r.picked) << r.name;
    EXPECT_EQ(w.modelDone(), r.picked.has_value()) << r.name;
  }
}

TEST_F(WizardModelTest, ALaterFetchKeepsTheSelectionAndAFailureKeepsTheCatalogue) {
  loadCatalog(apptest::catalogOf({apptest::modelEntry("a", true, "ready")}, "a"));
  ASSERT_EQ(wizard.selectedModelID(), "a");
  loadCatalog(apptest::catalogOf({apptest::modelEntry("b", true, "ready")}, "b"));
  EXPECT_EQ(wizard.selectedModelID(), "a") << "an existing selection stays";
  EXPECT_EQ(wizard.selectedModel(), nullptr);
  EXPECT_FALSE(wizard.modelDone());

  commands.setCatalog([]() -> engine::CatalogResponse { throw engine::CLIError::nonZeroExit(2, "boom"); });
  wizard.loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.loadingCatalog(); }));
  ASSERT_TRUE(wizard.catalogError());
  EXPECT_EQ(*wizard.catalogError(), engine::CLIError::nonZeroExit(2, "boom").what());
  ASSERT_TRUE(wizard.catalog());
  EXPECT_EQ(wizard.catalog()->models.front().id, "b");
}

TEST_F(WizardModelTest, ValidationChecksAgainstTheDecidedContractAtTheTrainingLength) {
  struct Row {
    const char* name;
    bool records;
    DatasetOrigin origin;
    bool approved;
    std::string schemaPath;  // "shipped" stands for the shipped contract's path
    ContractSource source;
  };
  const std::vector<Row> rows = {
      {"prose answers", false, DatasetOrigin::uploaded, true, "/c.toml", ContractSource::none},
      {"approved contract", true, DatasetOrigin::uploaded, true, "/c.toml", ContractSource::approved},
      {"approved at the shipped path", true, DatasetOrigin::starter, true, "shipped", ContractSource::approved},
      {"shipped contract", true, DatasetOrigin::starter, false, "shipped", ContractSource::shipped},
      {"approved but no path, uploaded", true, DatasetOrigin::uploaded, true, "", ContractSource::inferred},
      {"approved but no path, seed", true, DatasetOrigin::generatedSeed, true, "", ContractSource::none},
  };
  size_t callsSoFar = 0;
  for (const auto& r : rows) {
    // A file of its own per row: one rewritten in place is read again off
    // the GUI thread, and its last reading stands meanwhile.
    wizard.setDatasetPath(examplesFile(std::string(r.name) + ".jsonl", r.records));
    wizard.setDatasetOrigin(r.origin);
    wizard.setOutputSchemaApproved(r.approved);
    wizard.setSchemaPath(r.schemaPath == "shipped" ? wizard.shippedSchemaPath() : r.schemaPath);
    engine::TrainSettings longer;
    longer.seqMax = 512;
    wizard.setTrainConfig(longer);
    // A file never read is read off the GUI thread: the decision follows once it is in.
    EXPECT_TRUE(apptest::waitUntil([&] { return wizard.contractSource() == r.source; })) << r.name;

    wizard.validate();
    ASSERT_TRUE(waitForCalls(callsSoFar + 1)) << r.name;
    const auto call = commands.calls().back();
    EXPECT_EQ(call.seqMax, 512) << r.name << ": the check sees the answers training would cut";
    EXPECT_EQ(call.dataset, wizard.datasetPath()) << r.name;
    EXPECT_EQ(call.schema.value_or(""), wizard.contractPath()) << r.name;
    if (r.source == ContractSource::none) EXPECT_EQ(call.schema, std::nullopt) << r.name;
    if (r.source == ContractSource::inferred) {
      EXPECT_EQ(*call.schema, (engine::Workspace::jobDir("velkor") / "inferred.schema.toml").string());
      EXPECT_TRUE(fs::exists(*call.schema)) << "written before the check";
    }
    commands.release(callsSoFar, report(3, true));
    ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); })) << r.name;
    EXPECT_TRUE(wizard.dataDone()) << r.name;
    ++callsSoFar;
  }
}

TEST_F(WizardModelTest, ACheckOfTheOldFileNeverLandsUnderTheNewOne) {
  const std::string fileA = examplesFile("a.jsonl", false);
  const std::string fileB = examplesFile("b.jsonl", false);
  wizard.setDatasetPath(fileA);
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_TRUE(wizard.validating());

  // B is chosen while A is still being checked, and nobody starts a check
  // for it: A's passing answer must not make B ready.
  wizard.setDatasetPath(fileB);
  commands.release(0, report(3, true));
  ASSERT_TRUE(waitForCalls(2)) << "the current file is checked instead";
  apptest::settle();
  EXPECT_EQ(wizard.validation(), std::nullopt);
  EXPECT_TRUE(wizard.validating());
  EXPECT_FALSE(wizard.dataReadyForTraining());
  EXPECT_EQ(commands.calls()[1].dataset, fileB);

  commands.release(1, report(2, false));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  ASSERT_TRUE(wizard.validation());
  EXPECT_EQ(wizard.validation()->valid, 2);
  EXPECT_FALSE(wizard.dataDone());
}

// Whatever changes the files (a reopened run sets both paths while the Data
// step is not on screen), a held result is never shown for another file.
TEST_F(WizardModelTest, AHeldResultGoesWithTheFilesItChecked) {
  struct Case {
    const char* change;
    std::function<void(WizardModel&)> apply;
    bool keepsResult;
  };
  const std::string other = examplesFile("other.jsonl", true);
  const std::vector<Case> cases = {
      {"another dataset", [&](WizardModel& w) { w.setDatasetPath(other); }, false},
      {"another contract", [&](WizardModel& w) { w.setSchemaPath("/runs/x/answer.schema.toml"); }, false},
      {"no contract", [&](WizardModel& w) { w.setSchemaPath(""); }, false},
      {"the same dataset", [](WizardModel& w) { w.setDatasetPath(std::string(w.datasetPath())); }, true},
      {"the same contract", [](WizardModel& w) { w.setSchemaPath(std::string(w.schemaPath())); }, true},
      {"the origin only", [](WizardModel& w) { w.setDatasetOrigin(DatasetOrigin::recovered); }, true},
  };
  for (const Case& c : cases) {
    WizardModel w{apptest::fakeCLI(workspace.dir()), commands.commands()};
    w.setValidation(report(320, true));
    c.apply(w);
    EXPECT_EQ(w.validation().has_value(), c.keepsResult) << c.change;
    EXPECT_EQ(w.dataDone(), c.keepsResult) << c.change;
  }
  WizardModel w{apptest::fakeCLI(workspace.dir()), commands.commands()};
  commands.setAutoRelease(false);
  w.validate();
  ASSERT_TRUE(waitForCalls(1));
  commands.release(0, std::nullopt, "corvane: no such file");
  ASSERT_TRUE(apptest::waitUntil([&] { return !w.validating(); }));
  ASSERT_TRUE(w.validateError());
  w.setDatasetPath(other);
  EXPECT_FALSE(w.validateError()) << "a failure of the old file is not the new one's";
}

TEST_F(WizardModelTest, OnlyTheNewestOfOverlappingChecksLands) {
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  wizard.validate();
  ASSERT_TRUE(waitForCalls(2));
  commands.release(1, report(7, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard.validation().has_value(); }));
  EXPECT_FALSE(wizard.validating());
  commands.release(0, std::nullopt, "the older check failed late");
  apptest::waitUntil([] { return false; }, 100);
  EXPECT_EQ(wizard.validation()->valid, 7) << "a superseded check lands nothing";
  EXPECT_EQ(wizard.validateError(), std::nullopt);
  EXPECT_EQ(commands.callCount(), 2u);
}

TEST_F(WizardModelTest, AFailedCheckStoresItsTextAndClearsValidating) {
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  commands.release(0, std::nullopt, "validate failed: bad row on line 3");
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_EQ(wizard.validateError(), "validate failed: bad row on line 3");
  EXPECT_EQ(wizard.validation(), std::nullopt);
  EXPECT_FALSE(wizard.dataDone());
}

// An uploaded file with a few broken lines is checked against the contract
// built from the rows that read; the check names the broken ones.
TEST_F(WizardModelTest, AnUploadedFileWithBrokenLinesIsCheckedAgainstTheContractOfTheRest) {
  const std::pair<const char*, std::string> broken[] = {
      {"a line that is not JSON", "{\"messages\": [\n"},
      {"an empty answer", apptest::chatRow("Receipt 9", "")},
      {"an answer cut short", apptest::chatRow("Receipt 8", R"({"vendor": )")},
  };
  std::string text;
  for (int i = 0; i < 6; ++i) text += apptest::chatRow("Receipt " + std::to_string(i), R"({"vendor":"Shop","total":1})");
  for (const auto& [name, line] : broken) text += line;
  const fs::path path = workspace.dir() / "broken.jsonl";
  apptest::writeFile(path, text);
  wizard.setDatasetPath(path.string());
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  ASSERT_EQ(wizard.contractSource(), ContractSource::inferred);

  wizard.validate();
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() >= 1 || !wizard.validating(); }));
  ASSERT_EQ(wizard.validateError(), std::nullopt) << *wizard.validateError();
  ASSERT_EQ(commands.callCount(), 1u);
  const auto call = commands.calls().back();
  ASSERT_TRUE(call.schema);
  const std::string contract = apptest::readFile(*call.schema);
  EXPECT_NE(contract.find("name = \"total\""), std::string::npos) << contract;
  EXPECT_NE(contract.find("name = \"vendor\""), std::string::npos) << contract;
  commands.release(0, report(6, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
}

TEST_F(WizardModelTest, AnInferredContractThatCannotBeWrittenIsReportedNotSkipped) {
  wizard.setDatasetPath(examplesFile("upload.jsonl", true));
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  ASSERT_EQ(wizard.contractSource(), ContractSource::inferred);
  // The job folder cannot be made: a file stands where it should be.
  apptest::writeFile(engine::Workspace::jobDir("velkor"), "not a folder");

  wizard.validate();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_EQ(commands.callCount(), 0u) << "no check runs without the contract it would claim";
  ASSERT_TRUE(wizard.validateError());
  EXPECT_NE(wizard.validateError()->find("could not build an answer contract"), std::string::npos)
      << *wizard.validateError();
  EXPECT_EQ(wizard.inferredSchemaPath(), "");
  std::optional<std::optional<std::string>> failure;
  wizard.ensureInferredContract([&](bool current, std::optional<std::string> why) {
    EXPECT_TRUE(current);
    failure = why;
  });
  ASSERT_TRUE(apptest::waitUntil([&] { return failure.has_value(); }));
  EXPECT_TRUE(failure->has_value());
}

// Reading a chosen file of 400,000 rows takes seconds: the contract is built
// off the GUI thread, which answers meanwhile, and published back on it.
TEST_F(WizardModelTest, TheInferredContractIsBuiltOffTheGuiThread) {
  std::string rows;
  for (int i = 0; i < 20000; ++i)
    rows += apptest::chatRow("Receipt " + std::to_string(i), R"({"merchant":"Shop","total":)" + std::to_string(i) + "}");
  const fs::path large = workspace.dir() / "large.jsonl";
  apptest::writeFile(large, rows);
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  wizard.setDatasetPath(large.string());
  // Queued before the build starts, so it runs before anything the build hands back.
  std::optional<std::string> publishedWhenAnswered;
  QMetaObject::invokeMethod(
      &wizard, [&] { publishedWhenAnswered = wizard.inferredSchemaPath(); }, Qt::QueuedConnection);
  wizard.ensureInferredContract();
  EXPECT_EQ(wizard.inferredSchemaPath(), "") << "built on the GUI thread";
  ASSERT_TRUE(apptest::waitUntil([&] { return publishedWhenAnswered.has_value(); }));
  EXPECT_EQ(*publishedWhenAnswered, "") << "the GUI thread answered only once the file was read";
  const std::string target = (engine::Workspace::jobDir("velkor") / "inferred.schema.toml").string();
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard.inferredSchemaPath() == target; }));
  EXPECT_NE(apptest::readFile(target).find("merchant"), std::string::npos);
  EXPECT_EQ(wizard.contractSource(), ContractSource::inferred);
}

// A newer file choice wins over the build for an older one: the older one is
// neither published nor left on disk, whichever ends first.
TEST_F(WizardModelTest, TheNewestFileChoicesContractWins) {
  std::string rows;
  for (int i = 0; i < 3; ++i) rows += apptest::chatRow("Receipt", R"({"merchant":"Old"})");
  const fs::path older = workspace.dir() / "older.jsonl";
  apptest::writeFile(older, rows);
  const std::string newer = examplesFile("newer.jsonl", true);
  const std::string target = (engine::Workspace::jobDir("velkor") / "inferred.schema.toml").string();
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  for (bool olderFirstDone : {false, true}) {
    std::vector<std::pair<std::string, bool>> built;
    wizard.setDatasetPath(older.string());
    wizard.ensureInferredContract([&](bool current, std::optional<std::string>) { built.emplace_back("older", current); });
    if (olderFirstDone) ASSERT_TRUE(apptest::waitUntil([&] { return built.size() == 1; }));
    wizard.setDatasetPath(newer);
    wizard.ensureInferredContract([&](bool current, std::optional<std::string>) { built.emplace_back("newer", current); });
    ASSERT_TRUE(apptest::waitUntil([&] { return built.size() == 2; }));
    EXPECT_EQ(built[0], std::make_pair(std::string("older"), olderFirstDone)) << olderFirstDone;
    EXPECT_EQ(built[1], std::make_pair(std::string("newer"), true)) << olderFirstDone;
    EXPECT_EQ(wizard.inferredSchemaPath(), target);
    const std::string contract = apptest::readFile(target);
    EXPECT_NE(contract.find("vendor"), std::string::npos) << contract;
    EXPECT_EQ(contract.find("merchant"), std::string::npos) << contract;
  }
}

TEST_F(WizardModelTest, ReactionsRunOnceAfterTheWholeAction) {
  std::vector<std::tuple<std::string, DatasetOrigin, Step>> seen;
  QObject receiver;
  reactToChanges(&wizard, &receiver, [&] {
    seen.emplace_back(wizard.datasetPath(), wizard.datasetOrigin(), wizard.step());
  });
  wizard.setDatasetPath("/runs/x/train.jsonl");
  wizard.setDatasetOrigin(DatasetOrigin::recovered);
  wizard.setStep(Step::result);
  EXPECT_TRUE(seen.empty()) << "nothing runs inside the setters";
  apptest::settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string("/runs/x/train.jsonl"), DatasetOrigin::recovered, Step::result));
}

TEST_F(WizardModelTest, AHungCoreToolDoesNotHoldUpTheQuit) {
  auto doomed = std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands());
  doomed->validate();
  ASSERT_TRUE(waitForCalls(1));
  // The command answers only after 3 s: a quit that waited for it would
  // take that long instead of the short grace it allows.
  std::thread lateAnswer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    commands.release(0, report(1, true));
  });
  const auto quitStarted = std::chrono::steady_clock::now();
  doomed.reset();
  const auto quitTook = std::chrono::steady_clock::now() - quitStarted;
  lateAnswer.join();
  EXPECT_LT(quitTook, std::chrono::milliseconds(2500)) << "the quit waited for the hung command";
  apptest::waitUntil([] { return false; }, 50);  // its late answer goes nowhere
}

namespace {

// A model whose catalogue entry says what it trains well with.
engine::ModelEntry tunedEntry(const std::string& id) {
  engine::ModelEntry m = apptest::modelEntry(id, true, "ready");
  m.ctxMax = 512;
  engine::ModelTraining t;
  t.seqMax = 256;
  t.lr = 1e-3;
  t.rank = 16;
  t.adaptedLayers = 5;
  t.maxRows = 2000;
  t.roundsPerExample = 1.5;
  m.training = t;
  return m;
}

engine::TrainSettings tunedSettings(int steps) {
  engine::TrainSettings s;
  s.seqMax = 256;
  s.lr = 1e-3f;
  s.rank = 16;
  s.K = 5;
  s.maxRows = 2000;
  s.steps = steps;
  return s;
}

}  // namespace

TEST_F(WizardModelTest, TheTrainingDefaultsFollowTheChosenModelsCatalogueEntry) {
  engine::ModelEntry plain = apptest::modelEntry("plain", true, "ready");
  plain.ctxMax = 2048;
  loadCatalog(apptest::catalogOf({plain, tunedEntry("tuned")}, "tuned"));
  ASSERT_EQ(wizard.selectedModelID(), "tuned");
  EXPECT_EQ(wizard.trainConfig(), tunedSettings(15)) << "the preselected model's own settings";
  EXPECT_TRUE(wizard.trainConfigFollowsModel());
  EXPECT_EQ(wizard.seqMax(), 256) << "the check runs at the training length";

  wizard.setSelectedModelID("plain");
  EXPECT_EQ(wizard.trainConfig(), engine::TrainSettings{}) << "a model without settings keeps the wizard's defaults";
  wizard.setSelectedModelID("tuned");
  EXPECT_EQ(wizard.trainConfig(), tunedSettings(15));

  // Settings the user changed are theirs: another model no longer replaces them.
  engine::TrainSettings own = wizard.trainConfig();
  own.rank = 4;
  own.steps = 600;
  wizard.setTrainConfig(own);
  EXPECT_FALSE(wizard.trainConfigFollowsModel());
  wizard.setSelectedModelID("plain");
  EXPECT_EQ(wizard.trainConfig(), own);
}

// Opening a trained model from the library writes its run's settings before
// the catalogue may have come; the model's defaults must not replace them.
TEST_F(WizardModelTest, AReopenedTrainedModelKeepsItsOwnSettings) {
  engine::TrainSettings recorded;
  recorded.K = 2;
  recorded.rank = 8;
  recorded.lr = 2e-4f;
  recorded.seqMax = 128;
  recorded.steps = 640;
  wizard.setTrainConfig(recorded);
  loadCatalog(apptest::catalogOf({tunedEntry("tuned")}, "tuned"));
  ASSERT_EQ(wizard.selectedModelID(), "tuned");
  EXPECT_EQ(wizard.trainConfig(), recorded);
  loadCatalog(apptest::catalogOf({tunedEntry("tuned")}, "tuned"));
  EXPECT_EQ(wizard.trainConfig(), recorded) << "a later fetch of the catalogue keeps them too";
}

TEST_F(WizardModelTest, ACheckThatFindsCutAnswersLengthensTheSequenceWhereTheModelHoldsThem) {
  loadCatalog(apptest::catalogOf({tunedEntry("tuned")}, "tuned"));
  wizard.setDatasetPath(examplesFile("rows.jsonl", true));
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(commands.calls()[0].seqMax, 256);
  engine::ValidateResponse cut = report(2, true);
  cut.total = 3;
  cut.overSeqHeuristic = 1;
  cut.answersCut = 1;
  cut.tokensMax = 300;
  EXPECT_FALSE(cut.passes()) << "never safe to train while an answer would be cut";
  commands.release(0, cut);
  ASSERT_TRUE(waitForCalls(2)) << "checked again at the longer length";
  EXPECT_EQ(commands.calls()[1].seqMax, 320);
  EXPECT_EQ(wizard.trainConfig().seqMax, 320);
  EXPECT_TRUE(wizard.validating());
  EXPECT_FALSE(wizard.validation()) << "the report of the shorter length is not shown";
  commands.release(1, report(3, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_TRUE(wizard.dataDone());

  // A length the user sets afterwards stays, and the check says what it cuts.
  engine::TrainSettings shorter = wizard.trainConfig();
  shorter.seqMax = 128;
  wizard.setTrainConfig(shorter);
  ASSERT_TRUE(waitForCalls(3)) << "a new length is checked again";
  EXPECT_EQ(commands.calls()[2].seqMax, 128);
  commands.release(2, cut);
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_EQ(wizard.trainConfig().seqMax, 128);
  EXPECT_FALSE(wizard.dataDone());
}

// Once the user has set the settings (or a reopened run has), a check that
// finds cut answers reports them; it never lengthens the sequence again.
TEST_F(WizardModelTest, ALengthTheUserSetIsNeverLengthenedByALaterCheck) {
  loadCatalog(apptest::catalogOf({tunedEntry("tuned")}, "tuned"));
  wizard.setDatasetPath(examplesFile("rows.jsonl", true));
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(commands.calls()[0].seqMax, 256);
  commands.release(0, report(3, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  ASSERT_TRUE(wizard.dataDone());

  engine::TrainSettings shorter = wizard.trainConfig();
  shorter.seqMax = 224;
  wizard.setTrainConfig(shorter);
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(commands.calls()[1].seqMax, 224);
  engine::ValidateResponse cut = report(2, true);
  cut.total = 3;
  cut.overSeqHeuristic = 1;
  cut.answersCut = 1;
  cut.tokensMax = 250;
  commands.release(1, cut);
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_EQ(wizard.trainConfig().seqMax, 224);
  EXPECT_EQ(commands.callCount(), 2u) << "not checked again at a length the wizard chose";
  ASSERT_TRUE(wizard.validation());
  EXPECT_EQ(wizard.validation()->cutAnswers(), 1);
  EXPECT_FALSE(wizard.dataDone());
}

TEST_F(WizardModelTest, RowsLongerThanTheModelsContextLeaveTheLengthAndAreNotReady) {
  loadCatalog(apptest::catalogOf({tunedEntry("tuned")}, "tuned"));
  wizard.setDatasetPath(examplesFile("rows.jsonl", true));
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  engine::ValidateResponse cut = report(2, true);
  cut.total = 3;
  cut.overSeqHeuristic = 1;
  cut.answersCut = 1;
  cut.tokensMax = 700;
  commands.release(0, cut);
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_EQ(commands.callCount(), 1u);
  EXPECT_EQ(wizard.trainConfig().seqMax, 256);
  EXPECT_FALSE(wizard.dataDone());
}

// One row longer than the model's context fits no length; the rows the
// context holds still get the length that holds them.
TEST_F(WizardModelTest, ARowLongerThanTheContextLeavesTheRestTheirLength) {
  loadCatalog(apptest::catalogOf({tunedEntry("tuned")}, "tuned"));
  wizard.setDatasetPath(examplesFile("rows.jsonl", true));
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  engine::ValidateResponse cut = report(1, true);
  cut.total = 3;
  cut.overSeqHeuristic = 2;
  cut.answersCut = 2;
  cut.tokensMax = 700;
  cut.tokensMaxInContext = 300;
  commands.release(0, cut);
  ASSERT_TRUE(waitForCalls(2)) << "checked again at the length that holds the rows the context holds";
  EXPECT_EQ(commands.calls()[1].seqMax, 320);
  EXPECT_EQ(wizard.trainConfig().seqMax, 320);
}

// Before any model is chosen the check still knows the context of the model
// it measured with, and lengthens the sequence within it.
TEST_F(WizardModelTest, BeforeAModelIsChosenTheCheckedModelsContextBoundsTheLength) {
  wizard.setDatasetPath(examplesFile("rows.jsonl", true));
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(commands.calls()[0].seqMax, 128);
  engine::ValidateResponse cut = report(0, false);
  cut.total = 3;
  cut.overSeqHeuristic = 3;
  cut.answersCut = 3;
  cut.tokensMax = 244;
  cut.ctxMax = 512;
  commands.release(0, cut);
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(commands.calls()[1].seqMax, 256);
  commands.release(1, report(3, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
  EXPECT_TRUE(wizard.dataDone());
  EXPECT_TRUE(wizard.trainConfigFollowsModel()) << "the wizard's own choice leaves the settings following the model";
}

// The check measures the rows with the model the user chose, and again with
// another one chosen.
TEST_F(WizardModelTest, TheCheckIsToldTheChosenModelsFolder) {
  engine::ModelEntry first = apptest::modelEntry("first", true, "ready");
  first.localPath = "/models/first";
  engine::ModelEntry second = apptest::modelEntry("second", true, "ready");
  second.localPath = "/models/second";
  loadCatalog(apptest::catalogOf({first, second}, "first"));
  wizard.setDatasetPath(examplesFile("rows.jsonl", true));
  wizard.setSelectedModelID("second");
  wizard.validate();
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(commands.calls()[0].model, "/models/second");
  commands.release(0, report(3, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));

  wizard.setSelectedModelID("first");
  ASSERT_TRUE(waitForCalls(2)) << "a report measured with another model says nothing of this one";
  EXPECT_EQ(commands.calls()[1].model, "/models/first");
  commands.release(1, report(3, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.validating(); }));
}

// The held-out note counts the rows the chosen base model can read, and is
// read again when another model is chosen: a row its chat template refuses
// is one no step scores.
TEST_F(WizardModelTest, TheHeldOutNoteCountsTheRowsTheChosenModelCanRead) {
  SKIP_WITHOUT_SHIPPED_MODEL();
  const fs::path alternating =
      testsupport::alternatingTemplateModel(testsupport::shippedModel(), workspace.dir() / "alternating");
  engine::ModelEntry shipped = apptest::modelEntry("shipped", true, "ready");
  shipped.localPath = testsupport::shippedModel().string();
  engine::ModelEntry strict = apptest::modelEntry("strict", true, "ready");
  strict.localPath = alternating.string();
  loadCatalog(apptest::catalogOf({shipped, strict}, "shipped"));
  wizard.setSelectedModelID("shipped");

  std::string rows = examplesFile("held.jsonl", true);
  std::string text = testsupport::readText(rows);
  text += testsupport::withTwoUserTurns(text);
  testsupport::writeText(rows, text);
  wizard.setEvalPath(rows);
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.readingHeldOut(); }));
  EXPECT_EQ(wizard.heldOutNote(), "4 rows of held.jsonl will be scored.");

  wizard.setSelectedModelID("strict");
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard.readingHeldOut(); }));
  EXPECT_EQ(wizard.heldOutNote(),
            "3 of 4 rows of held.jsonl will be scored; the chosen base model cannot read the other one (its chat "
            "template refuses it).");
}

// A file changed after it was read (a line appended, rewritten in place) is
// read again off the GUI thread: asking meanwhile answers from its last
// reading, and the new reading follows once it is in.
TEST_F(WizardModelTest, AChangedFileIsReadAgainOffTheGuiThread) {
  const std::string path = examplesFile("changing.jsonl", true);
  wizard.setDatasetPath(path);
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  ASSERT_EQ(wizard.contractSource(), ContractSource::inferred);
  // Now prose, and longer: the look-up must not read it where it is asked.
  std::string prose;
  for (int i = 0; i < 9; ++i) prose += apptest::chatRow("Receipt " + std::to_string(i), "A fine shop, truly.");
  apptest::writeFile(path, prose);
  EXPECT_EQ(wizard.contractSource(), ContractSource::inferred) << "the last reading stands until the new one is in";
  EXPECT_TRUE(apptest::waitUntil([&] { return wizard.contractSource() == ContractSource::none; }));
}

// The first look at a file never read does not read it where it is asked:
// the look-up answers at once and the file is read on the contract's own
// thread, its answer published when it is in. Whether the file was opened
// during the look-up is seen by the kernel's own note of every open.
TEST_F(WizardModelTest, AFileNeverReadIsReadOffTheGuiThread) {
  std::string prose;
  for (int i = 0; i < 9; ++i) prose += apptest::chatRow("Receipt " + std::to_string(i), "A fine shop, truly.");
  const fs::path path = workspace.dir() / "never-read.jsonl";
  apptest::writeFile(path, prose);
  wizard.setDatasetPath(path.string());
  wizard.setDatasetOrigin(DatasetOrigin::uploaded);
  apptest::settle();
  const int notes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(notes, 0);
  ASSERT_GE(::inotify_add_watch(notes, path.c_str(), IN_OPEN | IN_ACCESS), 0);
  auto opened = [notes] {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    while (::read(notes, buffer, sizeof buffer) > 0) any = true;
    return any;
  };
  int published = 0;
  QObject::connect(&wizard, &WizardModel::inferredSchemaPathChanged, [&] { ++published; });

  const ContractSource first = wizard.contractSource();
  const bool openedWhileAsked = opened();
  EXPECT_FALSE(openedWhileAsked) << "the look-up read the file on the GUI thread";
  EXPECT_EQ(first, ContractSource::inferred) << "until it is read, a file is taken for one of records";
  EXPECT_TRUE(apptest::waitUntil([&] { return wizard.contractSource() == ContractSource::none; }))
      << "the prose answers were never published";
  EXPECT_TRUE(openedWhileAsked || opened()) << "read off the GUI thread";
  EXPECT_GE(published, 1) << "what shows the contract is told to ask again";
  // Read now: the look-up answers from the reading, without opening it again.
  EXPECT_EQ(wizard.contractSource(), ContractSource::none);
  EXPECT_FALSE(opened());
  ::close(notes);
}
