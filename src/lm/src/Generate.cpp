// Token generation with a key/value cache: the prompt in one pass, then one
// token per step, greedy or sampled.
#include <torch/types.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ModelImpl.h"

namespace lm {
using torch::Tensor;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Chooses the next token from logits [vocab] (already processed).
int32_t chooseToken(const Tensor& logits, const GenerateParameters& p, c10::optional<at::Generator>& generator) {
  if (p.temperature <= 0.0f) return int32_t(logits.argmax().item<int64_t>());
  Tensor probs = at::softmax(logits / double(p.temperature), -1);
  if (p.topP < 1.0f) {
    // Nucleus: the most probable tokens whose mass before them is below top_p
    // (so the token crossing it is kept), renormalised by the draw.
    auto [sorted, order] = probs.sort(-1, /*descending=*/true);
    Tensor before = sorted.cumsum(-1) - sorted;
    Tensor kept = sorted.masked_fill(before >= double(p.topP), 0.0);
    const int64_t pick = at::multinomial(kept, 1, false, generator).item<int64_t>();
    return int32_t(order[pick].item<int64_t>());
  }
  return int32_t(at::multinomial(probs, 1, false, generator).item<int64_t>());
}

}  // namespace

GenerateResult LanguageModel::generate(std::span<const int32_t> prompt, const GenerateParameters& parameters,
                                       const TokenCallback& onToken, LogitProcessor* processor) {
  if (prompt.empty()) throw ModelError("generation needs at least one prompt token");
  Impl& impl = *impl_;
  // Positions past the context are ones the model never learned; a prompt
  // that runs into them costs minutes of attention over a sequence the
  // model cannot read and still produces an answer.
  const int64_t context = impl.config.maxPositionEmbeddings;
  if (context > 0 && int64_t(prompt.size()) > context)
    throw PromptTooLongError("the prompt is " + std::to_string(prompt.size()) + " tokens, longer than the " +
                     std::to_string(context) + " this model reads");
  // The answer shares the context with the prompt: past it the model would
  // read positions it never learned and ramble on for as long as asked.
  const int64_t room = context > 0 ? context - int64_t(prompt.size()) : INT64_MAX;
  GenerateResult result;
  if (room == 0) {
    result.stop = GenerateResult::Stop::contextFull;
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  c10::InferenceMode inference;
  c10::optional<at::Generator> generator;
  if (parameters.seed) generator = at::make_generator<at::CPUGeneratorImpl>(*parameters.seed);

  std::vector<int32_t> stops = impl.config.eosTokenIds;
  stops.insert(stops.end(), parameters.stopTokens.begin(), parameters.stopTokens.end());
  auto isStop = [&](int32_t token) { return std::find(stops.begin(), stops.end(), token) != stops.end(); };

  // Room for the usual answer up front; a longer one grows the cache by doubling.
  const int64_t budget = std::min<int64_t>(parameters.maxTokens > 0 ? std::min(parameters.maxTokens, 512) : 256, room);
  KVCache cache = impl.makeCache(int64_t(prompt.size()) + budget);
  if (processor) processor->prompt(prompt);

  const Tensor promptIds = tokenIds(prompt, impl.config.vocabSize);
  const Tensor promptHidden = impl.hidden(promptIds, &cache);
  Tensor logits = impl.project(promptHidden.narrow(0, promptHidden.size(0) - 1, 1)).view({-1}).contiguous();
  result.promptSeconds = secondsSince(started);
  const auto generating = std::chrono::steady_clock::now();

  while (true) {
    if (processor) processor->process(std::span<float>(logits.data_ptr<float>(), size_t(logits.numel())));
    const int32_t token = chooseToken(logits, parameters, generator);
    if (processor) processor->didSample(token);
    if (isStop(token)) {
      result.stop = GenerateResult::Stop::endOfSequence;
      break;
    }
    result.tokens.push_back(token);
    if (onToken && onToken(token) == TokenDecision::stop) {
      result.stop = GenerateResult::Stop::callback;
      break;
    }
    if (parameters.maxTokens > 0 && int64_t(result.tokens.size()) >= parameters.maxTokens) {
      result.stop = GenerateResult::Stop::maxTokens;
      break;
    }
    if (int64_t(result.tokens.size()) >= room) {
      result.stop = GenerateResult::Stop::contextFull;
      break;
    }
    logits = impl.decodeStep(token, cache);
  }
  result.generateSeconds = secondsSince(generating);
  return result;
}

}  // namespace lm
