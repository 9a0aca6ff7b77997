// The training command from configuration file to finished adapter folder.
#include "training/NativeTrainer.h"

#include <filesystem>
#include <optional>

#include "AdapterConfiguration.h"
#include "Progress.h"
#include "base/Files.h"
#include "training/NativeTrainerError.h"

namespace training::NativeTrainer {
namespace fs = std::filesystem;

NativeTrainingConfiguration decodeConfiguration(std::string_view bytes) {
  auto configuration = NativeTrainingConfiguration::fromJson(bytes);
  configuration.validate();
  return configuration;
}

void run(const fs::path& configurationPath) {
  NativeTrainingConfiguration configuration;
  std::string bytes = base::readFile(configurationPath);
  try {
    configuration = decodeConfiguration(bytes);
  } catch (const JsonDecodingError& e) {
    throw JsonDecodingError("could not read training configuration " + configurationPath.string() + ": " +
                            e.what());
  }

  fs::path modelFolder = progress::displayPath(configuration.model);
  fs::path dataFolder = progress::displayPath(configuration.data);
  fs::path adapterFolder = progress::displayPath(configuration.adapterPath);
  // A layer count above the model's would train every layer and be written
  // back as asked, so it is refused from config.json before the adapter
  // folder is made; a folder that cannot be read says so when it loads.
  std::optional<lm::ModelConfig> modelConfig;
  try {
    modelConfig = lm::ModelConfig::fromFolder(modelFolder);
  } catch (const lm::ModelError&) {
  }
  if (modelConfig && configuration.numLayers > modelConfig->numHiddenLayers)
    throw NativeTrainerError::invalidConfiguration(
        "num_layers is " + std::to_string(configuration.numLayers) + ", more than the " +
        std::to_string(modelConfig->numHiddenLayers) + " layers of the model in " + modelFolder.string());
  fs::create_directories(adapterFolder);

  lm::seedRandom(configuration.seed);
  progress::emit("loading native model " + modelFolder.string() + " …");
  auto container = lm::ModelContainer::load(modelFolder);

  container->perform([&](lm::ModelContext& context) {
    context.processor->setNoticeSink([](const std::string& line) { progress::emit(line); });
    const fs::path rows = dataFolder / "train.jsonl";
    LeftOutRows leftOut;
    auto sequences = tokenSequences(rows, context, configuration.maxSequenceLength, "training row", &leftOut);
    if (sequences.empty())
      throw NativeTrainerError::invalidDataset(
          "no usable chat examples remained after tokenization of " + rows.string() +
          (leftOut.count() == 0 ? std::string(": the file holds no rows")
                                : ": every row was left out (" + leftOut.summary(configuration.maxSequenceLength) +
                                      ")"));
    progress::emit("loaded " + std::to_string(sequences.size()) + " usable examples (seq ≤ " +
                   std::to_string(configuration.maxSequenceLength) + ")");
    progress::emit("building native LoRA trainer …");

    lm::LanguageModel& model = *context.model;
    auto lora = adapter::loraConfiguration(configuration.numLayers, configuration.rank, configuration.scale);
    adapter::convert(model, lora, "the selected model does not expose LoRA training layers for the native trainer");
    writeAdapterConfiguration(lora, adapterFolder);
    train(model, sequences, configuration, lora, adapterFolder);
  });
  // The CPU build keeps no GPU buffer cache, so there is nothing to clear here.
}

}  // namespace training::NativeTrainer
