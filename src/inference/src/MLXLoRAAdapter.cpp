/*
 * Turns an adapter directory (a JSON configuration plus a safetensors weight file) into an object
 * that can be put on a language model, merged into it or taken off again. Reading comes first: the
 * fine-tune type is checked, then the tensor names are reduced to a sorted list of target modules,
 * each with both halves of its pair. Applying then walks that list through one shared routine,
 * which wraps, fuses or reverts each target according to the transform it is given. Loading wraps
 * before it reads weights and undoes the wrapping on failure; fusing builds on loading.
 */
#include "inference/MLXLoRAAdapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "assistant/JsonFields.h"
#include "base/Files.h"
#include "base/JsonProblem.h"

namespace inference {
namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

MLXLoRAAdapter::AdapterError::AdapterError(Case kind, std::string payload, const std::string& message)
    : std::runtime_error(message), kind(kind), payload(std::move(payload)) {}

// The payload goes through a JSON dump so that it comes out quoted and escaped: a target a.q gives
// incompleteTarget("a.q"), and a quote inside a path cannot blur where the payload ends.
std::string MLXLoRAAdapter::AdapterError::description() const {
  const char* name = "";
  switch (kind) {
    case Case::unsupportedFineTuneType: name = "unsupportedFineTuneType"; break;
    case Case::noLoRAWeights: name = "noLoRAWeights"; break;
    case Case::incompleteTarget: name = "incompleteTarget"; break;
    case Case::missingModule: name = "missingModule"; break;
    case Case::unsupportedModule: name = "unsupportedModule"; break;
  }
  return std::string(name) + "(" + nlohmann::json(payload).dump() + ")";
}

MLXLoRAAdapter::AdapterError MLXLoRAAdapter::AdapterError::unsupportedFineTuneType(const std::string& type) {
  return AdapterError(Case::unsupportedFineTuneType, type,
                      "MLX adapter type '" + type + "' is not supported; expected LoRA");
}

MLXLoRAAdapter::AdapterError MLXLoRAAdapter::AdapterError::noLoRAWeights(const std::string& weightFile) {
  return AdapterError(Case::noLoRAWeights, weightFile, "MLX adapter contains no lora_a/lora_b weights: " + weightFile);
}

MLXLoRAAdapter::AdapterError MLXLoRAAdapter::AdapterError::incompleteTarget(const std::string& modulePath) {
  return AdapterError(Case::incompleteTarget, modulePath, "MLX adapter has an incomplete LoRA pair for " + modulePath);
}

MLXLoRAAdapter::AdapterError MLXLoRAAdapter::AdapterError::missingModule(const std::string& modulePath) {
  return AdapterError(Case::missingModule, modulePath,
                      "MLX adapter targets a module that the base model does not contain: " + modulePath);
}

MLXLoRAAdapter::AdapterError MLXLoRAAdapter::AdapterError::unsupportedModule(const std::string& modulePath) {
  return AdapterError(Case::unsupportedModule, modulePath, "MLX adapter target is not a linear layer: " + modulePath);
}

// ---------------------------------------------------------------- reading

MLXLoRAAdapter::Configuration MLXLoRAAdapter::Configuration::decode(std::string_view json) {
  nlohmann::json value;
  // Only a syntax error is translated here, so that the message names the file; exceptions from
  // the field reads further down pass through unchanged.
  try {
    value = base::parseJsonDocument(json);
  } catch (const nlohmann::json::parse_error& e) {
    throw assistant::DecodingError(std::string("adapter_config.json is not JSON: ") + e.what());
  }
  assistant::JsonFields top(value);
  Configuration c;
  c.fineTuneType = top.text("fine_tune_type");
  assistant::JsonFields parameters = top.object("lora_parameters");
  c.loraParameters.rank = parameters.integer("rank");
  c.loraParameters.scale = static_cast<float>(parameters.number("scale"));
  return c;
}

std::vector<std::string> MLXLoRAAdapter::targetPaths(const std::set<std::string>& names, const std::string& source) {
  std::set<std::string> targets;
  for (const std::string& name : names) {
    for (std::string_view ending : {".lora_a", ".lora_b"}) {
      if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        targets.insert(name.substr(0, name.size() - ending.size()));
        break;
      }
    }
  }
  if (targets.empty()) throw AdapterError::noLoRAWeights(source);
  // One half is enough to make a target, so both halves are looked up again here; a lone x.lora_a
  // fails with incompleteTarget for x.
  for (const std::string& target : targets)
    if (!names.count(target + ".lora_a") || !names.count(target + ".lora_b"))
      throw AdapterError::incompleteTarget(target);
  return {targets.begin(), targets.end()};  // a set iterates in ascending order
}

MLXLoRAAdapter MLXLoRAAdapter::from(const fs::path& directory) {
  // The configuration is read and its type checked before the weight file is opened, so an adapter
  // of another type is reported as such even when its weights are absent.
  Configuration configuration = Configuration::decode(base::readFile(directory / "adapter_config.json"));
  if (configuration.fineTuneType != "lora") throw AdapterError::unsupportedFineTuneType(configuration.fineTuneType);
  const fs::path weightFile = directory / "adapters.safetensors";
  MLXLoRAAdapter adapter;
  adapter.parameters = lm::safetensors::File::open(weightFile);
  std::set<std::string> names;
  // Only the names are needed to find the targets; the weights reach the model later, when load
  // hands over the path of this file.
  for (const auto& tensor : adapter.parameters->tensors()) names.insert(tensor.name);
  adapter.targets = targetPaths(names, weightFile.string());
  adapter.rank = configuration.loraParameters.rank;
  adapter.scale = configuration.loraParameters.scale;
  return adapter;
}

// ---------------------------------------------------------------- applying

void MLXLoRAAdapter::replaceTargets(lm::LanguageModel& model, Transform transform) const {
  using Kind = lm::LanguageModel::ModuleKind;
  // The tree as it is before this pass; a path listed twice keeps its first module.
  std::map<std::string, Kind> modules;
  for (const auto& module : model.modules()) modules.emplace(module.path, module.kind);
  for (const std::string& target : targets) {
    // A target must have a parent, and the parent must be in the model too: layers.0.q needs both
    // layers.0 and layers.0.q. A path without a dot has no parent and counts as missing.
    const size_t dot = target.rfind('.');
    if (dot == std::string::npos) throw AdapterError::missingModule(target);
    auto found = modules.find(target);
    if (!modules.count(target.substr(0, dot)) || found == modules.end()) throw AdapterError::missingModule(target);
    // The kind comes from the snapshot, and each transform expects its own: wrapping needs a
    // linear layer and fusing a wrapped one, while reverting passes over whatever is not wrapped.
    // Targets are changed one at a time, so a throw leaves the earlier ones already changed.
    switch (transform) {
      case Transform::wrap:
        if (found->second != Kind::linear) throw AdapterError::unsupportedModule(target);
        model.wrapLora(target, rank, scale);
        break;
      case Transform::fuse:
        if (found->second != Kind::lora) throw AdapterError::unsupportedModule(target);
        model.fuseLora(target);
        break;
      case Transform::revert:
        if (found->second == Kind::lora) model.revertLora(target);
        break;
    }
  }
}

// Wrapping comes first because the LoRA layers must exist before the weight file can fill them.
void MLXLoRAAdapter::load(lm::LanguageModel& model) const {
  try {
    replaceTargets(model, Transform::wrap);
    model.loadAdapterWeights(parameters->path());
  } catch (...) {
    // Reverting walks the same sorted targets as wrapping. If b.q is missing from a.q, b.q, c.q,
    // wrapping changed only a.q; reverting restores a.q, then stops at b.q, and c.q was not
    // reached either time. As unload is noexcept, the rethrow below still carries the first error.
    unload(model);
    throw;
  }
}

// The second pass takes a new snapshot of the modules, which it needs: fusing accepts only targets
// that load has already wrapped.
void MLXLoRAAdapter::fuse(lm::LanguageModel& model) const {
  load(model);
  replaceTargets(model, Transform::fuse);
}

void MLXLoRAAdapter::unload(lm::LanguageModel& model) const noexcept {
  try {
    replaceTargets(model, Transform::revert);
  } catch (...) {
    // Taking an adapter off never fails its caller; what could not be put back stays.
  }
}

}  // namespace inference
