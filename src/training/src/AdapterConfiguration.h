#pragma once
// adapter_config.json of an adapter folder as the trainer writes it; every
// program reads it back through lm/AdapterConfiguration.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "lm/Model.h"

namespace training::adapter {

// The LoRA description of a training configuration or an adapter folder;
// the target layers are the library's default ones.
lm::LoraConfiguration loraConfiguration(int64_t numLayers, int64_t rank, float scale);
// Converts the model; one without LoRA target layers fails as unsupported
// with `unsupportedText`.
void convert(lm::LanguageModel& model, const lm::LoraConfiguration& configuration, const std::string& unsupportedText);

// {"fine_tune_type":"lora","lora_parameters":{"rank":r,"scale":s},"num_layers":n}
std::string encode(const lm::LoraConfiguration& configuration);

}  // namespace training::adapter
