#pragma once
// Llama-family decoder models loaded from a Hugging Face folder, with LoRA
// adapters and token generation. Free of libtorch: the tensors live behind Impl.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lm/Tokenizer.h"

namespace lm {

struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A prompt longer than the context the model reads: refused before any pass.
struct PromptTooLongError : ModelError {
  using ModelError::ModelError;
};

// config.json (+ generation_config.json) of LlamaForCausalLM / Qwen2ForCausalLM.
struct ModelConfig {
  std::string modelType;          // "llama", "qwen2"
  std::string architecture;       // "LlamaForCausalLM", ...
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t headDim = 0;
  int64_t vocabSize = 0;
  int64_t maxPositionEmbeddings = 0;
  double rmsNormEps = 1e-6;
  double ropeTheta = 10000.0;
  // Llama-3 style rope_scaling ("rope_type": "llama3"); absent otherwise.
  struct RopeScaling {
    std::string type;
    double factor = 1.0, lowFreqFactor = 1.0, highFreqFactor = 4.0;
    int64_t originalMaxPositionEmbeddings = 8192;
  };
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;     // q/k/v bias (Qwen2)
  std::optional<int32_t> bosTokenId;
  std::vector<int32_t> eosTokenIds;  // config and generation_config merged

  static ModelConfig fromFolder(const std::filesystem::path& folder);
  int64_t parameterCount() const;
  // Inputs and outputs of a decoder layer's linear module ("self_attn.q_proj",
  // "mlp.down_proj", ...); none for a key that names no such module.
  std::optional<std::pair<int64_t, int64_t>> projectionShape(const std::string& key) const;
};

// Whether a model folder loads, judged as LanguageModel::load judges it (load
// runs it first) but without reading the weights' data: config.json and
// generation_config.json, the table of every weights file (through the index
// when there is one), and every tensor the model uses, present with the shape
// the configuration gives it. Throws ModelError naming the file and the key
// or tensor.
struct ModelFolderCheck {
  ModelConfig config;
  std::vector<std::string> tensors;  // the tensors the model uses, the ones load reads
  uint64_t memoryBytes = 0;          // what holding them takes
};
ModelFolderCheck checkModelFolder(const std::filesystem::path& folder);

// LoRA on the attention projections of the model's last `numLayers` layers.
struct LoraConfiguration {
  int64_t numLayers = 16;
  int64_t rank = 8;
  float scale = 20.0f;
  std::vector<std::string> keys = {"self_attn.q_proj", "self_attn.v_proj"};

  // Why this configuration cannot be put on a model of `model`'s shape, in
  // the words convertToLora throws (and the trainer stops with); none when it
  // fits. Reads only the configuration, so it runs without loading weights.
  std::optional<std::string> problemWith(const ModelConfig& model) const;
};

// A rank that fits a projection of `in` inputs and `out` outputs; the reason
// otherwise, naming the module at `path`.
std::optional<std::string> loraRankProblem(int64_t in, int64_t out, int64_t rank, const std::string& path);

struct GenerateParameters {
  int maxTokens = 256;       // 0 or less: no limit of its own (the callback stops)
  float temperature = 0.0f;  // 0: greedy
  float topP = 1.0f;
  std::optional<uint64_t> seed;  // own generator; otherwise the global one
  // Ends generation like the configuration's eos_token_id (for example the
  // tokenizer's end-of-sequence and unknown tokens).
  std::vector<int32_t> stopTokens;
};

enum class TokenDecision { next, stop };

// Called with each generated token once it has been appended to the result
// (end-of-sequence tokens end generation before and are never passed);
// returning stop ends generation there, the token kept.
using TokenCallback = std::function<TokenDecision(int32_t token)>;

// A logits hook: sees the prompt once, masks or shifts the logits of each
// step in place, then hears which token was chosen (an end token included).
class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void prompt(std::span<const int32_t> tokens) {}
  virtual void process(std::span<float> logits) = 0;
  virtual void didSample(int32_t token) {}
};

struct GenerateResult {
  std::vector<int32_t> tokens;  // generated tokens, the end-of-sequence token excluded
  // contextFull: the prompt and the answer together reached the model's
  // context (max_position_embeddings), whatever limit the caller gave; a
  // prompt that fills it whole gets no token. maxTokens wins a tie.
  enum class Stop { endOfSequence, maxTokens, callback, contextFull } stop = Stop::maxTokens;
  double promptSeconds = 0, generateSeconds = 0;
};

// What every place that shows an answer says of one that stopped at the
// model's context of `context` tokens. Inline: the scoring side reads it
// without the tensor library.
inline std::string contextFullText(int64_t context) {
  return "the answer stopped at the model's context: the prompt and the answer together reached the " +
         std::to_string(context) + " tokens this model reads";
}

class LanguageModel {
 public:
  // Reads config.json and the weights (model.safetensors or the sharded
  // index). Throws ModelError naming the file, tensor or model_type.
  static std::unique_ptr<LanguageModel> load(const std::filesystem::path& folder);
  ~LanguageModel();

  const ModelConfig& config() const;

  // Logits of every position for one sequence, row-major n x vocab (tests).
  std::vector<float> logits(std::span<const int32_t> tokens);

  GenerateResult generate(std::span<const int32_t> prompt, const GenerateParameters& parameters,
                          const TokenCallback& onToken = {}, LogitProcessor* processor = nullptr);

  // LoRA. A model is LoRA-capable when it has the configuration's target layers.
  bool isLoraCapable() const;
  // Freezes everything and replaces the target layers of the last numLayers
  // layers (all when fewer) with LoRA layers; lora_a from the global seeded
  // generator, lora_b zero.
  void convertToLora(const LoraConfiguration& configuration);
  bool hasLora() const;
  // Trainable parameters under their dotted module paths, sorted by name.
  std::vector<std::string> trainableParameterNames() const;
  void saveAdapterWeights(const std::filesystem::path& file) const;
  // Every tensor of the file goes into the parameter of the same path. The
  // file must hold exactly the two matrices of every LoRA layer the model
  // carries: a missing one, a name the model does not have, a weight that is
  // no LoRA matrix or a shape that differs fails and changes nothing.
  void loadAdapterWeights(const std::filesystem::path& file);
  void unloadLora();  // back to the plain base layers
  void fuseLora();    // fold scale * lora_a * lora_b into the base weights

  // The module tree, parents before children, without the root:
  // "model", "model.embed_tokens", "model.layers", "model.layers.0",
  // "model.layers.0.self_attn", "model.layers.0.self_attn.q_proj", ...,
  // "model.norm", and "lm_head" when the output projection is not tied.
  enum class ModuleKind { container, embedding, norm, linear, lora };
  struct Module {
    std::string path;
    ModuleKind kind;
  };
  std::vector<Module> modules() const;
  // One module at a time; a path that is no module of the tree throws.
  // wrapLora: a linear layer becomes a LoRA layer (lora_a random, lora_b
  // zero), anything else throws. revertLora: a LoRA layer goes back to the
  // linear layer it was made from, anything else is left alone. fuseLora: a
  // LoRA layer becomes a linear layer with the product folded in, anything
  // else throws.
  void wrapLora(const std::string& path, int64_t rank, float scale);
  void revertLora(const std::string& path);
  void fuseLora(const std::string& path);

  struct Impl;
  Impl& impl() { return *impl_; }
 private:
  explicit LanguageModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Seeds the library's global random generator (LoRA initialisation, sampling
// without an explicit seed).
void seedRandom(uint64_t seed);
// Threads for the tensor library, for the calling thread's parallel work, as
// lm/ThreadPolicy.h chooses them for a model of this many parameters (0: not
// known yet; loading a model sizes the count to it); returns the count.
int configureThreads(int64_t modelParameters = 0);
// Gives memory the allocator keeps for reuse back to the system. Dropping a
// model does this; a program may call it after other large work ends.
void releaseFreedMemory();

// The model context of a loaded folder.
struct ModelContext {
  std::filesystem::path folder;
  std::unique_ptr<LanguageModel> model;
  std::shared_ptr<Tokenizer> tokenizer;
  std::unique_ptr<InputProcessor> processor;
};

// A loaded model behind exclusive access.
class ModelContainer {
 public:
  static std::unique_ptr<ModelContainer> load(const std::filesystem::path& folder);
  template <class F>
  decltype(auto) perform(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(context_);
  }
 private:
  std::mutex mutex_;
  ModelContext context_;
};

}  // namespace lm
