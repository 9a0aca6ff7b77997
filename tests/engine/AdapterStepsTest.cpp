// The training steps an adapter holds, read from its run's files: the core
// tool's record of the train stage and the trainer's checkpoint spacing.
#include "engine/AdapterSteps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

TEST(AdapterStepsRule, AFinishedRunHoldsItsStepsAStoppedOneItsLastCheckpoint) {
  struct Case {
    const char* message;
    std::optional<int64_t> saveEvery;
    std::optional<int64_t> steps;
  };
  const Case cases[] = {
      {"smoothed loss 0.4321 after 3000 steps", std::nullopt, 3000},
      {"smoothed loss 1.2000 after 150 steps", 15, 150},
      {"stopped after step 720 of 3000; the latest checkpoint is the adapter", 300, 600},
      // Without the trainer's configuration: a tenth of the run, as the core tool saves.
      {"stopped after step 720 of 3000; the latest checkpoint is the adapter", std::nullopt, 600},
      {"stopped after step 600 of 3000; the latest checkpoint is the adapter", 300, 600},
      {"stopped after step 7 of 9; the latest checkpoint is the adapter", std::nullopt, 7},
      {"stopped after step 20 of 3000; the latest checkpoint is the adapter", 300, std::nullopt},
      {"stopped; the latest checkpoint is the adapter", 300, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"steps", std::nullopt, std::nullopt},
      {"after many steps", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(engine::adapterStepsFromRecord(c.message, c.saveEvery), c.steps);
  }
}

class AdapterStepsFiles : public TempWorkspace {};

TEST_F(AdapterStepsFiles, ReadsTheRecordAndTheSpacingOfTheRunsOwnTrainer) {
  const fs::path run = file("runs/model-x");
  EXPECT_EQ(engine::adapterSteps(run), std::nullopt) << "no record";
  writeFile(run / ".corvane/train.json",
            nlohmann::json{{"inputs", "x"}, {"detail", "a"}, {"message", "stopped after step 720 of 3000; the "
                                                                           "latest checkpoint is the adapter"}}
                .dump());
  writeFile(run / "train-config.json",
            nlohmann::json{{"adapter_path", (run / "adapter").string()}, {"save_every", 250}}.dump());
  EXPECT_EQ(engine::adapterSteps(run), 500);
  // A retraining that was stopped leaves a configuration of its own folder:
  // its spacing is not the adapter's.
  writeFile(run / "train-config.json",
            nlohmann::json{{"adapter_path", (run / "adapter.next").string()}, {"save_every", 250}}.dump());
  EXPECT_EQ(engine::adapterSteps(run), 600);
  writeFile(run / ".corvane/train.json", "not json");
  EXPECT_EQ(engine::adapterSteps(run), std::nullopt);
}

// The rows a run trained on are its prepare stage's, whatever the file holds.
TEST_F(AdapterStepsFiles, TrainedRowsAreThoseOfThePrepareRecord) {
  const fs::path run = file("runs/model-y");
  EXPECT_EQ(engine::trainedRows(run), std::nullopt) << "no record";
  struct Case {
    std::string record;
    std::optional<int64_t> rows;
  };
  const Case cases[] = {
      {nlohmann::json{{"detail", "7 training rows, 2 held back in data/valid.jsonl"}}.dump(), 7},
      {nlohmann::json{{"detail", "2000 training rows; 40 held-out rows from eval.jsonl"}}.dump(), 2000},
      {nlohmann::json{{"detail", "1 training row, 0 held back in data/valid.jsonl"}}.dump(), 1},
      {nlohmann::json{{"detail", "training rows"}}.dump(), std::nullopt},
      {nlohmann::json{{"detail", "7 rows"}}.dump(), std::nullopt},
      {nlohmann::json{{"detail", 7}}.dump(), std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    writeFile(run / ".corvane/prepare.json", c.record);
    EXPECT_EQ(engine::trainedRows(run), c.rows);
  }
}

}  // namespace

ENGINE_TEST_MAIN()
