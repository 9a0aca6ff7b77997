// Generation with the key/value cache: agreement with full recomputation,
// stop rules, the logits hook, sampling, and the shipped model's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "LmTestSupport.h"
#include "lm/Model.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;

namespace {

using lmtest::fixtureModel;

constexpr int32_t kEnd = 2;  // the fixtures' eos_token_id

// Keeps the end token from being chosen, so every step gets compared.
class NoEnd : public lm::LogitProcessor {
 public:
  void process(std::span<float> logits) override { logits[kEnd] = -INFINITY; }
};

// The greedy choice at every generated position, from one pass over the whole
// sequence without a cache (causal attention makes each position see exactly
// what the cached step saw); the end token excluded.
std::vector<int32_t> uncachedGreedy(lm::LanguageModel& model, const std::vector<int32_t>& prompt,
                                    const std::vector<int32_t>& generated) {
  const int64_t vocab = model.config().vocabSize;
  std::vector<int32_t> sequence = prompt;
  sequence.insert(sequence.end(), generated.begin(), generated.end());
  sequence.pop_back();
  auto logits = model.logits(sequence);
  std::vector<int32_t> choices;
  for (size_t position = prompt.size() - 1; position < sequence.size(); ++position) {
    float* row = &logits[position * vocab];
    row[kEnd] = -INFINITY;
    choices.push_back(int32_t(std::max_element(row, row + vocab) - row));
  }
  return choices;
}

// Makes one token the only choice at a given step (and the end token no
// choice at the others), and records what it saw.
class ForceToken : public lm::LogitProcessor {
 public:
  ForceToken(size_t step, int32_t token) : step_(step), token_(token) {}
  void prompt(std::span<const int32_t> tokens) override { promptSize = tokens.size(); }
  void process(std::span<float> logits) override {
    if (calls++ != step_) {
      logits[kEnd] = -INFINITY;
      return;
    }
    for (size_t i = 0; i < logits.size(); ++i)
      if (int32_t(i) != token_) logits[i] = -INFINITY;
  }
  void didSample(int32_t token) override { sampled.push_back(token); }
  size_t promptSize = 0, calls = 0;
  std::vector<int32_t> sampled;

 private:
  size_t step_;
  int32_t token_;
};

// Adapters on every kind of projection of the last two layers, with
// non-zero second matrices, so that they change what the model answers.
void addAdapters(lm::LanguageModel& model) {
  model.convertToLora({.numLayers = 2, .rank = 4, .scale = 2.0f,
                       .keys = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}});
  torch::manual_seed(3);
  torch::NoGradGuard noGrad;
  for (auto& [name, tensor] : lm::torchapi::trainableParameters(model))
    if (name.ends_with("lora_b")) tensor.copy_(torch::randn(tensor.sizes()) * 0.2);
}

TEST(GenerateTest, CachedGreedyDecodingEqualsRecomputation) {
  for (const auto& [name, adapters] : {std::pair{"tiny-llama", false}, {"tiny-qwen2", false}, {"tiny-qwen2", true}}) {
    SCOPED_TRACE(std::string(name) + (adapters ? " with adapters" : ""));
    auto model = lm::LanguageModel::load(fixtureModel(name));
    if (adapters) addAdapters(*model);
    NoEnd noEnd;
    const std::vector<int32_t> prompt = {1, 300, 17, 45, 89};
    lm::GenerateParameters parameters;
    parameters.maxTokens = 40;
    auto result = model->generate(prompt, parameters, {}, &noEnd);
    EXPECT_EQ(result.stop, lm::GenerateResult::Stop::maxTokens);
    ASSERT_EQ(result.tokens.size(), 40u);
    EXPECT_EQ(result.tokens, uncachedGreedy(*model, prompt, result.tokens));

    // A one-token prompt, and an answer long enough to outgrow the cache's
    // first allocation, without a limit of its own.
    const std::vector<int32_t> single = {1};
    parameters.maxTokens = 0;
    result = model->generate(single, parameters, [&, n = 0](int32_t) mutable {
      return ++n == 300 ? lm::TokenDecision::stop : lm::TokenDecision::next;
    }, &noEnd);
    ASSERT_EQ(result.tokens.size(), 300u);
    EXPECT_EQ(result.tokens, uncachedGreedy(*model, single, result.tokens));
  }
}

TEST(GenerateTest, StopRulesAndTheLogitsHook) {
  auto model = lm::LanguageModel::load(fixtureModel("tiny-llama"));
  const std::vector<int32_t> prompt = {1, 50, 60};
  lm::GenerateParameters parameters;
  parameters.maxTokens = 10;

  // The configuration's end token, forced at the fourth step, ends generation
  // without being kept or passed to the callback.
  ForceToken eos(3, kEnd);
  std::vector<int32_t> seen;
  auto result = model->generate(prompt, parameters, [&](int32_t t) { seen.push_back(t); return lm::TokenDecision::next; }, &eos);
  EXPECT_EQ(result.stop, lm::GenerateResult::Stop::endOfSequence);
  EXPECT_EQ(result.tokens.size(), 3u);
  EXPECT_EQ(seen, result.tokens);
  EXPECT_EQ(eos.promptSize, prompt.size());
  ASSERT_EQ(eos.sampled.size(), 4u);
  EXPECT_EQ(eos.sampled.back(), kEnd);

  // A caller's stop token works the same way.
  ForceToken extra(1, 77);
  parameters.stopTokens = {77};
  result = model->generate(prompt, parameters, {}, &extra);
  EXPECT_EQ(result.stop, lm::GenerateResult::Stop::endOfSequence);
  EXPECT_EQ(result.tokens.size(), 1u);
  parameters.stopTokens.clear();

  // The callback stops with its token kept.
  int calls = 0;
  NoEnd noEnd;
  result = model->generate(prompt, parameters, [&](int32_t) { return ++calls == 2 ? lm::TokenDecision::stop : lm::TokenDecision::next; }, &noEnd);
  EXPECT_EQ(result.stop, lm::GenerateResult::Stop::callback);
  EXPECT_EQ(result.tokens.size(), 2u);

  // Without end tokens, maxTokens ends it; a forced token lands where forced.
  ForceToken force(5, 123);
  result = model->generate(prompt, parameters, {}, &force);
  EXPECT_EQ(result.stop, lm::GenerateResult::Stop::maxTokens);
  ASSERT_EQ(result.tokens.size(), 10u);
  EXPECT_EQ(result.tokens[5], 123);
  EXPECT_THROW(model->generate(std::vector<int32_t>{}, parameters), lm::ModelError);
}

// A prompt the model cannot read whole is refused before any pass over it,
// naming both lengths; one that fills the context exactly leaves no room for
// an answer.
TEST(GenerateTest, APromptLongerThanTheContextIsRefused) {
  auto model = lm::LanguageModel::load(fixtureModel("tiny-llama"));
  const int64_t context = model->config().maxPositionEmbeddings;
  ASSERT_EQ(context, 512);
  lm::GenerateParameters parameters;
  parameters.maxTokens = 2;
  for (const int64_t length : {context + 1, 20 * context}) {
    try {
      model->generate(std::vector<int32_t>(size_t(length), 5), parameters);
      ADD_FAILURE() << "a prompt of " << length << " tokens answered";
    } catch (const lm::ModelError& e) {
      EXPECT_EQ(std::string(e.what()),
                "the prompt is " + std::to_string(length) + " tokens, longer than the 512 this model reads");
    }
  }
  const auto full = model->generate(std::vector<int32_t>(size_t(context), 5), parameters);
  EXPECT_TRUE(full.tokens.empty());
  EXPECT_EQ(full.stop, lm::GenerateResult::Stop::contextFull);
}

// The answer ends where the prompt and the answer together reach the context,
// whatever limit the caller asked for; the caller's own limit wins a tie.
TEST(GenerateTest, TheAnswerStopsAtTheContext) {
  auto model = lm::LanguageModel::load(fixtureModel("tiny-llama"));
  ASSERT_EQ(model->config().maxPositionEmbeddings, 512);
  using Stop = lm::GenerateResult::Stop;
  struct Case {
    size_t prompt;
    int maxTokens;
    size_t tokens;
    Stop stop;
  };
  for (const Case& c : {Case{507, 2000, 5, Stop::contextFull}, Case{507, 0, 5, Stop::contextFull},
                        Case{507, 5, 5, Stop::maxTokens}, Case{507, 4, 4, Stop::maxTokens},
                        Case{511, 2000, 1, Stop::contextFull}, Case{1, 2000, 511, Stop::contextFull}}) {
    lm::GenerateParameters parameters;
    parameters.maxTokens = c.maxTokens;
    NoEnd noEnd;
    size_t heard = 0;
    // A bound of its own, so that an answer running past the context ends.
    const auto result = model->generate(std::vector<int32_t>(c.prompt, 5), parameters, [&](int32_t) {
      return ++heard == 3000 ? lm::TokenDecision::stop : lm::TokenDecision::next;
    }, &noEnd);
    EXPECT_EQ(result.tokens.size(), c.tokens) << c.prompt << " + " << c.maxTokens;
    EXPECT_EQ(heard, c.tokens) << c.prompt << " + " << c.maxTokens;
    EXPECT_EQ(result.stop, c.stop) << c.prompt << " + " << c.maxTokens;
  }
  EXPECT_EQ(lm::contextFullText(512), "the answer stopped at the model's context: the prompt and the answer together "
                                      "reached the 512 tokens this model reads");
}

TEST(GenerateTest, SamplingIsReproducibleFromItsSeed) {
  auto model = lm::LanguageModel::load(fixtureModel("tiny-qwen2"));
  const std::vector<int32_t> prompt = {1, 5, 9};
  NoEnd noEnd;
  lm::GenerateParameters parameters;
  parameters.maxTokens = 16;
  parameters.temperature = 1.5f;
  parameters.seed = 11;
  const auto first = model->generate(prompt, parameters, {}, &noEnd).tokens;
  EXPECT_EQ(model->generate(prompt, parameters, {}, &noEnd).tokens, first);
  parameters.seed = 12;
  const auto other = model->generate(prompt, parameters, {}, &noEnd).tokens;
  EXPECT_NE(other, first);

  // The global generator, seeded, gives the same draws too.
  parameters.seed.reset();
  lm::seedRandom(5);
  const auto global = model->generate(prompt, parameters, {}, &noEnd).tokens;
  lm::seedRandom(5);
  EXPECT_EQ(model->generate(prompt, parameters, {}, &noEnd).tokens, global);

  // A nucleus too small for a second token leaves only the greedy choice.
  parameters.topP = 1e-6f;
  lm::GenerateParameters greedy;
  greedy.maxTokens = 16;
  EXPECT_EQ(model->generate(prompt, parameters, {}, &noEnd).tokens, model->generate(prompt, greedy, {}, &noEnd).tokens);
}

// Pieces of tokenizer.json's vocabulary joined the SentencePiece way.
std::string decodePieces(const fs::path& tokenizerJson, const std::vector<int32_t>& ids) {
  std::ifstream in(tokenizerJson);
  const auto json = nlohmann::json::parse(in);
  std::map<int32_t, std::string> pieces;
  for (auto it = json["model"]["vocab"].begin(); it != json["model"]["vocab"].end(); ++it)
    pieces[it.value().get<int32_t>()] = it.key();
  std::string text;
  for (int32_t id : ids) {
    std::string piece = pieces.at(id);
    if (piece.size() == 6 && piece.starts_with("<0x") && piece.back() == '>') {
      text += char(std::stoi(piece.substr(3, 2), nullptr, 16));
      continue;
    }
    for (size_t at; (at = piece.find("\xE2\x96\x81")) != std::string::npos;) piece.replace(at, 3, " ");
    text += piece;
  }
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

TEST(GenerateTest, ShippedModelTellsItsStory) {
  const fs::path folder = CORVANE_SHIPPED_MODEL_DIR;
  if (!fs::exists(folder / "model.safetensors")) GTEST_SKIP() << "the shipped model is not at " << folder;
  auto model = lm::LanguageModel::load(folder);
  lm::GenerateParameters parameters;
  parameters.maxTokens = 40;
  const auto result = model->generate(std::vector<int32_t>{1}, parameters);
  const std::string text = decodePieces(folder / "tokenizer.json", result.tokens);
  EXPECT_TRUE(text.starts_with(
      "Once upon a time, there was a little girl named Lily. She loved to play outside in the park."))
      << text;
}

TEST(GenerateTest, ContainerAnswersAChatThroughItsTokenizer) {
  const fs::path folder = CORVANE_SHIPPED_MODEL_DIR;
  if (!fs::exists(folder / "model.safetensors")) GTEST_SKIP() << "the shipped model is not at " << folder;
  auto container = lm::ModelContainer::load(folder);
  container->perform([&](lm::ModelContext& context) {
    EXPECT_EQ(context.folder, folder);
    const auto prompt = context.processor->prepare({{"user", "Who was in the park?"}});
    // The Q:/A: template prompts for the answer.
    EXPECT_EQ(context.tokenizer->decode(prompt), "Q:\nWho was in the park?\nA:\n");
    lm::GenerateParameters parameters;
    parameters.maxTokens = 30;
    const auto result = context.model->generate(prompt, parameters);
    ASSERT_FALSE(result.tokens.empty());
    EXPECT_FALSE(context.tokenizer->decode(result.tokens).empty());
  });

  auto story = container->perform([](lm::ModelContext& context) {
    lm::GenerateParameters parameters;
    parameters.maxTokens = 40;
    return context.tokenizer->decode(context.model->generate(std::vector<int32_t>{1}, parameters).tokens);
  });
  EXPECT_TRUE(story.starts_with("Once upon a time, there was a little girl named Lily.")) << story;
}

}  // namespace
