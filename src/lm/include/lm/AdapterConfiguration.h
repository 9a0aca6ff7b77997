#pragma once
// adapter_config.json of an adapter folder, read the one way every program
// reads it (the trainer's score command, the package check): the same keys,
// the same bounds, checked against the model the adapter is put on.
#include <filesystem>
#include <string_view>

#include "lm/Model.h"

namespace lm {

// The largest LoRA scale a configuration may carry, when training and when
// reading an adapter back: far above any useful scale, and low enough that
// the scaled update of a 32-bit layer stays finite.
inline constexpr double kMaxLoraScale = 1e6;

// A configuration this system cannot use; what() names the file and the key.
// `unsupportedType` marks a "fine_tune_type" other than "lora", whose text is
// the bare "adapter type '<type>' is not supported; expected lora".
struct AdapterConfigurationError : ModelError {
  AdapterConfigurationError(const std::string& text, bool unsupportedType = false)
      : ModelError(text), unsupportedType(unsupportedType) {}
  bool unsupportedType;
};

// {"fine_tune_type":"lora","num_layers":n,"lora_parameters":{"rank":r,"scale":s[,"keys":[...]]}}:
// every key but "keys" required ("keys" defaults to q_proj and v_proj; other
// keys are ignored); num_layers from 1 to the model's layers; the rank one
// every adapted projection takes; the scale above 0 and at most
// kMaxLoraScale; each key a projection of a decoder layer, none twice.
LoraConfiguration decodeAdapterConfiguration(std::string_view text, const std::filesystem::path& file,
                                             const ModelConfig& model);
// The file read as decodeAdapterConfiguration reads its text; a FIFO, folder
// or oversized file is refused at once.
LoraConfiguration readAdapterConfiguration(const std::filesystem::path& file, const ModelConfig& model);

}  // namespace lm
