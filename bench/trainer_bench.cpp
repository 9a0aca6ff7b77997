// Runs the built trainer on real training configurations and reports its
// speed against this machine's measured matrix-multiply rate:
//   1. the 135M-shape bench model, 20 steps at sequence 128, rows whose
//      assistant turn is about a third of the tokens;
//   2. the shipped base model at the wizard's default settings.
// Usage: trainer_bench [bench-model-folder] [shipped-model-folder]
// CORVANE_THREADS=n sets the thread count of the trainer and of the reference.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "ChildProcess.h"
#include "TrainingFixtures.h"
#include "lm/Model.h"
#include "lm/Tokenizer.h"
#include "training/NativeTrainer.h"

namespace {
namespace fs = std::filesystem;
using namespace training::testing;

// The reference rate of the language-model library's bench: the median of
// 2048 x 2048 float products.
double measureSgemm() {
  torch::NoGradGuard noGrad;
  const int64_t n = 2048;
  const torch::Tensor a = torch::randn({n, n}), b = torch::randn({n, n});
  torch::Tensor c = torch::empty({n, n});
  std::vector<double> times;
  for (int i = 0; i < 18; ++i) {
    auto start = std::chrono::steady_clock::now();
    torch::mm_out(c, a, b);
    if (i >= 3) times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return 2.0 * double(n) * double(n) * double(n) / times[times.size() / 2];
}

// The 135M-shape bench model of the language-model library's bench, with the
// shipped tokenizer beside it so that chat rows can be rendered for it.
fs::path benchModel(const fs::path& bin, const fs::path& folder, const fs::path& tokenizer) {
  if (!fs::exists(folder / "config.json")) {
    std::printf("generating the bench model into %s\n", folder.c_str());
    std::fflush(stdout);
    auto made = trainer::testing::runProgram(bin / "corvane-make-fixtures",
                                             {"--bench", folder.string(), "--tokenizer", tokenizer.string()}, bin);
    if (made.status != 0) throw std::runtime_error("could not generate the bench model: " + made.err);
  }
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    if (!fs::exists(folder / name)) {
      fs::copy_file(tokenizer / name, folder / name);
      fs::permissions(folder / name, fs::perms::owner_write, fs::perm_options::add);
    }
  return folder;
}

struct Rows {
  std::string file;
  double meanTokens = 0, targetShare = 0;
};

// Receipt-like rows: a user turn of receipt text and an assistant turn of
// fields, grown word by word until a row fills `length` tokens with about
// `share` of them in the reply.
Rows makeRows(const fs::path& model, int64_t length, double share, int count) {
  static const std::vector<std::string> words = {
      "coffee", "bread",  "total", "card",   "store",  "market", "tea",    "milk",  "paid",  "cash",
      "fruit",  "butter", "north", "street", "ticket", "orange", "garden", "lunch", "green", "river"};
  lm::ModelContext context;
  context.tokenizer = lm::Tokenizer::fromFolder(model);
  context.processor = std::make_unique<lm::InputProcessor>(context.tokenizer);
  context.processor->setNoticeSink([](const std::string&) {});
  TemporaryFolder scratch;
  Rows rows;
  double tokens = 0, targets = 0;
  for (int r = 0; r < count; ++r) {
    std::string user = "Receipt " + std::to_string(r + 1) + ":", answer = "{\"vendor\": \"" + words[r % 20] + "\"";
    size_t next = static_cast<size_t>(r) * 7;
    std::string row;
    training::TrainingSequence last;
    for (int grow = 0; grow < 400; ++grow) {
      std::string candidate = chatRow({{"system", "Turn the receipt into fields."}, {"user", user}, {"assistant", answer + "}"}});
      writeText(scratch / "rows.jsonl", candidate + "\n");
      auto sequences = training::NativeTrainer::tokenSequences(scratch / "rows.jsonl", context, 100000);
      if (sequences.empty()) break;
      const auto& s = sequences[0];
      if (static_cast<int64_t>(s.tokens.size()) > length) break;
      row = candidate;
      last = s;
      double target = std::count(s.targetMask.begin(), s.targetMask.end(), 1.0f);
      if (target < share * static_cast<double>(s.tokens.size()))
      {
        const std::string& field = words[next % 20];
        answer += ", \"" + field + "\": " + std::to_string(++next % 97);
      }
      else
        user += " " + words[next++ % 20];
    }
    rows.file += row + "\n";
    tokens += static_cast<double>(last.tokens.size());
    targets += std::count(last.targetMask.begin(), last.targetMask.end(), 1.0f);
  }
  rows.meanTokens = tokens / count;
  rows.targetShare = targets / tokens;
  return rows;
}

struct Measured {
  double seconds = 0, stepsPerSecond = 0, tokensPerSecond = 0, peakMB = 0;
  std::vector<double> steadyTokensPerSecond;  // each step after the first: its tokens / its time
};

// One trainer run with a report line per step.
Measured runTrainer(const fs::path& trainer, const training::NativeTrainingConfiguration& configuration,
                    const fs::path& folder) {
  writeText(folder / "train.json", configuration.toJson());
  auto run = trainer::testing::runProgram(trainer, {(folder / "train.json").string()}, folder);
  if (run.status != 0) throw std::runtime_error("the trainer failed:\n" + run.err);
  static const std::regex report(R"(^step +(\d+) loss \S+ ema \S+ seq (\d+) ([\d.]+) it/s RSS (\d+)MB$)");
  static const std::regex done(R"(^=== training done: (\d+) steps in ([\d.]+)s \(([\d.]+) it/s\) ===$)");
  Measured m;
  double tokens = 0;
  for (const auto& line : splitLines(run.out)) {
    std::smatch match;
    if (std::regex_match(line, match, report)) {
      tokens += std::stod(match[2]);
      if (std::stoi(match[1]) > 0) m.steadyTokensPerSecond.push_back(std::stod(match[2]) * std::stod(match[3]));
      m.peakMB = std::max(m.peakMB, std::stod(match[4]));
    } else if (std::regex_match(line, match, done)) {
      m.seconds = std::stod(match[2]);
      m.stepsPerSecond = std::stod(match[3]);
    }
  }
  m.tokensPerSecond = tokens / m.seconds;
  return m;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Parameters a training step multiplies through twice more (the backward
// pass): the adapted tail layers and the output projection, counted as the
// language-model library's bench counts them.
double backwardParameters(const lm::ModelConfig& c, int64_t adaptedLayers) {
  double h = double(c.hiddenSize);
  double perLayer = h * double(c.numAttentionHeads * c.headDim) * 2 + h * double(c.numKeyValueHeads * c.headDim) * 2 +
                    3.0 * h * double(c.intermediateSize) + 2.0 * h;
  return double(std::min(adaptedLayers, c.numHiddenLayers)) * perLayer + double(c.vocabSize) * h;
}

void bench(const char* title, const fs::path& trainer, const fs::path& model, training::NativeTrainingConfiguration c) {
  if (!fs::exists(model / "config.json")) {
    std::printf("%s: skipped, no model at %s\n", title, model.c_str());
    return;
  }
  TemporaryFolder folder;
  Rows rows = makeRows(model, c.maxSequenceLength, 1.0 / 3.0, 8);
  writeText(folder / "data/train.jsonl", rows.file);
  c.model = model.string();
  c.data = (folder / "data").string();
  c.adapterPath = (folder / "adapter").string();
  auto config = lm::ModelConfig::fromFolder(model);
  double p = static_cast<double>(config.parameterCount());
  double pGrad = backwardParameters(config, c.numLayers);
  double weightMB = p * 4.0 / (1 << 20);

  // Neighbours on a shared machine change the speed from one minute to the
  // next: each run is set against the sgemm rate measured just before and
  // after it, and the best of three runs is reported.
  struct Scored {
    Measured m;
    double sgemm = 0, whole = 0, steady = 0;
  } best;
  for (int r = 0; r < 3; ++r) {
    fs::remove_all(folder / "adapter");
    double before = measureSgemm();
    Measured m = runTrainer(trainer, c, folder.path());
    double reference = (before + measureSgemm()) / 2;
    auto utilisation = [&](double tokensPerSecond) { return 2.0 * (p + pGrad) * tokensPerSecond / reference; };
    Scored scored{m, reference, utilisation(m.tokensPerSecond), utilisation(median(m.steadyTokensPerSecond))};
    if (scored.whole > best.whole) best = scored;
  }
  std::printf("%s (%s)\n", title, model.c_str());
  std::printf("  rows: %.1f tokens on average, %.2f of them targets; %lld steps, LoRA rank %lld on %lld layers\n",
              rows.meanTokens, rows.targetShare, static_cast<long long>(c.iterations),
              static_cast<long long>(c.rank), static_cast<long long>(c.numLayers));
  std::printf("  best of 3 runs, against sgemm %.1f GFLOP/s measured around it:\n", best.sgemm / 1e9);
  std::printf("  whole run: %.3f it/s, %.0f tokens/s, %.2f s, effective utilisation %.3f\n", best.m.stepsPerSecond,
              best.m.tokensPerSecond, best.m.seconds, best.whole);
  std::printf("  median step after the first: %.0f tokens/s, effective utilisation %.3f\n",
              median(best.m.steadyTokensPerSecond), best.steady);
  std::printf("  (utilisation = 2 n (P + P_grad) / step time / sgemm; P %.1fM, P_grad %.1fM)\n", p / 1e6,
              pGrad / 1e6);
  std::printf("  peak RSS %.0f MiB = %.2fx the fp32 weights (%.0f MiB)\n", best.m.peakMB, best.m.peakMB / weightMB,
              weightMB);
}

}  // namespace

int main(int argc, char** argv) {
  lm::configureThreads();
  fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  fs::path trainer = bin / "corvane-mlx-trainer";
  fs::path shipped = argc > 2 ? fs::path(argv[2]) : fs::path(CORVANE_SHIPPED_MODEL_DIR);
  fs::path bench135M = argc > 1 ? fs::path(argv[1])
                                : benchModel(bin, fs::path(CORVANE_BENCH_MODELS_DIR) / "smollm-135m-shape", shipped);

  std::printf("trainer_bench: %d threads (CORVANE_THREADS=%s)\n", torch::get_num_threads(),
              std::getenv("CORVANE_THREADS") ? std::getenv("CORVANE_THREADS") : "unset");

  training::NativeTrainingConfiguration c;
  c.batchSize = 1;
  c.numLayers = 4;
  c.rank = 8;
  c.scale = 2.0f;
  c.learningRate = 1e-4f;
  c.maxSequenceLength = 128;
  c.stepsPerReport = 1;
  c.seed = 1;
  c.iterations = 20;
  c.saveEvery = 20;
  bench("135M-shape bench model, 20 steps at sequence 128", trainer, bench135M, c);
  c.iterations = 15;  // the wizard's default rounds
  c.saveEvery = 15;
  bench("shipped base model at the default settings", trainer, shipped, c);
  return 0;
}
