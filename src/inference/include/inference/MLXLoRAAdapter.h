#pragma once
// A LoRA adapter folder as the trainer writes it (adapter_config.json and
// adapters.safetensors), applied to and taken off a loaded base model.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lm/Model.h"
#include "lm/Safetensors.h"

namespace inference {

class MLXLoRAAdapter {
 public:
  struct AdapterError : std::runtime_error {
    enum class Case { unsupportedFineTuneType, noLoRAWeights, incompleteTarget, missingModule, unsupportedModule };
    Case kind;
    std::string payload;
    // The plain rendering the runtime reports: the case name and its payload,
    // noLoRAWeights("/run/adapter/adapters.safetensors"). what() is the
    // message a user reads.
    std::string description() const;

    static AdapterError unsupportedFineTuneType(const std::string& type);
    static AdapterError noLoRAWeights(const std::string& weightFile);
    static AdapterError incompleteTarget(const std::string& modulePath);
    static AdapterError missingModule(const std::string& modulePath);
    static AdapterError unsupportedModule(const std::string& modulePath);

   private:
    AdapterError(Case kind, std::string payload, const std::string& message);
  };

  // adapter_config.json; other keys (the trainer's "num_layers") are ignored.
  struct Configuration {
    struct Parameters {
      int64_t rank = 0;
      float scale = 0;
    };
    std::string fineTuneType;  // "fine_tune_type"
    Parameters loraParameters;  // "lora_parameters": {"rank", "scale"}
    // Every key required; throws assistant::DecodingError naming the key.
    static Configuration decode(std::string_view json);
  };

  int64_t rank = 0;
  float scale = 0;
  // Every array of the weight file, under its dotted name.
  std::shared_ptr<lm::safetensors::File> parameters;
  std::vector<std::string> targets;  // module paths carrying LoRA weights, sorted

  // Reads the two files directly in the folder (checkpoint folders are not
  // looked at). File, JSON and weight-file failures pass through unchanged.
  static MLXLoRAAdapter from(const std::filesystem::path& directory);
  // The layers named by ".lora_a" / ".lora_b" arrays, each with both, sorted;
  // `source` names the weight file in the error.
  static std::vector<std::string> targetPaths(const std::set<std::string>& names, const std::string& source);

  // Wraps every target in a LoRA layer and loads the weights; on failure the
  // model's layers are put back before the error is passed on.
  void load(lm::LanguageModel& model) const;
  // load, then folds the adapter into the base weights.
  void fuse(lm::LanguageModel& model) const;
  // Puts the plain layers back; never fails.
  void unload(lm::LanguageModel& model) const noexcept;

 private:
  enum class Transform { wrap, fuse, revert };
  void replaceTargets(lm::LanguageModel& model, Transform transform) const;
};

}  // namespace inference
