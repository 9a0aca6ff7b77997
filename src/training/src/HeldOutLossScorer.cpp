// Held-out loss: the same masked loss as a training step, summed over all rows
// before dividing, for the base model and then with the adapter attached.
#include "training/HeldOutLossScorer.h"

#include <cmath>
#include <cstdio>

#include <torch/autograd.h>
#include <torch/types.h>

#include "AdapterConfiguration.h"
#include "Progress.h"
#include "base/ErrorText.h"
#include "base/Files.h"
#include "lm/AdapterConfiguration.h"
#include "lm/torch/TorchModel.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"

namespace training::HeldOutLossScorer {
namespace fs = std::filesystem;
namespace {

// Both means pass through here before they enter the report, because nlohmann::json writes a NaN
// or an infinity as null and the failure would be hidden in the output.
double finiteLoss(double value, const std::string& which, const fs::path& rows) {
  if (!std::isfinite(value))
    throw std::runtime_error("held-out loss " + which + " is not a number on " + rows.string());
  return value;
}

}  // namespace

// Sums over all rows before dividing, so long answers weigh more than short ones. A row with 2
// targets and summed loss 6 and one with 8 targets and summed loss 4 give 10 / 10 = 1.0, where
// averaging the row means 3.0 and 0.5 would give 1.75.
std::pair<double, int64_t> loss(lm::LanguageModel& model, const std::vector<TrainingSequence>& sequences) {
  // Scoring never runs a backward pass, so recording a graph for each row would only cost memory.
  torch::NoGradGuard noGrad;
  double total = 0;
  double count = 0;
  try {
    for (const auto& sequence : sequences) {
      auto result = lm::torchapi::targetLoss(model, sequence.tokens, sequence.targetMask);
      // Each row's float sum is added up in double, so rounding does not build up over many rows.
      total += static_cast<double>(result.sum.item<float>());
      count += static_cast<double>(result.count);
    }
  } catch (const c10::Error& e) {
    // Rethrown with the message alone, as what() of a c10::Error would also carry a backtrace.
    throw std::runtime_error(e.what_without_backtrace());
  }
  // Without this, a list with no targets would divide 0 by 0 and return NaN.
  if (count == 0) return {0.0, 0};
  return {total / count, static_cast<int64_t>(count)};
}

void attachAdapter(const fs::path& folder, lm::LanguageModel& model) {
  // Read as the package check reads it: the same keys and bounds, checked
  // against this model before anything is converted.
  lm::LoraConfiguration configuration;
  try {
    configuration = lm::readAdapterConfiguration(folder / "adapter_config.json", model.config());
  } catch (const lm::AdapterConfigurationError& e) {
    // Only an unsupported adapter type becomes the trainer's own error; other configuration errors
    // go on to the caller unchanged.
    if (e.unsupportedType) throw NativeTrainerError::unsupportedModel(e.what());
    throw;
  }
  // Conversion comes before loading, since it creates the LoRA parameters that the weights file
  // fills.
  adapter::convert(model, configuration, "the selected model does not expose LoRA layers for the native trainer");
  model.loadAdapterWeights(folder / "adapters.safetensors");
}

HeldOutLossReport measure(const HeldOutLossConfiguration& configuration) {
  if (configuration.model.empty() || configuration.data.empty())
    throw NativeTrainerError::invalidConfiguration("model and data paths are required");
  // A usable sequence has at least 4 tokens, so a lower limit could not yield one.
  if (configuration.maxSequenceLength < 4)
    throw NativeTrainerError::invalidConfiguration("max_sequence_length must be at least 4");
  // The pairs hold pointers, so no path is copied, and the first one with a length problem is
  // reported under its JSON key.
  for (const auto& [key, path] : {std::pair{"model", &configuration.model}, {"data", &configuration.data},
                                  {"adapter_path", &configuration.adapterPath}})
    if (auto problem = base::pathLengthProblem(*path))
      throw NativeTrainerError::invalidConfiguration(std::string("\"") + key + "\" " + *problem);

  fs::path modelFolder = progress::displayPath(configuration.model);
  progress::note("loading " + modelFolder.string() + " …");
  auto container = lm::ModelContainer::load(modelFolder);

  return container->perform([&](lm::ModelContext& context) {
    // Standard output carries the report alone, so the tokenizer's notices
    // (a model without a chat template) go where the other notes go.
    context.processor->setNoticeSink([](const std::string& line) { progress::note(line); });
    const fs::path rows = progress::displayPath(configuration.data);
    // The rows are tokenised once and both passes score the same sequences, which makes base and
    // tuned comparable.
    auto sequences = NativeTrainer::heldOutSequences(rows, context, configuration.maxSequenceLength);
    if (sequences.empty())
      throw NativeTrainerError::invalidDataset("no usable held-out rows remained after tokenization of " +
                                               rows.string());
    progress::note("scoring " + std::to_string(sequences.size()) + " held-out rows");

    lm::LanguageModel& model = *context.model;
    HeldOutLossReport report;
    report.rows = static_cast<int64_t>(sequences.size());
    // The base loss has to be measured before attachAdapter, which converts this same model in
    // place; no unconverted copy is kept.
    auto [base, tokens] = loss(model, sequences);
    report.base = finiteLoss(base, "of the base model", rows);
    report.targetTokens = tokens;
    if (!configuration.adapterPath.empty()) {
      const fs::path adapterFolder = progress::displayPath(configuration.adapterPath);
      attachAdapter(adapterFolder, model);
      // The token count of the second pass is dropped, because the masks are the ones already
      // counted.
      report.tuned = finiteLoss(loss(model, sequences).first, "with the adapter " + adapterFolder.string(), rows);
    }
    return report;
  });
}

void run(const fs::path& configurationPath) {
  HeldOutLossConfiguration configuration;
  try {
    configuration = HeldOutLossConfiguration::fromJson(base::readFile(configurationPath));
  } catch (const JsonDecodingError& e) {
    throw JsonDecodingError("could not read held-out loss request " + configurationPath.string() + ": " +
                            e.what());
  }
  // The measurement finishes before anything is written here, so a run that throws prints no
  // partial report.
  std::string line = measure(configuration).toJson() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace training::HeldOutLossScorer
