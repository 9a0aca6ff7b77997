// Loading a Llama-family checkpoint and running the decoder.
#include <torch/types.h>
#include <torch/autograd.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "ModelImpl.h"
#include "base/MemoryStatus.h"
#include "lm/KernelLibrary.h"
#include "lm/torch/Kernels.h"

namespace lm {
namespace fs = std::filesystem;
using torch::Tensor;
namespace st = safetensors;

namespace {

// Reads the checkpoint's tensors into the layout the decoder uses. 32-bit
// tensors that need no rearranging are used in place in the memory the file
// was read into; the rest are converted into fresh buffers and their pages
// given back.
// The large frozen matrices (embedding and projections) stored as bfloat16
// stay bfloat16, half the memory a decoded token reads; norms and biases are
// always float32.
class WeightLoader {
 public:
  // Only names in `used` pass the filter, and a safetensors error comes out as ModelError, the one
  // type this loader throws for a bad folder.
  WeightLoader(const fs::path& folder, const std::set<std::string>& used) : folder_(folder) {
    try {
      set_ = st::WeightSet::openFolder(folder, [&used](const std::string& name) { return used.count(name) > 0; });
    } catch (const st::SafetensorsError& e) {
      throw ModelError(e.what());
    }
  }

  // `keepBf16`: a matrix that may stay bfloat16 when stored so.
  Tensor whole(const std::string& name, std::vector<int64_t> shape, bool keepBf16 = false) {
    const st::TensorInfo& info = find(name, shape);
    const auto& file = set_.fileOf(name);
    std::byte* data = file->mutableData(info);
    const bool asBf16 = keepBf16 && info.dtype == st::Dtype::BF16;
    // A file may place a tensor at any byte offset, while typed access needs aligned data; a
    // misaligned tensor therefore takes the copying path below even when its type already fits.
    const size_t alignment = asBf16 ? alignof(uint16_t) : alignof(float);
    if ((info.dtype == st::Dtype::F32 || asBf16) && reinterpret_cast<uintptr_t>(data) % alignment == 0) {
      // The deleter holds the file, so the file's memory lives as long as the tensor.
      return torch::from_blob(data, shape, [file](void*) {},
                              torch::TensorOptions().dtype(asBf16 ? torch::kBFloat16 : torch::kFloat));
    }
    // Reached by half-precision tensors, by bfloat16 ones the caller wants as float32, and by
    // misaligned data. The buffer belongs to the tensor, so the file's memory isn't held by it.
    Tensor t = torch::empty(shape, asBf16 ? torch::kBFloat16 : torch::kFloat);
    into(info, t);
    return t;
  }

  // `name` converted into rows [offset, offset + shape[0]) of `destination`.
  void rows(const std::string& name, std::vector<int64_t> shape, Tensor& destination, int64_t offset) {
    const st::TensorInfo& info = find(name, shape);
    // narrow shares storage with `destination`, so filling the slice fills those rows. Slicing the
    // first dimension of a contiguous matrix also leaves the slice contiguous, as `into` requires.
    Tensor slice = destination.narrow(0, offset, shape[0]);
    into(info, slice);
  }

  // False for an absent tensor as well: the fused matrix is then allocated as float32 and the
  // following `rows` call reports the missing name.
  bool storedAsBf16(const std::string& name) const {
    const st::TensorInfo* info = set_.find(name);
    return info && info->dtype == st::Dtype::BF16;
  }

 private:
  const st::TensorInfo& find(const std::string& name, const std::vector<int64_t>& shape) {
    const st::TensorInfo* info = set_.find(name);
    if (!info) throw ModelError(folder_.string() + ": the weights lack tensor '" + name + "'");
    // The exact match also protects the copies in `into`, whose destinations are sized from the
    // requested shape while the bytes come from the file.
    if (info->shape != shape)
      throw ModelError(set_.fileOf(name)->path().string() + ": tensor '" + name + "' has shape " +
                       st::shapeText(info->shape) + ", the configuration needs " + st::shapeText(shape));
    return *info;
  }

  // destination: contiguous float32, or bfloat16 for a bfloat16 tensor.
  void into(const st::TensorInfo& info, Tensor& destination) {
    // The destination's type picks the path. A bfloat16 destination takes raw bytes, so callers
    // create one only after checking that the source is stored as bfloat16.
    if (destination.scalar_type() == torch::kBFloat16)
      std::memcpy(destination.data_ptr(), info.bytes.data(), info.bytes.size());
    else
      st::toFloat32(info, std::span<float>(destination.data_ptr<float>(), size_t(destination.numel())));
    // Must follow the copy: the source bytes are no longer needed once the destination holds them.
    set_.fileOf(info.name)->dropPages(info);
  }

  fs::path folder_;
  st::WeightSet set_;
};

// Stacks matrices that share an input into one weight of shape [total, in], each part owning a
// range of output rows. With q_proj of 4096 outputs and k_proj and v_proj of 1024 each, the
// offsets are 0, 4096 and 5120, and total is 6144.
Projection loadProjection(WeightLoader& loader, const std::string& prefix,
                          const std::vector<std::pair<std::string, int64_t>>& parts, int64_t in,
                          bool withBias) {
  Projection p;
  int64_t total = 0;
  for (const auto& [name, out] : parts) {
    p.parts.push_back(LinearPart{name, total, out, std::nullopt});
    total += out;
  }
  if (parts.size() == 1) {
    p.weight = loader.whole(prefix + parts[0].first + ".weight", {total, in}, true);
    // `whole` may return a view of the file's memory; the clone gives the bias a buffer of its
    // own.
    if (withBias) p.bias = loader.whole(prefix + parts[0].first + ".bias", {total}).clone();
    return p;
  }
  // A fused matrix stays bfloat16 only when every part is stored so.
  bool allBf16 = true;
  // One tensor has one type, so a mix falls back to float32, which represents every bfloat16 value
  // exactly.
  for (const LinearPart& part : p.parts) allBf16 = allBf16 && loader.storedAsBf16(prefix + part.name + ".weight");
  p.weight = torch::empty({total, in}, allBf16 ? torch::kBFloat16 : torch::kFloat);
  if (withBias) p.bias = torch::empty({total}, torch::kFloat);
  for (const LinearPart& part : p.parts) {
    loader.rows(prefix + part.name + ".weight", {part.size, in}, p.weight, part.offset);
    if (withBias) loader.rows(prefix + part.name + ".bias", {part.size}, p.bias, part.offset);
  }
  return p;
}

// Ids are checked here because they index the embedding rows directly in `hidden`. Valid ones run
// from 0 to vocab - 1, and the result is 64-bit.
Tensor idTensor(std::span<const int32_t> tokens, int64_t vocab) {
  Tensor ids = torch::empty({int64_t(tokens.size())}, torch::kLong);
  int64_t* out = ids.data_ptr<int64_t>();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] < 0 || tokens[i] >= vocab)
      throw ModelError("token id " + std::to_string(tokens[i]) + " is outside the vocabulary of " +
                       std::to_string(vocab));
    out[i] = tokens[i];
  }
  return ids;
}

}  // namespace

// Matches the short name, such as "q_proj", without the layer prefix. The pointer refers into
// `parts`, so it is valid only until that vector is changed; null means no such part.
LinearPart* Projection::find(const std::string& name) {
  for (LinearPart& part : parts)
    if (part.name == name) return &part;
  return nullptr;
}

// Multiplies once for all parts, then hands each its slice of the last dimension, in the order of
// `parts`. A part with LoRA adds scale * (x a) b to its own slice; multiplying x by a first keeps
// the intermediate as narrow as the rank and never forms the full a b matrix.
std::vector<Tensor> Projection::forward(const Tensor& x) const {
  const Tensor y = kernels::linear(x, weight, bias);
  std::vector<Tensor> outputs;
  outputs.reserve(parts.size());
  for (const LinearPart& part : parts) {
    Tensor out = parts.size() == 1 ? y : y.narrow(-1, part.offset, part.size);
    if (part.lora) out = at::addmm(out, at::mm(x, part.lora->a), part.lora->b, 1.0, part.lora->scale);
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// For projections with a single part: it reads only the first part's adapter and adds the whole
// output to the residual, without slicing.
Tensor Projection::forwardAdd(const Tensor& x, const Tensor& residual) const {
  Tensor y = kernels::linear(x, weight, bias);
  const LinearPart& part = parts.front();
  if (part.lora) y = at::addmm(y, at::mm(x, part.lora->a), part.lora->b, 1.0, part.lora->scale);
  return residual + y;
}

bool Projection::anyTrainable() const {
  for (const LinearPart& part : parts)
    if (part.lora && (part.lora->a.requires_grad() || part.lora->b.requires_grad())) return true;
  return weight.requires_grad() || (bias.defined() && bias.requires_grad());
}

bool DecoderLayer::anyTrainable() const {
  return qkv.anyTrainable() || o.anyTrainable() || gateUp.anyTrainable() || down.anyTrainable() ||
         inputNorm.requires_grad() || postNorm.requires_grad();
}

namespace {

// "1.5 GB", "300 MB": memory for a person.
std::string memoryText(uint64_t bytes) {
  char text[32];
  // Megabytes round up, so one byte over 300 MB reads "301 MB" and a small nonzero size never
  // shows as 0. From 2^30 bytes on, the text switches to gigabytes with one decimal.
  if (bytes >= (uint64_t(1) << 30)) std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / double(1 << 30));
  else std::snprintf(text, sizeof text, "%llu MB", (unsigned long long)((bytes + (1 << 20) - 1) >> 20));
  return text;
}

}  // namespace

std::unique_ptr<LanguageModel::Impl> LanguageModel::Impl::load(const fs::path& folder) {
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  ModelFolderCheck check = checkModelFolder(folder);
  impl->config = check.config;
  const ModelConfig& c = impl->config;
  // Refused before reading rather than ended by the kernel part way through.
  if (const auto available = base::readMemoryStatus().availableBytes; available && check.memoryBytes > *available)
    throw ModelError(folder.string() + ": the model's weights need " + memoryText(check.memoryBytes) +
                     " of memory, but only " + memoryText(*available) + " is available");
  // The names the folder check collected become the loader's filter, so tensors the decoder
  // doesn't use are left out.
  WeightLoader loader(folder, std::set<std::string>(check.tensors.begin(), check.tensors.end()));
  const int64_t h = c.hiddenSize, d = c.headDim;
  const int64_t qOut = c.numAttentionHeads * d, kvOut = c.numKeyValueHeads * d;
  // Qwen2 also sets attentionBias, but only for q, k and v; its o_proj has no bias to load.
  const bool llamaOutputBias = c.attentionBias && c.modelType == "llama";

  impl->embed = loader.whole("model.embed_tokens.weight", {c.vocabSize, h}, true);
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
    const std::string prefix = "model.layers." + std::to_string(i) + ".";
    DecoderLayer layer;
    layer.inputNorm = loader.whole(prefix + "input_layernorm.weight", {h});
    layer.postNorm = loader.whole(prefix + "post_attention_layernorm.weight", {h});
    // The order of the parts is a contract with `hidden`, which takes queries, keys and values as
    // outputs 0, 1 and 2. The same holds for gate and up below.
    layer.qkv = loadProjection(loader, prefix + "self_attn.", {{"q_proj", qOut}, {"k_proj", kvOut}, {"v_proj", kvOut}},
                               h, c.attentionBias);
    layer.o = loadProjection(loader, prefix + "self_attn.", {{"o_proj", h}}, qOut, llamaOutputBias);
    layer.gateUp = loadProjection(loader, prefix + "mlp.", {{"gate_proj", c.intermediateSize}, {"up_proj", c.intermediateSize}},
                                  h, false);
    layer.down = loadProjection(loader, prefix + "mlp.", {{"down_proj", h}}, c.intermediateSize, false);
    impl->layers.push_back(std::move(layer));
  }
  impl->norm = loader.whole("model.norm.weight", {h});
  // With tied embeddings lmHead stays unset, and `project` uses the embedding matrix instead.
  if (!c.tieWordEmbeddings) impl->lmHead = loadProjection(loader, "", {{"lm_head", c.vocabSize}}, h, false);

  // Frequencies in 32-bit floats, the precision the checkpoints were trained with.
  Tensor exponents = torch::arange(0, d, 2, torch::kLong).to(torch::kFloat) / double(d);
  // One frequency per pair of head dimensions: theta^(-k/d) for even k. With d = 8 and theta 10000
  // the exponents are 0, 0.25, 0.5 and 0.75, giving 1, 0.1, 0.01 and 0.001.
  Tensor inverse = 1.0 / torch::pow(torch::scalar_tensor(c.ropeTheta, torch::kFloat), exponents);
  if (c.ropeScaling) {
    // Llama 3: long wavelengths slowed by `factor`, short ones kept, a smooth
    // blend in between.
    const auto& rs = *c.ropeScaling;
    const double old = double(rs.originalMaxPositionEmbeddings);
    // With an original length of 8192 and factors 1 and 4, wavelengths above 8192 are slowed and
    // those below 2048 kept. At 4096, `smooth` is (2 - 1) / (4 - 1) = 1/3, so a third of the blend
    // is the unchanged frequency. The configuration guarantees high > low > 0, which keeps these
    // divisors nonzero.
    const double lowWavelength = old / rs.lowFreqFactor, highWavelength = old / rs.highFreqFactor;
    Tensor wavelength = 2 * M_PI / inverse;
    Tensor smooth = (old / wavelength - rs.lowFreqFactor) / (rs.highFreqFactor - rs.lowFreqFactor);
    Tensor blended = (1 - smooth) * inverse / rs.factor + smooth * inverse;
    inverse = torch::where(wavelength < highWavelength, inverse,
                           torch::where(wavelength > lowWavelength, inverse / rs.factor, blended));
  }
  impl->inverseFrequencies = inverse.contiguous();
  // Only a starting size; `hidden` extends the tables when a sequence runs past it.
  impl->ensureRotary(std::min<int64_t>(c.maxPositionEmbeddings, 4096));
  return impl;
}

// Row p of each table holds the angles of position p. Growth at least doubles, so token-by-token
// generation rebuilds rarely: needing 4097 rows with 4096 present makes 8192.
void LanguageModel::Impl::ensureRotary(int64_t positions) {
  const int64_t have = cosTable.defined() ? cosTable.size(0) : 0;
  if (positions <= have) return;
  const int64_t size = std::max({positions, 2 * have, int64_t(256)});
  // The tables outlive any generation that grows them and feed training too:
  // they must never be inference-only tensors.
  c10::InferenceMode normalTensors(false);
  torch::NoGradGuard noGrad;
  Tensor angles = torch::outer(torch::arange(size, torch::kFloat), inverseFrequencies);
  cosTable = angles.cos().contiguous();
  sinTable = angles.sin().contiguous();
}

// One key and one value tensor per layer, sized for the key/value heads rather than the query
// heads. The slots are uninitialized; only the first `length` positions may be read.
KVCache LanguageModel::Impl::makeCache(int64_t capacity) const {
  KVCache cache;
  cache.capacity = std::max<int64_t>(capacity, 1);
  for (size_t i = 0; i < layers.size(); ++i) {
    cache.keys.push_back(torch::empty({1, config.numKeyValueHeads, cache.capacity, config.headDim}, torch::kFloat));
    cache.values.push_back(torch::empty_like(cache.keys.back()));
  }
  return cache;
}

void LanguageModel::Impl::growCache(KVCache& cache, int64_t needed) const {
  if (needed <= cache.capacity) return;
  // Doubling keeps the copying cost low when tokens arrive singly: a full cache of 100 positions
  // asked for 101 becomes 200.
  const int64_t capacity = std::max(needed, 2 * cache.capacity);
  torch::NoGradGuard noGrad;
  for (size_t i = 0; i < layers.size(); ++i) {
    for (Tensor* t : {&cache.keys[i], &cache.values[i]}) {
      Tensor grown = torch::empty({1, config.numKeyValueHeads, capacity, config.headDim}, torch::kFloat);
      // Only filled positions are carried over; those after `length` hold nothing yet.
      grown.narrow(2, 0, cache.length).copy_(t->narrow(2, 0, cache.length));
      *t = grown;
    }
  }
  cache.capacity = capacity;
}

// Returns the layer count when no layer is trainable, which makes `hidden` run every layer without
// recording.
int LanguageModel::Impl::firstTrainableLayer() const {
  for (size_t i = 0; i < layers.size(); ++i)
    if (layers[i].anyTrainable()) return int(i);
  return int(layers.size());
}

Tensor LanguageModel::Impl::hidden(const Tensor& ids, KVCache* cache) {
  const ModelConfig& c = config;
  const int64_t n = ids.size(0), d = c.headDim;
  // With a cache, the new tokens continue at its length: after a 10-token prompt, the next token
  // gets position 10, is written to slot 10 and attends over 11 keys. Without one, positions begin
  // at 0.
  const int64_t start = cache ? cache->length : 0;
  if (cache) growCache(*cache, start + n);
  ensureRotary(start + n);
  const Tensor cos = cosTable.narrow(0, start, n), sin = sinTable.narrow(0, start, n);
  const double scale = 1.0 / std::sqrt(double(d));
  // Nothing before the first trainable layer needs a backward pass: running
  // it without recording saves the graph and its memory.
  const int firstGrad = torch::GradMode::is_enabled() ? firstTrainableLayer() : int(layers.size());

  // Only the selected rows are widened to float32, so a bfloat16 embedding matrix stays compact.
  Tensor x = embed.index_select(0, ids).to(torch::kFloat);
  for (size_t i = 0; i < layers.size(); ++i) {
    // The guard lives for one iteration, so recording resumes at the first trainable layer. If
    // only the last 2 of 30 layers have adapters, layers 0 to 27 run unrecorded.
    std::optional<torch::NoGradGuard> noGrad;
    if (int(i) < firstGrad) noGrad.emplace();
    const DecoderLayer& layer = layers[i];
    const Tensor normed = kernels::rmsNorm(x, layer.inputNorm, c.rmsNormEps);
    const auto qkv = layer.qkv.forward(normed);
    // [n, heads * d] -> [1, heads, n, d] as strided views; the rotary kernel
    // reads them in place and writes contiguous results.
    const Tensor q = kernels::rotary(qkv[0].view({1, n, c.numAttentionHeads, d}).transpose(1, 2), cos, sin);
    Tensor keys = kernels::rotary(qkv[1].view({1, n, c.numKeyValueHeads, d}).transpose(1, 2), cos, sin);
    // Position enters through queries and keys alone, so values skip the rotation.
    Tensor values = qkv[2].view({1, n, c.numKeyValueHeads, d}).transpose(1, 2);
    if (cache) {
      // Keys are stored already rotated by their absolute position, so later calls reuse them as
      // they are.
      cache->keys[i].narrow(2, start, n).copy_(keys);
      cache->values[i].narrow(2, start, n).copy_(values);
      keys = cache->keys[i].narrow(2, 0, start + n);
      values = cache->values[i].narrow(2, 0, start + n);
    }
    const Tensor attention = kernels::attention(q, keys, values, scale).view({n, c.numAttentionHeads * d});
    x = layer.o.forwardAdd(attention, x);
    const Tensor normed2 = kernels::rmsNorm(x, layer.postNorm, c.rmsNormEps);
    const auto gateUp = layer.gateUp.forward(normed2);
    x = layer.down.forwardAdd(kernels::swiGlu(gateUp[0], gateUp[1]), x);
  }
  // Advanced once, after the loop, since every layer must write at the same `start`. If a layer
  // throws, the length still marks the old end and the next call overwrites the partial slots.
  if (cache) cache->length = start + n;
  return kernels::rmsNorm(x, norm, c.rmsNormEps);
}

Tensor LanguageModel::Impl::project(const Tensor& hidden) const {
  if (lmHead) return lmHead->forward(hidden).front();
  return kernels::linear(hidden, embed);
}

LanguageModel::LanguageModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Programs keep freed memory for the next training step (TorchRuntime.cpp);
// a dropped model's is handed back, once its tensors are gone.
LanguageModel::~LanguageModel() {
  impl_.reset();
  releaseFreedMemory();
}

std::unique_ptr<LanguageModel> LanguageModel::load(const fs::path& folder) {
  kernels::ensureLoaded();
  configureThreadsOnce();
  auto impl = Impl::load(folder);
  // The thread count follows the model's size: a tiny model runs fastest on
  // one thread.
  int64_t parameters = 0;
  // The size is known only after loading, so this second thread setting follows the general one
  // made above.
  for (const auto& [name, tensor] : impl->namedParameters()) parameters += tensor.numel();
  configureThreads(parameters);
  return std::unique_ptr<LanguageModel>(new LanguageModel(std::move(impl)));
}

const ModelConfig& LanguageModel::config() const { return impl_->config; }

// Runs the whole sequence without a cache and returns one row of vocabulary scores per token,
// flattened: the scores after token t start at index t * vocabSize. No tokens give an empty
// vector.
std::vector<float> LanguageModel::logits(std::span<const int32_t> tokens) {
  if (tokens.empty()) return {};
  torch::NoGradGuard noGrad;
  const Tensor ids = idTensor(tokens, impl_->config.vocabSize);
  const Tensor logits = impl_->project(impl_->hidden(ids, nullptr)).contiguous();
  const float* data = logits.data_ptr<float>();
  return std::vector<float>(data, data + logits.numel());
}

Tensor tokenIds(std::span<const int32_t> tokens, int64_t vocab) { return idTensor(tokens, vocab); }

}  // namespace lm
