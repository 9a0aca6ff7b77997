// Speed of the language-model library on the 135M shape, as ratios against
// the machine's own measured matrix-multiply rate and read bandwidth.
//
//   lm_bench [model folder]      CORVANE_THREADS=n sets the thread count
//
// Without a folder the bench model is generated once into the build tree by
// the fixture program beside this executable.
#include <ATen/Parallel.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "BenchModel.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSequence = 128;
constexpr int64_t kLoraLayers = 4;
constexpr int64_t kLoraRank = 8;
constexpr int kDecodeTokens = 64;
constexpr int kPromptTokens = 16;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Median of `reps` timed runs after `warmup` untimed ones: robust against the
// odd slow run on a shared machine without hiding a systematic cost.
double timeMedian(int warmup, int reps, const std::function<void()>& fn) {
  for (int i = 0; i < warmup; ++i) fn();
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(seconds(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double measureSgemm(int reps = 15) {
  torch::NoGradGuard noGrad;
  const int64_t n = 2048;
  const torch::Tensor a = torch::randn({n, n}), b = torch::randn({n, n});
  torch::Tensor c = torch::empty({n, n});
  const double t = timeMedian(3, reps, [&] { torch::mm_out(c, a, b); });
  return 2.0 * double(n) * double(n) * double(n) / t;
}

double measureReadBandwidth() {
  torch::NoGradGuard noGrad;
  // 512 MiB: far past every cache level, about the size of the weights.
  const torch::Tensor data = torch::ones({int64_t(128) << 20});
  volatile float sink = 0;
  const double t = timeMedian(2, 9, [&] { sink = data.sum().item<float>(); });
  (void)sink;
  return double(data.numel()) * sizeof(float) / t;
}

// Peak resident set since the last reset; Linux lets a process reset its own
// high-water mark, so the model's peak is not the bandwidth buffer's.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakRssBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) * 1024.0;
}

// Adam with bias correction over the trainable parameters: the update the
// trainer applies, so the step time includes it.
struct Adam {
  std::vector<torch::Tensor> params, m, v;
  int step = 0;
  explicit Adam(std::vector<torch::Tensor> p) : params(std::move(p)) {
    for (auto& t : params) {
      m.push_back(torch::zeros_like(t));
      v.push_back(torch::zeros_like(t));
    }
  }
  void update(double lr = 1e-5, double b1 = 0.9, double b2 = 0.999, double eps = 1e-8) {
    torch::NoGradGuard noGrad;
    ++step;
    const double c1 = 1 - std::pow(b1, step), c2 = 1 - std::pow(b2, step);
    for (size_t i = 0; i < params.size(); ++i) {
      auto& g = params[i].mutable_grad();
      if (!g.defined()) continue;
      m[i].mul_(b1).add_(g, 1 - b1);
      v[i].mul_(b2).addcmul_(g, g, 1 - b2);
      params[i].addcdiv_(m[i] / c1, (v[i] / c2).sqrt_().add_(eps), -lr);
      g.zero_();
    }
  }
};

// Never lets the bench stop at an end-of-sequence token: decode speed is
// measured over a fixed number of tokens.
struct NoEndOfSequence : lm::LogitProcessor {
  std::vector<int32_t> eos;
  void process(std::span<float> logits) override {
    for (int32_t id : eos)
      if (id >= 0 && size_t(id) < logits.size()) logits[size_t(id)] = -std::numeric_limits<float>::infinity();
  }
};

void line(const char* label, const std::string& value) {
  std::printf("  %-34s %s\n", label, value.c_str());
  std::fflush(stdout);
}
std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) try {
  lm::configureThreads();
  lm::kernels::ensureLoaded();
  const int threads = at::get_num_threads();
  auto env = [](const char* name) { return std::getenv(name) ? std::getenv(name) : "unset"; };
  std::printf("lm_bench: %d threads (CORVANE_THREADS=%s, OPENBLAS_CORETYPE=%s), kernel library %s\n",
              threads, env("CORVANE_THREADS"), env("OPENBLAS_CORETYPE"),
              lm::kernels::loadedPath()->c_str());

  const double sgemm = measureSgemm();
  const double bandwidth = measureReadBandwidth();
  std::printf("machine\n");
  line("sgemm 2048x2048", fmt("%.1f GFLOP/s", sgemm / 1e9));
  line("read bandwidth", fmt("%.1f GB/s", bandwidth / 1e9));

  const fs::path folder = benchModel(argc, argv);
  resetPeakRss();
  auto model = lm::LanguageModel::load(folder);
  const auto& config = model->config();
  lm::seedRandom(1);
  model->convertToLora({.numLayers = kLoraLayers, .rank = kLoraRank, .scale = 20.0f});

  const double parameters = double(config.parameterCount());
  const double weightBytes = parameters * sizeof(float);
  const double perLayer =
      double(config.hiddenSize) * double(config.numAttentionHeads * config.headDim) * 2 +
      double(config.hiddenSize) * double(config.numKeyValueHeads * config.headDim) * 2 +
      3.0 * double(config.hiddenSize) * double(config.intermediateSize) + 2.0 * double(config.hiddenSize);
  const double outputProjection = double(config.vocabSize) * double(config.hiddenSize);
  const double gradParameters = double(kLoraLayers) * perLayer + outputProjection;
  std::printf("model %s: %.1fM parameters, %d layers, hidden %lld, vocab %lld, %.0f MB fp32\n",
              folder.filename().c_str(), parameters / 1e6, int(config.numHiddenLayers),
              (long long)config.hiddenSize, (long long)config.vocabSize, weightBytes / 1e6);
  std::printf("135M shape, LoRA rank %lld on q_proj/v_proj of the last %lld layers, sequence %lld\n",
              (long long)kLoraRank, (long long)kLoraLayers, (long long)kSequence);
  std::fflush(stdout);

  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> tokenDist(3, int32_t(config.vocabSize) - 1);
  std::vector<int32_t> tokens(kSequence + 1);
  for (auto& t : tokens) t = tokenDist(random);
  const torch::Tensor ids =
      torch::tensor(std::vector<int64_t>(tokens.begin(), tokens.begin() + kSequence)).view({1, kSequence});

  // Each figure is set against the sgemm rate measured just before it: on a
  // shared machine the rate drifts, and a ratio to a stale one would mislead.
  double reference = measureSgemm(7);
  // Forward: the full logits of every position, no gradient.
  const double forwardTime = timeMedian(2, 7, [&] {
    torch::NoGradGuard noGrad;
    lm::torchapi::forward(*model, ids);
  });
  const double forwardUtil = 2 * parameters * kSequence / forwardTime / reference;
  line("forward", fmt("%.1f ms   utilisation %.2f   (target >= 0.75; sgemm %.0f GFLOP/s)", forwardTime * 1e3,
                      forwardUtil, reference / 1e9));

  // Training step: masked loss, backward through the adapted tail, Adam.
  std::vector<torch::Tensor> trainable;
  for (auto& [name, tensor] : lm::torchapi::trainableParameters(*model)) trainable.push_back(tensor);
  Adam adam(trainable);
  auto stepTime = [&](const std::vector<float>& mask) {
    return timeMedian(2, 7, [&] {
      auto loss = lm::torchapi::targetLoss(*model, tokens, mask);
      loss.loss.backward();
      adam.update();
    });
  };
  std::vector<float> assistantMask(kSequence, 0.0f), fullMask(kSequence, 1.0f);
  std::fill(assistantMask.begin() + 2 * kSequence / 3, assistantMask.end(), 1.0f);
  auto trainUtil = [&](double t) { return 2 * double(kSequence) * (parameters + gradParameters) / t / reference; };
  reference = measureSgemm(7);
  const double trainAssistant = stepTime(assistantMask);
  line("training step, assistant-only mask",
       fmt("%.1f ms   utilisation %.2f   (target >= 0.75; sgemm %.0f GFLOP/s)", trainAssistant * 1e3,
           trainUtil(trainAssistant), reference / 1e9));
  reference = measureSgemm(7);
  const double trainFull = stepTime(fullMask);
  line("training step, full mask", fmt("%.1f ms   utilisation %.2f   (sgemm %.0f GFLOP/s)", trainFull * 1e3,
                                       trainUtil(trainFull), reference / 1e9));

  // Decode: one token at a time with the KV cache after a prefilled prompt.
  NoEndOfSequence noEos;
  noEos.eos = config.eosTokenIds;
  lm::GenerateParameters generate;
  generate.maxTokens = kDecodeTokens;
  const std::vector<int32_t> prompt(tokens.begin(), tokens.begin() + kPromptTokens);
  double decodeRate = 0;
  for (int i = 0; i < 3; ++i) {
    const auto result = model->generate(prompt, generate, {}, &noEos);
    if (result.generateSeconds > 0) decodeRate = std::max(decodeRate, double(result.tokens.size()) / result.generateSeconds);
  }
  const double peakRss = peakRssBytes();
  // Measured after the peak is read: the buffer would count towards it.
  const double decodeBandwidth = measureReadBandwidth();
  const double bound = decodeBandwidth / weightBytes;

  line("decode", fmt("%.1f tok/s   bound %.1f tok/s   ratio %.2f   (target >= 0.8)", decodeRate, bound,
                     decodeRate / bound));
  line("", fmt("(bound: read bandwidth %.1f GB/s / weight bytes)", decodeBandwidth / 1e9));
  line("peak RSS", fmt("%.0f MB = %.2fx fp32 weights   (target <= 2)", peakRss / 1e6, peakRss / weightBytes));
  std::printf("plain libtorch reference at 8 threads: sgemm 303 GFLOP/s, forward 0.66, training 0.61, decode 0.61 of bound\n");
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "lm_bench: %s\n", e.what());
  return 1;
}
