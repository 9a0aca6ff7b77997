// A model folder stored as bfloat16 beside the same values held as float32,
// on the 135M shape: decode speed, training step time, the memory the model
// takes, and whether both answer alike.
//
//   bf16_bench [--busy N] [--threads a,b,...]
//
// Thread counts: 2 and every core this process may use, unless --threads
// names them. --busy N measures decode and training a second time while N
// busy-loop processes compete for the cores. The bfloat16 folder and its
// float32 twin are generated once into the build tree.
#include <ATen/Parallel.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchModel.h"
#include "BenchSupport.h"
#include "BusyLoad.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"
#include "lm/Safetensors.h"
#include "lm/ThreadPolicy.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;
namespace st = lm::safetensors;

namespace {

constexpr int kDecodeTokens = 64;
constexpr int kPromptTokens = 16;
constexpr int64_t kSequence = 128;
constexpr int64_t kLoraLayers = 4;

// The bfloat16 folder's values widened to float32, in a folder of their own:
// the float32 path on exactly the same numbers.
fs::path float32Twin(const fs::path& bf16) {
  const fs::path twin = bf16.parent_path() / (bf16.filename().string() + "-as-f32");
  if (fs::exists(twin / "model.safetensors")) return twin;
  std::printf("writing the float32 twin into %s\n", twin.c_str());
  std::fflush(stdout);
  fs::create_directories(twin);
  for (const auto& entry : fs::directory_iterator(bf16))
    if (entry.path().filename() != "model.safetensors")
      fs::copy_file(entry.path(), twin / entry.path().filename(), fs::copy_options::overwrite_existing);
  const auto file = st::File::open(bf16 / "model.safetensors");
  std::vector<std::vector<float>> values;
  values.reserve(file->tensors().size());
  std::vector<st::F32Tensor> tensors;
  for (const auto& info : file->tensors()) {
    values.push_back(st::toFloat32(info));
    tensors.push_back({info.name, info.shape, values.back()});
  }
  st::write(twin / "model.safetensors.tmp", tensors, st::Dtype::F32);
  fs::rename(twin / "model.safetensors.tmp", twin / "model.safetensors");
  return twin;
}

double frozenWeightBytes(lm::LanguageModel& model) {
  double bytes = 0;
  for (const auto& [name, tensor] : lm::torchapi::parameters(model))
    if (!tensor.requires_grad()) bytes += double(tensor.numel()) * double(tensor.element_size());
  return bytes;
}

struct Subject {
  std::unique_ptr<lm::LanguageModel> model;
  double decodeRate(const std::vector<int32_t>& prompt) {
    NoEndOfSequence noEos;
    noEos.eos = model->config().eosTokenIds;
    lm::GenerateParameters parameters;
    parameters.maxTokens = kDecodeTokens;
    const auto result = model->generate(prompt, parameters, {}, &noEos);
    return result.generateSeconds > 0 ? double(result.tokens.size()) / result.generateSeconds : 0.0;
  }
  void trainStep(const std::vector<int32_t>& tokens, const std::vector<float>& mask) {
    auto loss = lm::torchapi::targetLoss(*model, tokens, mask);
    loss.loss.backward();
    for (auto& [name, tensor] : lm::torchapi::trainableParameters(*model)) tensor.mutable_grad().zero_();
  }
};

// Alternating runs, so a change in the machine's load falls on both alike;
// the best of each (decode) or the median (training).
struct Pair {
  double f32 = 0, bf16 = 0;
};

Pair decodeRates(Subject& f32, Subject& bf16, const std::vector<int32_t>& prompt) {
  Pair best;
  f32.decodeRate(prompt);
  bf16.decodeRate(prompt);
  for (int i = 0; i < 5; ++i) {
    best.f32 = std::max(best.f32, f32.decodeRate(prompt));
    best.bf16 = std::max(best.bf16, bf16.decodeRate(prompt));
  }
  return best;
}

Pair stepTimes(Subject& f32, Subject& bf16, const std::vector<int32_t>& tokens, const std::vector<float>& mask) {
  std::vector<double> a, b;
  f32.trainStep(tokens, mask);
  bf16.trainStep(tokens, mask);
  for (int i = 0; i < 7; ++i) {
    auto start = Clock::now();
    f32.trainStep(tokens, mask);
    a.push_back(seconds(start));
    start = Clock::now();
    bf16.trainStep(tokens, mask);
    b.push_back(seconds(start));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

void setThreads(int threads) {
  // Held for the whole measurement: the library would otherwise follow the
  // load between training steps.
  ::setenv("CORVANE_THREADS", std::to_string(threads).c_str(), 1);
  at::set_num_threads(threads);
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const int busyProcesses = takeBusyOption(arguments);
  const std::vector<int> askedThreads = takeThreadsOption(arguments);
  lm::configureThreads();
  lm::kernels::ensureLoaded();
  const int allCores = allCoresFor135M();
  const std::vector<int> threadCounts = benchThreadCounts(askedThreads, allCores);
  const fs::path bf16Folder = generatedBenchModel("bf16");
  const fs::path f32Folder = float32Twin(bf16Folder);
  std::printf("bf16_bench: %s and %s; every core this process may use: %d; %s\n", bf16Folder.filename().c_str(),
              f32Folder.filename().c_str(), allCores, loadAverage().c_str());

  std::mt19937 random(7);
  Subject bf16, f32;
  // Memory first, with nothing else loaded: how far the process grows from
  // before the load to its peak over a decode.
  setThreads(threadCounts.front());
  const double before = residentBytes();
  resetPeakRss();
  bf16.model = lm::LanguageModel::load(bf16Folder);
  std::uniform_int_distribution<int32_t> tokenDist(3, int32_t(bf16.model->config().vocabSize) - 1);
  std::vector<int32_t> tokens(kSequence + 1);
  for (auto& t : tokens) t = tokenDist(random);
  const std::vector<int32_t> prompt(tokens.begin(), tokens.begin() + kPromptTokens);
  bf16.decodeRate(prompt);
  const double peak = peakRssBytes();
  const double bf16Bytes = frozenWeightBytes(*bf16.model);
  std::printf("memory: bfloat16 weights %.0f MB; the process grew from %.0f MB to a peak of %.0f MB over load and "
              "decode: %.0f MB = %.2fx the bfloat16 weights   (target <= 1.2)\n",
              bf16Bytes / 1e6, before / 1e6, peak / 1e6, (peak - before) / 1e6, (peak - before) / bf16Bytes);

  f32.model = lm::LanguageModel::load(f32Folder);
  const double f32Bytes = frozenWeightBytes(*f32.model);
  {
    torch::NoGradGuard noGrad;
    const std::vector<int32_t> inputs(tokens.begin(), tokens.begin() + kSequence);
    const auto a = f32.model->logits(inputs), b = bf16.model->logits(inputs);
    double difference = 0, scale = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      difference = std::max(difference, double(std::abs(a[i] - b[i])));
      scale = std::max(scale, double(std::abs(a[i])));
    }
    NoEndOfSequence noEos;
    noEos.eos = f32.model->config().eosTokenIds;
    lm::GenerateParameters greedy;
    greedy.maxTokens = kDecodeTokens;
    const auto ta = f32.model->generate(prompt, greedy, {}, &noEos).tokens;
    const auto tb = bf16.model->generate(prompt, greedy, {}, &noEos).tokens;
    std::printf("answers: logits of %lld positions differ by at most %.2e (largest logit %.2f); %d greedy tokens "
                "%s\n",
                (long long)kSequence, difference, scale, kDecodeTokens, ta == tb ? "equal" : "DIFFER");
  }

  auto decodeRow = [&](int threads, const char* machine) {
    setThreads(threads);
    // The bound: the weights read once per token at the read bandwidth of
    // this thread count, measured beside the rates.
    const double bandwidth = measureReadBandwidth();
    const Pair rate = decodeRates(f32, bf16, prompt);
    const double f32Bound = bandwidth / f32Bytes, bf16Bound = bandwidth / bf16Bytes;
    std::printf("  decode, %d threads, %s: float32 %.1f tok/s (%.2f of its bound %.1f), bfloat16 %.1f tok/s (%.2f of "
                "%.1f): %.2fx   (target >= 1.6; read %.1f GB/s; %s)\n",
                threads, machine, rate.f32, rate.f32 / f32Bound, f32Bound, rate.bf16, rate.bf16 / bf16Bound,
                bf16Bound, rate.bf16 / rate.f32, bandwidth / 1e9, loadAverage().c_str());
    std::fflush(stdout);
  };
  auto trainRow = [&](int threads, const char* machine) {
    setThreads(threads);
    std::vector<float> mask(kSequence, 0.0f);
    std::fill(mask.begin() + 2 * kSequence / 3, mask.end(), 1.0f);
    // The bound: the float32 products of one step at the model's own
    // shapes, at this thread count.
    const ShapeBound bound = measureShapeBound(projectionShapes(f32.model->config(), kLoraLayers), kSequence);
    const Pair time = stepTimes(f32, bf16, tokens, mask);
    std::printf("  training step, %d threads, %s: float32 %.0f ms (%.2f of own shapes), bfloat16 %.0f ms (%.2f): "
                "speed %.2fx   (target >= 1.0; own shapes %.0f ms at %.0f GFLOP/s; %s)\n",
                threads, machine, time.f32 * 1e3, bound.stepSeconds() / time.f32, time.bf16 * 1e3,
                bound.stepSeconds() / time.bf16, time.f32 / time.bf16, bound.stepSeconds() * 1e3,
                bound.stepRate() / 1e9, loadAverage().c_str());
    std::fflush(stdout);
  };
  const std::string busyLabel = "beside " + std::to_string(busyProcesses) + " busy loops";
  for (int t : threadCounts) {
    decodeRow(t, "quiet");
    if (busyProcesses > 0) {
      BusyLoad load(busyProcesses);
      decodeRow(t, busyLabel.c_str());
    }
  }
  // LoRA on q_proj/v_proj of the last four layers, as the trainer's default.
  for (Subject* s : {&f32, &bf16}) {
    lm::seedRandom(1);
    s->model->convertToLora({.numLayers = kLoraLayers, .rank = 8, .scale = 20.0f});
  }
  for (int t : threadCounts) {
    trainRow(t, "quiet");
    if (busyProcesses > 0) {
      BusyLoad load(busyProcesses);
      trainRow(t, busyLabel.c_str());
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bf16_bench: %s\n", e.what());
  return 1;
}
