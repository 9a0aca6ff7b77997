#include "inference/MLXInferenceRuntime.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "InferenceTestSupport.h"
#include "lm/Safetensors.h"

namespace inference {
namespace {

namespace fs = std::filesystem;
using Error = MLXInferenceRuntime::RuntimeError;
using testing::TemporaryFolder;
using testing::writeText;

const char* const kReplyA = "Tom has a big red ball.";
const char* const kReplyB = "Lily is happy.";
const char* const kSystem = "Answer the question.";

bool never() { return false; }

// Two adapters trained on the shipped model: every question answered with
// reply A, or with reply B.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SHIPPED_MODEL();
    if (testing::trainerProgram().empty()) GTEST_SKIP() << "the trainer program is not part of this build";
    model = testing::shippedModel().string();
    adapterA = testing::trainedAdapter("reply-a", {kReplyA});
    adapterB = testing::trainedAdapter("reply-b", {kReplyB});
  }

  std::string ask(const std::optional<fs::path>& adapter, const std::string& question = "What color is the sky?",
                  int maxTokens = 24) {
    return runtime.generate(model, adapter ? std::optional(adapter->string()) : std::nullopt, question, maxTokens,
                            kSystem, never);
  }
  // The message of the failure `fn` raises.
  template <class F>
  std::string failure(F&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no failure)";
  }

  fs::path adapterA, adapterB;
  MLXInferenceRuntime runtime;
  std::string model;
  TemporaryFolder folder;
};

TEST_F(RuntimeTest, TheTrainedAdapterChangesTheAnswerAndSwitchesCleanly) {
  const std::string base = ask(std::nullopt);
  const std::string a = ask(adapterA);
  EXPECT_EQ(a.rfind(kReplyA, 0), 0u) << a;
  EXPECT_NE(a, base);
  EXPECT_EQ(runtime.loadedAdapterPath(), adapterA.string());
  // A question the adapter was not trained on gets the trained reply too.
  EXPECT_EQ(ask(adapterA, "Where is the dog?").rfind(kReplyA, 0), 0u);

  const std::string b = ask(adapterB);
  EXPECT_EQ(b.rfind(kReplyB, 0), 0u) << b;
  EXPECT_EQ(ask(adapterA), a);
  EXPECT_EQ(ask(std::nullopt), base);  // taken off: the base model answers as before
  EXPECT_EQ(runtime.loadedAdapterPath(), "");
  EXPECT_EQ(runtime.generate(model, std::string(), "What color is the sky?", 24, kSystem, never), base);
  EXPECT_TRUE(runtime.isLoaded());
  EXPECT_EQ(runtime.loadedModelPath(), model);
}

TEST_F(RuntimeTest, ReusesTheAdapterAndTheModelOfTheSamePath) {
  fs::path copy = folder / "adapter";
  fs::copy(adapterA, copy, fs::copy_options::recursive);
  const std::string a = ask(copy);
  fs::remove_all(copy);
  EXPECT_EQ(ask(copy), a);  // the same path is not read again

  ask(std::nullopt);
  std::string text = failure([&] { ask(copy); });
  EXPECT_EQ(text.rfind("MLX generation failed: ", 0), 0u) << text;
  EXPECT_NE(text.find((copy / "adapter_config.json").string()), std::string::npos) << text;
  EXPECT_EQ(runtime.loadedAdapterPath(), "");

  fs::path modelCopy = folder / "model";
  fs::copy(model, modelCopy);
  const std::string first = runtime.generate(modelCopy.string(), std::nullopt, "Hi", 8, std::nullopt, never);
  fs::remove(modelCopy / "config.json");
  EXPECT_EQ(runtime.generate(modelCopy.string(), std::nullopt, "Hi", 8, std::nullopt, never), first);
}

TEST_F(RuntimeTest, ReportsBrokenAdaptersAndAnswersFromTheBaseModelAfterwards) {
  const std::string base = ask(std::nullopt);
  fs::create_directories(folder / "noconfig");
  fs::copy(adapterA / "adapters.safetensors", folder / "noconfig" / "adapters.safetensors");

  fs::path nolora = folder / "nolora";
  fs::create_directories(nolora);
  fs::copy(adapterA / "adapter_config.json", nolora / "adapter_config.json");
  std::vector<float> values(4, 0.0f);
  lm::safetensors::writeF32(nolora / "adapters.safetensors", {{"model.norm.weight", {4}, values}});

  std::string missing = failure([&] { ask(folder / "noconfig"); });
  EXPECT_EQ(missing.rfind("MLX generation failed: could not read " + (folder / "noconfig" / "adapter_config.json").string(), 0),
            0u)
      << missing;
  EXPECT_EQ(ask(std::nullopt), base);
  EXPECT_EQ(failure([&] { ask(nolora); }),
            "MLX generation failed: noLoRAWeights(\"" + (nolora / "adapters.safetensors").string() + "\")");
  EXPECT_EQ(ask(std::nullopt), base);

  // A failed swap leaves no adapter applied.
  ask(adapterA);
  failure([&] { ask(nolora); });
  EXPECT_EQ(runtime.loadedAdapterPath(), "");
  EXPECT_EQ(ask(std::nullopt), base);
}

TEST_F(RuntimeTest, RefusesIncompleteModelFoldersAndKeepsTheLoadedModel) {
  const std::string base = ask(std::nullopt);
  auto make = [&](const std::string& name, const std::vector<std::string>& files) {
    fs::path dir = folder / name;
    fs::create_directories(dir);
    for (const std::string& file : files) writeText(dir / file, "{}");
    return dir.string();
  };
  const std::vector<std::string> incomplete = {
      make("noconfig", {"model.safetensors"}),
      make("noweights", {"config.json"}),
      make("indexonly", {"config.json", "model.safetensors.index.json"}),
      make("nested", {"config.json", "weights/model.safetensors"}),
      (folder / "missing").string(),
  };
  for (const std::string& path : incomplete) {
    try {
      runtime.generate(path, std::nullopt, "Hi", 4, std::nullopt, never);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, Error::Case::missingModel);
      EXPECT_EQ(e.what(), "MLX model directory is incomplete: " + path);
    }
    EXPECT_EQ(runtime.loadedModelPath(), model);
  }
  EXPECT_EQ(ask(std::nullopt), base);

  // Complete on the surface but not a model: the load fails and the runtime is empty.
  std::string broken = make("broken", {"config.json", "model.safetensors"});
  std::string text = failure([&] { runtime.generate(broken, std::nullopt, "Hi", 4, std::nullopt, never); });
  EXPECT_EQ(text.rfind("MLX load failed: ", 0), 0u) << text;
  EXPECT_FALSE(runtime.isLoaded());
  EXPECT_EQ(runtime.loadedModelPath(), "");
  EXPECT_EQ(ask(std::nullopt), base);
}

TEST_F(RuntimeTest, StopsAfterTheTokenLimitOrWhenCancelled) {
  std::vector<std::string> seen;
  auto collect = [&](const std::string& text) { seen.push_back(text); };
  const std::string five = runtime.generate(model, std::nullopt, "Once upon a time", 5, std::nullopt, never, collect);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), five);
  const std::string one = seen.front();
  for (int limit : {0, -3, 1}) {
    seen.clear();
    EXPECT_EQ(runtime.generate(model, std::nullopt, "Once upon a time", limit, std::nullopt, never, collect), one);
    EXPECT_EQ(seen.size(), 1u) << limit;
  }
  seen.clear();
  EXPECT_EQ(runtime.generate(model, std::nullopt, "Once upon a time", 50, std::nullopt, [] { return true; }, collect),
            one);
  EXPECT_EQ(seen.size(), 1u);
  // No system turn and an empty one are the same chat.
  EXPECT_EQ(runtime.generate(model, std::nullopt, "Once upon a time", 12, std::string(), never),
            runtime.generate(model, std::nullopt, "Once upon a time", 12, std::nullopt, never));
}

TEST_F(RuntimeTest, ResetForgetsModelAndAdapter) {
  const std::string a = ask(adapterA);
  runtime.reset();
  EXPECT_FALSE(runtime.isLoaded());
  EXPECT_EQ(runtime.loadedModelPath(), "");
  EXPECT_EQ(runtime.loadedAdapterPath(), "");
  EXPECT_EQ(ask(adapterA), a);  // loaded and applied afresh
}

// The stop rules on the fixture model with its final norm zeroed: every
// logit is 0, so greedy decoding picks token 0 ("<unk>") at every step. The
// tokenizer files decide whether that token ends the answer.
class StopRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = testing::fixtureModel("tiny-llama");
    if (fixture.empty()) GTEST_SKIP() << "the fixture models were not built";
  }
  // The fixture with its tokenizer files edited by `edit`.
  std::string model(const std::string& name, const std::function<void(nlohmann::json&, nlohmann::json&)>& edit) {
    fs::path to = folder / name;
    fs::create_directories(to);
    for (const char* file : {"config.json", "generation_config.json"}) fs::copy_file(fixture / file, to / file);
    auto weights = lm::safetensors::File::open(fixture / "model.safetensors");
    std::vector<std::vector<float>> values;
    std::vector<lm::safetensors::F32Tensor> tensors;
    for (const auto& t : weights->tensors()) values.push_back(lm::safetensors::toFloat32(t));
    for (size_t i = 0; i < values.size(); ++i) {
      const auto& t = weights->tensors()[i];
      if (t.name == "model.norm.weight") std::fill(values[i].begin(), values[i].end(), 0.0f);
      tensors.push_back({t.name, t.shape, values[i]});
    }
    lm::safetensors::writeF32(to / "model.safetensors", tensors);
    auto tokenizer = nlohmann::json::parse(testing::readText(fixture / "tokenizer.json"));
    auto config = nlohmann::json::parse(testing::readText(fixture / "tokenizer_config.json"));
    edit(tokenizer, config);
    writeText(to / "tokenizer.json", tokenizer.dump());
    writeText(to / "tokenizer_config.json", config.dump());
    return to.string();
  }

  fs::path fixture;
  TemporaryFolder folder;
  MLXInferenceRuntime runtime;
};

TEST_F(StopRuleTest, EndsAtTheEndAndTheUnknownTokenAndOtherwiseAtTheLimit) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&, nlohmann::json&)> edit;
    size_t tokens;  // generated before the answer ends
    std::string answer;
  } cases[] = {
      {"unknown token", [](nlohmann::json&, nlohmann::json&) {}, 0, ""},
      {"end token", [](nlohmann::json& t, nlohmann::json& c) { t["model"]["unk_token"] = nullptr; c["eos_token"] = "<unk>"; }, 0, ""},
      // A special token that ends nothing is generated, but is never text.
      {"special token", [](nlohmann::json& t, nlohmann::json&) { t["model"]["unk_token"] = nullptr; }, 6, ""},
      {"ordinary token",
       [](nlohmann::json& t, nlohmann::json&) {
         t["model"]["unk_token"] = nullptr;
         t["added_tokens"][0]["special"] = false;
       },
       6, "<unk><unk><unk><unk><unk><unk>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    const std::string answer = runtime.generate(model(c.name, c.edit), std::nullopt, "Hi", 6, std::nullopt, never,
                                                [&](const std::string& text) { seen.push_back(text); });
    EXPECT_EQ(seen.size(), c.tokens) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
    if (!seen.empty()) EXPECT_EQ(seen.back(), answer) << c.name;
  }
}

// Every answer the wizard asks for (its Result step, the scoring of held-out
// rows) is refused at once when the prompt is longer than the model reads,
// naming both lengths; the runtime answers the next question as before.
TEST(RuntimeContextTest, APromptLongerThanTheModelReadsIsRefusedNamingBothLengths) {
  const fs::path fixture = testing::fixtureModel("tiny-llama");
  if (fixture.empty()) GTEST_SKIP() << "the fixture models were not built";
  MLXInferenceRuntime runtime;
  std::string message = "(no failure)";
  std::string longInput;
  while (longInput.size() < 10'000) longInput += "Total 3.50 at the corner shop. ";
  try {
    runtime.generate(fixture.string(), std::nullopt, longInput, 4, std::nullopt, never);
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("the prompt is "), std::string::npos) << message;
  EXPECT_NE(message.find(" tokens, longer than the 512 this model reads"), std::string::npos) << message;
  EXPECT_NO_THROW(runtime.generate(fixture.string(), std::nullopt, "Hi", 2, std::nullopt, never));
}

// An input that leaves the model room for a few tokens is answered that far,
// under a limit of 200, and the answer says where it stopped; one ended at
// its limit says nothing.
TEST(RuntimeContextTest, AnAnswerStopsAtTheContextAndSaysSo) {
  const fs::path fixture = testing::fixtureModel("tiny-llama");
  if (fixture.empty()) GTEST_SKIP() << "the fixture models were not built";
  MLXInferenceRuntime runtime;
  std::string input;
  while (input.size() < 735) input += "Total 3.50 at the corner shop. ";
  input.resize(735);  // 507 tokens under the chat template
  int tokens = 0;
  const Answer cut = runtime.answer(fixture.string(), std::nullopt, input, 200, std::nullopt, never,
                                    [&](const std::string&) { ++tokens; });
  EXPECT_EQ(cut.stop, Answer::Stop::contextFull);
  EXPECT_EQ(tokens, 5);
  EXPECT_EQ(cut.stopNote(), lm::contextFullText(512));
  const Answer limited = runtime.answer(fixture.string(), std::nullopt, "Hi", 2, std::nullopt, never);
  EXPECT_NE(limited.stop, Answer::Stop::contextFull);
  EXPECT_EQ(limited.stopNote(), std::nullopt);
}

}  // namespace
}  // namespace inference
