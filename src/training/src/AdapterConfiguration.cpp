#include "AdapterConfiguration.h"

#include "JsonFields.h"
#include "training/NativeTrainerError.h"

namespace training::adapter {

lm::LoraConfiguration loraConfiguration(int64_t numLayers, int64_t rank, float scale) {
  lm::LoraConfiguration lora;
  lora.numLayers = numLayers;
  lora.rank = rank;
  lora.scale = scale;
  return lora;
}

void convert(lm::LanguageModel& model, const lm::LoraConfiguration& configuration, const std::string& unsupportedText) {
  if (!model.isLoraCapable()) throw NativeTrainerError::unsupportedModel(unsupportedText);
  model.convertToLora(configuration);
}

std::string encode(const lm::LoraConfiguration& configuration) {
  nlohmann::json parameters = {{"rank", configuration.rank}, {"scale", json::shortestFloat(configuration.scale)}};
  nlohmann::json object = {
      {"num_layers", configuration.numLayers}, {"fine_tune_type", "lora"}, {"lora_parameters", parameters}};
  return object.dump();
}

AdapterConfiguration decode(std::string_view text) {
  auto object = json::parseObject(text);
  AdapterConfiguration c;
  c.fineTuneType = json::requireString(object, "fine_tune_type");
  c.numLayers = json::requireInt64(object, "num_layers");
  const auto& parameters = json::require(object, "lora_parameters");
  if (!parameters.is_object()) throw JsonDecodingError("key \"lora_parameters\" must be an object");
  try {
    c.rank = json::requireInt64(parameters, "rank");
    c.scale = json::requireFloat(parameters, "scale");
  } catch (const JsonDecodingError& e) {
    throw JsonDecodingError(std::string("in \"lora_parameters\": ") + e.what());
  }
  return c;
}

}  // namespace training::adapter
