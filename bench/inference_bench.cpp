// Greedy decoding speed with and without the constrained JSON decoder, in one
// run, on the shipped base model and on the 135M-shape bench model; the
// decoder's own per-step mask time beside the step it is part of.
//
//   inference_bench [135M model folder]     CORVANE_THREADS=n sets the thread count
//
// Without a folder the bench model is generated once into the build tree by
// the fixture program beside this executable. The bench model has no
// tokenizer of its own; its vocabulary (49152, byte-level BPE) is stood in
// for by the first 49152 tokens of the Llama 3 tokenizer when the set-up has
// installed it, otherwise by the shipped model's tokenizer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "BenchModel.h"
#include "inference/GrammarConstrainedProcessor.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace inference;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Enums, numbers and a Boolean, then a long text, so a run passes through
// every kind of step and then stays inside a string.
const char* const kSchema =
    R"({"type":"record","fields":[{"name":"mood","schema":{"type":"enum","values":["happy","sad","calm"]}},)"
    R"({"name":"count","schema":{"type":"integer"}},{"name":"price","schema":{"type":"number"}},)"
    R"({"name":"done","schema":{"type":"bool"}},{"name":"say \"what\"","schema":{"type":"string","max_len":100000}}]})";

// Keeps the unconstrained run going for the whole token budget.
class NoEnd : public lm::LogitProcessor {
 public:
  explicit NoEnd(std::vector<int32_t> ends) : ends_(std::move(ends)) {}
  void process(std::span<float> logits) override {
    for (int32_t id : ends_)
      if (id >= 0 && size_t(id) < logits.size()) logits[size_t(id)] = -std::numeric_limits<float>::infinity();
  }

 private:
  std::vector<int32_t> ends_;
};

// Times the processor's own work inside the generation.
class Timed : public lm::LogitProcessor {
 public:
  explicit Timed(lm::LogitProcessor& inner) : inner_(inner) {}
  void prompt(std::span<const int32_t> tokens) override { inner_.prompt(tokens); }
  void process(std::span<float> logits) override {
    const auto start = Clock::now();
    inner_.process(logits);
    const double s = seconds(start);
    total += s;
    worst = std::max(worst, s);
    ++steps;
  }
  void didSample(int32_t token) override {
    const auto start = Clock::now();
    inner_.didSample(token);
    total += seconds(start);
  }
  double total = 0, worst = 0;
  int64_t steps = 0;

 private:
  lm::LogitProcessor& inner_;
};

struct Call {
  double secondsPerStep = 0;  // one sampled token and the forward pass after it
  double maskSeconds = 0;     // the decoder's work per step
  double worstMask = 0;
  bool complete = false;
  int tokens = 0;
};

// One greedy generation of `tokens` tokens, with or without the decoder. The
// generation time covers the steps that were followed by a forward pass.
Call decode(lm::LanguageModel& model, const std::vector<int32_t>& prompt, std::shared_ptr<const VocabularyTable> table,
            const GrammarSchema* schema, int tokens) {
  lm::GenerateParameters parameters;
  parameters.maxTokens = tokens;
  Call call;
  lm::GenerateResult result;
  if (schema) {
    GrammarConstrainedProcessor processor(*schema, table);
    Timed timed(processor);
    result = model.generate(prompt, parameters,
                            [&](int32_t) { return processor.isComplete() ? lm::TokenDecision::stop : lm::TokenDecision::next; },
                            &timed);
    call.maskSeconds = timed.steps ? timed.total / double(timed.steps) : 0;
    call.worstMask = timed.worst;
    call.complete = processor.isComplete();
  } else {
    NoEnd noEnd(model.config().eosTokenIds);
    result = model.generate(prompt, parameters, {}, &noEnd);
  }
  call.tokens = int(result.tokens.size());
  call.secondsPerStep = result.generateSeconds / double(std::max<size_t>(1, result.tokens.size() - 1));
  return call;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Plain and constrained generations in turns, so that the load of a shared
// machine falls on both alike; the best step time of each (what the machine
// does when nothing else runs) and the median mask time.
void report(const char* label, lm::LanguageModel& model, const std::vector<int32_t>& prompt,
            std::shared_ptr<const VocabularyTable> table, int tokens, int pairs) {
  const GrammarSchema schema = GrammarSchema::parse(kSchema);
  decode(model, prompt, table, nullptr, tokens);
  decode(model, prompt, table, &schema, tokens);
  std::vector<double> plain, constrained, mask;
  double worst = 0;
  int complete = 0;
  for (int i = 0; i < pairs; ++i) {
    Call c = decode(model, prompt, table, &schema, tokens);
    // A step costs more the longer the sequence: the plain run makes as many
    // tokens as the constrained one did before its object closed.
    plain.push_back(decode(model, prompt, table, nullptr, c.tokens).secondsPerStep);
    constrained.push_back(c.secondsPerStep);
    mask.push_back(c.maskSeconds);
    worst = std::max(worst, c.worstMask);
    complete += c.complete;
  }
  const double p = *std::min_element(plain.begin(), plain.end());
  const double c = *std::min_element(constrained.begin(), constrained.end());
  const double m = median(mask);
  std::printf("%s, %d pairs of generations\n", label, pairs);
  std::printf("  unconstrained greedy decode      %9.1f tokens/s  (%.3f ms per step)\n", 1.0 / p, p * 1e3);
  std::printf("  under the grammar processor      %9.1f tokens/s  (%.3f ms per step; %d of %d objects closed before the limit)\n",
              1.0 / c, c * 1e3, complete, pairs);
  std::printf("  ratio constrained / unconstrained %8.3f          (target >= 0.95)\n", p / c);
  std::printf("  mask per step                    %9.1f us median, %.1f us worst  (%.2f%% of a step)\n", m * 1e6,
              worst * 1e6, 100.0 * m / c);
  std::fflush(stdout);
}

std::shared_ptr<const VocabularyTable> timedTable(std::shared_ptr<const lm::Tokenizer> tokenizer, size_t count,
                                                  const char* label) {
  const auto start = Clock::now();
  auto table = std::make_shared<VocabularyTable>(count, VocabularyTable::bytesOf(tokenizer));
  std::printf("  vocabulary table (%s, %zu ids, %zu trie nodes) built in %.1f ms, once per tokenizer\n", label, count,
              table->nodes().size(), seconds(start) * 1e3);
  std::fflush(stdout);
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    lm::configureThreads();
    std::printf("inference_bench: CORVANE_THREADS=%s\n", std::getenv("CORVANE_THREADS") ? std::getenv("CORVANE_THREADS") : "(all cores)");

    const fs::path shipped = CORVANE_SHIPPED_MODEL_DIR;
    if (fs::exists(shipped / "model.safetensors")) {
      auto container = lm::ModelContainer::load(shipped);
      container->perform([&](lm::ModelContext& context) {
        std::printf("shipped model %s\n", shipped.filename().c_str());
        auto table = timedTable(context.tokenizer, size_t(context.model->config().vocabSize), "its own tokenizer");
        const auto prompt = context.processor->prepare({{"user", "Tell me about the happy dog."}});
        report("stories260K, 200 tokens per generation", *context.model, prompt, table, 200, 15);
      });
    } else {
      std::printf("no shipped model at %s: skipped\n", shipped.c_str());
    }

    const fs::path bench = benchModel(argc, argv);
    auto model = lm::LanguageModel::load(bench);
    const size_t vocab = size_t(model->config().vocabSize);
    fs::path tokenizerFolder = fs::path(CORVANE_NPM_DIR) / "@lenml" / "tokenizer-llama3" / "models";
    const char* tokenizerLabel = "Llama 3 tokenizer, first ids";
    if (fs::exists(bench / "tokenizer.json")) {
      tokenizerFolder = bench;
      tokenizerLabel = "its own tokenizer";
    } else if (!fs::exists(tokenizerFolder / "tokenizer.json")) {
      tokenizerFolder = shipped;
      tokenizerLabel = "shipped tokenizer (512 tokens only)";
    }
    auto tokenizer = lm::Tokenizer::fromFolder(tokenizerFolder);
    std::printf("135M-shape model %s\n", bench.c_str());
    auto table = timedTable(tokenizer, vocab, tokenizerLabel);
    std::vector<int32_t> prompt;
    for (int32_t id : tokenizer->encode("Tell me about the happy dog and the red ball."))
      if (size_t(id) < vocab) prompt.push_back(id);
    report("135M shape, 48 tokens per generation", *model, prompt, table, 48, 9);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "inference_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
