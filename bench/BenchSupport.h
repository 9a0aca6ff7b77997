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
