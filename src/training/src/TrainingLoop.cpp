// The LoRA training loop: one sequence per step, our own Adam, and the adapter
// folder published as the run goes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <torch/autograd.h>
#include <torch/types.h>

#include "AdapterConfiguration.h"
#include "Progress.h"
#include "base/Files.h"
#include "lm/torch/Kernels.h"
#include "lm/torch/TorchModel.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"
#include "training/SeededOrder.h"

namespace training::NativeTrainer {
namespace fs = std::filesystem;
namespace {

// Adam as the training rule is defined: no bias correction, so the first
// steps move by about learning_rate * 0.1 / sqrt(0.001), not learning_rate.
class Adam {
 public:
  // Each parameter gets two zeroed moment tensors at the same index in m_ and v_. A copied
  // torch::Tensor shares its storage, so updating parameters_ updates the tensors the caller
  // passed.
  Adam(std::vector<torch::Tensor> parameters, float learningRate)
      : parameters_(std::move(parameters)), learningRate_(learningRate) {
    for (const auto& p : parameters_) {
      m_.push_back(torch::zeros_like(p));
      v_.push_back(torch::zeros_like(p));
    }
  }

  // The kernel library's fused step: a small model's step would otherwise
  // spend more in seven tensor operations per parameter than in its arithmetic.
  void step() {
    torch::NoGradGuard noGrad;
    for (size_t i = 0; i < parameters_.size(); ++i) {
      auto& p = parameters_[i];
      const auto& g = p.grad();
      // A parameter the loss did not reach has no gradient; it and its moments stay as they are.
      if (!g.defined()) continue;
      lm::kernels::adamStep(p, g, m_[i], v_[i], learningRate_, kBeta1, kBeta2, kEpsilon);
      // backward() adds to an existing gradient, so dropping it here keeps this step's gradient
      // out of the next.
      p.mutable_grad().reset();
    }
  }

  bool parametersFinite() const {
    torch::NoGradGuard noGrad;
    for (const auto& p : parameters_)
      if (!torch::isfinite(p).all().item<bool>()) return false;
    return true;
  }

 private:
  static constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kEpsilon = 1e-8;
  std::vector<torch::Tensor> parameters_;
  std::vector<torch::Tensor> m_, v_;
  float learningRate_;
};

std::runtime_error diverged(int64_t step) {
  return std::runtime_error("training diverged at step " + std::to_string(step) + " (the loss is not a number)");
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Writes under a temporary name in the same folder and then renames, so a reader of
// adapters.safetensors sees either the previous weights or the complete new ones.
void saveCheckpoint(const lm::LanguageModel& model, const fs::path& folder) {
  fs::path temporary = folder / "adapters.tmp.safetensors";
  fs::path published = folder / "adapters.safetensors";
  std::error_code ignored;
  fs::remove(temporary, ignored);
  model.saveAdapterWeights(temporary);
  if (std::rename(temporary.c_str(), published.c_str()) != 0) {
    // errno is read before the cleanup, whose own file call may overwrite it.
    std::string reason = std::strerror(errno);
    fs::remove(temporary, ignored);
    throw NativeTrainerError::checkpoint("could not publish adapter checkpoint: " + reason);
  }
}

void writeAdapterConfiguration(const lm::LoraConfiguration& configuration, const fs::path& folder) {
  base::writeFileAtomically(folder / "adapter_config.json", adapter::encode(configuration));
}

namespace {

// Throws before the first step when there are no sequences or no trainable parameters.
void runSteps(lm::LanguageModel& model, const std::vector<TrainingSequence>& sequences,
              const NativeTrainingConfiguration& configuration, const lm::LoraConfiguration& loraConfiguration,
              const fs::path& adapterFolder) {
  if (sequences.empty())
    throw NativeTrainerError::invalidDataset("no usable chat examples remained after tokenization");
  std::vector<torch::Tensor> parameters;
  for (auto& [name, tensor] : lm::torchapi::trainableParameters(model)) parameters.push_back(tensor);
  if (parameters.empty())
    throw NativeTrainerError::unsupportedModel(
        "the selected model has no trainable LoRA parameters for the native trainer");
  Adam adam(std::move(parameters), configuration.learningRate);

  const auto& keep = configuration.keepCheckpoints;
  auto kept = [&](int64_t s) { return keep && std::find(keep->begin(), keep->end(), s) != keep->end(); };

  SeededOrder order(configuration.seed);
  // Each pass visits every sequence once before reshuffling. With 3 sequences and 7 iterations,
  // steps 1-3 and 4-6 are full passes and step 7 takes the first entry of a third permutation. One
  // generator serves all passes.
  std::vector<size_t> permutation = order.shuffled(sequences.size());
  size_t position = 0;
  auto start = std::chrono::steady_clock::now();
  auto windowStart = start;
  int64_t windowSteps = 0;
  double smoothed = 0;

  for (int64_t s = 1; s <= configuration.iterations; ++s) {
    if (position == permutation.size()) {
      permutation = order.shuffled(sequences.size());
      position = 0;
    }
    const TrainingSequence& sequence = sequences[permutation[position]];

    auto loss = lm::torchapi::targetLoss(model, sequence.tokens, sequence.targetMask);
    loss.loss.backward();
    double value = static_cast<double>(loss.loss.detach().item<float>());
    // A diverged step must not reach the adapter folder: the weights published
    // last stay the ones a reader adopts.
    if (!std::isfinite(value)) throw diverged(s);
    adam.step();

    // Starts from the first loss so the average is not pulled towards 0: losses of 4.0 and 3.0
    // give 4.0, then 4.0 * 0.9 + 3.0 * 0.1 = 3.9.
    smoothed = s == 1 ? value : smoothed * 0.9 + value * 0.1;

    // The last step always publishes: with save_every 50 and 120 iterations, steps 50, 100 and 120
    // do.
    bool publish = s % configuration.saveEvery == 0 || s == configuration.iterations;
    // The loss was computed before adam.step(), so a finite loss does not prove the updated
    // weights finite. The scan reads the parameters themselves, so it runs only on steps that
    // write files, and a failure leaves the earlier files untouched.
    if ((publish || kept(s)) && !adam.parametersFinite()) throw diverged(s);
    if (publish) saveCheckpoint(model, adapterFolder);
    // A kept step gets its own folder, which later publishes do not overwrite. The configuration
    // goes first, so the weights appear only once it is in place.
    if (kept(s)) {
      fs::path folder = adapterFolder / ("ckpt-" + std::to_string(s));
      fs::create_directories(folder);
      writeAdapterConfiguration(loraConfiguration, folder);
      saveCheckpoint(model, folder);
      progress::emit("kept checkpoint → " + folder.string());
    }
    ++position;
    ++windowSteps;

    if (s % configuration.stepsPerReport == 0 || s == configuration.iterations) {
      // The window includes time spent saving checkpoints. The floor keeps the division below from
      // dividing by zero.
      double seconds = std::max(secondsSince(windowStart), 0.001);
      // Reported steps count from 0, so the last of 100 iterations prints as step 99. Loss and
      // token count belong to this step alone; the speed covers the window.
      progress::emit(progress::reportLine(s - 1, value, smoothed, static_cast<int64_t>(sequence.tokens.size()),
                                          static_cast<double>(windowSteps) / seconds,
                                          progress::residentMemoryMB()));
      windowStart = std::chrono::steady_clock::now();
      windowSteps = 0;
    }
  }
  progress::emit(progress::doneLine(configuration.iterations, secondsSince(start)));
  progress::emit("saved native LoRA adapter → " + (adapterFolder / "adapters.safetensors").string());
}

}  // namespace

// Converts only c10::Error; other exceptions, such as a dataset error or a diverged loss, pass
// through with their type.
void train(lm::LanguageModel& model, const std::vector<TrainingSequence>& sequences,
           const NativeTrainingConfiguration& configuration, const lm::LoraConfiguration& loraConfiguration,
           const fs::path& adapterFolder) {
  try {
    runSteps(model, sequences, configuration, loraConfiguration, adapterFolder);
  } catch (const c10::Error& e) {
    // The tensor library's own text carries a C++ backtrace; the user reads the message.
    throw std::runtime_error(e.what_without_backtrace());
  }
}

}  // namespace training::NativeTrainer
