/*
 * Computes the logits, loss and greedy continuations of a Llama decoder with ordinary tensor
 * operations, one sequence at a time. The constructor fills per-layer weight maps keyed by
 * projection name; forward sends the hidden states through those layers, and linear adds whatever
 * bias and LoRA pair it finds under the same name. The loss runs forward without a cache, so
 * gradients can reach the LoRA matrices, while greedy turns gradients off and feeds the prompt,
 * then single tokens, through one cache. A LoRA pair counts only in passes made after it is set.
 */
#pragma once
// The peer the benches measure us against: the Llama decoder as a user writes
// it with plain libtorch on the CPU. Weights read into fp32 tensors, every
// linear layer a matmul with the transposed weight, RMSNorm, rotary
// embedding, softmax attention and SwiGLU by hand, LoRA as two extra matmuls,
// full logits for the loss, greedy decoding with a key/value cache grown by
// concatenation. No fused kernels, no tricks.
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lm/Model.h"
#include "lm/Safetensors.h"

class PlainLlama {
 public:
  // The scale multiplies the product as it stands, with no division by the rank.
  struct Lora {
    torch::Tensor a, b;  // [in, rank], [rank, out]
    float scale = 1;
  };

  PlainLlama(const std::filesystem::path& folder, const lm::ModelConfig& config) : c_(config) {
    // The frequencies below come from ropeTheta alone, so a scaled config would get wrong
    // rotations.
    if (c_.ropeScaling) throw std::runtime_error("the plain peer has no rope_scaling");
    auto weights = lm::safetensors::WeightSet::openFolder(folder);
    auto load = [&](const std::string& name) {
      const auto* info = weights.find(name);
      if (!info) throw std::runtime_error("the plain peer found no tensor " + name);
      auto values = lm::safetensors::toFloat32(*info);
      // from_blob only borrows the memory of the local vector, which is gone on return; the clone
      // owns its storage.
      return torch::from_blob(values.data(), info->shape, torch::kFloat32).clone();
    };
    embed_ = load("model.embed_tokens.weight");
    for (int64_t i = 0; i < c_.numHiddenLayers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      Layer layer;
      for (const char* name : {"q_proj", "k_proj", "v_proj", "o_proj"})
        layer.w[name] = load(p + "self_attn." + name + ".weight");
      if (c_.attentionBias)
        for (const char* name : {"q_proj", "k_proj", "v_proj"}) layer.bias[name] = load(p + "self_attn." + name + ".bias");
      for (const char* name : {"gate_proj", "up_proj", "down_proj"}) layer.w[name] = load(p + "mlp." + name + ".weight");
      layer.inputNorm = load(p + "input_layernorm.weight");
      layer.postNorm = load(p + "post_attention_layernorm.weight");
      layers_.push_back(std::move(layer));
    }
    norm_ = load("model.norm.weight");
    head_ = c_.tieWordEmbeddings ? embed_ : load("lm_head.weight");
    // Rotary frequencies theta^(-2i/headDim), worked out in double and then rounded to float:
    // headDim 4 and theta 10000 give {1, 0.01}.
    const auto half = torch::arange(0, c_.headDim, 2, torch::kFloat64) / double(c_.headDim);
    invFreq_ = (1.0 / torch::pow(c_.ropeTheta, half)).to(torch::kFloat32);
  }

  // The same LoRA matrices as ours (copied, so both start alike):
  // "model.layers.N.self_attn.q_proj" -> pair.
  void setLora(int64_t layer, const std::string& projection, Lora lora) {
    // The key must be the short name that linear looks up, such as q_proj; a longer path would be
    // stored but never applied. A layer out of range throws.
    layers_.at(size_t(layer)).lora[projection] = std::move(lora);
  }
  // The tensors are handles to the stored matrices, so an in-place update through the list changes
  // the next forward. The order is by layer, then projection name, a before b.
  std::vector<torch::Tensor> loraParameters() {
    std::vector<torch::Tensor> list;
    for (auto& layer : layers_)
      for (auto& [name, lora] : layer.lora) {
        list.push_back(lora.a);
        list.push_back(lora.b);
      }
    return list;
  }

  // Keys are held already rotated and, like the values, before their heads are repeated. One cache
  // serves one sequence.
  struct Cache {
    std::vector<torch::Tensor> k, v;  // per layer [1, kvHeads, length, headDim]
    int64_t length = 0;
  };

  // Logits [1, n, vocab] for ids [1, n]; with a cache, after its positions.
  torch::Tensor forward(const torch::Tensor& ids, Cache* cache = nullptr) {
    // New tokens take positions from the cached length on: 5 cached and 1 new gives position 5.
    const int64_t n = ids.size(1), start = cache ? cache->length : 0;
    auto x = torch::embedding(embed_, ids);
    const auto positions = torch::arange(start, start + n, torch::kFloat32);
    const auto freqs = torch::outer(positions, invFreq_);
    const auto emb = torch::cat({freqs, freqs}, -1);
    const auto cos = emb.cos(), sin = emb.sin();
    if (cache && cache->k.empty()) {
      cache->k.resize(layers_.size());
      cache->v.resize(layers_.size());
    }
    // Row i may see the start cached columns and new columns 0 to i. With start 0 and n 3, row 0
    // has columns 1 and 2 at minus infinity; with a single new token nothing is masked.
    auto mask = torch::full({n, start + n}, -std::numeric_limits<float>::infinity()).triu(start + 1);
    for (size_t i = 0; i < layers_.size(); ++i) {
      Layer& layer = layers_[i];
      auto h = rms(x, layer.inputNorm);
      auto q = linear(h, layer, "q_proj").view({1, n, c_.numAttentionHeads, c_.headDim}).transpose(1, 2);
      auto k = linear(h, layer, "k_proj").view({1, n, c_.numKeyValueHeads, c_.headDim}).transpose(1, 2);
      auto v = linear(h, layer, "v_proj").view({1, n, c_.numKeyValueHeads, c_.headDim}).transpose(1, 2);
      // Rotation comes before joining the cache, as cos and sin cover just the new positions and
      // the cached keys already carry theirs.
      q = q * cos + rotateHalf(q) * sin;
      k = k * cos + rotateHalf(k) * sin;
      if (cache) {
        if (cache->k[i].defined()) {
          k = torch::cat({cache->k[i], k}, 2);
          v = torch::cat({cache->v[i], v}, 2);
        }
        cache->k[i] = k;
        cache->v[i] = v;
      }
      // Each key/value head serves several query heads in a row: 9 query heads over 3 give groups
      // of 3, ordered 0,0,0,1,1,1 and so on. The head counts must divide evenly.
      const int64_t groups = c_.numAttentionHeads / c_.numKeyValueHeads;
      k = k.repeat_interleave(groups, 1);
      v = v.repeat_interleave(groups, 1);
      auto scores = torch::matmul(q, k.transpose(-2, -1)) / std::sqrt(double(c_.headDim)) + mask;
      auto attention = torch::matmul(torch::softmax(scores, -1), v);
      attention = attention.transpose(1, 2).reshape({1, n, c_.numAttentionHeads * c_.headDim});
      x = x + linear(attention, layer, "o_proj");
      h = rms(x, layer.postNorm);
      x = x + linear(torch::silu(linear(h, layer, "gate_proj")) * linear(h, layer, "up_proj"), layer, "down_proj");
    }
    // Advanced once per pass, after the layers, since they all share the same start.
    if (cache) cache->length += n;
    return torch::matmul(rms(x, norm_), head_.t());
  }

  // The masked mean cross-entropy of tokens[1..n] after tokens[0..n-1].
  torch::Tensor loss(const std::vector<int32_t>& tokens, const std::vector<float>& mask) {
    // The last token is only a target: 5 tokens give 4 inputs and 4 predictions.
    const int64_t n = int64_t(tokens.size()) - 1;
    std::vector<int64_t> all(tokens.begin(), tokens.end());
    const auto ids = torch::tensor(all);
    const auto logits = forward(ids.slice(0, 0, n).view({1, n})).view({n, -1});
    const auto ce = torch::nn::functional::cross_entropy(
        logits, ids.slice(0, 1, n + 1), torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone));
    // mask[i] weighs the prediction of tokens[i + 1], so the mask needs at least n entries, and
    // their sum must not be zero because it divides the loss.
    const auto weights = torch::tensor(std::vector<float>(mask.begin(), mask.begin() + n));
    return (ce * weights).sum() / weights.sum();
  }

  // Greedy tokens after the prompt, never ending at an end token (a fixed
  // count, as our decode bench runs); the time after the prompt's pass.
  std::vector<int32_t> greedy(const std::vector<int32_t>& prompt, int count, double* decodeSeconds = nullptr) {
    torch::NoGradGuard noGrad;
    Cache cache;
    std::vector<int64_t> ids(prompt.begin(), prompt.end());
    auto logits = forward(torch::tensor(ids).view({1, -1}), &cache);
    const auto started = std::chrono::steady_clock::now();
    std::vector<int32_t> out;
    for (int i = 0; i < count; ++i) {
      // A view into logits, so the writes below change that tensor, which the next pass replaces.
      auto last = logits.select(1, logits.size(1) - 1).squeeze(0);
      for (int32_t eos : c_.eosTokenIds)
        if (eos >= 0 && eos < last.size(0)) last[eos] = -std::numeric_limits<float>::infinity();
      const int64_t next = last.argmax().item<int64_t>();
      out.push_back(int32_t(next));
      // The prompt's pass already yields the first token, so count tokens take count - 1 further
      // passes, and the last token is never fed back.
      if (i + 1 < count) logits = forward(torch::tensor({next}).view({1, 1}), &cache);
    }
    if (decodeSeconds)
      *decodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
  }

 private:
  struct Layer {
    std::map<std::string, torch::Tensor> w, bias;
    std::map<std::string, Lora> lora;
    torch::Tensor inputNorm, postNorm;
  };

  // Divides each vector by its root mean square, then scales it per channel: {3, 4} has mean
  // square 12.5 and becomes about {0.85, 1.13} before the weight. The epsilon keeps an all-zero
  // vector finite.
  torch::Tensor rms(const torch::Tensor& x, const torch::Tensor& weight) const {
    return x * torch::rsqrt(x.pow(2).mean(-1, true) + c_.rmsNormEps) * weight;
  }
  // {a, b, c, d} becomes {-c, -d, a, b}. Element i is thus paired with element i + half, matching
  // the frequencies that forward concatenates twice.
  static torch::Tensor rotateHalf(const torch::Tensor& x) {
    const int64_t half = x.size(-1) / 2;
    return torch::cat({-x.slice(-1, half), x.slice(-1, 0, half)}, -1);
  }
  // Weights are stored [out, in], hence the transpose. An unknown name throws at the weight
  // lookup, while a missing bias or LoRA pair is simply skipped.
  static torch::Tensor linear(const torch::Tensor& x, Layer& layer, const std::string& name) {
    auto y = torch::matmul(x, layer.w.at(name).t());
    if (auto b = layer.bias.find(name); b != layer.bias.end()) y = y + b->second;
    if (auto l = layer.lora.find(name); l != layer.lora.end())
      y = y + torch::matmul(torch::matmul(x, l->second.a), l->second.b) * l->second.scale;
    return y;
  }

  lm::ModelConfig c_;
  torch::Tensor embed_, norm_, head_, invFreq_;
  std::vector<Layer> layers_;
};
