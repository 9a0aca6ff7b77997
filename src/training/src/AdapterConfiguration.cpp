/*
 * Builds the LoRA description, applies it to a model and encodes it as adapter_config.json text,
 * holding the scale bound equal to the adapter readers' at compile time.
 */
#include "AdapterConfiguration.h"

#include "JsonFields.h"
#include "lm/AdapterConfiguration.h"
#include "training/NativeTrainerError.h"
#include "training/NativeTrainingConfiguration.h"

namespace training::adapter {

static_assert(kMaxLoraScale == lm::kMaxLoraScale,
              "training and the adapter readers must hold the LoRA scale to one bound");

lm::LoraConfiguration loraConfiguration(int64_t numLayers, int64_t rank, float scale) {
  lm::LoraConfiguration lora;
  lora.numLayers = numLayers;
  lora.rank = rank;
  lora.scale = scale;
  return lora;
}

void convert(lm::LanguageModel& model, const lm::LoraConfiguration& configuration, const std::string& unsupportedText) {
  // Asked first, so a model without LoRA layers is refused before convertToLora changes it.
  if (!model.isLoraCapable()) throw NativeTrainerError::unsupportedModel(unsupportedText);
  model.convertToLora(configuration);
}

std::string encode(const lm::LoraConfiguration& configuration) {
  // Widening a float 0.1 directly would print 0.10000000149011612; shortestFloat makes it 0.1.
  nlohmann::json parameters = {{"rank", configuration.rank}, {"scale", json::shortestFloat(configuration.scale)}};
  nlohmann::json object = {
      {"num_layers", configuration.numLayers}, {"fine_tune_type", "lora"}, {"lora_parameters", parameters}};
  return object.dump();
}

}  // namespace training::adapter
