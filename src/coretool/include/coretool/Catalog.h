#pragma once
// The base-model catalogue: every model folder found in the models folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coretool/ToolRoot.h"

namespace coretool {

struct ModelFolder {
  std::string id;  // path below its models folder: "stories260K", "org/name"
  std::filesystem::path folder;
  std::string modelType;     // config.json "model_type"
  std::string architecture;  // config.json "architectures"[0]
  std::optional<int64_t> contextLength;
  std::optional<int64_t> layers;  // the decoder layers, from the loader's check
  int64_t parameters = 0;    // from the safetensors headers
  std::string precision;     // "fp32", "bf16", ...
  int64_t bytes = 0;
  bool supported = false;
  bool weightsPresent = false;
  bool tokenizerPresent = false;  // something stands at tokenizer.json, whole or not
  bool filesSound = false;        // its configuration, tokenizer and weights files read whole
  std::string problem;  // why it is not ready, for the notes
  // The first tokenizer file that stands there but cannot be read, by its
  // path, with what is wrong; empty when they read (or are absent).
  std::string tokenizerProblem;

  bool ready() const { return supported && weightsPresent && filesSound; }
};

// Folders with a config.json one or two levels below each models folder; an
// id found in an earlier models folder hides the same id in a later one.
std::vector<ModelFolder> scanModels(const ToolRoot& root);

// The default base: the shipped stories260K when ready, else the first ready model.
std::optional<ModelFolder> recommendedModel(const std::vector<ModelFolder>& models);

// The model recommendedModel picks, or, when none is ready, the one it would
// pick were its files whole (shipped first, then the first with a known
// architecture and a tokenizer, then any with a tokenizer): the model whose
// damage is worth naming, and whose tokenizer measures rows.
std::optional<ModelFolder> intendedModel(const std::vector<ModelFolder>& models);

// One model folder as the catalogue describes it, wherever it lies; `id`
// names it in messages.
ModelFolder inspectModel(const std::string& id, const std::filesystem::path& folder);

// The catalogue document of `catalog list --json`.
nlohmann::ordered_json catalogJson(const std::vector<ModelFolder>& models);

// "260K", "135M", "1.5B".
std::string parameterText(int64_t n);

}  // namespace coretool
