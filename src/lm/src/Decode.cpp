// One token of generation after the cached positions, as a few kernel calls
// per layer. A one-token step is four passes over a layer's weights (q/k/v,
// o, gate/up, down); everything between them works on vectors of a few
// thousand values, where a tensor operation's own cost (dispatch, a fresh
// output, autograd bookkeeping) is many times its arithmetic. So the step
// calls the kernel library directly on vectors made once per generation, and
// adds the residual as the bias of the projection that precedes it.
#include <torch/types.h>
#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "KernelLibraryTable.h"
#include "ModelImpl.h"
#include "lm/KernelLibrary.h"
#include "lm/torch/Kernels.h"

namespace lm {
using torch::Tensor;

// The vectors of a step, each a float32 tensor of its own; the views of the
// fused q/k/v output are made once.
struct StepBuffers {
  Tensor x, y, normed, summed;  // [hidden]
  Tensor qkv, q, k, v;          // the fused output and its three parts
  Tensor attention;             // [heads * headDim]
  Tensor gateUp, gated;         // [2 * intermediate], [intermediate]
  Tensor logits;                // [vocab]
  std::vector<float> lowRank;   // an adapter's x A
};

namespace {

bool floatData(const Tensor& t) {
  return t.defined() && t.device().is_cpu() && t.scalar_type() == torch::kFloat && t.is_contiguous();
}

bool suitsKernels(const Projection& p) {
  const Tensor& w = p.weight;
  if (!w.defined() || !w.device().is_cpu() || w.dim() != 2 || !w.is_contiguous() ||
      (w.scalar_type() != torch::kFloat && w.scalar_type() != torch::kBFloat16))
    return false;
  if (p.bias.defined() && !floatData(p.bias)) return false;
  for (const LinearPart& part : p.parts)
    if (part.lora && (!floatData(part.lora->a) || !floatData(part.lora->b))) return false;
  return true;
}

float* data(const Tensor& t) { return t.data_ptr<float>(); }

// y += scale * (x A) B for an adapter A [in, rank], B [rank, out].
void addLowRank(const LoraPair& lora, const float* x, float* y, std::vector<float>& xa) {
  const int64_t in = lora.a.size(0), rank = lora.a.size(1), out = lora.b.size(1);
  const float* a = data(lora.a);
  const float* b = data(lora.b);
  xa.assign(size_t(rank), 0.0f);
  for (int64_t i = 0; i < in; ++i)
    for (int64_t r = 0; r < rank; ++r) xa[size_t(r)] += x[i] * a[i * rank + r];
  for (int64_t r = 0; r < rank; ++r) {
    const float t = lora.scale * xa[size_t(r)];
    for (int64_t o = 0; o < out; ++o) y[o] += t * b[r * out + o];
  }
}

// y = x W^T + bias (+ add) for one row x, with each part's adapter; `summed`
// holds add + bias when there are both. y is apart from x, add and summed.
void projectRow(const Projection& p, const float* x, float* y, const float* add, float* summed,
                std::vector<float>& lowRank) {
  const auto& table = kernels::kernelTable();
  const int64_t out = p.weight.size(0), in = p.weight.size(1);
  const float* bias = p.bias.defined() ? data(p.bias) : nullptr;
  if (add && bias) {
    for (int64_t o = 0; o < out; ++o) summed[o] = add[o] + bias[o];
    bias = summed;
  } else if (add) {
    bias = add;
  }
  const int threads = at::get_num_threads();
  if (p.weight.scalar_type() == torch::kBFloat16)
    table.linearForwardBf16(x, static_cast<const uint16_t*>(p.weight.data_ptr()), bias, y, 1, in, out, threads);
  else
    table.linearForward(x, data(p.weight), bias, y, 1, in, out, threads);
  for (const LinearPart& part : p.parts)
    if (part.lora) addLowRank(*part.lora, x, y + part.offset, lowRank);
}

}  // namespace

bool LanguageModel::Impl::stepsInKernels() const {
  if (config.headDim % 2 != 0) return false;
  if (!embed.defined() || !embed.is_contiguous() || embed.dim() != 2 ||
      (embed.scalar_type() != torch::kFloat && embed.scalar_type() != torch::kBFloat16) || !floatData(norm))
    return false;
  if (lmHead && !suitsKernels(*lmHead)) return false;
  for (const DecoderLayer& layer : layers)
    if (!floatData(layer.inputNorm) || !floatData(layer.postNorm) || !suitsKernels(layer.qkv) ||
        !suitsKernels(layer.o) || !suitsKernels(layer.gateUp) || !suitsKernels(layer.down))
      return false;
  return true;
}

Tensor LanguageModel::Impl::decodeStep(int32_t token, KVCache& cache) {
  const ModelConfig& c = config;
  if (!cache.step && !cache.stepsInTensors) cache.stepsInTensors = !stepsInKernels();
  if (cache.stepsInTensors) {
    const Tensor ids = tokenIds(std::span<const int32_t>(&token, 1), c.vocabSize);
    return project(hidden(ids, &cache)).view({-1}).contiguous();
  }
  if (!cache.step) {
    kernels::ensureLoaded();
    auto b = std::make_shared<StepBuffers>();
    auto vector = [](int64_t size) { return torch::empty({size}, torch::kFloat); };
    const int64_t qOut = c.numAttentionHeads * c.headDim, kvOut = c.numKeyValueHeads * c.headDim;
    b->x = vector(c.hiddenSize);
    b->y = vector(c.hiddenSize);
    b->normed = vector(c.hiddenSize);
    b->summed = vector(c.hiddenSize);
    b->qkv = vector(qOut + 2 * kvOut);
    b->q = b->qkv.narrow(0, 0, qOut);
    b->k = b->qkv.narrow(0, qOut, kvOut);
    b->v = b->qkv.narrow(0, qOut + kvOut, kvOut);
    b->attention = vector(qOut);
    b->gateUp = vector(2 * c.intermediateSize);
    b->gated = vector(c.intermediateSize);
    b->logits = vector(c.vocabSize);
    cache.step = std::move(b);
  }
  if (token < 0 || token >= c.vocabSize)
    throw ModelError("token id " + std::to_string(token) + " is outside the vocabulary of " +
                     std::to_string(c.vocabSize));
  StepBuffers& b = *cache.step;
  const auto& table = kernels::kernelTable();
  const int threads = at::get_num_threads();
  const int64_t position = cache.length, h = c.hiddenSize, width = c.intermediateSize;
  growCache(cache, position + 1);
  ensureRotary(position + 1);
  const Tensor cos = cosTable[position], sin = sinTable[position];
  const double scale = 1.0 / std::sqrt(double(c.headDim));
  const float eps = float(c.rmsNormEps);

  float* x = data(b.x);
  float* y = data(b.y);
  float* normed = data(b.normed);
  float* summed = data(b.summed);
  if (embed.scalar_type() == torch::kBFloat16)
    table.widenBf16(static_cast<const uint16_t*>(embed.data_ptr()) + token * h, x, h, 1);
  else
    std::memcpy(x, data(embed) + token * h, sizeof(float) * size_t(h));
  for (size_t i = 0; i < layers.size(); ++i) {
    const DecoderLayer& layer = layers[i];
    table.rmsNormForward(x, data(layer.inputNorm), normed, nullptr, 1, h, eps, threads);
    projectRow(layer.qkv, normed, data(b.qkv), nullptr, summed, b.lowRank);
    kernels::attentionStep(b.q, b.k, b.v, cos, sin, cache.keys[i], cache.values[i], position, scale, b.attention);
    projectRow(layer.o, data(b.attention), y, x, summed, b.lowRank);
    table.rmsNormForward(y, data(layer.postNorm), normed, nullptr, 1, h, eps, threads);
    projectRow(layer.gateUp, normed, data(b.gateUp), nullptr, summed, b.lowRank);
    const float* gateUp = data(b.gateUp);
    table.swiGluForward(gateUp, width, gateUp + width, width, data(b.gated), 1, width, threads);
    projectRow(layer.down, data(b.gated), x, y, summed, b.lowRank);
  }
  cache.length = position + 1;
  table.rmsNormForward(x, data(norm), normed, nullptr, 1, h, eps, threads);
  if (lmHead) {
    projectRow(*lmHead, normed, data(b.logits), nullptr, summed, b.lowRank);
  } else if (embed.scalar_type() == torch::kBFloat16) {
    table.linearForwardBf16(normed, static_cast<const uint16_t*>(embed.data_ptr()), nullptr, data(b.logits), 1, h,
                            c.vocabSize, threads);
  } else {
    table.linearForward(normed, data(embed), nullptr, data(b.logits), 1, h, c.vocabSize, threads);
  }
  return b.logits;
}

}  // namespace lm
