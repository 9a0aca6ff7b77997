// The trained-model library (recovery, listing, opening a run) and package
// export, on workspaces laid out by hand and a scripted core tool.
#include "engine/Engine.h"

#include <gtest/gtest.h>
#include <optional>
#include <tuple>
#include <sys/stat.h>
#include <utime.h>

#include <QThread>

#include "EngineTestSupport.h"
#include "../base/UnwritableFile.h"
#include "base/ErrorText.h"

using namespace enginetest;
using engine::CoreCLI;
using engine::Engine;
using engine::EngineOptions;
using engine::JobSpecInput;

namespace {

const char* const kRow =
    R"({"messages":[{"role":"system","content":"Extract."},{"role":"user","content":"Total 12.50 at Kiosk"},{"role":"assistant","content":"{\"a\":1}"}]})";

void setTime(const fs::path& p, time_t when) {
  utimbuf times{when, when};
  ::utime(p.c_str(), &times);
}

class EngineLibraryTest : public EngineFixture {
 protected:
  Engine& make() { return makeEngine(); }
  fs::path runs() const { return engine::Workspace::root() / "runs"; }

  // A run folder as the core tool and the trainer leave it, with its dates set.
  fs::path makeRun(const std::string& name, time_t weightsAt, time_t adapterAt, const std::string& base = "/models/a",
                   bool resolved = true) {
    fs::path dataset = dir / (name + "-train.jsonl");
    writeFile(dataset, std::string(kRow) + "\n" + kRow + "\n\n" + "not json\n");
    fs::path run = writeRun(name, base, dataset, resolved, 5000);
    writeFile(run / ".corvane/prepare.json", R"({"inputs":"x","detail":"2 training rows","message":""})");
    setTime(run / "adapter/adapters.safetensors", weightsAt);
    setTime(run / "adapter", adapterAt);
    return run;
  }
  CoreCLI tool(const std::string& body) {
    fs::path root = dir / "resources";
    writeScript(root / "bin/corvane", "SPEC=\"$2\"; RUN=\"$4\"; echo \"$*\" > '" + (dir / "args").string() + "'\n" + body);
    return CoreCLI(root, root / "bin/corvane", true);
  }
  JobSpecInput exportInput(const std::string& name, bool verify = false) const {
    JobSpecInput in;
    in.jobName = "ignored";
    in.datasetPath = "ignored";
    in.exportInput = engine::ExportInput{name, "staticlib", false, "https://example.com/w", verify};
    return in;
  }
  void exportTo(const CoreCLI& cli, const JobSpecInput& in, bool verify, const fs::path& folder) {
    engine->runExport(cli, in, verify, folder);
    ASSERT_TRUE(engine->exporting());
    ASSERT_TRUE(waitUntil([&] { return !engine->exporting(); }));
  }
};

}  // namespace

TEST_F(EngineLibraryTest, RecoveryAdoptsTheRunWithTheNewestAdapterFolder) {
  makeRun("model-a", 3000, 1000);
  fs::path b = makeRun("model-b", 1000, 2000, "/models/b");
  makeRun("model-tie", 1000, 2000);  // same date as b: the first listed wins
  writeFile(runs() / "model-c/adapter/adapter_config.json", "{}");
  Engine& e = make();
  e.recoverLastAdapter();
  const std::string picked = fs::path(e.lastRunDir()).filename().string();
  EXPECT_TRUE(picked == "model-b" || picked == "model-tie") << picked;
  EXPECT_EQ(e.lastAdapterDir(), e.lastRunDir() + "/adapter");
  EXPECT_EQ(e.adapterRunDir(), e.lastRunDir());
  EXPECT_TRUE(e.recoveredAdapter());
  ASSERT_TRUE(e.recoveredJobInput());
  EXPECT_EQ(e.recoveredJobInput()->jobName, picked);
  ASSERT_TRUE(waitUntil([&] { return e.systemTurnsPublished(); }));
  EXPECT_EQ(e.datasetSystemPrompts(), std::vector<std::string>{"Extract."});
  std::string log = appLog();
  EXPECT_NE(log.find("skipping model-c: config present but no weights \u2014 interrupted run"), std::string::npos);
  EXPECT_NE(log.find("recovered from previous session: " + picked + "/adapter"), std::string::npos);

  // Once a model is current, recovery leaves it alone.
  fs::path newer = makeRun("model-z", 9000, 9000);
  e.recoverLastAdapter();
  EXPECT_NE(e.lastRunDir(), newer.string());
  (void)b;
}

TEST_F(EngineLibraryTest, RecoveryOfEmptyAndMissingRunsFolders) {
  Engine& e = make();
  e.recoverLastAdapter();
  EXPECT_EQ(appLog().find("no usable adapter"), std::string::npos) << "no runs folder: silent";
  fs::create_directories(runs());
  writeFile(runs() / "stray.txt", "x");
  e.recoverLastAdapter();
  EXPECT_NE(appLog().find("no usable adapter in " + runs().string() + " (1 run dir(s) checked)"), std::string::npos);
}

// Recovery and the library follow one rule: a run is a trained model when it
// has weights and a record that reads back. A newer run whose record is
// missing or damaged is neither adopted at launch nor listed.
TEST_F(EngineLibraryTest, RecoveryAdoptsOnlyARunTheLibraryLists) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no job.resolved.json at all
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"cut short", R"({"job":{"name":"model-new"},"base":{"model":"stories260K","path":"/m"},"data":{"tra)"},
      {"empty", ""},
      {"not an object", "[1, 2]"},
  };
  for (const Case& c : cases) {
    fs::remove_all(runs());
    fs::path good = makeRun("model-good", 1000, 1000, "/models/good");
    fs::path damaged = makeRun("model-new", 5000, 5000, "/models/new", /*resolved=*/false);
    if (c.record) writeFile(damaged / "job.resolved.json", *c.record);
    Engine& e = make();
    e.recoverLastAdapter();
    EXPECT_EQ(e.lastRunDir(), good.string()) << c.name;
    ASSERT_TRUE(e.recoveredJobInput()) << c.name;
    EXPECT_EQ(e.baseModelPath(), "/models/good") << c.name;
    EXPECT_NE(appLog().find("skipping model-new: could not recover export inputs from " +
                            (damaged / "job.resolved.json").string()),
              std::string::npos)
        << c.name;
    const auto listed = e.trainedModels();
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0].runDirectory, good) << c.name << ": the adopted run is the one the library shows";
  }

  // With only such a run there is nothing to recover, as the library shows nothing.
  fs::remove_all(runs());
  makeRun("model-bare", 1000, 1000, "/m", /*resolved=*/false);
  Engine& e = make();
  e.recoverLastAdapter();
  EXPECT_EQ(e.lastAdapterDir(), "");
  EXPECT_FALSE(e.recoveredAdapter());
  EXPECT_TRUE(e.trainedModels().empty());
  EXPECT_NE(appLog().find("no usable adapter in " + runs().string() + " (1 run dir(s) checked)"), std::string::npos);
}

TEST_F(EngineLibraryTest, ListingIsNewestFirstByTheWeightsFile) {
  makeRun("model-old", 1000, 5000);
  makeRun("model-new", 3000, 1000);
  fs::path gone = makeRun("model-gone", 2000, 1000);
  fs::remove(dir / "model-gone-train.jsonl");
  fs::remove(gone / ".corvane/prepare.json");
  makeRun("model-unrecorded", 4000, 4000, "/m", false);
  Engine& e = make();
  auto records = e.trainedModels();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "model-new");
  EXPECT_EQ(records[1].name, "model-gone");
  EXPECT_EQ(records[2].name, "model-old");
  EXPECT_EQ(records[0].trainingRows, 2) << "the rows its prepare stage kept, not the file's lines";
  EXPECT_EQ(records[1].trainingRows, std::nullopt) << "no prepare record";
  EXPECT_EQ(records[0].steps, 15);
  EXPECT_EQ(records[0].baseModelID, "stories260K");
  EXPECT_EQ(records[0].adapterDirectory, runs() / "model-new/adapter");
  EXPECT_EQ(records[0].size, Engine::directorySize(runs() / "model-new/adapter"));
  EXPECT_EQ(records[0].trainedAt, std::chrono::system_clock::from_time_t(3000));
  EXPECT_EQ(records[0].id(), runs() / "model-new");
  (void)gone;
}

// A run is one record: the rows the trainer loaded, where a stopped run
// stopped, and the held-out rows it kept, the same whether it has just
// finished, was adopted at launch or is opened from the list.
TEST_F(EngineLibraryTest, ARunsRecordIsItsFoldersOwnWhereverItIsRead) {
  struct Case {
    const char* name;
    const char* train;    // the core tool's record of the train stage
    bool ownEvalFile;     // the job named a held-out file of the user's
    std::optional<int64_t> rows;
    std::optional<int64_t> steps;
    std::string stopped;  // engine::stoppedText
    const char* heldOut;  // the run's file of held-out rows
    const char* from;     // named by
  };
  const Case cases[] = {
      // The sequence length left rows out: the trainer's count is the run's.
      {"model-cut", R"({"inputs":"x","detail":"a","message":"smoothed loss 0.5 after 20 steps","rows":18})", false, 18,
       20, "", "data/valid.jsonl", ""},
      // Stopped at round 1360 of 2000: the checkpoint of round 1200 is the adapter.
      {"model-stopped", R"({"inputs":"x","detail":"a","message":"stopped after step 1360 of 2000; the latest checkpoint is the adapter","rows":400})",
       true, 400, 1200, "stopped at round 1360 of 2000", "data/eval.jsonl", "parcels-eval.jsonl"},
      // A record written before the trainer's count was kept: the prepare stage's.
      {"model-older", R"({"inputs":"x","detail":"a","message":"smoothed loss 0.5 after 15 steps"})", false, 24, 15, "",
       "data/valid.jsonl", ""},
  };
  for (const Case& c : cases) {
    fs::path dataset = dir / (std::string(c.name) + "-train.jsonl");
    writeFile(dataset, std::string(kRow) + "\n");
    fs::path run = writeRun(c.name, "/models/a", dataset, true, 10);
    if (c.ownEvalFile) {
      auto job = nlohmann::json::parse(readFile(run / "job.resolved.json"));
      job["data"]["eval"] = (dir / "parcels-eval.jsonl").string();
      job["export"] = {{"name", "ParcelKit"}, {"target", "staticlib"}};  // shipped before
      writeFile(run / "job.resolved.json", job.dump());
      writeFile(run / "data/eval.jsonl", std::string(kRow) + "\n");
    } else {
      writeFile(run / "data/valid.jsonl", std::string(kRow) + "\n");
    }
    writeFile(run / ".corvane/prepare.json", R"({"inputs":"x","detail":"24 training rows, 6 held back in data/valid.jsonl","message":""})");
    writeFile(run / ".corvane/train.json", c.train);
  }
  Engine& e = make();
  auto records = e.trainedModels();
  ASSERT_EQ(records.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == c.name; });
    ASSERT_NE(at, records.end());
    EXPECT_EQ(at->trainingRows, c.rows) << "the card's count";
    EXPECT_EQ(at->trainedSteps, c.steps);
    EXPECT_EQ(engine::stoppedText(at->record), c.stopped);
    EXPECT_EQ(at->record.heldOutRows, at->runDirectory / c.heldOut);
    EXPECT_EQ(at->record.heldOutFrom, c.from);
    EXPECT_EQ(at->record.shippedName, c.ownEvalFile ? std::optional<std::string>("ParcelKit") : std::nullopt);
    e.selectTrainedModel(*at);
    EXPECT_EQ(e.adapterRecord(), at->record) << "the opened run reads as its record";
    EXPECT_EQ(e.trainedSteps(), c.steps);
  }
  // Adopted at launch, the newest run reads the same.
  Engine& relaunched = make();
  relaunched.recoverLastAdapter();
  ASSERT_TRUE(waitUntil([&] { return !relaunched.adapterRunDir().empty(); }));
  auto adopted = std::find_if(records.begin(), records.end(),
                              [&](const auto& r) { return r.runDirectory == fs::path(relaunched.adapterRunDir()); });
  ASSERT_NE(adopted, records.end());
  EXPECT_EQ(relaunched.adapterRecord(), adopted->record);
}

// The listing and the opened run's first input read whole training files:
// the GUI thread only hands the work out and takes the answer back.
TEST_F(EngineLibraryTest, TheRunsFilesAreReadOffTheGuiThread) {
  makeRun("model-a", 1000, 1000);
  makeRun("model-b", 2000, 2000);
  Engine& e = make();
  std::optional<std::vector<engine::TrainedModelRecord>> listed;
  e.listTrainedModels([&](std::vector<engine::TrainedModelRecord> records) {
    EXPECT_EQ(QThread::currentThread(), e.thread()) << "the list is handed over on the GUI thread";
    listed = std::move(records);
  });
  EXPECT_FALSE(listed) << "listed on the calling thread";
  ASSERT_TRUE(waitUntil([&] { return listed.has_value(); }));
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).name, "model-b");
  EXPECT_EQ(listed->at(0).trainingRows, 2);
  EXPECT_EQ(listed->at(1).runDirectory, e.trainedModels()[1].runDirectory);

  // The opened run's first input lands a moment later; the earlier one goes at once.
  e.setBaselineInput("typed by hand");
  e.selectTrainedModel(listed->at(1));
  EXPECT_EQ(e.baselineInput(), "") << "the earlier input is not the opened run's";
  ASSERT_TRUE(waitUntil([&] { return !e.baselineInput().empty(); }));
  EXPECT_EQ(e.baselineInput(), "Total 12.50 at Kiosk");
}

TEST_F(EngineLibraryTest, OpeningARunMakesItCurrentAndDropsAModelOfAnotherBaseAfterTheRunningJob) {
  makeRun("model-a", 1000, 1000, "/models/a");
  makeRun("model-b", 2000, 2000, "/models/b");
  Engine& e = make();
  auto records = e.trainedModels();
  const auto& a = records[1];
  const auto& b = records[0];
  e.selectTrainedModel(a);
  EXPECT_EQ(e.baseModelPath(), "/models/a");
  EXPECT_TRUE(waitUntil([&] { return e.baselineInput() == "Total 12.50 at Kiosk"; })) << e.baselineInput();
  EXPECT_EQ(e.phase(), "done");

  // A generation holds the runtime; the switch to b's base must wait for it.
  std::atomic<bool> release{false};
  runtime->afterToken = [&](int) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  e.runExtraction("Total 3 at Bar", 160);
  ASSERT_TRUE(waitUntil([&] { return runtime->loaded.load(); }));
  e.selectTrainedModel(b);
  EXPECT_EQ(e.lastAdapterDir(), (runs() / "model-b/adapter").string());
  EXPECT_TRUE(e.recoveredAdapter());
  EXPECT_EQ(e.output(), "");
  spin(50);
  EXPECT_EQ(runtime->resets.load(), 0) << "the model was dropped under a running generation";
  release = true;
  ASSERT_TRUE(waitUntil([&] { return runtime->resets.load() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !e.generating(); }));
  spin(50);
  EXPECT_FALSE(e.modelLoaded()) << "the reset is published after the generation's own result";
  EXPECT_EQ(e.output(), "") << "the old model's answer is not shown as the new one's";
  EXPECT_NE(appLog().find("selected from library: model-b"), std::string::npos);

  // Same base: the loaded model stays.
  runtime->afterToken = nullptr;
  e.runExtraction("x", 160);
  ASSERT_TRUE(waitUntil([&] { return !e.generating() && e.modelLoaded(); }));
  makeRun("model-b2", 3000, 3000, "/models/b");
  e.selectTrainedModel(e.trainedModels()[0]);
  e.waitForQueuedWork();
  EXPECT_EQ(runtime->resets.load(), 1);
}

// ---------------------------------------------------------------- export

namespace {

// Builds the package the way the core tool does, reporting progress with
// the package folder's path in its messages.
const char* const kExportRun = R"SH(
NAME=$(sed -n 's/^name        = "\(.*\)"/\1/p' "$SPEC")
PKG="$RUN/$NAME"
echo '{"event":"stage_start","stage":"train","status":"skip"}'
echo '{"event":"stage_end","stage":"train","status":"skip","message":"hidden"}'
echo "{\"event\":\"stage_start\",\"stage\":\"export\",\"message\":\"writing $PKG/Sources\"}"
mkdir -p "$PKG/Sources/.build" "$PKG/.build/x" "$PKG/.hidden"
echo 'let p = 1' > "$PKG/Package.swift"; echo s > "$PKG/Sources/a.swift"; echo b > "$PKG/Sources/.build/keep"
echo big > "$PKG/.build/x/obj"; echo h > "$PKG/.hidden/h"
echo '{"event":"note","level":"warn","message":"no toolchain, checked by loading instead"}'
echo '{"event":"stage_fail","stage":"verify","detail":"sample answer was empty"}'
echo "{\"event\":\"run_end\",\"package\":\"$PKG\",\"run_dir\":\"$RUN\"}"
)SH";

}  // namespace

TEST_F(EngineLibraryTest, AnExportRunsTheAdaptersOwnJobAndCopiesThePackageWithoutBuildProducts) {
  makeRun("model-a", 1000, 1000);
  Engine& e = make();
  e.recoverLastAdapter();
  fs::path chosen = dir / "chosen";
  fs::create_directories(chosen);
  exportTo(tool(kExportRun), exportInput("RuvodivIza", true), false, chosen);

  const fs::path dest = chosen / "RuvodivIza";
  EXPECT_EQ(e.exportLog(), (std::vector<std::string>{
                               "Preparing\u2026", "writing " + dest.string() + "/Sources",
                               "\u26a0 no toolchain, checked by loading instead", "\u26a0 sample answer was empty",
                               "Saved to " + dest.string(), "Done."}));
  EXPECT_EQ(e.exportedPackage(), dest.string());
  EXPECT_EQ(e.exportedSize(), Engine::directorySize(dest));
  EXPECT_TRUE(fs::exists(dest / "Package.swift"));
  EXPECT_TRUE(fs::exists(dest / "Sources/.build/keep")) << "only the top-level .build is left out";
  EXPECT_TRUE(fs::exists(dest / ".hidden/h"));
  EXPECT_FALSE(fs::exists(dest / ".build"));

  const fs::path spec = engine::Workspace::jobDir("model-a") / "job.toml";
  std::string toml = readFile(spec);
  EXPECT_NE(toml.find("[export]\nname        = \"RuvodivIza\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("verify      = false"), std::string::npos) << "the Ship step's check box wins";
  EXPECT_NE(toml.find("steps          = 15"), std::string::npos) << "the trained run's own settings";
  EXPECT_EQ(readFile(dir / "args"), "run " + spec.string() + " --out " + (runs() / "model-a").string() + " --json\n");
  EXPECT_NE(appLog().find("OK \u2192 " + dest.string() + " ("), std::string::npos);

  // Again into the same folder: the tool runs, the copy is refused.
  exportTo(tool(kExportRun), exportInput("RuvodivIza"), true, chosen);
  EXPECT_EQ(e.exportLog().back(), "Failed to save package: A folder named RuvodivIza already exists there. Choose another "
                                  "folder or move the existing package.");
  EXPECT_FALSE(e.exportedPackage());

  // Into a folder that is gone: the failure says what could not be done, where.
  exportTo(tool(kExportRun), exportInput("RuvodivIza"), true, dir / "gone");
  EXPECT_EQ(e.exportLog().back(), "Failed to save package: could not create the package folder " +
                                      (dir / "gone/RuvodivIza").string() + ": No such file or directory");
}

TEST_F(EngineLibraryTest, ExportFailuresAndRefusals) {
  makeRun("model-a", 1000, 1000);
  Engine& e = make();
  e.recoverLastAdapter();
  struct Case {
    const char* script;
    std::string last;
  } cases[] = {
      {"exit 0\n", "Failed: the run finished but no package was created"},
      {"printf '\\n  \\n' >&2; exit 1\n", "Failed: exit 1"},
      {"echo 'no base model' >&2; exit 2\n", "Failed: no base model"},
      {"mkdir -p \"$RUN/Pkg\"; touch \"$RUN/Pkg/Package.swift\"; kill -9 $$\n", "Failed: killed by signal 9 (SIGKILL)"},
      // The run says it built elsewhere: a stale package in the run folder does not count.
      {"mkdir -p \"$RUN/Pkg\"; touch \"$RUN/Pkg/Package.swift\"; echo \"{\\\"event\\\":\\\"run_end\\\",\\\"package\\\":\\\"$RUN/out/Pkg\\\"}\"\n",
       "Failed: the run finished but no package was created"},
  };
  for (const auto& c : cases) {
    exportTo(tool(c.script), exportInput("Pkg"), true, dir);
    EXPECT_EQ(e.exportLog().back(), c.last) << c.script;
    fs::remove_all(runs() / "model-a/Pkg");
  }

  for (std::string bad : {"", "../up", "1st", "has space", "Pkg/x", "\u00e9t\u00e9"}) {
    e.runExport(tool("exit 0\n"), exportInput(bad), true, dir);
    EXPECT_FALSE(e.exporting()) << bad;
    EXPECT_EQ(e.exportLog(), std::vector<std::string>{"The package name \"" + bad +
                                                      "\" can't be used: use Latin letters (a-z, A-Z), digits, \"_\" "
                                                      "and \"-\", starting with a letter."});
  }
  JobSpecInput none;
  e.runExport(tool("exit 0\n"), none, true, dir);
  EXPECT_EQ(e.exportLog(), std::vector<std::string>{"Nothing to export \u2014 the packaging settings didn't reach the pipeline."});

  // A second export while one runs is refused without touching the first one's log.
  e.runExport(tool("sleep 1\n"), exportInput("Pkg"), true, dir);
  ASSERT_TRUE(e.exporting());
  e.runExport(tool("exit 0\n"), exportInput("Other"), true, dir);
  EXPECT_EQ(e.exportLog(), (std::vector<std::string>{"Preparing\u2026", "An export is already running \u2014 wait for it to finish."}));
  ASSERT_TRUE(waitUntil([&] { return !e.exporting(); }));

  // A core tool that is missing shows its own description.
  CoreCLI missing(dir / "none", dir / "none/bin/corvane", true);
  e.runExport(missing, exportInput("Pkg"), true, dir);
  EXPECT_FALSE(e.exporting());
  EXPECT_EQ(e.exportLog().back(), "Failed: corvane CLI not found at " + missing.binary.string() +
                                      " \u2014 build core first (cmake --build build --target corvane).");
}

// Stop reaches an export as it reaches a training run, and no other run can
// be opened under it: its log and package belong to the model it packages.
TEST_F(EngineLibraryTest, StopEndsARunningExportAndNoRunIsOpenedUnderIt) {
  makeRun("model-a", 2000, 2000);
  makeRun("model-b", 1000, 1000);
  Engine& e = make();
  e.recoverLastAdapter();
  ASSERT_TRUE(waitUntil([&] { return !e.lastAdapterDir().empty(); }));
  const std::string adapterA = e.lastAdapterDir();
  const fs::path pids = dir / "export.pids";
  e.runExport(tool("echo $$ > '" + pids.string() + "'; sleep 60 & echo $! >> '" + pids.string() +
                   "'; echo '{\"event\":\"note\",\"message\":\"packaging\"}'; wait\n"),
              exportInput("Pkg"), true, dir);
  ASSERT_TRUE(e.exporting());
  ASSERT_TRUE(waitUntil([&] { return pidsIn(pids).size() == 2 && e.exportLog().size() == 2; }));

  e.selectTrainedModel(e.trainedModels()[1]);
  EXPECT_EQ(e.lastAdapterDir(), adapterA);
  EXPECT_EQ(e.exportLog(), (std::vector<std::string>{"Preparing\u2026", "packaging"}));
  EXPECT_NE(appLog().find("not opening model-b while an export is running"), std::string::npos);

  e.cancelTraining();
  ASSERT_TRUE(waitUntil([&] { return !e.exporting(); }, 10000)) << "Stop did not reach the export";
  EXPECT_EQ(e.exportLog().back(), "Failed: the export was stopped");
  EXPECT_FALSE(e.exportedPackage());
  for (pid_t pid : pidsIn(pids)) EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 5000)) << pid;
  EXPECT_EQ(e.lastAdapterDir(), adapterA);

  // Once it has ended, the run opens.
  e.selectTrainedModel(e.trainedModels()[1]);
  EXPECT_EQ(e.lastAdapterDir(), (runs() / "model-b/adapter").string());
}

// Where a package cannot be saved is said before an export starts: a folder
// of its name standing there, a folder nothing can be written into (also for
// root, as CI runs), a folder that is gone. A folder that takes it is left as
// it was.
TEST(ExportPackage, TheDestinationIsJudgedBeforeTheExport) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-dest-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "open/Kit");
  fs::create_directories(root / "locked");
  fs::create_directories(root / "free");
  testsupport::UnwritableFile locked(root / "locked");
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a folder unwritable";
  const std::string why = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
  const std::vector<std::tuple<fs::path, std::optional<std::string>>> cases = {
      {root / "open",
       "A folder named Kit already exists there. Choose another folder or move the existing package."},
      {root / "locked",
       "Can't save the package in " + (root / "locked").string() + ": " + why + ". Choose a folder you can write to."},
      {root / "gone",
       "Can't save the package in " + (root / "gone").string() +
           ": No such file or directory. Choose a folder you can write to."},
      {root / "free", std::nullopt},
  };
  for (const auto& [folder, problem] : cases) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(Engine::exportDestinationProblem(folder, "Kit"), problem);
  }
  EXPECT_TRUE(fs::is_empty(root / "free")) << "the look leaves nothing behind";
  EXPECT_TRUE(fs::is_empty(root / "locked"));
  fs::remove_all(root / "open");
  fs::remove_all(root / "free");
}

TEST(ExportPackage, CopyRefusesAnExistingFolderAndCleansUpAFailedCopy) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-copy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  writeFile(root / "pkg/Package.swift", "x");
  fs::create_directories(root / "taken");
  try {
    Engine::copyExportPackage(root / "pkg", root / "taken");
    FAIL();
  } catch (const engine::ExportError& e) {
    EXPECT_EQ(std::string(e.what()), "A folder named taken already exists there. Choose another folder or move the existing package.");
  }
  EXPECT_THROW(Engine::copyExportPackage(root / "pkg", root / "no/such/parent"), std::filesystem::filesystem_error);
  EXPECT_FALSE(fs::exists(root / "no"));
  EXPECT_THROW(Engine::copyExportPackage(root / "missing", root / "dest"), std::filesystem::filesystem_error);
  EXPECT_FALSE(fs::exists(root / "dest")) << "a failed copy leaves nothing behind";

  // What the user reads names the step and the folder, never the library's call.
  fs::create_directories(root / "odd/Sources");
  ASSERT_EQ(::mkfifo((root / "odd/Sources/pipe").c_str(), 0600), 0);
  struct Case {
    fs::path from, to;
    std::string expected;
  } cases[] = {
      {root / "missing", root / "dest",
       "could not read the built package " + (root / "missing").string() + ": No such file or directory"},
      {root / "odd", root / "dest", "could not copy Sources into the package folder " + (root / "dest").string() + ": "},
  };
  for (const auto& c : cases) {
    try {
      Engine::copyExportPackage(c.from, c.to);
      ADD_FAILURE() << c.from << " copied";
    } catch (const std::exception& e) {
      EXPECT_EQ(base::errorText(e).rfind(c.expected, 0), 0u) << base::errorText(e);
    }
    EXPECT_FALSE(fs::exists(c.to));
  }
  fs::create_directories(root / "empty");
  Engine::copyExportPackage(root / "empty", root / "empty-copy");
  EXPECT_TRUE(fs::is_empty(root / "empty-copy"));
  fs::remove_all(root);
}

TEST(DirectorySize, ByteCountsInTheFileStyle) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "Zero KB"},          {1, "1 byte"},           {999, "999 bytes"},      {1000, "1 KB"},
               {12345, "12 KB"},        {999499, "999 KB"},      {999999, "1 MB"},        {12345678, "12.3 MB"},
               {2000000, "2 MB"},       {1234567890, "1.23 GB"}, {5000000000000, "5 TB"}};
  // Number and unit joined by a no-break space, written here as a space.
  for (const auto& c : cases) {
    std::string shown = Engine::byteCountText(c.bytes);
    for (size_t at; (at = shown.find("\u00A0")) != std::string::npos;) shown.replace(at, 2, " ");
    EXPECT_EQ(shown, c.text) << c.bytes;
    EXPECT_EQ(shown.size() + 1, Engine::byteCountText(c.bytes).size()) << "one no-break space: " << c.bytes;
  }
  EXPECT_EQ(Engine::directorySize("/no/such/folder"), "");
}

ENGINE_TEST_MAIN()
