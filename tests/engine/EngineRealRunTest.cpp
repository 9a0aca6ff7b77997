// The engine against the real core tool and trainer on the shipped tiny
// model: a training run, a stop mid-run, the held-out loss and an export.
// Skips when the build has not produced the programs or the model.
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EngineTestSupport.h"
#include "TempWorkspace.h"

using namespace enginetest;
using engine::CoreCLI;
using engine::Engine;
using engine::JobSpecInput;

namespace {

// The link /proc/self/exe is resolved to the real path of the running test program, so the
// programs under test are found beside it whatever the working directory is. This ties the lookup
// to Linux.
fs::path buildBin() { return fs::canonical("/proc/self/exe").parent_path(); }

class EngineRealRunTest : public TempWorkspace {
 protected:
  // GTEST_SKIP returns from SetUp at once, so the environment changes and the story rows below are
  // then not made. The test body is not run, but TearDown still is.
  void SetUp() override {
    TempWorkspace::SetUp();
    const fs::path bin = buildBin();
    // With the test program in /b/bin, the model folder is /b/share/corvane/models/stories260K.
    model = bin.parent_path() / "share/corvane/models/stories260K";
    for (const fs::path& needed : {bin / "corvane", bin / "corvane-mlx-trainer", model / "model.safetensors"})
      if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not built or copied into the build tree";
    ::unsetenv("CORVANE_ROOT");
    ::unsetenv("CORVANE_MLX_TRAINER");
    // CI has two cores; more tensor threads than that only fight each other.
    ::setenv("CORVANE_THREADS", "2", 0);
    // Short story rows the tiny model's vocabulary covers, under one system turn.
    std::string rows;
    const char* names[] = {"Tim", "Lily", "Sam", "Mia", "Ben", "Sue", "Max", "Ann"};
    // The 24 rows cycle through eight names, so i = 9 gives Lily again and each name's row appears
    // three times.
    for (int i = 0; i < 24; ++i) {
      std::string name = names[i % 8];
      // nlohmann::json turns a braced list of pairs that start with a string into an object, and
      // other lists into arrays. The brace depth therefore decides that "messages" holds an array
      // of three objects; dropping a pair changes the shape.
      nlohmann::json row = {{"messages",
                             {{{"role", "system"}, {"content", "Tell a short story."}},
                              {{"role", "user"}, {"content", "A story about " + name + " and a dog."}},
                              {{"role", "assistant"}, {"content", name + " had a big dog. They played in the park. " + name + " was happy."}}}}};
      rows += row.dump() + "\n";
    }
    writeFile(file("stories.jsonl"), rows);
  }
  void TearDown() override {
    // The engine is null when SetUp skipped or a test stopped before creating one. Otherwise its
    // processes are ended and its queued log lines written before the workspace they use goes
    // away.
    if (engine) engine->terminateForQuit();
    engine.reset();
    engine::AppLog::flush();
    TempWorkspace::TearDown();
  }
  // No job name and no held-out file are set, so the tests ask the engine for the run folder and
  // take the held-out rows from there.
  JobSpecInput job(int steps) const {
    JobSpecInput in;
    in.baseModelID = "stories260K";
    in.baseModelPath = model.string();
    in.datasetPath = file("stories.jsonl").string();
    in.train.steps = steps;
    in.train.seqMax = 64;
    in.train.lr = 1e-3f;
    return in;
  }
  // This dereferences the engine, so a test may call it only once the engine exists. As a streamed
  // assertion message it is evaluated only on failure.
  std::string diagnose() const {
    return "phase=" + engine->phase() + " status=" + engine->trainStatus() + "\nlog:\n" +
           ::testing::PrintToString(engine->log()) + "\napp.log:\n" + appLog();
  }

  fs::path model;
  std::unique_ptr<Engine> engine;
};

}  // namespace

TEST_F(EngineRealRunTest, TrainsScoresHeldOutLossAndExports) {
  CoreCLI cli = CoreCLI::discover();
  ASSERT_TRUE(cli.bundled) << "the build tree lays out the resources folder";
  engine = std::make_unique<Engine>();
  Engine& e = *engine;
  e.runJob(cli, job(6), true);
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }, 300000)) << diagnose();
  ASSERT_EQ(e.phase(), "done") << diagnose();
  EXPECT_EQ(e.trainStatus(), "Done \u2014 your model is ready.");
  ASSERT_FALSE(e.lossPoints().empty());
  // Events count steps from 0 while currentStep counts finished steps, so the last of six steps is
  // 5 in the loss points and 6 in the engine.
  EXPECT_EQ(e.lossPoints().back().step + 1, 6);
  EXPECT_EQ(e.currentStep(), 6);
  EXPECT_TRUE(fs::exists(fs::path(e.lastAdapterDir()) / "adapters.safetensors"));
  JobSpecInput back = JobSpecInput::recovered(fs::path(e.lastRunDir()) / "job.resolved.json");
  EXPECT_EQ(back.jobName, fs::path(e.lastRunDir()).filename().string());
  EXPECT_EQ(back.train.steps, 6);
  EXPECT_EQ(back.datasetPath, (engine::Workspace::jobDir(back.jobName) / "train.jsonl").string())
      << "the run trained on its own copy of the rows";
  EXPECT_EQ(e.datasetSystemPrompts(), std::vector<std::string>{"Tell a short story."});

  // Held-out loss of base and tuned model through the trainer's score command.
  fs::path valid = fs::path(e.lastRunDir()) / "data/valid.jsonl";
  ASSERT_TRUE(fs::exists(valid));
  // The length 64 equals the seqMax that job() trains with, so scoring limits the rows as training
  // did.
  e.runHeldOutLoss(cli, valid.string(), 64);
  ASSERT_TRUE(waitUntil([&] { return !e.heldOutLossRunning(); }, 300000));
  ASSERT_TRUE(e.heldOutLoss()) << e.heldOutLossError().value_or("");
  EXPECT_GT(e.heldOutLoss()->rows, 0);
  EXPECT_TRUE(e.heldOutLoss()->tuned);

  // The export reuses the trained adapter and refuses an existing folder.
  JobSpecInput ship;
  // The spec carries nothing but the export settings: the adapter comes from the engine's state,
  // which is why the export must follow the training on the same engine.
  ship.exportInput = engine::ExportInput{"StoryKit", "staticlib", false, "https://example.com/weights", false};
  e.runExport(cli, ship, false, dir);
  ASSERT_TRUE(waitUntil([&] { return !e.exporting(); }, 300000));
  ASSERT_EQ(e.exportLog().back(), "Done.") << ::testing::PrintToString(e.exportLog()) << appLog();
  EXPECT_TRUE(fs::exists(dir / "StoryKit/Package.swift"));
  EXPECT_EQ(e.exportedPackage(), (dir / "StoryKit").string());
  // The same call again now meets the StoryKit folder the first export made, and must end with a
  // refusal instead of "Done.".
  e.runExport(cli, ship, false, dir);
  ASSERT_TRUE(waitUntil([&] { return !e.exporting(); }, 300000));
  EXPECT_EQ(e.exportLog().back(), "Failed to save package: A folder named StoryKit already exists there. Choose another "
                                  "folder or move the existing package.");
}

TEST_F(EngineRealRunTest, StopMidRunAdoptsTheLastCheckpoint) {
  CoreCLI cli = CoreCLI::discover();
  engine = std::make_unique<Engine>();
  Engine& e = *engine;
  e.runJob(cli, job(100), true);  // a checkpoint every 10 steps
  // The wait also ends when training does, so a run that fails early is noticed without sitting
  // out the timeout. The assertion after it then tells the two outcomes apart: the Stop is
  // meaningful only while the run is still going.
  ASSERT_TRUE(waitUntil([&] {
    return !e.training() || fs::exists(fs::path(e.lastRunDir()) / "adapter/adapters.safetensors");
  }, 300000)) << diagnose();
  ASSERT_TRUE(e.training()) << diagnose();
  e.cancelTraining();
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }, 60000)) << diagnose();
  EXPECT_EQ(e.phase(), "done") << diagnose();
  EXPECT_EQ(e.lastAdapterDir(), (fs::path(e.lastRunDir()) / "adapter").string());
  // Only the end of the text is compared, because the round at which the Stop lands varies with
  // the speed of the machine.
  EXPECT_NE(e.trainStatus().find(" \u2014 the latest checkpoint is ready."), std::string::npos) << e.trainStatus();
  EXPECT_EQ(Engine::children(::getpid()).size(), 0u) << "a core tool or trainer outlived the Stop";
}

// What the check says a run trains is what the trainer loads: rows whose
// answer would start past the length are split with the rest and then left
// out, rows whose answer is cut are trained, and a fifth is held back.
TEST_F(EngineRealRunTest, TheTrainerLoadsTheRowsTheCheckSaysARunTrains) {
  std::string rows = readFile(file("stories.jsonl"));
  auto story = [](const std::string& ask, const std::string& answer) {
    return nlohmann::json{{"messages",
                           {{{"role", "system"}, {"content", "Tell a short story."}},
                            {{"role", "user"}, {"content", ask}},
                            {{"role", "assistant"}, {"content", answer}}}}}
               .dump() +
           "\n";
  };
  std::string longAsk, longAnswer;
  // Six repetitions make the question long enough that its answer would start beyond 64 tokens,
  // and the other six make an answer that begins in time but runs over. With the 24 short rows,
  // the file holds 24 + 8 + 4 = 36 rows.
  for (int i = 0; i < 6; ++i) longAsk += "A story about a cat and a dog in the park. ";
  for (int i = 0; i < 6; ++i) longAnswer += "The dog ran and the cat sat. ";
  for (int i = 0; i < 8; ++i) rows += story(longAsk + std::to_string(i), "They were happy.");
  for (int i = 0; i < 4; ++i) rows += story("A story about a dog " + std::to_string(i) + ".", longAnswer);
  const fs::path long_ = file("long.jsonl");
  writeFile(long_, rows);

  CoreCLI cli = CoreCLI::discover();
  cli.baseModel = model;
  JobSpecInput in = job(2);
  in.datasetPath = long_.string();
  // The check gets the same file and length limit as the run; with a different limit the two
  // counts could not be compared.
  const engine::ValidateResponse check = cli.validate(long_.string(), std::nullopt, int(in.train.seqMax));
  const auto said = check.runRows(in.train.maxRows, true);
  // These two assertions guard the premise: if no row were left out or none were cut, matching
  // counts would say nothing about those cases.
  ASSERT_GT(said.leftOut.count("answer_past_limit"), 0u) << check.toJson().dump(2);
  ASSERT_GT(said.cut, 0) << check.toJson().dump(2);

  engine = std::make_unique<Engine>();
  Engine& e = *engine;
  e.runJob(cli, in, true);
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }, 300000)) << diagnose();
  ASSERT_EQ(e.phase(), "done") << diagnose();
  // The number the check predicts is looked for in the trainer's own log line, so rewording that
  // line in the trainer breaks this test.
  const std::string loaded = "loaded " + std::to_string(said.trained) + " usable examples";
  EXPECT_TRUE(std::any_of(e.log().begin(), e.log().end(),
                          [&](const std::string& line) { return line.find(loaded) != std::string::npos; }))
      << "the check says: " << loaded << "\n" << diagnose();
}

ENGINE_TEST_MAIN()
