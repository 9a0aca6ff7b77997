#pragma once
// The tensors behind LanguageModel. Linear layers that read the same input
// (q/k/v, gate/up) share one weight matrix, so one matrix multiply serves them
// all; each keeps its own module path, bias rows and optional LoRA pair.
#include <torch/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/Model.h"
#include "lm/Safetensors.h"

namespace lm {

struct LoraPair {
  torch::Tensor a;  // [in, rank]
  torch::Tensor b;  // [rank, out]
  float scale = 1.0f;
};

// One linear module of the model tree: rows [offset, offset + size) of the
// projection that holds it.
struct LinearPart {
  std::string name;  // module name inside its block, e.g. "q_proj"
  int64_t offset = 0, size = 0;
  std::optional<LoraPair> lora;
};

struct Projection {
  torch::Tensor weight;  // [sum of part sizes, in], contiguous
  torch::Tensor bias;    // [sum of part sizes] or undefined
  std::vector<LinearPart> parts;

  int64_t in() const { return weight.size(1); }
  torch::Tensor partWeight(const LinearPart& part) const { return weight.narrow(0, part.offset, part.size); }
  torch::Tensor partBias(const LinearPart& part) const {
    return bias.defined() ? bias.narrow(0, part.offset, part.size) : torch::Tensor();
  }
  LinearPart* find(const std::string& name);
  // One output per part for x [rows, in]; the outputs of a fused projection
  // are column views of one result.
  std::vector<torch::Tensor> forward(const torch::Tensor& x) const;
  // The single-part case with a residual added: residual + x W^T (+ bias, LoRA).
  torch::Tensor forwardAdd(const torch::Tensor& x, const torch::Tensor& residual) const;
  bool anyTrainable() const;
};

struct DecoderLayer {
  torch::Tensor inputNorm, postNorm;
  Projection qkv;     // self_attn.{q,k,v}_proj
  Projection o;       // self_attn.o_proj
  Projection gateUp;  // mlp.{gate,up}_proj
  Projection down;    // mlp.down_proj
  bool anyTrainable() const;
};

// Keys and values of every layer for the positions decoded so far, in
// preallocated buffers [kvHeads, capacity, headDim] that grow by doubling.
struct KVCache {
  std::vector<torch::Tensor> keys, values;
  int64_t length = 0, capacity = 0;
  // The vectors of one-token steps (Decode.cpp), made at the first step;
  // `stepsInTensors` once that step found weights the kernels do not take.
  std::shared_ptr<struct StepBuffers> step;
  bool stepsInTensors = false;
};

struct LanguageModel::Impl {
  ModelConfig config;
  std::filesystem::path folder;
  torch::Tensor embed;  // [vocab, hidden]
  torch::Tensor norm;
  std::optional<Projection> lmHead;  // absent when tied to the embedding
  std::vector<DecoderLayer> layers;
  torch::Tensor inverseFrequencies;  // [headDim / 2]
  torch::Tensor cosTable, sinTable;  // [positions, headDim / 2]

  static std::unique_ptr<Impl> load(const std::filesystem::path& folder);

  // Hidden states after the final norm for ids [n] (int64). With a cache the
  // tokens continue the cached positions and are appended to it. Layers before
  // the first one holding a trainable tensor run without recording gradients.
  torch::Tensor hidden(const torch::Tensor& ids, KVCache* cache);
  // [rows, hidden] -> [rows, vocab]
  torch::Tensor project(const torch::Tensor& hidden) const;
  // Logits [vocab] of one more token after the cached positions, which it
  // joins: project(hidden(token, &cache)) without a gradient, run as a few
  // kernel calls per layer on buffers kept in the cache when every weight
  // suits the kernels (stepsInKernels), else through hidden(). The result is
  // valid until the next step.
  torch::Tensor decodeStep(int32_t token, KVCache& cache);
  bool stepsInKernels() const;

  KVCache makeCache(int64_t capacity) const;
  void growCache(KVCache& cache, int64_t needed) const;
  void ensureRotary(int64_t positions);

  // Module tree access for LoRA.
  struct PartRef {
    Projection* projection = nullptr;
    LinearPart* part = nullptr;
    std::string path;
  };
  // Every linear module with its dotted path, in the order of the module tree.
  std::vector<PartRef> linearParts();
  std::optional<PartRef> findLinear(const std::string& path);
  // Parameters under their dotted paths; fused weights appear as row views.
  std::vector<std::pair<std::string, torch::Tensor>> namedParameters();
  int firstTrainableLayer() const;  // layers.size() when none
};

// Token ids as an int64 tensor [n]; throws ModelError for ids outside the vocabulary.
torch::Tensor tokenIds(std::span<const int32_t> tokens, int64_t vocab);
// configureThreads() unless a program has already done so.
void configureThreadsOnce();
// Applies the thread policy again for the model size configured last, at
// most every few seconds and never under CORVANE_THREADS; for the calling
// thread. Cheap enough to call before every training step.
void followTheMachine();

// lora_a uniform in ±1/sqrt(in) from the global generator, lora_b zero.
LoraPair makeLoraPair(int64_t in, int64_t out, int64_t rank, float scale);

}  // namespace lm
