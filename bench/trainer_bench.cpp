// Runs the built trainer on real training configurations and reports its
// speed against this machine's measured matrix-multiply rate:
//   1. the 135M-shape bench model, 20 steps at sequence 128, rows whose
//      assistant turn is about a third of the tokens;
//   2. the shipped base model at the wizard's default settings;
//   3. the shipped base model at the headless sample job's settings on its
//      2,000 sample receipts, at the policy's pick only.
// Each beside the plain libtorch peer (PlainLlama.h) training on the same rows
// in this process, at 2 threads, at every core this process may use and at
// the count the thread policy picks for the model.
// Usage: trainer_bench [--busy N] [--runs N] [bench-model-folder] [shipped-model-folder]
// --busy N measures every run a second time while N busy-loop processes
// compete for the cores.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "BenchSupport.h"
#include "BusyLoad.h"
#include "ChildProcess.h"
#include "PlainLlama.h"
#include "TrainingFixtures.h"
#include "lm/Model.h"
#include "lm/ThreadPolicy.h"
#include "lm/Tokenizer.h"
#include "training/NativeTrainer.h"

namespace {
namespace fs = std::filesystem;
using namespace training::testing;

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

// The tokenizer and chat template of `model`, as the trainer renders rows.
lm::ModelContext chatContext(const fs::path& model) {
  lm::ModelContext context;
  context.tokenizer = lm::Tokenizer::fromFolder(model);
  context.processor = std::make_unique<lm::InputProcessor>(context.tokenizer);
  context.processor->setNoticeSink([](const std::string&) {});
  return context;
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
  lm::ModelContext context = chatContext(model);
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
  // A run that reports every n-th step: the reported rows stand for all.
  double tokens = 0, reported = 0, steps = 0;
  for (const auto& line : splitLines(run.out)) {
    std::smatch match;
    if (std::regex_match(line, match, report)) {
      tokens += std::stod(match[2]);
      reported += 1;
      if (std::stoi(match[1]) > 0) m.steadyTokensPerSecond.push_back(std::stod(match[2]) * std::stod(match[3]));
      m.peakMB = std::max(m.peakMB, std::stod(match[4]));
    } else if (std::regex_match(line, match, done)) {
      steps = std::stod(match[1]);
      m.seconds = std::stod(match[2]);
      m.stepsPerSecond = std::stod(match[3]);
    }
  }
  if (reported > 0 && steps > reported) tokens *= steps / reported;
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

double peakRssMB() { return peakRssBytes() / (1024.0 * 1024.0); }

// The plain peer's whole run over the same rows: LoRA on q_proj/v_proj of
// the last layers, one row a step in file order, the masked loss, Adam.
Measured runPeer(const fs::path& model, const lm::ModelConfig& config, const fs::path& rowsFile,
                 const training::NativeTrainingConfiguration& c) {
  lm::ModelContext context = chatContext(model);
  const auto sequences = training::NativeTrainer::tokenSequences(rowsFile, context, c.maxSequenceLength);
  if (sequences.empty()) throw std::runtime_error("the peer found no rows in " + rowsFile.string());
  resetPeakRss();
  const auto started = std::chrono::steady_clock::now();
  PlainLlama plain(model, config);
  torch::manual_seed(c.seed);
  const int64_t in = config.hiddenSize;
  for (int64_t layer = std::max<int64_t>(0, config.numHiddenLayers - c.numLayers); layer < config.numHiddenLayers;
       ++layer)
    for (auto [name, out] : {std::pair<const char*, int64_t>{"q_proj", config.numAttentionHeads * config.headDim},
                             {"v_proj", config.numKeyValueHeads * config.headDim}}) {
      const double bound = 1.0 / std::sqrt(double(in));
      plain.setLora(layer, name,
                    {(torch::rand({in, c.rank}) * 2 - 1).mul_(bound).requires_grad_(true),
                     torch::zeros({c.rank, out}).requires_grad_(true), c.scale});
    }
  auto params = plain.loraParameters();
  torch::optim::Adam adam(params, torch::optim::AdamOptions(c.learningRate));
  Measured m;
  double tokens = 0;
  for (int64_t step = 0; step < c.iterations; ++step) {
    const auto& row = sequences[size_t(step) % sequences.size()];
    const auto stepStart = std::chrono::steady_clock::now();
    adam.zero_grad();
    plain.loss(row.tokens, row.targetMask).backward();
    adam.step();
    const double stepSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStart).count();
    tokens += double(row.tokens.size());
    if (step > 0) m.steadyTokensPerSecond.push_back(double(row.tokens.size()) / stepSeconds);
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m.stepsPerSecond = double(c.iterations) / m.seconds;
  m.tokensPerSecond = tokens / m.seconds;
  m.peakMB = peakRssMB();
  return m;
}

struct Scored {
  Measured m;
  double sgemm = 0, whole = 0, steady = 0;
  double boundRate = 0, ofShapes = 0;  // the model's own products: GFLOP/s, and the run's share of their time
  std::string load;
};

// Neighbours on a shared machine change the speed from one minute to the
// next: each run is set against the sgemm rate measured just before and after
// it, and the best of `runs` runs (three unless --runs says) is kept.
int runs = 3;
// The own-shape bound is the time the model's projections take for a row of
// the mean length at this thread count, forward and input gradients.
template <class Run>
Scored bestOfThree(double p, double pGrad, const std::vector<ProjectionShape>& shapes, int64_t rows, Run&& run) {
  Scored best;
  for (int r = 0; r < runs; ++r) {
    double before = measureSgemm();
    const ShapeBound bound = measureShapeBound(shapes, rows);
    Measured m = run();
    double reference = (before + measureSgemm()) / 2;
    auto utilisation = [&](double tokensPerSecond) { return 2.0 * (p + pGrad) * tokensPerSecond / reference; };
    Scored scored{m, reference, utilisation(m.tokensPerSecond), utilisation(median(m.steadyTokensPerSecond)),
                  bound.stepRate(), bound.stepSeconds() / double(rows) * m.tokensPerSecond, loadAverage()};
    if (scored.whole > best.whole) best = scored;
  }
  return best;
}

void printRun(const char* who, const Scored& s, double weightMB) {
  std::printf("    %-5s %8.2f it/s %8.0f tokens/s  %7.2f s  of 2048² sgemm %.3f (steady %.3f), of own shapes %.3f  "
              "peak RSS %.0f MiB = %.2fx fp32  (sgemm %.0f, own shapes %.1f GFLOP/s, %s)\n",
              who, s.m.stepsPerSecond, s.m.tokensPerSecond, s.m.seconds, s.whole, s.steady, s.ofShapes, s.m.peakMB,
              s.m.peakMB / weightMB, s.sgemm / 1e9, s.boundRate / 1e9, s.load.c_str());
}

struct Pair {
  Scored ours, peer;
};

// The lengths and target share of the rows in `file`, cut at `length`.
Rows rowsOf(const fs::path& model, const fs::path& file, int64_t length) {
  lm::ModelContext context = chatContext(model);
  const auto sequences = training::NativeTrainer::tokenSequences(file, context, length);
  if (sequences.empty()) throw std::runtime_error("no usable rows in " + file.string());
  Rows rows;
  double tokens = 0, targets = 0;
  for (const auto& s : sequences) {
    tokens += double(s.tokens.size());
    targets += std::count(s.targetMask.begin(), s.targetMask.end(), 1.0f);
  }
  rows.meanTokens = tokens / double(sequences.size());
  rows.targetShare = targets / tokens;
  return rows;
}

// `rowsFile`: rows to train on; without it, receipt-like rows made to fill
// the sequence length. `onlyPolicy`: only the count the thread policy picks.
void bench(const char* title, const fs::path& trainer, const fs::path& model, training::NativeTrainingConfiguration c,
           int busyProcesses, const char* target, const fs::path& rowsFile = {}, bool onlyPolicy = false) {
  if (!fs::exists(model / "config.json")) {
    std::printf("%s: skipped, no model at %s\n", title, model.c_str());
    return;
  }
  TemporaryFolder folder;
  Rows rows;
  if (rowsFile.empty()) {
    rows = makeRows(model, c.maxSequenceLength, 1.0 / 3.0, 8);
    writeText(folder / "data/train.jsonl", rows.file);
  } else {
    fs::create_directories(folder / "data");
    fs::copy_file(rowsFile, folder / "data/train.jsonl");
    rows = rowsOf(model, rowsFile, c.maxSequenceLength);
  }
  c.model = model.string();
  c.data = (folder / "data").string();
  c.adapterPath = (folder / "adapter").string();
  auto config = lm::ModelConfig::fromFolder(model);
  double p = static_cast<double>(config.parameterCount());
  double pGrad = backwardParameters(config, c.numLayers);
  double weightMB = p * 4.0 / (1 << 20);
  const std::vector<ProjectionShape> shapes = projectionShapes(config, c.numLayers);
  const int64_t rowsLength = std::max<int64_t>(1, std::llround(rows.meanTokens));

  lm::ThreadInputs machine = lm::machineThreadInputs(config.parameterCount());
  machine.override.reset();
  const int policy = lm::chooseThreads(machine);
  machine.busyCpus = 0;
  machine.modelParameters = 0;
  const int allCores = lm::chooseThreads(machine);
  std::vector<std::pair<std::string, int>> counts;
  if (!onlyPolicy) counts.push_back({"2 threads", 2});
  if (!onlyPolicy && allCores != 2) counts.push_back({std::to_string(allCores) + " threads (every core)", allCores});
  // The trainer without CORVANE_THREADS, following the machine between steps.
  counts.push_back({"the policy's pick (" + std::to_string(policy) + " at the start)", 0});

  std::printf("%s (%s)\n", title, model.c_str());
  std::printf("  rows: %.1f tokens on average, %.2f of them targets; %lld steps, LoRA rank %lld on %lld layers\n",
              rows.meanTokens, rows.targetShare, static_cast<long long>(c.iterations),
              static_cast<long long>(c.rank), static_cast<long long>(c.numLayers));
  std::printf("  (of 2048² sgemm = 2 n (P + P_grad) / step time / sgemm, sgemm around each run; P %.1fM, P_grad "
              "%.1fM; of own shapes = the time the model's projections take for a row of %lld tokens, forward and "
              "input gradients, at the same thread count, over the step's time; best of %d runs; peer: plain "
              "libtorch on the same rows in this process)\n",
              p / 1e6, pGrad / 1e6, (long long)rowsLength, runs);
  std::fflush(stdout);
  const char* inherited = std::getenv("CORVANE_THREADS");
  const std::string saved = inherited ? inherited : "";
  for (const auto& [label, threads] : counts) {
    // The trainer child follows CORVANE_THREADS; without it, its own policy.
    if (threads > 0) ::setenv("CORVANE_THREADS", std::to_string(threads).c_str(), 1);
    else ::unsetenv("CORVANE_THREADS");
    auto measurePair = [&] {
      Pair pair;
      // The references in this process at the count the trainer runs at.
      const int count = threads > 0 ? threads : lm::chooseThreads(lm::machineThreadInputs(config.parameterCount()));
      torch::set_num_threads(count);
      pair.ours = bestOfThree(p, pGrad, shapes, rowsLength, [&] {
        fs::remove_all(folder / "adapter");
        return runTrainer(trainer, c, folder.path());
      });
      torch::set_num_threads(count);
      pair.peer = bestOfThree(p, pGrad, shapes, rowsLength,
                              [&] { return runPeer(model, config, folder / "data/train.jsonl", c); });
      return pair;
    };
    auto printPair = [&](const char* machineState, const Pair& pair) {
      std::printf("  %s, %s:\n", label.c_str(), machineState);
      printRun("ours", pair.ours, weightMB);
      printRun("peer", pair.peer, weightMB);
      std::printf("    ours/peer: speed %.2f, peak RSS %.2f   (%s)\n", pair.ours.m.stepsPerSecond / pair.peer.m.stepsPerSecond,
                  pair.ours.m.peakMB / pair.peer.m.peakMB, target);
      std::fflush(stdout);
    };
    const Pair quiet = measurePair();
    printPair("quiet", quiet);
    if (busyProcesses > 0) {
      Pair busy;
      {
        BusyLoad load(busyProcesses);
        busy = measurePair();
      }
      printPair(("beside " + std::to_string(busyProcesses) + " busy loops").c_str(), busy);
      std::printf("    busy/quiet speed: ours %.2f, peer %.2f   (target >= 0.5)\n",
                  busy.ours.m.stepsPerSecond / quiet.ours.m.stepsPerSecond,
                  busy.peer.m.stepsPerSecond / quiet.peer.m.stepsPerSecond);
    }
  }
  if (inherited) ::setenv("CORVANE_THREADS", saved.c_str(), 1);
  else ::unsetenv("CORVANE_THREADS");
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const int busyProcesses = takeBusyOption(arguments);
  for (size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "--runs") {
      runs = std::max(1, std::atoi(arguments[i + 1].c_str()));
      arguments.erase(arguments.begin() + long(i), arguments.begin() + long(i) + 2);
      break;
    }
  lm::configureThreads();
  fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  fs::path trainer = bin / "corvane-mlx-trainer";
  fs::path shipped = arguments.size() > 1 ? fs::path(arguments[1]) : fs::path(CORVANE_SHIPPED_MODEL_DIR);
  fs::path bench135M = !arguments.empty() ? fs::path(arguments[0])
                                : benchModel(bin, fs::path(CORVANE_BENCH_MODELS_DIR) / "smollm-135m-shape", shipped);

  std::printf("trainer_bench: OMP_WAIT_POLICY=%s, %s%s\n",
              std::getenv("OMP_WAIT_POLICY") ? std::getenv("OMP_WAIT_POLICY") : "unset", loadAverage().c_str(),
              busyProcesses > 0 ? (", every run again beside " + std::to_string(busyProcesses) + " busy loops").c_str()
                                : "");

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
  bench("135M-shape bench model, 20 steps at sequence 128", trainer, bench135M, c, busyProcesses,
        "target: effective utilisation >= 0.75 quiet");
  c.iterations = 15;  // the wizard's default rounds
  c.saveEvery = 15;
  bench("shipped base model at the default settings", trainer, shipped, c, busyProcesses,
        "target: >= 200 it/s busy or quiet");
  // The headless sample job of scripts/corvane on its own rows, as the core
  // tool starts the trainer for it.
  c.numLayers = 5;
  c.rank = 32;
  c.learningRate = 1e-3f;
  c.maxSequenceLength = 256;
  c.iterations = 5000;
  c.stepsPerReport = 50;
  c.saveEvery = 500;
  bench("shipped base model, the headless sample job (5,000 steps)", trainer, shipped, c, busyProcesses,
        "target: >= 200 it/s at the policy's pick", fs::path(CORVANE_EXAMPLES_DIR) / "train-receipts-v2.jsonl",
        true);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "trainer_bench: %s\n", e.what());
  return 1;
}
