// Held-out loss on the shipped model: the report, its failures, the token
// weighting, and that training really lowers the loss on what it saw.
#include "training/HeldOutLossScorer.h"

#include <gtest/gtest.h>

#include <torch/types.h>

#include "TrainingFixtures.h"
#include "lm/Safetensors.h"
#include "lm/torch/TorchModel.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"

namespace {
namespace fs = std::filesystem;
using namespace training::testing;
using training::HeldOutLossConfiguration;
using training::NativeTrainerError;
namespace HeldOutLossScorer = training::HeldOutLossScorer;

// Gives each test a temporary folder whose held.jsonl starts out as the lesson rows; tests that
// need other rows overwrite it or point the request elsewhere.
class HeldOutLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SHIPPED_MODEL();
    writeText(folder / "held.jsonl", lessonFile());
  }
  // An empty adapter asks for the base loss alone, so the report then carries no tuned value.
  HeldOutLossConfiguration request(const std::string& adapter = "", const fs::path& model = shippedModel()) {
    return {model.string(), (folder / "held.jsonl").string(), adapter, 128};
  }
  // Trains an adapter on the lesson rows through the training command.
  fs::path trainAdapter(int64_t iterations, const fs::path& model = shippedModel()) {
    auto config = smallConfiguration(model, folder / "data", folder / "adapter");
    // Saving and reporting intervals equal the run length, so both come due at the last step.
    // Every call writes to the same adapter folder, so a test that trains more than once has to
    // clear it between runs.
    config.iterations = iterations;
    config.saveEvery = iterations;
    config.stepsPerReport = iterations;
    writeText(folder / "data/train.jsonl", lessonFile());
    writeText(folder / "train.json", config.toJson());
    ::testing::internal::CaptureStdout();
    training::NativeTrainer::run(folder / "train.json");
    ::testing::internal::GetCapturedStdout();
    return folder / "adapter";
  }
  // Measures with stderr captured into notes. The capture is ended on the throwing path too,
  // because googletest allows only one stderr capture at a time and the next call would abort the
  // run.
  training::HeldOutLossReport measureQuietly(const HeldOutLossConfiguration& configuration) {
    ::testing::internal::CaptureStderr();
    try {
      auto report = HeldOutLossScorer::measure(configuration);
      notes = ::testing::internal::GetCapturedStderr();
      return report;
    } catch (...) {
      notes = ::testing::internal::GetCapturedStderr();
      throw;
    }
  }
  // Returns the text of the error, or a marker that matches no expected message when the
  // measurement succeeds.
  std::string failure(const HeldOutLossConfiguration& configuration) {
    try {
      measureQuietly(configuration);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
  TemporaryFolder folder;
  std::string notes;
};

TEST_F(HeldOutLoss, TrainingLowersTheLossOnTheRowsItSaw) {
  auto base = measureQuietly(request());
  EXPECT_EQ(base.rows, 4);
  // Asks for more than 12 target tokens over the 4 rows, so the answers and not just a token or
  // two of each are scored.
  EXPECT_GT(base.targetTokens, 4 * 3);
  EXPECT_GT(base.base, 0.0);
  EXPECT_FALSE(base.tuned);
  EXPECT_EQ(notes, "loading " + shippedModel().string() + " …\nscoring 4 held-out rows\n");

  auto tuned = measureQuietly(request(trainAdapter(40).string()));
  EXPECT_EQ(tuned.rows, base.rows);
  EXPECT_EQ(tuned.targetTokens, base.targetTokens);
  // The base loss is measured without the adapter even when one is given, so it must agree with
  // the earlier request that had none.
  EXPECT_DOUBLE_EQ(tuned.base, base.base);
  ASSERT_TRUE(tuned.tuned);
  // The tuned loss must be at least a fifth lower; a base of 2.0 would need a tuned loss under
  // 1.6.
  EXPECT_LT(*tuned.tuned, base.base * 0.8) << "base " << base.base << " tuned " << *tuned.tuned;
}

TEST_F(HeldOutLoss, TrainingLowersTheLossOfEachFixtureArchitecture) {
  for (const char* name : {"tiny-llama", "tiny-qwen2"}) {
    fs::path model = fs::path(CORVANE_FIXTURES_DIR) / "models" / name;
    if (!fs::exists(model / "config.json")) {
      // A missing fixture counts as a failure, not a skip, and the loop goes on to the next model.
      ADD_FAILURE() << "no fixture model at " << model << " (written by corvane-make-fixtures)";
      continue;
    }
    auto report = measureQuietly(request(trainAdapter(40, model).string(), model));
    ASSERT_TRUE(report.tuned) << name;
    EXPECT_LT(*report.tuned, report.base) << name;
    // The next model trains into the same folder, so the adapter of this one is removed first.
    fs::remove_all(folder / "adapter");
  }
}

TEST_F(HeldOutLoss, RowsDroppedByTokenisationAreNotCounted) {
  // The added row has no assistant turn and so no target tokens; the count stays at the 4 lesson
  // rows.
  writeText(folder / "held.jsonl", lessonFile() + chatRow({{"user", "Unanswered?"}}) + "\n");
  EXPECT_EQ(measureQuietly(request()).rows, 4);
}

TEST_F(HeldOutLoss, LossIsWeightedByTargetTokens) {
  auto container = lm::ModelContainer::load(shippedModel());
  container->perform([&](lm::ModelContext& context) {
    writeText(folder / "two.jsonl",
              chatRow({{"user", "Hi?"}, {"assistant", "Yes."}}) + "\n" +
                  chatRow({{"user", "Colors?"}, {"assistant", "Red and green and blue and yellow are colors."}}) +
                  "\n");
    auto sequences = training::NativeTrainer::tokenSequences(folder / "two.jsonl", context, 128);
    ASSERT_EQ(sequences.size(), 2u);
    auto [lossA, countA] = HeldOutLossScorer::loss(*context.model, {sequences[0]});
    auto [lossB, countB] = HeldOutLossScorer::loss(*context.model, {sequences[1]});
    // With equal counts a plain mean of the two rows would pass as well, so the answers have to
    // differ in length.
    ASSERT_NE(countA, countB);
    auto [both, count] = HeldOutLossScorer::loss(*context.model, sequences);
    EXPECT_EQ(count, countA + countB);
    // For example, a loss of 2.0 over 3 tokens and 1.0 over 9 give (6 + 9) / 12 = 1.25, where a
    // mean by row would give 1.5.
    EXPECT_NEAR(both, (lossA * countA + lossB * countB) / (countA + countB), 1e-6);
    // No sequences give a loss of 0.0 over 0 tokens, not a division by zero.
    auto none = HeldOutLossScorer::loss(*context.model, {});
    EXPECT_EQ(none, (std::pair<double, int64_t>{0.0, 0}));
  });
}

TEST_F(HeldOutLoss, FailuresAndTheirMessages) {
  fs::path adapter = folder / "dora";
  // Only the configuration is written, with no weights beside it, so the refusal has to come from
  // the adapter type.
  writeText(adapter / "adapter_config.json",
            R"({"fine_tune_type":"dora","num_layers":2,"lora_parameters":{"rank":4,"scale":20.0}})");
  struct Case {
    const char* name;
    HeldOutLossConfiguration configuration;
    std::string message;
  };
  auto held = (folder / "held.jsonl").string();
  auto noAnswers = folder / "unanswered.jsonl";
  writeText(noAnswers, chatRow({{"system", "S."}, {"user", "Q?"}}) + "\n");
  // Some cases break two rules at once to pin the order of checks. A length of 3 with a model path
  // that does not exist reports the length, so it is checked before loading; an empty model with a
  // length of 3 reports the paths, so they are checked before the length.
  const std::vector<Case> cases = {
      {"short sequence before loading", {"/nonexistent/model", held, "", 3}, "max_sequence_length must be at least 4"},
      {"empty model first", {"", held, "", 3}, "model and data paths are required"},
      {"empty data", {shippedModel().string(), "", "", 128}, "model and data paths are required"},
      {"no assistant rows", {shippedModel().string(), noAnswers.string(), "", 128},
       "no usable held-out rows remained after tokenization of " + noAnswers.string()},
      {"missing file", {shippedModel().string(), (folder / "none.jsonl").string(), "", 128},
       "training data not found: " + (folder / "none.jsonl").string()},
      {"dora", request(adapter.string()), "adapter type 'dora' is not supported; expected lora"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.configuration), c.message) << c.name;
  // A held-out file of no row the check keeps has none to score.
  const fs::path broken = folder / "broken.jsonl";
  writeText(broken, "{not json\n");
  EXPECT_EQ(failure({shippedModel().string(), broken.string(), "", 128}),
            "no usable held-out rows remained after tokenization of " + broken.string());
}

// A held-out file is scored on the rows the check keeps: one row it drops
// among them is passed over as the check passes it over, not the whole score
// failed, and never scored.
TEST_F(HeldOutLoss, RowsTheCheckDropsArePassedOverNotScored) {
  std::string manyTurns = R"({"messages":[)";
  for (int i = 0; i < 10000; ++i) manyTurns += std::string(i ? "," : "") + R"({"role":"user","content":"q"})";
  manyTurns += "]}";
  std::string nul = chatRow({{"user", "Nul?"}, {"assistant", "Yes."}});
  // Puts one NUL in front of the row's last two characters, outside the quoted texts. The
  // count-and-character form is used because a C string holding a NUL would insert nothing.
  nul.insert(nul.size() - 2, 1, '\0');
  const std::pair<const char*, std::string> cases[] = {
      {"a line that is not JSON", "{not json"},
      {"a NUL byte", nul},
      {"a line that is not UTF-8", "{\"messages\":[{\"role\":\"user\",\"content\":\"caf\xE9\"},"
                                   "{\"role\":\"assistant\",\"content\":\"Yes.\"}]}"},
      {"ten thousand turns", manyTurns},
      {"an answer of parts", R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"a"}]}]})"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    // The bad line follows the 4 good ones, so a result of 4 shows both that it did not stop the
    // scoring and that it was not counted.
    writeText(folder / "held.jsonl", lessonFile() + line + "\n");
    EXPECT_EQ(measureQuietly(request()).rows, 4);
  }
}

// A held-out file of flat evaluation rows, which the Score step scores, is
// scored for its loss too: each row as the chat row it stands for.
TEST_F(HeldOutLoss, FlatEvaluationRowsAreScored) {
  std::string flat;
  for (int i = 0; i < 3; ++i)
    flat += R"({"text":"Lesson )" + std::to_string(i) + R"(","expected":{"answer":"yes"},"category":"lesson"})" "\n";
  // A broken line after the flat rows is passed over just as it is among chat rows, leaving 3.
  writeText(folder / "held.jsonl", flat + "{not json\n");
  EXPECT_EQ(measureQuietly(request()).rows, 3);
}

// An adapter whose weights lack a layer's matrix, or hold none, is refused:
// scored as it stood it would report the base loss as the tuned one.
TEST_F(HeldOutLoss, AnAdapterMissingTensorsIsRefusedNotScored) {
  namespace st = lm::safetensors;
  // One iteration is enough, since this test needs the adapter's tensor names and shapes and not a
  // useful adapter.
  const fs::path adapter = trainAdapter(1);
  const fs::path weights = adapter / "adapters.safetensors";
  std::vector<std::vector<float>> values;
  std::vector<st::F32Tensor> tensors;
  {
    // The inner block ends the use of the opened file before the loop below removes and rewrites
    // it.
    auto file = st::File::open(weights);
    for (const auto& t : file->tensors()) values.push_back(st::toFloat32(t));
    // Copies every tensor but the v_proj.lora_b of layer 4. The dots around the number keep layer
    // 14 or 40 from matching. values is filled in the same order, so index i belongs to the same
    // tensor in both.
    for (size_t i = 0; i < file->tensors().size(); ++i)
      if (!file->tensors()[i].name.ends_with("v_proj.lora_b") || file->tensors()[i].name.find(".layers.4.") == std::string::npos)
        tensors.push_back({file->tensors()[i].name, file->tensors()[i].shape, values[i]});
  }
  // Exactly one tensor must be gone; if the name matched nothing, the cases below would test an
  // intact adapter.
  ASSERT_EQ(tensors.size() + 1, values.size());
  const std::vector<std::pair<std::vector<st::F32Tensor>, std::string>> cases = {
      {tensors, weights.string() + ": the adapter lacks tensor 'model.layers.4.self_attn.v_proj.lora_b' of the 4 LoRA layers "
                                   "its configuration calls for"},
      {{}, weights.string() + ": the file holds no tensors, but the adapter's configuration calls for 4 LoRA layers"},
  };
  for (const auto& [kept, expected] : cases) {
    fs::remove(weights);
    st::writeF32(weights, kept);
    // rfind with position 0 looks only at the start, so this is a prefix test and the message may
    // go on after the expected text.
    EXPECT_EQ(failure(request(adapter.string())).rfind(expected, 0), 0u) << failure(request(adapter.string()));
  }
}

TEST_F(HeldOutLoss, NonFiniteLossFails) {
  // An adapter whose weights are infinite makes every logit meaningless.
  fs::path adapter = trainAdapter(1);
  auto container = lm::ModelContainer::load(shippedModel());
  container->perform([&](lm::ModelContext& context) {
    context.model->convertToLora({2, 4, 20.0f});
    // Filling a parameter that requires gradients in place is an error in torch while gradients
    // are recorded.
    torch::NoGradGuard noGrad;
    for (auto& [name, tensor] : lm::torchapi::trainableParameters(*context.model))
      tensor.fill_(std::numeric_limits<float>::infinity());
    // Overwrites the trained weights and leaves the adapter's configuration from training in
    // place, so the folder still loads as an adapter.
    context.model->saveAdapterWeights(adapter / "adapters.safetensors");
  });
  // The error names the adapter and the data file, so it is the tuned loss that is refused and not
  // the base loss.
  EXPECT_EQ(failure(request(adapter.string())),
            "held-out loss with the adapter " + adapter.string() + " is not a number on " + request(adapter.string()).data);
}

}  // namespace
