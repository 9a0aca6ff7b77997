// The training loop on the shipped model: report lines, publishing, kept
// checkpoints, the seeded order, and the failures that end a run.
#include <gtest/gtest.h>

#include <regex>

#include "TrainingFixtures.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"
#include "training/SeededOrder.h"

namespace {
namespace fs = std::filesystem;
using namespace training::testing;
using training::NativeTrainerError;
using training::NativeTrainingConfiguration;
namespace NativeTrainer = training::NativeTrainer;

// The parts of a report line that tests compare. Speed and memory differ from run to run, so the
// pattern checks their form and they are dropped.
struct ReportLine {
  int step;
  double loss, smoothed;
  int tokens;
};
// Picks the report lines out of captured output. Other lines are skipped, but one that starts with
// "step " must fit the whole pattern or the test fails. The step number is padded with blanks, as
// in "step    4", and stoi skips them.
std::vector<ReportLine> reportLines(const std::vector<std::string>& lines) {
  static const std::regex pattern(
      R"(^step ([ \d]{4,}) loss (\d+\.\d{6}) ema (\d+\.\d{6}) seq (\d+) \d+\.\d{3} it/s RSS \d+MB$)");
  std::vector<ReportLine> reports;
  for (const auto& line : lines) {
    std::smatch m;
    if (line.starts_with("step ")) {
      EXPECT_TRUE(std::regex_match(line, m, pattern)) << line;
      // A failed EXPECT does not stop the function, and a failed match leaves m empty; stoi would
      // then throw on an empty string.
      if (m.empty()) continue;
      reports.push_back({std::stoi(m[1]), std::stod(m[2]), std::stod(m[3]), std::stoi(m[4])});
    }
  }
  return reports;
}

// One loaded shipped model with its rows tokenised, converted to LoRA.
class TrainingLoop : public ::testing::Test {
 protected:
  // Tests that train more than once call this again by hand. That resets the random seed and
  // replaces the model, which train has converted to LoRA, while the temporary folder and its
  // contents stay.
  void SetUp() override {
    SKIP_WITHOUT_SHIPPED_MODEL();
    lm::seedRandom(5);
    container = lm::ModelContainer::load(shippedModel());
  }

  // Tokenises `rows`, converts the model and trains; returns standard output.
  std::string train(const NativeTrainingConfiguration& configuration, const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    writeText(folder / "data/train.jsonl", text);
    return container->perform([&](lm::ModelContext& context) {
      // Kept in a member so that a test can compare the token counts after training.
      sequences = NativeTrainer::tokenSequences(folder / "data/train.jsonl", context, configuration.maxSequenceLength);
      lora.numLayers = configuration.numLayers;
      lora.rank = configuration.rank;
      lora.scale = configuration.scale;
      context.model->convertToLora(lora);
      fs::create_directories(adapter());
      // Written before training starts, since checkpoint folders made during the run are expected
      // to hold the same adapter_config.json text.
      NativeTrainer::writeAdapterConfiguration(lora, adapter());
      ::testing::internal::CaptureStdout();
      // The capture has to end on both paths: GoogleTest allows one capture of standard output at
      // a time, so one left open would abort the next call. Storing the text before rethrowing
      // also lets a test look at what was printed before the failure.
      try {
        NativeTrainer::train(*context.model, sequences, configuration, lora, adapter());
      } catch (...) {
        output = ::testing::internal::GetCapturedStdout();
        throw;
      }
      output = ::testing::internal::GetCapturedStdout();
      return output;
    });
  }

  NativeTrainingConfiguration configuration() {
    return smallConfiguration(shippedModel(), folder / "data", adapter());
  }
  fs::path adapter() const { return folder / "adapter"; }

  TemporaryFolder folder;
  std::unique_ptr<lm::ModelContainer> container;
  std::vector<training::TrainingSequence> sequences;
  lm::LoraConfiguration lora;
  // Standard output of the latest train call, filled in even when training throws.
  std::string output;
};

TEST_F(TrainingLoop, ReportsPublishesAndKeeps) {
  struct Case {
    const char* name;
    int64_t iterations, stepsPerReport, saveEvery;
    std::optional<std::vector<int64_t>> keep;
    std::vector<int> reportedSteps;
    std::vector<std::string> keptFolders;
  };
  // Reported steps count from 0, kept folders from 1: after the tenth iteration the line says 9
  // and the folder is ckpt-10. The last step is reported even off the interval, so 12 iterations
  // reported every 5 give 4, 9 and 11. A step listed twice yields one folder, and step 2 is kept
  // although saving is due every 3. Where save_every exceeds the iterations, the weights must
  // still be there at the end.
  const std::vector<Case> cases = {
      {"reports every 5 of 12", 12, 5, 100, std::nullopt, {4, 9, 11}, {}},
      {"last step publishes", 3, 5, 5, std::nullopt, {2}, {}},
      {"kept checkpoint", 10, 5, 5, std::vector<int64_t>{10}, {4, 9}, {"ckpt-10"}},
      {"kept twice listed", 4, 1, 3, std::vector<int64_t>{2, 2, 3}, {0, 1, 2, 3}, {"ckpt-2", "ckpt-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case gets its model loaded twice, once by GoogleTest and once here; the later
    // cases need this call to start from an unconverted model.
    SetUp();
    auto config = configuration();
    config.iterations = c.iterations;
    config.stepsPerReport = c.stepsPerReport;
    config.saveEvery = c.saveEvery;
    config.keepCheckpoints = c.keep;
    auto lines = splitLines(train(config, lessonRows()));
    std::vector<int> steps;
    for (const auto& r : reportLines(lines)) steps.push_back(r.step);
    EXPECT_EQ(steps, c.reportedSteps);

    EXPECT_TRUE(fs::exists(adapter() / "adapters.safetensors"));
    EXPECT_FALSE(fs::exists(adapter() / "adapters.tmp.safetensors"));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(adapter()))
      if (entry.is_directory()) kept.push_back(entry.path().filename().string());
    // A directory iterator promises no order. The sort goes by text, so ckpt-10 would come before
    // ckpt-2 in an expected list.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.keptFolders);
    for (const auto& name : kept) {
      EXPECT_EQ(readText(adapter() / name / "adapter_config.json"), readText(adapter() / "adapter_config.json"));
      EXPECT_TRUE(fs::exists(adapter() / name / "adapters.safetensors"));
    }
    // Stops the test before the index below, where size() - 2 would wrap around on fewer than two
    // lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("=== training done: " + std::to_string(c.iterations) + " steps in "))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "saved native LoRA adapter → " + (adapter() / "adapters.safetensors").string());
    // The cases share one folder, so checkpoints left here would show up in the next case's
    // listing.
    fs::remove_all(folder.path());
  }
}

TEST_F(TrainingLoop, KeptCheckpointFollowsThePublicationAndPrecedesTheReport) {
  auto config = configuration();
  config.iterations = 10;
  config.keepCheckpoints = std::vector<int64_t>{10};
  auto lines = splitLines(train(config, lessonRows()));
  auto kept = std::find(lines.begin(), lines.end(), "kept checkpoint → " + (adapter() / "ckpt-10").string());
  ASSERT_NE(kept, lines.end()) << output;
  // The iterator is dereferenced next, so a kept line at the very end of the output has to stop
  // the test here.
  ASSERT_NE(kept + 1, lines.end());
  // The report of the same iteration: it is the tenth, printed as 9, and due because
  // smallConfiguration reports every 5.
  EXPECT_TRUE((kept + 1)->starts_with("step    9 ")) << *(kept + 1);
  // Step 10 is the last: the published weights and the kept ones are the same.
  EXPECT_EQ(readText(adapter() / "ckpt-10/adapters.safetensors"), readText(adapter() / "adapters.safetensors"));
}

TEST_F(TrainingLoop, AdapterConfigurationIsCompactJson) {
  auto config = configuration();
  config.iterations = 1;
  // Widened to double, 0.1f would print as 0.10000000149011612, so the expected text requires the
  // short form. Comparing the whole file also pins the key order and the absence of blanks.
  config.scale = 0.1f;
  train(config, lessonRows());
  EXPECT_EQ(readText(adapter() / "adapter_config.json"),
            R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":0.1},"num_layers":2})");
}

TEST_F(TrainingLoop, SequencesAreVisitedInSeededPermutations) {
  // Three rows of different lengths: the report's token count tells which was trained.
  std::vector<std::string> rows = {
      chatRow({{"user", "Hi?"}, {"assistant", "Yes."}}),
      chatRow({{"user", "What color is the sky today?"}, {"assistant", "It is blue."}}),
      chatRow({{"system", "Speak of colors."}, {"user", "What color is the old red barn?"},
               {"assistant", "The old barn is red, like a fire truck."}}),
  };
  auto config = configuration();
  // Seven steps over three rows make two full passes and the first step of a third, so the order
  // has to be drawn anew for each pass.
  config.iterations = 7;
  config.stepsPerReport = 1;
  auto reports = reportLines(splitLines(train(config, rows)));
  // Both sizes are asserted because the loops below index into these vectors.
  ASSERT_EQ(sequences.size(), 3u);
  ASSERT_EQ(reports.size(), 7u);

  // Replays the trainer's choice from the same seed, with one generator for all passes. Three
  // permutations of 3 give 9 visits, of which the first 7 are compared.
  training::SeededOrder order(config.seed);
  std::vector<size_t> visits;
  for (int p = 0; p < 3; ++p)
    for (size_t i : order.shuffled(3)) visits.push_back(i);
  for (int s = 0; s < 7; ++s)
    EXPECT_EQ(reports[s].tokens, static_cast<int>(sequences[visits[s]].tokens.size())) << "step " << s + 1;
  // The first smoothed loss is the first loss.
  EXPECT_EQ(reports[0].smoothed, reports[0].loss);
  // Each new smoothed loss is 0.9 of the old one plus 0.1 of the new loss: 3.0 followed by 2.0
  // gives 2.9. The values are read back with six decimals, each off by up to 5e-7, which adds up
  // to at most 1e-6 and stays within the tolerance.
  EXPECT_NEAR(reports[1].smoothed, reports[0].loss * 0.9 + reports[1].loss * 0.1, 2e-6);
}

TEST_F(TrainingLoop, LeftoverTemporaryWeightsAreRemoved) {
  // Put in place before the run, so the stale file is there from the first step until the trainer
  // clears it.
  writeText(adapter() / "adapters.tmp.safetensors", "left over by a run that failed");
  auto config = configuration();
  config.iterations = 2;
  train(config, lessonRows());
  EXPECT_FALSE(fs::exists(adapter() / "adapters.tmp.safetensors"));
  EXPECT_TRUE(fs::exists(adapter() / "adapters.safetensors"));
}

TEST_F(TrainingLoop, DivergenceFailsBeforeItIsPublished) {
  // A learning rate near the float limit: the first update makes lora_b
  // infinite. Published every step, the weights are caught before the first
  // save; published later, the next step's loss is caught instead.
  struct Case {
    int64_t saveEvery;
    int divergedAt;
  };
  for (const Case c : {Case{1, 1}, Case{100, 2}}) {
    SCOPED_TRACE("save_every " + std::to_string(c.saveEvery));
    // Each case needs finite, unconverted weights to start from, not those the previous case drove
    // to infinity.
    SetUp();
    auto config = configuration();
    config.iterations = 30;
    config.saveEvery = c.saveEvery;
    config.stepsPerReport = 1;
    // Still finite, as a float reaches about 3.4e38. The configuration check would refuse any rate
    // above 1.0, but the fixture calls the training function directly.
    config.learningRate = 3e38f;
    try {
      train(config, lessonRows());
      ADD_FAILURE() << "trained without diverging:\n" << output;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "training diverged at step " + std::to_string(c.divergedAt) + " (the loss is not a number)");
    }
    // The diverging step prints no report: none are expected when step 1 fails, and one when step
    // 2 does.
    EXPECT_EQ(reportLines(splitLines(output)).size(), static_cast<size_t>(c.divergedAt - 1));
    EXPECT_FALSE(fs::exists(adapter() / "adapters.safetensors"));
    fs::remove_all(folder.path());
  }
}

TEST_F(TrainingLoop, WeightsPublishedBeforeADivergenceStayInPlace) {
  auto config = configuration();
  config.iterations = 4;
  config.saveEvery = 1;
  train(config, lessonRows());
  std::string published = readText(adapter() / "adapters.safetensors");

  // Reloads the model but keeps the folder, so the second run starts beside the weights the first
  // one published. With save_every still 1 it fails at step 1, before a save of its own.
  SetUp();
  config.learningRate = 3e38f;
  EXPECT_THROW(train(config, lessonRows()), std::runtime_error);
  EXPECT_EQ(readText(adapter() / "adapters.safetensors"), published);
}

TEST_F(TrainingLoop, RunWithoutUsableRowsLeavesOnlyTheEmptyAdapterFolder) {
  auto config = configuration();
  // Without an assistant turn the row has nothing to learn from, which the message below counts as
  // "without assistant tokens".
  writeText(folder / "data/train.jsonl", chatRow({{"system", "S."}, {"user", "No answer here?"}}) + "\n");
  writeText(folder / "config.json", config.toJson());
  ::testing::internal::CaptureStdout();
  try {
    // Goes through the full entry point, which reads its configuration from a file, instead of the
    // fixture's train helper.
    NativeTrainer::run(folder / "config.json");
    ADD_FAILURE() << "trained without rows";
  } catch (const NativeTrainerError& e) {
    EXPECT_EQ(e.errorCase(), NativeTrainerError::Case::invalidDataset);
    EXPECT_EQ(e.message(), "no usable chat examples remained after tokenization of " +
                               (folder / "data/train.jsonl").string() +
                               ": every row was left out (1 without assistant tokens)");
  }
  auto lines = splitLines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "loading native model " + shippedModel().string() + " …");
  ASSERT_TRUE(fs::is_directory(adapter()));
  // The folder has been created by the time the rows are refused, but not even adapter_config.json
  // may be in it.
  EXPECT_TRUE(fs::is_empty(adapter()));
}

TEST_F(TrainingLoop, InvalidConfigurationStopsBeforeTheAdapterFolder) {
  auto config = configuration();
  // Step 99 lies beyond the 6 iterations of smallConfiguration, so the configuration is refused
  // before anything is created on disk.
  config.keepCheckpoints = std::vector<int64_t>{99};
  writeText(folder / "config.json", config.toJson());
  EXPECT_THROW(NativeTrainer::run(folder / "config.json"), NativeTrainerError);
  EXPECT_FALSE(fs::exists(adapter()));
}

}  // namespace
