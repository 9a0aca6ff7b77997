#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"
#include "lm/Model.h"

namespace lm {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Reader {
  fs::path file;
  const json& root;

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw ModelError(file.string() + ": \"" + key + "\" " + what);
  }
  const json* find(const std::string& key) const {
    auto it = root.find(key);
    return it == root.end() || it->is_null() ? nullptr : &*it;
  }
  int64_t integer(const std::string& key, std::optional<int64_t> fallback = std::nullopt) const {
    const json* v = find(key);
    if (!v) {
      if (fallback) return *fallback;
      fail(key, "is missing");
    }
    if (!v->is_number_integer()) fail(key, "must be an integer");
    return v->get<int64_t>();
  }
  int64_t positive(const std::string& key, std::optional<int64_t> fallback = std::nullopt) const {
    int64_t value = integer(key, fallback);
    if (value <= 0) fail(key, "must be positive");
    return value;
  }
  // A shape value, bounded before any tensor is sized from it: a hostile
  // 2^31 would otherwise end in an allocation failure deep in the runtime.
  int64_t shape(const std::string& key, int64_t limit, std::optional<int64_t> fallback = std::nullopt) const {
    int64_t value = positive(key, fallback);
    if (value > limit)
      fail(key, "is " + std::to_string(value) + ", more than the " + std::to_string(limit) + " this runtime supports");
    return value;
  }
  double number(const std::string& key, double fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_number()) fail(key, "must be a number");
    return v->get<double>();
  }
  bool boolean(const std::string& key, bool fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(key, "must be true or false");
    return v->get<bool>();
  }
  std::string text(const std::string& key, const std::string& fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_string()) fail(key, "must be a string");
    return v->get<std::string>();
  }
  // A token id of a vocabulary of `vocab` tokens.
  int32_t tokenId(const std::string& key, const json& id, int64_t vocab) const {
    const int64_t value = id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                                             : id.get<int64_t>();
    if (value < 0 || value >= vocab)
      fail(key, "holds " + std::to_string(value) + ", outside the vocabulary of " + std::to_string(vocab) +
                    " tokens (ids 0 to " + std::to_string(vocab - 1) + ")");
    return int32_t(value);
  }
  // eos_token_id is a single id or a list of ids.
  void tokenIds(const std::string& key, std::vector<int32_t>& out, int64_t vocab) const {
    const json* v = find(key);
    if (!v) return;
    auto add = [&](const json& id) {
      if (!id.is_number_integer()) fail(key, "must be a token id or a list of token ids");
      int32_t value = tokenId(key, id, vocab);
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
    };
    if (v->is_array())
      for (const json& id : *v) add(id);
    else
      add(*v);
  }
};

json readJson(const fs::path& file) {
  std::string text;
  try {
    text = base::readFile(file);
  } catch (const base::FileError& e) {
    throw ModelError(e.what());
  }
  json parsed;
  try {
    parsed = base::parseJsonDocument(text);
  } catch (const json::exception& e) {
    throw ModelError(file.string() + ": " + base::notValidJson(e, text));
  }
  if (!parsed.is_object()) throw ModelError(file.string() + ": not a JSON object");
  return parsed;
}

}  // namespace

ModelConfig ModelConfig::fromFolder(const fs::path& folder) {
  const fs::path file = folder / "config.json";
  const json root = readJson(file);
  const Reader r{file, root};
  ModelConfig c;
  c.modelType = r.text("model_type", "");
  if (c.modelType.empty()) r.fail("model_type", "is missing");
  if (const json* archs = r.find("architectures"); archs && archs->is_array() && !archs->empty() &&
                                                   archs->front().is_string())
    c.architecture = archs->front().get<std::string>();
  if (c.modelType != "llama" && c.modelType != "qwen2")
    throw ModelError(file.string() + ": unsupported model_type '" + c.modelType +
                     "' (supported: llama, qwen2)");

  // The limits sit well above the largest open models (hidden 16384,
  // intermediate 53248, 128 heads, 126 layers, head_dim 256, vocabularies of
  // a few hundred thousand).
  c.hiddenSize = r.shape("hidden_size", 65536);
  c.intermediateSize = r.shape("intermediate_size", 262144);
  c.numHiddenLayers = r.shape("num_hidden_layers", 1024);
  c.numAttentionHeads = r.shape("num_attention_heads", 1024);
  c.numKeyValueHeads = r.shape("num_key_value_heads", 1024, c.numAttentionHeads);
  if (c.numAttentionHeads % c.numKeyValueHeads != 0)
    r.fail("num_key_value_heads", "must divide num_attention_heads");
  if (r.find("head_dim")) {
    c.headDim = r.shape("head_dim", 4096);
  } else {
    if (c.hiddenSize % c.numAttentionHeads != 0) r.fail("hidden_size", "is not a multiple of num_attention_heads");
    c.headDim = c.hiddenSize / c.numAttentionHeads;
  }
  if (c.headDim % 2 != 0) r.fail("head_dim", "must be even for the rotary embedding");
  if (c.numAttentionHeads * c.headDim > 65536)
    r.fail("num_attention_heads", "times head_dim is more than the 65536 this runtime supports");
  c.vocabSize = r.shape("vocab_size", int64_t{1} << 24);
  c.maxPositionEmbeddings = r.shape("max_position_embeddings", int64_t{1} << 24, 2048);
  // Both enter every position's arithmetic: a zero or negative epsilon
  // divides by zero or takes the root of a negative number, and the model
  // then answers nothing but not-a-number logits.
  // Both are used as 32-bit floats: a value a float cannot hold overflows
  // there, and an epsilon near 1 or above drowns the activations it scales
  // (the model answers nothing), as a base of 1 or less collapses every
  // rotary frequency into one.
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6);
  if (!(c.rmsNormEps >= double(std::numeric_limits<float>::min()) && c.rmsNormEps <= 0.01))
    r.fail("rms_norm_eps", "must be a positive number no more than 0.01 (models use about 1e-5)");
  c.ropeTheta = r.number("rope_theta", 10000.0);
  if (!(c.ropeTheta > 1 && c.ropeTheta <= 1e12))
    r.fail("rope_theta", "must be a number above 1 and no more than 1e12 (models use 10000 to a few million)");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  const std::string activation = r.text("hidden_act", "silu");
  if (activation != "silu") r.fail("hidden_act", "'" + activation + "' is not supported (expected silu)");
  if (r.boolean("mlp_bias", false)) r.fail("mlp_bias", "true is not supported");
  // Qwen2 always carries q/k/v biases; Llama only when attention_bias says so
  // (and then o_proj has one too).
  c.attentionBias = c.modelType == "qwen2" || r.boolean("attention_bias", false);

  if (const json* scaling = r.find("rope_scaling")) {
    if (!scaling->is_object()) r.fail("rope_scaling", "must be an object");
    const Reader s{file, *scaling};
    std::string type = s.text("rope_type", s.text("type", ""));
    if (type == "llama3") {
      RopeScaling rs;
      rs.type = type;
      rs.factor = s.number("factor", 1.0);
      rs.lowFreqFactor = s.number("low_freq_factor", 1.0);
      rs.highFreqFactor = s.number("high_freq_factor", 4.0);
      rs.originalMaxPositionEmbeddings = s.positive("original_max_position_embeddings", 8192);
      if (rs.factor <= 0 || rs.lowFreqFactor <= 0 || rs.highFreqFactor <= rs.lowFreqFactor)
        r.fail("rope_scaling", "has inconsistent llama3 factors");
      c.ropeScaling = rs;
    } else if (type != "default") {
      r.fail("rope_scaling", "type '" + type + "' is not supported (expected llama3)");
    }
  }

  if (const json* bos = r.find("bos_token_id"); bos && bos->is_number_integer())
    c.bosTokenId = r.tokenId("bos_token_id", *bos, c.vocabSize);
  r.tokenIds("eos_token_id", c.eosTokenIds, c.vocabSize);
  const fs::path generation = folder / "generation_config.json";
  // Anything standing under its name is read: a folder, a dangling link or
  // a damaged file there is named, never passed over.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(generation, ec))) {
    const json g = readJson(generation);
    Reader{generation, g}.tokenIds("eos_token_id", c.eosTokenIds, c.vocabSize);
  }
  return c;
}

int64_t ModelConfig::parameterCount() const {
  const int64_t h = hiddenSize, qOut = numAttentionHeads * headDim, kvOut = numKeyValueHeads * headDim;
  int64_t attention = h * (qOut + 2 * kvOut) + qOut * h;
  if (attentionBias) attention += qOut + 2 * kvOut + (modelType == "llama" ? h : 0);
  const int64_t mlp = 3 * h * intermediateSize;
  const int64_t layer = attention + mlp + 2 * h;
  return vocabSize * h * (tieWordEmbeddings ? 1 : 2) + numHiddenLayers * layer + h;
}

std::optional<std::pair<int64_t, int64_t>> ModelConfig::projectionShape(const std::string& key) const {
  const int64_t h = hiddenSize, q = numAttentionHeads * headDim, kv = numKeyValueHeads * headDim;
  if (key == "self_attn.q_proj") return std::pair{h, q};
  if (key == "self_attn.k_proj" || key == "self_attn.v_proj") return std::pair{h, kv};
  if (key == "self_attn.o_proj") return std::pair{q, h};
  if (key == "mlp.gate_proj" || key == "mlp.up_proj") return std::pair{h, intermediateSize};
  if (key == "mlp.down_proj") return std::pair{intermediateSize, h};
  return std::nullopt;
}

// A rank above the projection's smaller dimension adds nothing a full update
// would not, and a hostile one (a million) would allocate gigabytes first.
std::optional<std::string> loraRankProblem(int64_t in, int64_t out, int64_t rank, const std::string& path) {
  if (rank < 1) return "LoRA rank must be at least 1, not " + std::to_string(rank);
  const int64_t limit = std::min(in, out);
  if (rank > limit)
    return "LoRA rank " + std::to_string(rank) + " is larger than " + std::to_string(limit) +
           ", the smaller dimension of " + path;
  return std::nullopt;
}

std::optional<std::string> LoraConfiguration::problemWith(const ModelConfig& model) const {
  if (numLayers < 1) return "LoRA needs at least one layer, not " + std::to_string(numLayers);
  if (rank < 1) return loraRankProblem(1, 1, rank, "");
  // Every layer has the same shapes: the first adapted one names the module,
  // as convertToLora would.
  const int64_t first = std::max<int64_t>(0, model.numHiddenLayers - numLayers);
  for (const std::string& key : keys)
    if (auto shape = model.projectionShape(key))
      if (auto problem = loraRankProblem(shape->first, shape->second, rank,
                                         "model.layers." + std::to_string(first) + "." + key))
        return problem;
  return std::nullopt;
}

}  // namespace lm
