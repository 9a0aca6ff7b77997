#pragma once
// What the language-model benches share: median timing, read bandwidth,
// resident memory, thread lists and a decode that never stops early.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "lm/Model.h"
#include "lm/ThreadPolicy.h"

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Median of `reps` timed runs after `warmup` untimed ones: robust against the
// odd slow run on a shared machine without hiding a systematic cost.
inline double timeMedian(int warmup, int reps, const std::function<void()>& fn) {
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

// At the calling thread's thread count, as the decode it bounds.
inline double measureReadBandwidth() {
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
inline void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * double(sysconf(_SC_PAGESIZE));
}
inline double peakRssBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) * 1024.0;
}

// Never lets the bench stop at an end-of-sequence token: decode speed is
// measured over a fixed number of tokens.
struct NoEndOfSequence : lm::LogitProcessor {
  std::vector<int32_t> eos;
  void process(std::span<float> logits) override {
    for (int32_t id : eos)
      if (id >= 0 && size_t(id) < logits.size()) logits[size_t(id)] = -std::numeric_limits<float>::infinity();
  }
};

// "2,8" as thread counts.
inline std::vector<int> parseThreadList(const std::string& text) {
  std::vector<int> counts;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 4096)
      throw std::runtime_error("--threads needs counts like 2,8, not '" + text + "'");
    counts.push_back(int(n));
    at = comma + 1;
  }
  return counts;
}

// "--threads a,b,..." among the arguments (removed from them); empty without it.
inline std::vector<int> takeThreadsOption(std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i)
    if (arguments[i] == "--threads" && i + 1 < arguments.size()) {
      std::vector<int> counts = parseThreadList(arguments[i + 1]);
      arguments.erase(arguments.begin() + long(i), arguments.begin() + long(i) + 2);
      return counts;
    }
  return {};
}

// Every core this process may use for the 135M shape, the machine's load and
// CORVANE_THREADS set aside.
inline int allCoresFor135M() {
  lm::ThreadInputs quiet = lm::machineThreadInputs(135'000'000);
  quiet.busyCpus = 0;
  quiet.override.reset();
  return lm::chooseThreads(quiet);
}

// The counts a bench measures: those asked for, or 2 and every core.
inline std::vector<int> benchThreadCounts(std::vector<int> asked, int allCores) {
  if (!asked.empty()) return asked;
  std::vector<int> counts = {2};
  if (allCores != 2) counts.push_back(allCores);
  return counts;
}

// The sgemm reference every bench quotes: the median of 2048 x 2048 float
// products at the calling thread's thread count.
inline double measureSgemm(int reps = 15) {
  torch::NoGradGuard noGrad;
  const int64_t n = 2048;
  const torch::Tensor a = torch::randn({n, n}), b = torch::randn({n, n});
  torch::Tensor c = torch::empty({n, n});
  const double t = timeMedian(3, reps, [&] { torch::mm_out(c, a, b); });
  return 2.0 * double(n) * double(n) * double(n) / t;
}

// The matrix products of one pass of the model at its own shapes: a sequence
// of `rows` tokens through each projection. A large square product runs near
// the machine's peak; these are narrow (rows x hidden x projection), and the
// library's multiply runs them at its own, lower, rate. The bound a forward
// pass or a training step is judged against is the time these products take
// here, at the same thread count, just before the figure.
struct ProjectionShape {
  int64_t in = 0, out = 0;
  double perForward = 0;  // how many such matrices one forward pass multiplies through
  double perBackward = 0; // how many the backward pass multiplies its gradient back through
};

// The projections of `config`, the last `trainedLayers` layers and the
// output projection passing a gradient back (LoRA: frozen matrices, so the
// input gradient only).
inline std::vector<ProjectionShape> projectionShapes(const lm::ModelConfig& c, int64_t trainedLayers) {
  const double layers = double(c.numHiddenLayers), back = double(std::min(trainedLayers, c.numHiddenLayers));
  const int64_t h = c.hiddenSize, q = c.numAttentionHeads * c.headDim, kv = c.numKeyValueHeads * c.headDim;
  return {{h, q + 2 * kv, layers, back},
          {q, h, layers, back},
          {h, 2 * c.intermediateSize, layers, back},
          {c.intermediateSize, h, layers, back},
          {h, c.vocabSize, 1, 1}};
}

struct ShapeBound {
  // FLOP/s at the model's shapes: y = x W^T (forward), dx = dy W (the input
  // gradient) and dW = dy^T x (the weight gradient, which a full fine-tune
  // would add; a LoRA step multiplies only its small adapters so).
  double forwardRate = 0, inputGradRate = 0, weightGradRate = 0;
  double forwardSeconds = 0, backwardSeconds = 0;  // one pass's products, summed
  double forwardFlops = 0, backwardFlops = 0;
  double stepSeconds() const { return forwardSeconds + backwardSeconds; }
  double stepRate() const { return (forwardFlops + backwardFlops) / stepSeconds(); }
};

inline ShapeBound measureShapeBound(const std::vector<ProjectionShape>& shapes, int64_t rows, int reps = 7) {
  torch::NoGradGuard noGrad;
  ShapeBound bound;
  double weightFlops = 0, weightSeconds = 0;
  for (const ProjectionShape& s : shapes) {
    const torch::Tensor x = torch::randn({rows, s.in}), w = torch::randn({s.out, s.in}) * 0.02,
                        dy = torch::randn({rows, s.out});
    volatile float sink = 0;
    const double flops = 2.0 * double(rows) * double(s.in) * double(s.out);
    const double forward = timeMedian(2, reps, [&] { sink = torch::linear(x, w).data_ptr<float>()[0]; });
    const double inputGrad = timeMedian(2, reps, [&] { sink = dy.mm(w).data_ptr<float>()[0]; });
    const double weightGrad = timeMedian(2, reps, [&] { sink = dy.t().mm(x).data_ptr<float>()[0]; });
    (void)sink;
    bound.forwardSeconds += s.perForward * forward;
    bound.forwardFlops += s.perForward * flops;
    bound.backwardSeconds += s.perBackward * inputGrad;
    bound.backwardFlops += s.perBackward * flops;
    weightSeconds += s.perForward * weightGrad;
    weightFlops += s.perForward * flops;
  }
  bound.forwardRate = bound.forwardFlops / bound.forwardSeconds;
  bound.inputGradRate = bound.backwardFlops / bound.backwardSeconds;
  bound.weightGradRate = weightFlops / weightSeconds;
  return bound;
}
