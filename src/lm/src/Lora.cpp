// LoRA layers over the decoder's linear modules: conversion, the module tree
// they are addressed by, adapter weight files, unloading and fusing.
#include <torch/types.h>
#include <torch/autograd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "ModelImpl.h"

namespace lm {
namespace fs = std::filesystem;
using torch::Tensor;
namespace st = safetensors;

namespace {

// Pairs a path segment with the projections found under it. The pointers are borrowed from a
// DecoderLayer, so a Block must not outlive that layer.
struct Block {
  const char* name;  // "self_attn" or "mlp"
  std::vector<Projection*> projections;
};

// The order given here is the order in which linearParts() and modules() list a layer's parts,
// attention before mlp.
std::vector<Block> blocks(DecoderLayer& layer) {
  return {{"self_attn", {&layer.qkv, &layer.o}}, {"mlp", {&layer.gateUp, &layer.down}}};
}

}  // namespace

static void checkRankFits(int64_t in, int64_t out, int64_t rank, const std::string& path) {
  if (auto problem = loraRankProblem(in, out, rank, path)) throw ModelError(*problem);
}

// Because b starts at zero, the product a·b is zero and a new pair leaves the layer's output as it
// was until training moves b. The random a is what lets b receive a gradient at all: with both at
// zero neither would ever change.
LoraPair makeLoraPair(int64_t in, int64_t out, int64_t rank, float scale) {
  checkRankFits(in, out, rank, "the projection");
  torch::NoGradGuard noGrad;
  // The spread of a shrinks with the input width: for in = 1024 the values lie between -0.03125
  // and 0.03125.
  const double bound = 1.0 / std::sqrt(double(in));
  LoraPair pair;
  // The guard above does not undo requires_grad_(true): a and b still come out as trainable leaf
  // tensors.
  pair.a = torch::empty({in, rank}, torch::kFloat).uniform_(-bound, bound).requires_grad_(true);
  pair.b = torch::zeros({rank, out}, torch::kFloat).requires_grad_(true);
  pair.scale = scale;
  return pair;
}

// Walks the layers in ascending order and puts lm_head last, an order namedParameters() depends
// on. The refs hold raw pointers into the layers and their parts, so they are good only while
// those vectors are not resized. A path reads like "model.layers.0.self_attn.q_proj".
std::vector<LanguageModel::Impl::PartRef> LanguageModel::Impl::linearParts() {
  std::vector<PartRef> refs;
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::string prefix = "model.layers." + std::to_string(i) + ".";
    // The Block list is a temporary, but the Projection pointers taken from it point into the
    // layer itself and so outlast the loop.
    for (Block& block : blocks(layers[i]))
      for (Projection* p : block.projections)
        for (LinearPart& part : p->parts) refs.push_back({p, &part, prefix + block.name + "." + part.name});
  }
  if (lmHead) refs.push_back({&*lmHead, &lmHead->parts.front(), "lm_head"});
  return refs;
}

// Rebuilds the whole list and scans it on each call. The ref is returned by value, and its
// pointers still lead to the model's own parts.
std::optional<LanguageModel::Impl::PartRef> LanguageModel::Impl::findLinear(const std::string& path) {
  for (PartRef& ref : linearParts())
    if (ref.path == path) return ref;
  return std::nullopt;
}

// A Tensor is a handle, so the lora_a and lora_b entries share storage and flags with the model's
// own pairs. loadAdapterWeights() writes through them, and convertToLora() switches gradients off
// through this list.
std::vector<std::pair<std::string, Tensor>> LanguageModel::Impl::namedParameters() {
  std::vector<std::pair<std::string, Tensor>> named;
  named.emplace_back("model.embed_tokens.weight", embed);
  auto addPart = [&](const PartRef& ref) {
    named.emplace_back(ref.path + ".weight", ref.projection->partWeight(*ref.part));
    if (ref.projection->bias.defined()) named.emplace_back(ref.path + ".bias", ref.projection->partBias(*ref.part));
    if (ref.part->lora) {
      named.emplace_back(ref.path + ".lora_a", ref.part->lora->a);
      named.emplace_back(ref.path + ".lora_b", ref.part->lora->b);
    }
  };
  const auto parts = linearParts();
  // One cursor is enough to merge the parts with the norms, because linearParts() lists them in
  // the same layer order. What remains after the last layer is lm_head, if there is one.
  size_t next = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    // The closing dot matters: without it the prefix for layer 1 would also match the parts of
    // layer 10.
    const std::string prefix = "model.layers." + std::to_string(i) + ".";
    while (next < parts.size() && parts[next].path.starts_with(prefix)) addPart(parts[next++]);
    named.emplace_back(prefix + "input_layernorm.weight", layers[i].inputNorm);
    named.emplace_back(prefix + "post_attention_layernorm.weight", layers[i].postNorm);
  }
  named.emplace_back("model.norm.weight", norm);
  while (next < parts.size()) addPart(parts[next++]);
  return named;
}

// Lists parents before their children. A linear module changes its kind to lora while it carries a
// pair and changes back once the pair is folded or dropped.
std::vector<LanguageModel::Module> LanguageModel::modules() const {
  auto& impl = *impl_;
  std::vector<Module> list = {{"model", ModuleKind::container},
                              {"model.embed_tokens", ModuleKind::embedding},
                              {"model.layers", ModuleKind::container}};
  auto kindOf = [](const LinearPart& part) { return part.lora ? ModuleKind::lora : ModuleKind::linear; };
  for (size_t i = 0; i < impl.layers.size(); ++i) {
    const std::string prefix = "model.layers." + std::to_string(i);
    list.push_back({prefix, ModuleKind::container});
    for (Block& block : blocks(impl.layers[i])) {
      list.push_back({prefix + "." + block.name, ModuleKind::container});
      for (Projection* p : block.projections)
        for (LinearPart& part : p->parts) list.push_back({prefix + "." + block.name + "." + part.name, kindOf(part)});
    }
    list.push_back({prefix + ".input_layernorm", ModuleKind::norm});
    list.push_back({prefix + ".post_attention_layernorm", ModuleKind::norm});
  }
  list.push_back({"model.norm", ModuleKind::norm});
  if (impl.lmHead) list.push_back({"lm_head", kindOf(impl.lmHead->parts.front())});
  return list;
}

namespace {

// A linear module of the model, or an error naming what `path` is instead.
LanguageModel::Impl::PartRef linearAt(LanguageModel& model, const std::string& path) {
  if (auto ref = model.impl().findLinear(path)) return *ref;
  // Reached only when no linear part has this path. The full tree then tells a container, norm or
  // embedding apart from a path that does not exist.
  for (const auto& module : model.modules())
    if (module.path == path) throw ModelError("module '" + path + "' is not a linear layer");
  throw ModelError("the model has no module '" + path + "'");
}

bool isModule(const LanguageModel& model, const std::string& path) {
  for (const auto& module : model.modules())
    if (module.path == path) return true;
  return false;
}

// Merges the pair into the base weight and then drops it, so the update cannot be added twice. The
// caller must make sure the part has a pair, since it is dereferenced unchecked.
void fold(const LanguageModel::Impl::PartRef& ref) {
  torch::NoGradGuard noGrad;
  // An update this small mostly vanishes when rounded into bfloat16's eight
  // bits of precision: the projection it folds into turns float32 first.
  Tensor& weight = ref.projection->weight;
  // This replaces the tensor of the whole projection, including the parts that are not being
  // folded. It has to come before partWeight(), which must take its slice from the new tensor.
  if (weight.scalar_type() != torch::kFloat) weight = weight.to(torch::kFloat);
  const LoraPair& lora = *ref.part->lora;
  // a·b is in × out while the weight is out × in, hence the transpose. With in = 4, out = 6 and
  // rank 2, a is 4×2, b is 2×6, and their 4×6 product turns into 6×4.
  ref.projection->partWeight(*ref.part).add_(at::mm(lora.a, lora.b).t(), lora.scale);
  ref.part->lora.reset();
}

}  // namespace

// Adapts a single module and, unlike convertToLora(), leaves the gradient flags of the other
// parameters alone.
void LanguageModel::wrapLora(const std::string& path, int64_t rank, float scale) {
  auto ref = linearAt(*this, path);
  if (ref.part->lora) throw ModelError("module '" + path + "' is a LoRA layer already, not a linear layer");
  // makeLoraPair() repeats this check but does not know the path; checking here first puts the
  // module's name in the error.
  checkRankFits(ref.projection->in(), ref.part->size, rank, path);
  ref.part->lora = makeLoraPair(ref.projection->in(), ref.part->size, rank, scale);
}

// Drops the pair without folding it, so whatever it learned is lost. A module that exists but has
// no pair, even a norm or container, is accepted and left unchanged; only an unknown path throws.
void LanguageModel::revertLora(const std::string& path) {
  if (auto ref = impl_->findLinear(path)) {
    ref->part->lora.reset();
    return;
  }
  if (!isModule(*this, path)) throw ModelError("the model has no module '" + path + "'");
}

void LanguageModel::fuseLora(const std::string& path) {
  auto ref = linearAt(*this, path);
  if (!ref.part->lora) throw ModelError("module '" + path + "' is not a LoRA layer");
  fold(ref);
}

bool LanguageModel::isLoraCapable() const {
  // Every decoder layer carries the default targets, q_proj and v_proj.
  const LoraConfiguration defaults;
  for (const std::string& key : defaults.keys)
    if (!impl_->findLinear("model.layers.0." + key)) return false;
  return true;
}

void LanguageModel::convertToLora(const LoraConfiguration& configuration) {
  if (auto problem = configuration.problemWith(config())) throw ModelError(*problem);
  const int64_t count = int64_t(impl_->layers.size());
  // Adapts the last numLayers layers: 32 layers with numLayers 16 start at index 16. A number
  // above the layer count gives a negative start, which is raised to 0 and means all layers.
  const int64_t first = std::max<int64_t>(0, count - configuration.numLayers);
  // Check every target before changing anything, so a failure leaves the model as it was.
  std::vector<Impl::PartRef> targets;
  for (int64_t i = first; i < count; ++i)
    for (const std::string& key : configuration.keys) {
      auto ref = linearAt(*this, "model.layers." + std::to_string(i) + "." + key);
      if (ref.part->lora) throw ModelError("module '" + ref.path + "' is a LoRA layer already");
      checkRankFits(ref.projection->in(), ref.part->size, configuration.rank, ref.path);
      targets.push_back(ref);
    }
  // Freezes everything before the new pairs are attached; in the reverse order the new pairs would
  // be frozen too. Pairs that other layers already carry also stop being trainable.
  for (auto& [name, tensor] : impl_->namedParameters())
    if (tensor.requires_grad()) tensor.requires_grad_(false);
  for (const auto& ref : targets)
    ref.part->lora = makeLoraPair(ref.projection->in(), ref.part->size, configuration.rank, configuration.scale);
}

bool LanguageModel::hasLora() const {
  for (const auto& ref : impl_->linearParts())
    if (ref.part->lora) return true;
  return false;
}

std::vector<std::string> LanguageModel::trainableParameterNames() const {
  std::vector<std::string> names;
  for (const auto& [name, tensor] : impl_->namedParameters())
    if (tensor.requires_grad()) names.push_back(name);
  // The sort is by text, so names under "model.layers.10" come before those under
  // "model.layers.2".
  std::sort(names.begin(), names.end());
  return names;
}

// Chooses what to write by the gradient flag and not by name, so a frozen pair is left out and any
// other trainable parameter is included.
void LanguageModel::saveAdapterWeights(const fs::path& file) const {
  // The spans in `tensors` only point at memory. These handles keep that memory alive until
  // writeF32() has finished, which matters when the conversion below made a new tensor.
  std::vector<Tensor> keep;
  std::vector<st::F32Tensor> tensors;
  for (const auto& [name, tensor] : impl_->namedParameters()) {
    if (!tensor.requires_grad()) continue;
    // The span below reads numel() floats in a row, so the values must be float32 and contiguous.
    Tensor t = tensor.detach().to(torch::kFloat).contiguous();
    keep.push_back(t);
    tensors.push_back({name, std::vector<int64_t>(t.sizes().begin(), t.sizes().end()),
                       std::span<const float>(t.data_ptr<float>(), size_t(t.numel()))});
  }
  try {
    st::writeF32(file, tensors);
  } catch (const st::SafetensorsError& e) {
    throw ModelError(e.what());
  }
}

void LanguageModel::loadAdapterWeights(const fs::path& file) {
  std::shared_ptr<st::File> weights;
  try {
    weights = st::File::open(file);
  } catch (const st::SafetensorsError& e) {
    throw ModelError(e.what());
  }
  std::map<std::string, Tensor> parameters;
  for (auto& [name, tensor] : impl_->namedParameters()) parameters.emplace(name, tensor);
  // The LoRA matrices the model carries now: an adapter file holds exactly
  // these. One that lacks some would leave those layers at their starting
  // values (lora_b zero, so the layer silently does nothing), one that holds
  // a base weight would overwrite the model.
  std::set<std::string> loraMatrices, layersLeftAsTheyAre;
  // Sorts the linear layers into adapted and plain ones, so that a stray LoRA name can be reported
  // as a mismatch with the configuration instead of as an unknown name.
  for (const auto& ref : impl_->linearParts()) {
    if (ref.part->lora) loraMatrices.insert({ref.path + ".lora_a", ref.path + ".lora_b"});
    else layersLeftAsTheyAre.insert(ref.path);
  }
  // All names and shapes first: a file that does not fit changes nothing.
  std::vector<std::pair<const st::TensorInfo*, Tensor>> updates;
  for (const st::TensorInfo& info : weights->tensors()) {
    auto it = parameters.find(info.name);
    // A LoRA matrix of a layer the model has but the adapter's configuration
    // does not adapt: the configuration and the weights disagree.
    const size_t dot = info.name.rfind('.');
    // "model.layers.3.self_attn.q_proj.lora_a" gives the layer "model.layers.3.self_attn.q_proj".
    // A name without a dot gives an empty layer, which matches none.
    const std::string layer = dot == std::string::npos ? std::string() : info.name.substr(0, dot);
    const bool loraName = info.name.ends_with(".lora_a") || info.name.ends_with(".lora_b");
    if (it == parameters.end() && loraName && layersLeftAsTheyAre.count(layer))
      throw ModelError(file.string() + ": tensor '" + info.name + "' adapts the layer '" + layer +
                       "', which the adapter's configuration (\"num_layers\" and \"keys\" in adapter_config.json) "
                       "does not adapt: the configuration and the weights disagree");
    if (it == parameters.end())
      throw ModelError(file.string() + ": tensor '" + info.name + "' names no parameter of the model");
    // Names that get this far do exist in the model, so what is refused here is a base weight,
    // bias, norm or embedding.
    if (!loraMatrices.count(info.name))
      throw ModelError(file.string() + ": tensor '" + info.name +
                       "' is not a LoRA matrix of the adapted layers; an adapter holds only those");
    const std::vector<int64_t> expected(it->second.sizes().begin(), it->second.sizes().end());
    // The shapes must be equal, not just compatible: copy_() would broadcast a tensor of shape [1,
    // n] over all rows without complaint.
    if (info.shape != expected)
      throw ModelError(file.string() + ": tensor '" + info.name + "' has shape " + st::shapeText(info.shape) +
                       ", the model's parameter has shape " + st::shapeText(expected));
    // The pointer refers to an entry owned by `weights`, which stays open until the function
    // returns.
    updates.emplace_back(&info, it->second);
  }
  // The loop above proved that each tensor in the file belongs to the model; this is the other
  // direction, that each matrix of the model is in the file. The set is ordered, so the name
  // reported first is the same on each run.
  std::vector<std::string> missing;
  for (const std::string& name : loraMatrices)
    if (!weights->find(name)) missing.push_back(name);
  if (!missing.empty()) {
    // Each adapted layer adds two names to the set, so 32 matrices are reported as 16 layers.
    const std::string layers = std::to_string(loraMatrices.size() / 2) + " LoRA layers";
    if (weights->tensors().empty())
      throw ModelError(file.string() + ": the file holds no tensors, but the adapter's configuration calls for " +
                       layers + " (the first is '" + missing.front() + "')");
    throw ModelError(file.string() + ": the adapter lacks tensor '" + missing.front() + "'" +
                     (missing.size() > 1 ? " and " + std::to_string(missing.size() - 1) + " more" : std::string()) +
                     " of the " + layers + " its configuration calls for");
  }
  // The targets are leaves that may require gradients, and autograd refuses to write into such a
  // tensor in place unless gradients are off.
  torch::NoGradGuard noGrad;
  for (auto& [info, target] : updates) {
    Tensor values = torch::empty(target.sizes(), torch::kFloat);
    st::toFloat32(*info, std::span<float>(values.data_ptr<float>(), size_t(values.numel())));
    // Copying into the existing tensor, rather than replacing it, keeps its gradient flag and the
    // handles others hold to it.
    target.copy_(values);
  }
}

// Returns to the base weights by discarding each pair. Layers fused earlier have no pair left, so
// their merged update stays.
void LanguageModel::unloadLora() {
  for (const auto& ref : impl_->linearParts()) ref.part->lora.reset();
}

// Folding swaps a projection's weight tensor but not its list of parts, so the remaining refs stay
// usable. When two parts share a projection, the second finds the weight in float32 already and
// adds its update to the same tensor.
void LanguageModel::fuseLora() {
  for (const auto& ref : impl_->linearParts())
    if (ref.part->lora) fold(ref);
}

}  // namespace lm
