// Training runs through a scripted stand-in for the core tool: events into
// published state, every way a run can end, Stop, quit and the watchdog.
#include "engine/Engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "EngineTestSupport.h"
#include "TempWorkspace.h"

using namespace enginetest;
using engine::CoreCLI;
using engine::Engine;
using engine::EngineOptions;
using engine::JobSpecInput;
using engine::MemoryReading;

namespace {

// The raw string keeps the backslashes, so the assistant's content reaches the file as a JSON
// object escaped inside a JSON string. The system turn "Extract." is what the tests later expect
// as the dataset's prompt.
const char* const kRow =
    R"({"messages":[{"role":"system","content":"Extract."},{"role":"user","content":"u"},{"role":"assistant","content":"{\"a\":1}"}]})";

// 2025-03-01T09:05:07Z
std::chrono::system_clock::time_point fixedNow() { return std::chrono::system_clock::from_time_t(1740819907); }

// Tests call make() first, since run() uses the engine it creates. run() suits scripts that end
// without help; a test that must act during a run calls runJob with tool() and waits on a
// condition of its own.
class EngineRunTest : public TempWorkspace {
 protected:
  void SetUp() override {
    TempWorkspace::SetUp();
    writeFile(file("data/train.jsonl"), std::string(kRow) + "\n" + kRow + "\n");
    writeFile(file("data/eval.jsonl"), std::string(kRow) + "\n");
    writeFile(file("data/receipt.schema.toml"), "[extraction]\nname = \"R\"\n");
  }
  void TearDown() override {
    // The engine goes first, while the status list its signal handler writes to still exists. Left
    // to the destructor it would outlive that list, because members are destroyed in reverse order
    // of declaration.
    engine.reset();
    // Tests record process ids here before asserting that the processes have died, so a failed
    // assertion does not leave a script looping for minutes.
    for (pid_t p : stray) ::kill(p, SIGKILL);
    engine::AppLog::flush();  // queued log lines must land before the folder goes
    TempWorkspace::TearDown();
  }

  Engine& make(EngineOptions options = {}) {
    // The fixed clock makes run names predictable, and a test may still pass its own. The signal
    // handler keeps the whole history of status texts, including those that come and go between
    // two polls of waitUntil.
    if (!options.now) options.now = fixedNow;
    engine = std::make_unique<Engine>(std::move(options));
    QObject::connect(engine.get(), &Engine::trainStatusChanged, [this] { statuses.push_back(engine->trainStatus()); });
    return *engine;
  }
  // The stand-in core tool: $2 is the job spec, $4 the run folder.
  CoreCLI tool(const std::string& body) {
    fs::path root = dir / "resources";
    // The script body can rely on SPEC and RUN being set and on the run folder existing. Each call
    // writes the same path, so the newest body is the one a later start finds.
    writeScript(root / "bin/corvane", "SPEC=\"$2\"; RUN=\"$4\"; mkdir -p \"$RUN\"\n" + body);
    return CoreCLI(root, root / "bin/corvane", true);
  }
  // The job name is left empty so that the engine derives it from the clock. Three steps match the
  // totals kGoodRun reports.
  JobSpecInput input() const {
    JobSpecInput in;
    in.baseModelID = "stories260K";
    in.baseModelPath = file("models/base").string();
    in.datasetPath = file("data/train.jsonl").string();
    in.evalPath = file("data/eval.jsonl").string();
    in.schemaPath = file("data/receipt.schema.toml").string();
    in.train.steps = 3;
    return in;
  }
  // An ASSERT in a helper leaves only the helper, so after a timeout here the calling test goes on
  // to its own checks.
  void run(const std::string& body) {
    engine->runJob(tool(body), input(), true);
    ASSERT_TRUE(waitUntil([&] { return !engine->training(); }));
    spin(50);  // a late exit callback would land here
  }
  // This searches the whole history for an exact text, and so finds a status that has since been
  // replaced.
  bool sawStatus(const std::string& text) const {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
  }

  std::unique_ptr<Engine> engine;
  std::vector<std::string> statuses;
  std::vector<pid_t> stray;
};

// The memory figures fall from 200 to 198, so a peak that merely kept the latest value would show.
// The "saved" note comes after the loss points to separate the log from the status. The SH
// delimiter lets the shell text contain quotes and parentheses freely.
const char* const kGoodRun = R"SH(
echo '{"event":"run_start"}'
echo '{"event":"stage_start","stage":"resolve_base"}'
echo '{"event":"stage_end","stage":"resolve_base","detail":"/models/resolved"}'
echo '{"event":"stage_start","stage":"prepare"}'
echo '{"event":"stage_end","stage":"prepare","status":"skip"}'
echo '{"event":"stage_end","stage":"validate_data","detail":"2 rows fit"}'
echo '{"event":"note","message":"warming up"}'
echo '{"event":"note","level":"warn","message":"rows are long"}'
echo '{"event":"stage_start","stage":"train"}'
for i in 0 1 2; do
  echo "{\"event\":\"train_step\",\"step\":$i,\"total\":3,\"loss\":2.5,\"ema\":2.25,\"it_per_sec\":1.5,\"rss_mb\":$((200-i))}"
done
echo '{"event":"note","message":"saved"}'
mkdir -p "$RUN/adapter"; echo w > "$RUN/adapter/adapters.safetensors"
echo "{\"event\":\"run_end\",\"adapter\":\"$RUN/adapter\",\"package\":\"$RUN/Pkg\",\"run_dir\":\"$RUN\"}"
)SH";

}  // namespace

TEST_F(EngineRunTest, AGoodRunPublishesEveryStepAndAdoptsTheAdapter) {
  Engine& e = make();
  std::vector<std::string> phases;
  QObject::connect(&e, &Engine::phaseChanged, [&] { phases.push_back(e.phase()); });
  run(kGoodRun);

  // The name is "model-" plus the fixed time, with the colons of 09:05:07 turned into dashes.
  const std::string job = "model-2025-03-01T09-05-07Z";
  const fs::path runDir = engine::Workspace::runDir(job);
  EXPECT_EQ(e.phase(), "done");
  EXPECT_EQ(e.trainStatus(), "Done \u2014 your model is ready.");
  EXPECT_FALSE(e.busy());
  EXPECT_EQ(e.lastRunDir(), runDir.string());
  EXPECT_EQ(e.lastAdapterDir(), (runDir / "adapter").string());
  EXPECT_EQ(e.adapterRunDir(), runDir.string());
  EXPECT_EQ(e.lastPackageDir(), (runDir / "Pkg").string());
  EXPECT_EQ(e.baseModelPath(), "/models/resolved") << "the resolve_base detail names the base";
  ASSERT_EQ(e.lossPoints().size(), 3u);
  EXPECT_EQ(e.lossPoints()[2].step, 2);
  EXPECT_EQ(e.lossPoints()[2].ema, 2.25);
  EXPECT_EQ(e.currentStep(), 3);
  EXPECT_EQ(e.totalSteps(), 3);
  // The final loss is the smoothed value 2.25, not the raw 2.5 of the last step; the script keeps
  // the two different so that a mix-up shows.
  EXPECT_EQ(e.finalLoss(), 2.25);
  EXPECT_EQ(e.itPerSec(), 1.5);
  EXPECT_EQ(e.peakRssMB(), 200);
  // A note with level "warn" gets a warning sign in front, while a plain note is logged as it
  // came.
  EXPECT_EQ(e.log(), (std::vector<std::string>{"warming up", "\u26a0 rows are long", "saved"}));
  EXPECT_EQ(e.datasetSystemPrompts(), std::vector<std::string>{"Extract."});
  EXPECT_EQ(e.selectedSystemPrompt(), "Extract.");
  EXPECT_TRUE(e.startedAt());

  std::vector<std::string> expected = {"Starting\u2026", "Preparing\u2026", "Finding the base model\u2026",
                                       "Preparing data\u2026", "Preparing data \u2014 unchanged, reused", "2 rows fit",
                                       "warming up", "Training\u2026",
                                       "step 1/3  loss 2.5000  ema 2.2500  1.50 it/s",
                                       "step 3/3  loss 2.5000  ema 2.2500  1.50 it/s", "Done \u2014 your model is ready."};
  // This checks order, not equality: the index moves on only when the next expected text turns up,
  // and other texts in between are passed over. "step 2/3", for example, is not in the list and
  // may or may not appear. Reaching the end of the list means every expected text came in turn.
  size_t at = 0;
  for (const auto& s : statuses)
    if (at < expected.size() && s == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "status texts out of order; got " << ::testing::PrintToString(statuses);
  EXPECT_FALSE(sawStatus("saved")) << "a note after the first loss point is not a status";
  // Here the comparison is exact: prepare and validate_data both belong to "dataset", and the
  // phase is announced once for the two.
  EXPECT_EQ(phases, (std::vector<std::string>{"loading", "dataset", "training", "done"}));

  // The run keeps copies of its inputs, and its job spec names them.
  const fs::path jobDir = engine::Workspace::jobDir(job);
  std::string spec = readFile(jobDir / "job.toml");
  // The padding before the equals signs is part of the searched text, so changing the alignment in
  // the spec writer breaks these checks.
  EXPECT_NE(spec.find("train   = \"" + (jobDir / "train.jsonl").string() + "\""), std::string::npos) << spec;
  // Copies get fixed names whatever the source was called: eval.jsonl becomes held-out.jsonl and
  // receipt.schema.toml becomes answer.schema.toml.
  EXPECT_NE(spec.find("eval    = \"" + (jobDir / "held-out.jsonl").string() + "\""), std::string::npos);
  EXPECT_NE(spec.find("schema = \"" + (jobDir / "answer.schema.toml").string() + "\""), std::string::npos);
  EXPECT_EQ(readFile(jobDir / "train.jsonl"), readFile(file("data/train.jsonl")));
  ASSERT_TRUE(e.adapterJobInput());
  EXPECT_EQ(e.adapterJobInput()->datasetPath, (jobDir / "train.jsonl").string());
  // input() sets only the steps, so K, rank and seq in this line are the defaults of the job
  // input; changing a default means changing this text.
  EXPECT_NE(appLog().find("start: steps=3 K=4 rank=8 seq=128 force=true data=train.jsonl"), std::string::npos);
}

// The Train step's chips and footer read these: after opening another run
// they must not show the last run's rate, length, memory or steps.
TEST_F(EngineRunTest, OpeningATrainedModelDropsTheLastRunsFigures) {
  Engine& e = make();
  run(kGoodRun);
  // These assertions make sure the figures were set by the run. Without them the checks for empty
  // values below would pass even if nothing had been cleared.
  ASSERT_TRUE(e.itPerSec());
  ASSERT_TRUE(e.startedAt());
  ASSERT_GT(e.peakRssMB(), 0);

  engine::TrainedModelRecord record;
  record.name = "model-earlier";
  record.input = input();
  record.runDirectory = writeRun(record.name, "/models/a", record.input.datasetPath);  // a run folder on disk
  record.adapterDirectory = record.runDirectory / "adapter";
  e.selectTrainedModel(record);
  EXPECT_EQ(e.phase(), "done");
  EXPECT_EQ(e.itPerSec(), std::nullopt);
  EXPECT_EQ(e.startedAt(), std::nullopt);
  EXPECT_EQ(e.endedAt(), std::nullopt);
  EXPECT_EQ(e.peakRssMB(), 0);
  EXPECT_EQ(e.currentStep(), std::nullopt);
  EXPECT_EQ(e.totalSteps(), std::nullopt);
  EXPECT_EQ(e.trainStatus(), "") << "the last run's \"Done\" is not the opened model's";
  EXPECT_FALSE(e.stoppedForMemory());
}

TEST_F(EngineRunTest, RunsStartedInTheSameSecondGetTheirOwnFolders) {
  Engine& e = make();
  run(kGoodRun);
  // The clock does not move, so the second run asks for the same name and gets the suffix "-2",
  // leaving the first run's folder and adapter in place.
  run(kGoodRun);
  EXPECT_EQ(e.lastRunDir(), engine::Workspace::runDir("model-2025-03-01T09-05-07Z-2").string());
  EXPECT_TRUE(fs::exists(engine::Workspace::runDir("model-2025-03-01T09-05-07Z") / "adapter"));
  JobSpecInput named = input();
  named.jobName = "my-job";
  e.runJob(tool(kGoodRun), named, true);
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.lastRunDir(), engine::Workspace::runDir("my-job").string()) << "other names are kept";
}

TEST_F(EngineRunTest, EveryWayARunCanFail) {
  // Each script ends in phase "error" with the given text. The standard-error case prints blanks
  // and empty lines around "boom" and expects them trimmed. A run_end that names an adapter does
  // not count as success when the exit code is 3.
  struct Case {
    const char* name;
    std::string script;
    std::string status;
  } cases[] = {
      {"exit 0 without run_end", "exit 0\n", "Training ended unexpectedly (exit 0)."},
      {"standard error", "printf '  boom\\n\\n' >&2; exit 1\n", "boom"},
      {"run_end then non-zero exit",
       "echo \"{\\\"event\\\":\\\"run_end\\\",\\\"adapter\\\":\\\"$RUN/adapter\\\"}\"; exit 3\n",
       "Training ended unexpectedly (exit 3)."},
      {"killed by a signal", "echo '{\"event\":\"run_start\"}'; kill -9 $$\n",
       "Training ended unexpectedly: killed by signal 9 (SIGKILL)."},
      {"stage error", "echo '{\"event\":\"stage_end\",\"stage\":\"train\",\"status\":\"error\",\"error\":\"out of memory\"}'\n",
       "Training failed: out of memory"},
      {"stage error without text", "echo '{\"event\":\"stage_start\",\"stage\":\"warm\",\"status\":\"error\"}'\n",
       "warm failed: unknown error"},
      {"run_end with an error", "echo '{\"event\":\"run_end\",\"error\":\"no rows left\"}'; exit 1\n", "no rows left"},
  };
  // One engine runs the cases in turn, so a failure that left state behind would spoil a later
  // case. No case may make an adapter current, hence the empty path throughout.
  Engine& e = make();
  for (const auto& c : cases) {
    run(c.script);
    EXPECT_EQ(e.phase(), "error") << c.name;
    EXPECT_EQ(e.trainStatus(), c.status) << c.name;
    EXPECT_FALSE(e.busy()) << c.name;
    EXPECT_EQ(e.lastAdapterDir(), "") << c.name;
  }
  // This reads what the last case of the table left, so a case added after it changes the expected
  // text.
  EXPECT_EQ(e.status(), "no rows left") << "a failure from the run's events is also the engine's status";
}

// The core tool reads the job's copy of the training file; its failure names
// the file the user chose, by its name, leaving the status room for the reason.
TEST_F(EngineRunTest, AStageFailureNamesTheChosenTrainingFileNotItsCopy) {
  Engine& e = make();
  writeFile(file("data/my-receipts.jsonl"), std::string(kRow) + "\n");
  JobSpecInput in = input();
  in.datasetPath = file("data/my-receipts.jsonl").string();
  // The script builds the copy's path from the folder of the job spec and puts it in the error, as
  // the core tool would. The engine must swap that full path for the chosen file's bare name.
  e.runJob(tool("COPY=\"$(dirname \"$SPEC\")/train.jsonl\"\n"
                "echo \"{\\\"event\\\":\\\"stage_end\\\",\\\"stage\\\":\\\"prepare\\\",\\\"status\\\":\\\"error\\\","
                "\\\"error\\\":\\\"no row of $COPY can be trained on: line 1 is not valid JSON\\\"}\"\n"
                "test -f \"$COPY\" || echo 'no copy' >&2\n"),
           in, true);
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.trainStatus(), "Preparing data failed: no row of my-receipts.jsonl can be trained on: line 1 is not valid JSON");
}

TEST_F(EngineRunTest, AFailedRunIsStoppedAndTheEarlierModelStays) {
  Engine& e = make();
  run(kGoodRun);
  // The values are saved before the failing run, so the checks below compare with what the good
  // run left and not with a fixed path.
  const std::string adapter = e.lastAdapterDir(), adapterRun = e.adapterRunDir();
  fs::path pidFile = dir / "failing.pid";
  // Reports a failed stage and then would go on training for minutes.
  run("echo $$ > '" + pidFile.string() +
      "'\necho '{\"event\":\"stage_end\",\"stage\":\"train\",\"status\":\"error\",\"error\":\"nan loss\"}'\n"
      "for i in $(seq 3000); do sleep 0.1; done\n");
  EXPECT_EQ(e.trainStatus(), "Training failed: nan loss");
  // Once the id is in stray, TearDown kills the script if the engine did not. The loop would
  // otherwise last 3000 times 0.1 seconds, about five minutes.
  stray = pidsIn(pidFile);
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return !alive(stray[0]); })) << "the failed run kept running";
  EXPECT_EQ(e.lastAdapterDir(), adapter);
  EXPECT_EQ(e.adapterRunDir(), adapterRun);
  EXPECT_NE(e.lastRunDir(), adapterRun) << "the failed run is still the last run";
  // The recovered job still belongs to the adapter's run, the name without a suffix, although the
  // failed run came later and has a folder of its own.
  EXPECT_EQ(e.recoveredJobInput()->jobName, "model-2025-03-01T09-05-07Z");
}

TEST_F(EngineRunTest, ASuccessfulRunThatNamesNoAdapterLeavesNoAdapterCurrent) {
  // The earlier run's adapter must not pass for what this run made.
  Engine& e = make();
  run(kGoodRun);
  ASSERT_FALSE(e.lastAdapterDir().empty());
  // The script exits with 0 and sends run_end with a run folder but no adapter key. That counts as
  // success, so the state tied to the previous adapter has to be emptied and not kept as after a
  // failure.
  run("echo \"{\\\"event\\\":\\\"run_end\\\",\\\"run_dir\\\":\\\"$RUN\\\"}\"\n");
  EXPECT_EQ(e.phase(), "done");
  EXPECT_EQ(e.lastAdapterDir(), "");
  EXPECT_EQ(e.adapterRunDir(), "");
  EXPECT_EQ(e.trainedSteps(), std::nullopt);
  EXPECT_EQ(e.lastPackageDir(), "");
}

TEST_F(EngineRunTest, ALateExitOfAnEarlierRunLeavesTheNextRunAlone) {
  Engine& e = make();
  // Run A fails by its events but takes a second to die after SIGTERM.
  e.runJob(tool("trap 'sleep 1; exit 5' TERM\n"
                "echo '{\"event\":\"stage_end\",\"stage\":\"train\",\"status\":\"error\",\"error\":\"bad\"}'\n"
                "for i in $(seq 3000); do sleep 0.1; done\n"),
           input(), true);
  // The error event alone ends training for the engine; the process is still in its trap at this
  // point. That gap is what lets the next run start before the old exit is delivered.
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  // Run B starts at once and is still running when A's exit arrives.
  e.runJob(tool("echo '{\"event\":\"stage_start\",\"stage\":\"train\"}'\n"
                "sleep 2\n" + std::string(kGoodRun)),
           input(), true);
  ASSERT_TRUE(e.training());
  // Exit code 5 is used by A's trap alone, so this log line marks A's exit. B sleeps two seconds
  // against A's one, which leaves it running when the line appears.
  ASSERT_TRUE(waitUntil([&] { return appLog().find("exit code=5") != std::string::npos; }));
  EXPECT_TRUE(e.training()) << "A's exit took over B";
  EXPECT_NE(e.phase(), "error");
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.phase(), "done");
}

TEST_F(EngineRunTest, StopTerminatesTheWholeTreeAndAdoptsTheCheckpoint) {
  Engine& e = make();
  // Three processes write their ids here: the script itself, the bash it starts, and that bash's
  // sleep. Together they stand for the tree Stop has to end.
  fs::path pids = dir / "tree.pids";
  // The core tool starts a trainer that starts a helper; the kill is then
  // reported as a failed stage, which must not turn the stop into an error.
  e.runJob(tool("trap 'echo \"{\\\"event\\\":\\\"stage_end\\\",\\\"stage\\\":\\\"train\\\",\\\"status\\\":\\\"error\\\",\\\"error\\\":\\\"killed\\\"}\"; exit 1' TERM\n"
                "echo $$ >> '" + pids.string() + "'\n"
                "bash -c 'sleep 300 & echo $! >> \"" + pids.string() + "\"; echo $$ >> \"" + pids.string() + "\"; wait' &\n"
                "echo '{\"event\":\"train_step\",\"step\":0,\"total\":9,\"loss\":3,\"ema\":3}'\n"
                "echo '{\"event\":\"train_step\",\"step\":1,\"total\":9,\"loss\":2,\"ema\":2.5}'\n"
                "mkdir -p \"$RUN/adapter\"; echo w > \"$RUN/adapter/adapters.safetensors\"\n"
                "echo '{\"event\":\"note\",\"message\":\"ready\"}'\n"
                // Stop reaches the helper before the tool itself, so the
                // tool's wait can end first: it waits on for its own signal.
                "wait; while :; do sleep 0.05; done\n"),
           input(), true);
  // The "ready" note is sent after the adapter file is written, so one log entry means the
  // checkpoint exists. Three ids mean the whole tree is up; stopping earlier would test less.
  ASSERT_TRUE(waitUntil([&] { return pidsIn(pids).size() == 3 && e.log().size() == 1; }));
  stray = pidsIn(pids);
  e.cancelTraining();
  EXPECT_EQ(e.trainStatus(), "Stopping safely\u2026");
  EXPECT_TRUE(e.training()) << "the run settles when the process has exited";
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  for (pid_t p : stray) EXPECT_TRUE(waitUntil([&] { return !alive(p); }, 5000)) << "pid " << p << " survived Stop";
  EXPECT_EQ(e.phase(), "done");
  // The last event had step 1, counted from 0, so the stop is at round 2.
  EXPECT_EQ(e.trainStatus(), "Stopped at round 2 \u2014 the latest checkpoint is ready.");
  EXPECT_EQ(e.lastAdapterDir(), (fs::path(e.lastRunDir()) / "adapter").string());
  // The failure the trap reports after Stop is kept in the app log only, and the status and phase
  // stay those of a stop.
  EXPECT_NE(appLog().find("after stop: Training failed: killed"), std::string::npos);
}

// Events still arrive after a Stop and are applied, but the status says the
// run is stopping until its end has settled.
TEST_F(EngineRunTest, StoppingSafelyStaysUntilTheRunHasSettled) {
  Engine& e = make();
  // After SIGTERM the tool still reports a step, a stage and a note.
  e.runJob(tool(R"SH(
trap 'echo "{\"event\":\"train_step\",\"step\":1,\"total\":9,\"loss\":2,\"ema\":2.5}"
      echo "{\"event\":\"stage_start\",\"stage\":\"export\"}"
      echo "{\"event\":\"note\",\"message\":\"saving\"}"; sleep 0.3; exit 1' TERM
echo '{"event":"train_step","step":0,"total":9,"loss":3,"ema":3}'
for i in $(seq 3000); do sleep 0.1; done
)SH"),
           input(), true);
  // Step 0 has been applied when currentStep is 1, which proves the script is past setting its
  // trap. A signal before that would end it without the late events.
  ASSERT_TRUE(waitUntil([&] { return e.currentStep() == 1; }));
  e.cancelTraining();
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.currentStep(), 2) << "the step that came after the Stop is applied";
  EXPECT_EQ(e.log(), std::vector<std::string>{"saving"});
  const auto stopping = std::find(statuses.begin(), statuses.end(), "Stopping safely\u2026");
  ASSERT_NE(stopping, statuses.end());
  // The history from the stopping text onwards must hold exactly two entries. The step, stage and
  // note that arrive in between change the step count and the log but publish no status. The
  // script writes no adapter, hence the closing text.
  EXPECT_EQ(std::vector<std::string>(stopping, statuses.end()),
            (std::vector<std::string>{"Stopping safely\u2026", "Stopped before the first checkpoint was ready."}));
}

// The training, held-out and contract files are copied into the job and the
// system turns read on the engine's file queue: runJob returns at once, and
// the process starts once the copies are there.
TEST_F(EngineRunTest, TheRunsFilesAreCopiedOffTheGuiThread) {
  Engine& e = make();
  e.runJob(tool(kGoodRun), input(), true);
  EXPECT_TRUE(e.training());
  EXPECT_EQ(e.trainStatus(), "Starting\u2026");
  // No events have been processed since runJob returned, so an empty run folder shows that the
  // start is still pending.
  EXPECT_EQ(e.lastRunDir(), "") << "runJob copied the files and started the process itself";
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.phase(), "done");
  const fs::path job = engine::Workspace::jobDir("model-2025-03-01T09-05-07Z");
  ASSERT_TRUE(e.adapterJobInput());
  EXPECT_EQ(e.adapterJobInput()->datasetPath, (job / "train.jsonl").string());
  EXPECT_EQ(readFile(job / "train.jsonl"), readFile(file("data/train.jsonl")));
  EXPECT_EQ(e.datasetSystemPrompts(), std::vector<std::string>{"Extract."});

  // A Stop while the files are being copied starts no process.
  const fs::path started = dir / "started";
  // The script's first act after the shared prefix is to create this marker, so the file's absence
  // later shows that no process was started. The Stop follows without waiting in between.
  e.runJob(tool("touch '" + started.string() + "'\n" + kGoodRun), input(), true);
  e.cancelTraining();
  EXPECT_EQ(e.trainStatus(), "Stopping safely\u2026");
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.phase(), "error");
  EXPECT_EQ(e.trainStatus(), "Stopped before the first checkpoint was ready.");
  // The extra time lets a process that was started by mistake reach its touch before the check.
  spin(300);
  EXPECT_FALSE(fs::exists(started));

  // A file that cannot be copied fails the run with its name.
  JobSpecInput missing = input();
  // The path is never created, so the copy fails before any process exists, and the status must
  // carry the full path of the source.
  missing.evalPath = file("data/absent.jsonl").string();
  e.runJob(tool(kGoodRun), missing, true);
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.phase(), "error");
  EXPECT_NE(e.trainStatus().find("Could not copy the held-out file " + file("data/absent.jsonl").string()),
            std::string::npos)
      << e.trainStatus();
}

TEST_F(EngineRunTest, StopBeforeTheFirstCheckpointAndANewRunAfterAStop) {
  Engine& e = make();
  e.runJob(tool("echo '{\"event\":\"run_start\"}'\nfor i in $(seq 3000); do sleep 0.1; done\n"), input(), true);
  // "Preparing…" is the status run_start produces, so waiting for it makes sure the process is
  // running and has spoken before the Stop.
  ASSERT_TRUE(waitUntil([&] { return e.trainStatus() == "Preparing\u2026"; }));
  e.cancelTraining();
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.phase(), "error");
  EXPECT_EQ(e.trainStatus(), "Stopped before the first checkpoint was ready.");
  // The next run's own unexpected end is an error, not a stop.
  run("exit 0\n");
  // If the stop request were not cleared when a run starts, this plain exit would be reported as a
  // stop.
  EXPECT_EQ(e.trainStatus(), "Training ended unexpectedly (exit 0).");
}

TEST_F(EngineRunTest, QuitWaitsForACoreToolThatTakesItsTimeOverSigterm) {
  Engine& e = make();
  e.runJob(tool("trap 'sleep 1; exit 0' TERM\necho '{\"event\":\"run_start\"}'\n"
                "for i in $(seq 3000); do sleep 0.1; done\n"),
           input(), true);
  ASSERT_TRUE(waitUntil([&] { return e.phase() == "loading" && e.trainStatus() == "Preparing\u2026"; }));
  // The log is read right after this call, with no waiting in the test, so the call itself has to
  // block until the tool has finished its one-second trap.
  e.terminateForQuit();
  std::string log = appLog();
  EXPECT_NE(log.find("quitting while a run is in flight \u2014 terminating pid"), std::string::npos);
  EXPECT_NE(log.find("run stopped cleanly"), std::string::npos) << log;
}

TEST_F(EngineRunTest, OtherWorkIsRefusedWhileTrainingAndTrainingWhileItRuns) {
  auto runtime = std::make_shared<FakeRuntime>();
  std::atomic<bool> release{false};
  // The hook holds the generation open until the test sets the flag, so it must run on another
  // thread than the test's. It refers to a local variable, which is why the test waits for the
  // generation to end before it returns.
  runtime->afterToken = [&](int) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  EngineOptions options;
  options.inference = runtime;
  Engine& e = make(options);
  e.runJob(tool("echo '{\"event\":\"run_start\"}'\nfor i in $(seq 3000); do sleep 0.1; done\n"), input(), true);
  ASSERT_TRUE(e.training());
  // The refusals are immediate and each appears where its own view reads it: the engine's status,
  // the held-out loss error and the export log.
  e.runExtraction("receipt", 160);
  EXPECT_EQ(e.status(), "Training is running \u2014 try the model when the run has ended.");
  EXPECT_FALSE(e.generating());
  e.runHeldOutLoss(tool(""), file("data/eval.jsonl").string(), 128);
  EXPECT_EQ(e.heldOutLossError(), "Training is running \u2014 score the model when the run has ended.");
  JobSpecInput exportJob;
  exportJob.exportInput = engine::ExportInput{"Pkg", "staticlib", false, "", true};
  e.runExport(tool(""), exportJob, true, dir);
  EXPECT_EQ(e.exportLog(), std::vector<std::string>{"Training is running \u2014 export when the run has ended."});
  e.cancelTraining();
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));

  // Now a generation holds the engine: training must wait for it.
  e.runExtraction("receipt", 160);
  ASSERT_TRUE(e.generating());
  // The refusal is checked directly after the call: training stays false and the status names what
  // to wait for. The generation already under way is left to finish.
  e.runJob(tool(kGoodRun), input(), true);
  EXPECT_FALSE(e.training());
  EXPECT_EQ(e.trainStatus(), "Wait for the running export, scoring or try-it answer to finish, then start training.");
  release = true;
  ASSERT_TRUE(waitUntil([&] { return !e.generating(); }));
}

TEST(EngineHelpers, PidListsAndStageNames) {
  // Blanks and a carriage return around a number are accepted, but "5x" is dropped whole instead
  // of being read as 5. 99999999999 does not fit a pid_t and is dropped too. The last number
  // counts without a line end.
  EXPECT_EQ(Engine::parsePidList("12\n\n  34 \nabc\n5x\r\n99999999999\n-\n7"), (std::vector<pid_t>{12, 34, 7}));
  EXPECT_TRUE(Engine::parsePidList("").empty());
  EXPECT_EQ(Engine::phaseFor("validate_data"), "dataset");
  EXPECT_EQ(Engine::phaseFor("export"), "training");
  // A stage name the engine does not know falls into "loading" and is shown under its own name, so
  // a new stage in the core tool still gives a readable status.
  EXPECT_EQ(Engine::phaseFor("warm_up"), "loading");
  EXPECT_EQ(Engine::friendly("warm_up"), "warm_up");
  EXPECT_EQ(Engine::friendly("export"), "Building your Swift package");
}

TEST(EngineHelpers, PidListsHoldOnlyPidsThatNameOneOtherProcess) {
  // 0 and negative numbers make kill(2) signal whole process groups, this
  // process's own among them; this process is never its own child.
  const std::string self = std::to_string(::getpid());
  // 3000000000 is above the largest 32-bit pid, 2147483647, and must not wrap round to a negative
  // number. -2147483648 does fit the type, so it has to be refused for its sign. A leading plus is
  // refused as well.
  struct Case {
    std::string text;
    std::vector<pid_t> pids;
  } cases[] = {
      {" 12\n\n x\n 7 \r\n3000000000\n-4\n0\n", {12, 7}},
      {"0\n", {}},
      {"-1\n", {}},
      {"-2147483648\n5\n", {5}},
      {self + "\n8\n", {8}},
      {"+3\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Engine::parsePidList(c.text), c.pids) << c.text;
}

// ---------------------------------------------------------------- watchdog

TEST(MemoryPressure, Thresholds) {
  // Swap decides only in the middle range: at level 20, 64.0 MB free is pressure and 64.5 is not,
  // while at 21 even no free swap is fine. At 8 the level alone is enough, despite 9000 MB. A
  // missing swap reading at 15 is no pressure, and neither is a missing level.
  struct Case {
    std::optional<int> level;
    std::optional<double> swap;
    bool pressure;
  } cases[] = {
      {9, 10.0, true},  {21, 0.0, false},  {20, 64.0, true},       {20, 64.5, false},
      {5, std::nullopt, true}, {15, std::nullopt, false}, {std::nullopt, 0.0, false}, {8, 9000.0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Engine::memoryUnderPressure({c.level, c.swap, std::nullopt}), c.pressure)
        << c.level.value_or(-1) << " " << c.swap.value_or(-1);
}

TEST(MemoryStatus, ReadsMeminfoAndTheTighterCgroupLimit) {
  auto r = engine::memoryFromMeminfo("MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    4000000 kB\n"
                                     "SwapTotal: 4096 kB\nSwapFree:        2048 kB\n");
  // 4000000 of 16000000 kB available gives 25 percent, and 2048 kB of free swap gives 2.0 MB.
  EXPECT_EQ(r.level, 25);
  EXPECT_EQ(r.swapFreeMB, 2.0);
  EXPECT_EQ(engine::memoryFromMeminfo("garbage"), MemoryReading{});
  EXPECT_EQ(engine::cgroupLevel("max\n", "100\n", ""), std::nullopt);
  // Inactive file pages can be reclaimed, so they are taken off the usage: 900 - 100 = 800 of 1000
  // used leaves 20 percent. Usage above the limit, as in the next line, gives 0 and not a negative
  // level.
  EXPECT_EQ(engine::cgroupLevel("1000\n", "900\n", "anon 1\ninactive_file 100\n"), 20);
  EXPECT_EQ(engine::cgroupLevel("1000\n", "2000\n", ""), 0);

  std::string tmpl = (fs::temp_directory_path() / "corvane-mem-XXXXXX").string();
  // mkdtemp writes the final name into the string it is given, so root may be built from tmpl only
  // after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  engine::MemoryStatusFiles files{root / "meminfo", root / "cgroup", root / "mnt"};
  writeFile(files.meminfo, "MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapFree: 0 kB\n");
  writeFile(files.selfCgroup, "0::/user.slice/app\n");
  writeFile(root / "mnt/user.slice/memory.max", "1000\n");  // the limit sits on the parent group
  writeFile(root / "mnt/user.slice/memory.current", "700\n");
  writeFile(root / "mnt/user.slice/app/memory.max", "max\n");
  writeFile(root / "mnt/user.slice/app/memory.current", "690\n");
  // The parent group has 1000 - 700 = 300 left, 30 percent, against 50 percent on the host. The
  // app's own group says "max" and adds no limit, so the reader has to walk up to the parent to
  // find 30.
  EXPECT_EQ(engine::readMemoryStatus(files).level, 30);
  writeFile(root / "mnt/user.slice/memory.current", "100\n");
  // Now the group has 900 of 1000 left, 90 percent, and the host's 50 is the smaller value.
  EXPECT_EQ(engine::readMemoryStatus(files).level, 50) << "the host is tighter than the group";
  fs::remove_all(root);
}

TEST(MemoryStatus, AMachineWithoutSwapHasNoSwapReadingAndNoPressureAtAFifthFree) {
  // 1.6 GB of 8 GB available, no swap configured: the watchdog must let the run go on.
  struct Case {
    const char* swapLines;
    std::optional<double> swapFreeMB;
  } cases[] = {
      {"SwapTotal: 0 kB\nSwapFree: 0 kB\n", std::nullopt},
      {"SwapTotal:        0 kB\n", std::nullopt},
      {"SwapFree: 0 kB\nSwapTotal: 0 kB\n", std::nullopt},
      {"SwapTotal: 1024 kB\nSwapFree: 0 kB\n", 0.0},
  };
  for (const auto& c : cases) {
    // 1600000 of 8000000 kB is exactly 20 percent, the level at which free swap decides. That
    // makes the difference between "no swap" and "swap used up" visible in the result.
    auto r = engine::memoryFromMeminfo(std::string("MemTotal: 8000000 kB\nMemAvailable: 1600000 kB\n") + c.swapLines);
    EXPECT_EQ(r.level, 20) << c.swapLines;
    EXPECT_EQ(r.swapFreeMB, c.swapFreeMB) << c.swapLines;
    // Only the machine with 1024 kB of swap and none free has a reading, 0.0, and is under
    // pressure. Reporting 0.0 for the machines without swap would stop runs there for no reason.
    EXPECT_EQ(Engine::memoryUnderPressure(r), c.swapFreeMB.has_value()) << c.swapLines;
  }
}

TEST(MemoryStatus, ReadsTheCgroupV1MemoryLimit) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-mem-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  engine::MemoryStatusFiles files{root / "meminfo", root / "cgroup", root / "mnt"};
  // The machine itself has 6000000 of 8000000 kB available, 75 percent, which is what remains when
  // no group limit applies.
  writeFile(files.meminfo, "MemTotal: 8000000 kB\nMemAvailable: 6000000 kB\nSwapTotal: 0 kB\n");
  // The memory controller may stand alone, share its line with hugetlb, or come together with a
  // "0::" line of the newer layout. In each of these forms its path must be found.
  struct Case {
    const char* selfCgroup;
    std::optional<int> level;
  } cases[] = {
      {"12:memory:/docker/abc\n", 10},
      {"4:cpu,cpuacct:/docker/abc\n9:memory,hugetlb:/docker/abc\n1:name=systemd:/\n", 10},
      {"9:memory:/docker/abc\n0::/\n", 10},
      {"3:cpu:/docker/abc\n", 75},  // no memory controller: only the machine's headroom
  };
  // The limit sits on the parent group; the group itself has v1's "no limit".
  writeFile(root / "mnt/memory/docker/memory.limit_in_bytes", "1000000\n");
  // 950000 less 50000 inactive file pages is 900000 in use, which leaves 10 percent of 1000000.
  // Subtracting the "cache" line instead would give 11.
  writeFile(root / "mnt/memory/docker/memory.usage_in_bytes", "950000\n");
  writeFile(root / "mnt/memory/docker/memory.stat", "cache 60000\ninactive_file 50000\n");
  writeFile(root / "mnt/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n");
  writeFile(root / "mnt/memory/docker/abc/memory.usage_in_bytes", "900000\n");
  for (const auto& c : cases) {
    writeFile(files.selfCgroup, c.selfCgroup);
    EXPECT_EQ(engine::readMemoryStatus(files).level, c.level) << c.selfCgroup;
  }
  fs::remove_all(root);
}

TEST_F(EngineRunTest, TheWatchdogStopsARunAfterSixPressuredReadingsInARow) {
  // 5 pressured, 1 fine (the count starts again), then 6 pressured.
  std::vector<MemoryReading> feed;
  for (int i = 0; i < 5; ++i) feed.push_back({5, 10.0, std::nullopt});
  feed.push_back({50, 1000.0, std::nullopt});
  for (int i = 0; i < 6; ++i) feed.push_back({5, 10.0, std::nullopt});
  // The counter doubles as the index into the feed and as proof of how many readings the watchdog
  // took.
  std::atomic<size_t> reads{0};
  // Until the script is ready the reader returns healthy values without touching the counter, so a
  // slow start uses up none of the feed.
  std::atomic<bool> feeding{false};
  EngineOptions options;
  options.watchdogFirstCheck = std::chrono::milliseconds(10);
  options.watchdogInterval = std::chrono::milliseconds(10);
  options.readMemory = [&] {
    if (!feeding) return MemoryReading{50, 1000.0, std::nullopt};
    size_t i = reads++;
    // Past the end of the feed the readings are healthy again, so a watchdog that missed its sixth
    // strike gets no second chance and the wait below times out.
    return i < feed.size() ? feed[i] : MemoryReading{50, 1000.0, std::nullopt};
  };
  Engine& e = make(options);

  // How the run ended keeps saying that memory ran short, with or without a checkpoint.
  const std::string ranOut = "Stopped to protect this computer \u2014 memory ran out (headroom 5)";
  const std::string advice = "Close some apps, or try fewer rounds or a shorter sequence length.";
  struct Case {
    const char* name;
    std::string beforeLoop;  // what the tool does before it waits to be stopped
    std::string status;
    const char* phase;
  } cases[] = {
      {"no checkpoint", "echo '{\"event\":\"run_start\"}'\n",
       ranOut + " before the first checkpoint was ready. " + advice, "error"},
      {"a checkpoint",
       "echo '{\"event\":\"train_step\",\"step\":0,\"total\":9,\"loss\":3,\"ema\":3}'\n"
       "echo '{\"event\":\"train_step\",\"step\":1,\"total\":9,\"loss\":2,\"ema\":2.5}'\n"
       "mkdir -p \"$RUN/adapter\"; echo w > \"$RUN/adapter/adapters.safetensors\"\n",
       ranOut + " at round 2. The latest checkpoint is ready. " + advice, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads = 0;
    statuses.clear();
    // The script creates this file after its events and any checkpoint, so pressure begins once
    // the case is fully set up. It is removed first, or the second case would find the file of the
    // first.
    const fs::path started = dir / "started";
    fs::remove(started);
    e.runJob(tool("trap 'exit 0' TERM\n" + c.beforeLoop + "touch '" + started.string() +
                  "'\nfor i in $(seq 3000); do sleep 0.1; done\n"),
             input(), true);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }));
    feeding = true;
    ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
    feeding = false;
    // The 12 readings are 5 + 1 + 6. If the healthy reading did not restart the count, the sixth
    // strike would fall on reading 7. A higher number would mean that readings went on after the
    // stop.
    EXPECT_EQ(reads.load(), 12u) << "readings stop with the stop";
    EXPECT_TRUE(e.stoppedForMemory());
    EXPECT_EQ(e.memoryLevel(), 5);
    EXPECT_EQ(e.swapFreeMB(), 10.0);
    // This text is shown while the process is being stopped and is then replaced by the final one,
    // so it has to be looked up in the history.
    EXPECT_TRUE(sawStatus("Stopping to protect this computer \u2014 memory ran out (headroom 5)\u2026"))
        << ::testing::PrintToString(statuses);
    EXPECT_EQ(e.trainStatus(), c.status);
    EXPECT_EQ(e.phase(), c.phase);
    EXPECT_NE(appLog().find("STOPPING RUN \u2014 level=5 swapFree=10MB after 6 strikes"), std::string::npos);
  }

  // The next run clears the flag and the reason; a run that ends at once publishes no reading.
  run(kGoodRun);
  EXPECT_FALSE(e.stoppedForMemory());
  EXPECT_EQ(e.phase(), "done");
  // This run is stopped by the user with healthy readings and no checkpoint. Its closing text must
  // be the plain one, which shows that the memory reason of the earlier runs is gone.
  e.runJob(tool("rm -rf \"$RUN/adapter\"\ntrap 'exit 0' TERM\ntouch '" + (dir / "again").string() +
                "'\nfor i in $(seq 3000); do sleep 0.1; done\n"),
           input(), true);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "again"); }));
  e.cancelTraining();
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  EXPECT_EQ(e.trainStatus(), "Stopped before the first checkpoint was ready.");
}

ENGINE_TEST_MAIN()
