// The checks that decide whether a model folder loads, made on the
// configuration and the weights' tables alone, so the catalogue and the data
// check ask the same question the loader answers without reading the weights.
#include <algorithm>
#include <cctype>

#include "lm/Model.h"
#include "lm/Safetensors.h"

namespace lm {
namespace fs = std::filesystem;
namespace st = safetensors;

namespace {

struct Needed {
  std::string name;
  std::vector<int64_t> shape;
};

// Every tensor the decoder reads, with the shape the configuration gives it.
std::vector<Needed> neededTensors(const ModelConfig& c) {
  const int64_t h = c.hiddenSize, qOut = c.numAttentionHeads * c.headDim, kvOut = c.numKeyValueHeads * c.headDim;
  const bool llamaOutputBias = c.attentionBias && c.modelType == "llama";
  std::vector<Needed> needed = {{"model.embed_tokens.weight", {c.vocabSize, h}}};
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
    const std::string prefix = "model.layers." + std::to_string(i) + ".";
    needed.push_back({prefix + "input_layernorm.weight", {h}});
    needed.push_back({prefix + "post_attention_layernorm.weight", {h}});
    for (const auto& [name, out] : {std::pair{"q_proj", qOut}, {"k_proj", kvOut}, {"v_proj", kvOut}}) {
      needed.push_back({prefix + "self_attn." + name + ".weight", {out, h}});
      if (c.attentionBias) needed.push_back({prefix + "self_attn." + name + ".bias", {out}});
    }
    needed.push_back({prefix + "self_attn.o_proj.weight", {h, qOut}});
    if (llamaOutputBias) needed.push_back({prefix + "self_attn.o_proj.bias", {h}});
    needed.push_back({prefix + "mlp.gate_proj.weight", {c.intermediateSize, h}});
    needed.push_back({prefix + "mlp.up_proj.weight", {c.intermediateSize, h}});
    needed.push_back({prefix + "mlp.down_proj.weight", {h, c.intermediateSize}});
  }
  needed.push_back({"model.norm.weight", {h}});
  if (!c.tieWordEmbeddings) needed.push_back({"lm_head.weight", {c.vocabSize, h}});
  return needed;
}

// A checkpoint with more decoder layers than config.json counts is not the
// model the configuration describes: running its first layers alone would
// answer as some other, broken model.
void refuseLayersBeyond(const st::WeightSet& set, int64_t count) {
  const std::string prefix = "model.layers.";
  for (const std::string& name : set.names()) {
    if (!name.starts_with(prefix)) continue;
    const size_t end = name.find('.', prefix.size());
    const std::string digits = name.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    if (std::stoll(digits) >= count)
      throw ModelError(set.fileOf(name)->path().string() + ": tensor '" + name + "' belongs to layer " + digits +
                       ", but config.json (\"num_hidden_layers\" " + std::to_string(count) +
                       ") counts layers 0 to " + std::to_string(count - 1) + " only");
  }
}

}  // namespace

ModelFolderCheck checkModelFolder(const fs::path& folder) {
  ModelFolderCheck check;
  check.config = ModelConfig::fromFolder(folder);
  st::WeightSet set;
  try {
    set = st::WeightSet::openFolder(folder, st::noTensorData);
  } catch (const st::SafetensorsError& e) {
    throw ModelError(e.what());
  }
  refuseLayersBeyond(set, check.config.numHiddenLayers);
  for (const Needed& n : neededTensors(check.config)) {
    const st::TensorInfo* info = set.find(n.name);
    if (!info) throw ModelError(folder.string() + ": the weights lack tensor '" + n.name + "'");
    if (info->shape != n.shape)
      throw ModelError(set.fileOf(n.name)->path().string() + ": tensor '" + n.name + "' has shape " +
                       st::shapeText(info->shape) + ", the configuration needs " + st::shapeText(n.shape));
    // As read, plus the 32-bit copy of a half-precision tensor, which the
    // runtime converts.
    const uint64_t stored = uint64_t(info->elementCount()) * st::dtypeSize(info->dtype);
    check.memoryBytes += info->dtype == st::Dtype::F16 ? 3 * stored : stored;
    check.tensors.push_back(n.name);
  }
  return check;
}

}  // namespace lm
