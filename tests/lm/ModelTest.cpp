// The decoder against a plain loop implementation, configuration reading,
// weight errors and the training loss.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "LmTestSupport.h"
#include "lm/Model.h"
#include "lm/Safetensors.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;
namespace st = lm::safetensors;
using nlohmann::json;

namespace {

using lmtest::fixtureModel;

// The decoder written out with loops over std::vector, in double precision.
class ReferenceModel {
 public:
  // Widens each tensor the folder holds to double and keys it by its full name, so the lookups
  // below use names as the weight file spells them. Matrices stay flat, in row-major order.
  explicit ReferenceModel(const fs::path& folder) : c_(lm::ModelConfig::fromFolder(folder)) {
    const auto set = st::WeightSet::openFolder(folder);
    for (const auto& name : set.names()) {
      const auto values = st::toFloat32(*set.find(name));
      w_[name] = std::vector<double>(values.begin(), values.end());
    }
  }

  // logits[t][v]
  std::vector<std::vector<double>> forward(const std::vector<int32_t>& tokens) const {
    const int64_t n = int64_t(tokens.size()), h = c_.hiddenSize, d = c_.headDim;
    const int64_t heads = c_.numAttentionHeads, kvHeads = c_.numKeyValueHeads;
    Matrix x(n, std::vector<double>(h));
    // Row t of x becomes the embedding row of token t: with h = 8, token 3 copies values 24 to 31.
    // Nothing checks the id here, so callers must pass ids below the vocabulary size.
    for (int64_t t = 0; t < n; ++t)
      for (int64_t i = 0; i < h; ++i) x[t][i] = at("model.embed_tokens.weight")[tokens[t] * h + i];
    // The frequencies depend on the configuration alone, so one computation serves all layers.
    const auto inverse = inverseFrequencies();
    for (int64_t layer = 0; layer < c_.numHiddenLayers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      const Matrix xn = rmsNorm(x, at(p + "input_layernorm.weight"));
      // q and k are not const because the rotation below changes them in place. Values carry no
      // position, so v stays as projected.
      Matrix q = linear(xn, p + "self_attn.q_proj"), k = linear(xn, p + "self_attn.k_proj");
      const Matrix v = linear(xn, p + "self_attn.v_proj");
      for (int64_t t = 0; t < n; ++t) {
        for (int64_t head = 0; head < heads; ++head) rotate(&q[t][head * d], t, inverse);
        for (int64_t head = 0; head < kvHeads; ++head) rotate(&k[t][head * d], t, inverse);
      }
      Matrix attention(n, std::vector<double>(heads * d, 0.0));
      for (int64_t head = 0; head < heads; ++head) {
        // Neighbouring query heads share one key/value head. With 4 heads and 2 key/value heads
        // the group size is 2, so heads 0 and 1 read 0, and heads 2 and 3 read 1. This needs
        // kvHeads to divide heads.
        const int64_t kv = head / (heads / kvHeads);
        for (int64_t t = 0; t < n; ++t) {
          // Position t scores only positions 0 to t, which is the causal mask: later tokens get no
          // entry at all rather than a weight of zero.
          std::vector<double> scores(t + 1);
          double max = -INFINITY, sum = 0;
          for (int64_t j = 0; j <= t; ++j) {
            double dot = 0;
            for (int64_t i = 0; i < d; ++i) dot += q[t][head * d + i] * k[j][kv * d + i];
            scores[j] = dot / std::sqrt(double(d));
            max = std::max(max, scores[j]);
          }
          // Taking the maximum off first makes the largest exponential exp(0) = 1, so large scores
          // cannot overflow. Each score is replaced by its exponential while sum collects the
          // divisor used below.
          for (double& s : scores) sum += (s = std::exp(s - max));
          for (int64_t j = 0; j <= t; ++j)
            for (int64_t i = 0; i < d; ++i) attention[t][head * d + i] += scores[j] / sum * v[j][kv * d + i];
        }
      }
      // The attention output goes into x before the second norm reads x, so the feed-forward part
      // sees the updated state. Swapping these steps would compute a different network.
      add(x, linear(attention, p + "self_attn.o_proj"));
      const Matrix xn2 = rmsNorm(x, at(p + "post_attention_layernorm.weight"));
      Matrix gate = linear(xn2, p + "mlp.gate_proj");
      const Matrix up = linear(xn2, p + "mlp.up_proj");
      // The gate passes through g / (1 + exp(-g)), that is g times its sigmoid, and then scales
      // the up projection element by element. The result overwrites gate, which feeds down_proj.
      for (int64_t t = 0; t < n; ++t)
        for (size_t i = 0; i < gate[t].size(); ++i) gate[t][i] = gate[t][i] / (1 + std::exp(-gate[t][i])) * up[t][i];
      add(x, linear(gate, p + "mlp.down_proj"));
    }
    const Matrix xn = rmsNorm(x, at("model.norm.weight"));
    // With tied embeddings the vocabulary-by-hidden embedding matrix serves again as the output
    // projection: linear() takes its rows as outputs and so gives one logit per token id.
    return linear(xn, c_.tieWordEmbeddings ? "model.embed_tokens" : "lm_head");
  }

 private:
  using Matrix = std::vector<std::vector<double>>;

  // Throws std::out_of_range for an absent name, so a missing weight ends the test instead of
  // counting as zeros. Optional biases are therefore looked up with find() in linear().
  const std::vector<double>& at(const std::string& name) const { return w_.at(name); }

  // Divides each row by its root mean square, then applies the learned weights. For the row {3, 4}
  // the mean square is 12.5 and the scale about 0.283, giving about {0.85, 1.13} with unit
  // weights. The epsilon sits inside the root and keeps an all-zero row from dividing by zero.
  Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight) const {
    Matrix y = x;
    for (auto& row : y) {
      double squares = 0;
      for (double v : row) squares += v * v;
      const double scale = 1.0 / std::sqrt(squares / double(row.size()) + c_.rmsNormEps);
      for (size_t i = 0; i < row.size(); ++i) row[i] *= scale * weight[i];
    }
    return y;
  }

  // Works out the output width from the weight's size: 128 values with 8 inputs make 16 outputs,
  // stored one output row after another. A bias is added only if the weights hold one, so the same
  // code serves both fixtures. x needs at least one row, because the input width comes from x[0].
  Matrix linear(const Matrix& x, const std::string& module) const {
    const auto& weight = at(module + ".weight");
    const auto bias = w_.find(module + ".bias");
    const size_t in = x[0].size(), out = weight.size() / in;
    Matrix y(x.size(), std::vector<double>(out));
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t o = 0; o < out; ++o) {
        double sum = bias == w_.end() ? 0.0 : bias->second[o];
        for (size_t i = 0; i < in; ++i) sum += x[t][i] * weight[o * in + i];
        y[t][o] = sum;
      }
    return y;
  }

  static void add(Matrix& x, const Matrix& y) {
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t i = 0; i < x[t].size(); ++i) x[t][i] += y[t][i];
  }

  // Gives one frequency per rotated pair, theta^(-2i/headDim). With headDim 4 and theta 10000
  // these are 1 and 0.01.
  std::vector<double> inverseFrequencies() const {
    const int64_t half = c_.headDim / 2;
    std::vector<double> inverse(half);
    for (int64_t i = 0; i < half; ++i) {
      double f = 1.0 / std::pow(c_.ropeTheta, double(2 * i) / double(c_.headDim));
      if (c_.ropeScaling) {
        const auto& r = *c_.ropeScaling;
        // The wavelength is the number of positions in one full turn, and it picks the case. With
        // old 8192, low 1, high 4 and factor 8, waves longer than 8192 are slowed 8 times and
        // those shorter than 2048 stay as they are.
        const double old = double(r.originalMaxPositionEmbeddings), wavelength = 2 * M_PI / f;
        if (wavelength > old / r.lowFreqFactor) {
          f /= r.factor;
        } else if (wavelength >= old / r.highFreqFactor) {
          // The blend joins both neighbours without a jump: smooth is 0 at the long limit and 1 at
          // the short one. With the numbers above, a wavelength of 4096 gives smooth = (2 - 1) /
          // 3, so f becomes 2/3 * f/8 + 1/3 * f, about 0.417 f.
          const double smooth = (old / wavelength - r.lowFreqFactor) / (r.highFreqFactor - r.lowFreqFactor);
          f = (1 - smooth) * f / r.factor + smooth * f;
        }
      }
      inverse[i] = f;
    }
    return inverse;
  }

  // Rotate-half: pairs (i, i + d/2).
  void rotate(double* x, int64_t position, const std::vector<double>& inverse) const {
    const size_t half = inverse.size();
    for (size_t i = 0; i < half; ++i) {
      const double c = std::cos(double(position) * inverse[i]), s = std::sin(double(position) * inverse[i]);
      // Both old values are read before either is written, since the second line still needs the
      // unrotated x[i]. Position 0 has angle 0 and leaves the head unchanged.
      const double a = x[i], b = x[i + half];
      x[i] = a * c - b * s;
      x[i + half] = b * c + a * s;
    }
  }

  lm::ModelConfig c_;
  std::map<std::string, std::vector<double>> w_;
};

class ModelTest : public lmtest::TempFolderTest {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the folder is returned for
  // reading. Reusing a name replaces config.json but keeps other files in that folder.
  fs::path writeConfig(const json& config, const std::string& name = "m") {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << config.dump();
    return folder;
  }

  // A small accepted configuration that the tests break one key at a time. It leaves out head_dim,
  // num_key_value_heads and rope_scaling, so their defaults apply.
  static json llamaConfig() {
    return {{"model_type", "llama"}, {"architectures", {"LlamaForCausalLM"}}, {"hidden_size", 8},
            {"intermediate_size", 16}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
            {"vocab_size", 10}, {"eos_token_id", 2}};
  }
};

TEST_F(ModelTest, ForwardMatchesLoopReference) {
  for (const char* name : {"tiny-llama", "tiny-qwen2"}) {
    SCOPED_TRACE(name);
    const auto model = lm::LanguageModel::load(fixtureModel(name));
    const ReferenceModel reference(fixtureModel(name));
    // Ids 0 and 511 are the two ends of the fixtures' vocabulary of 512, and the repeated 99 puts
    // the same token at neighbouring positions.
    const std::vector<int32_t> tokens = {1, 403, 22, 7, 511, 0, 260, 99, 99, 31, 2, 150};
    const auto logits = model->logits(tokens);
    const auto expected = reference.forward(tokens);
    const int64_t vocab = model->config().vocabSize;
    // The logits come as one flat run with row t starting at t * vocab. The size must hold before
    // the loop indexes it, hence ASSERT.
    ASSERT_EQ(logits.size(), tokens.size() * size_t(vocab));
    double worst = 0;
    for (size_t t = 0; t < tokens.size(); ++t)
      for (int64_t v = 0; v < vocab; ++v) worst = std::max(worst, std::abs(logits[t * vocab + v] - expected[t][v]));
    EXPECT_LT(worst, 1e-4);
  }
}

// Pins the features that make the comparison with ReferenceModel worthwhile: tied and separate
// output weights, shared key/value heads, llama3 frequency scaling and attention bias. A
// regenerated fixture that lost one would leave a branch there untested.
TEST_F(ModelTest, FixtureConfigurationsCoverBothArchitectures) {
  const auto llama = lm::ModelConfig::fromFolder(fixtureModel("tiny-llama"));
  EXPECT_EQ(llama.architecture, "LlamaForCausalLM");
  EXPECT_TRUE(llama.tieWordEmbeddings);
  EXPECT_FALSE(llama.attentionBias);
  EXPECT_LT(llama.numKeyValueHeads, llama.numAttentionHeads);
  ASSERT_TRUE(llama.ropeScaling);
  EXPECT_EQ(llama.ropeScaling->type, "llama3");
  const auto qwen = lm::ModelConfig::fromFolder(fixtureModel("tiny-qwen2"));
  EXPECT_EQ(qwen.architecture, "Qwen2ForCausalLM");
  EXPECT_TRUE(qwen.attentionBias);
  EXPECT_FALSE(qwen.tieWordEmbeddings);
  EXPECT_EQ(qwen.headDim, qwen.hiddenSize / qwen.numAttentionHeads);
  for (const auto* c : {&llama, &qwen}) {
    EXPECT_EQ(c->vocabSize, 512);
    EXPECT_EQ(c->eosTokenIds, std::vector<int32_t>{2});
  }
}

TEST_F(ModelTest, ConfigurationRules) {
  json c = llamaConfig();
  c["eos_token_id"] = json::array({2, 5});
  fs::path folder = writeConfig(c);
  std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [5, 7], "bos_token_id": 1})";
  const auto config = lm::ModelConfig::fromFolder(folder);
  // Both files contribute stop tokens, and 5, which stands in both, is listed once.
  EXPECT_EQ(config.eosTokenIds, (std::vector<int32_t>{2, 5, 7}));
  // The derived defaults: headDim is 8 / 2 = 4, and the key/value heads equal the attention heads.
  EXPECT_EQ(config.headDim, 4);
  EXPECT_EQ(config.numKeyValueHeads, 2);
  EXPECT_FALSE(config.ropeScaling);
  // Counted by hand: 160 for the embedding and a separate output matrix, 256 for four attention
  // projections, 384 for three feed-forward matrices, 16 for the layer's two norms and 8 for the
  // final norm, 824 in all.
  EXPECT_EQ(config.parameterCount(), 2 * 10 * 8 + (8 * 8 * 4 + 3 * 8 * 16 + 2 * 8) + 8);

  struct Case {
    const char* key;
    json value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"model_type", "mistral", "unsupported model_type 'mistral'"},
      {"hidden_size", nullptr, "\"hidden_size\" is missing"},
      {"num_key_value_heads", 3, "\"num_key_value_heads\" must divide"},
      {"hidden_act", "gelu", "'gelu' is not supported"},
      {"rope_scaling", {{"rope_type", "yarn"}, {"factor", 2.0}}, "type 'yarn' is not supported"},
      {"vocab_size", "many", "\"vocab_size\" must be an integer"},
      // Shape values a hostile file sets to 2^31 fail on one line naming the key.
      {"hidden_size", int64_t{1} << 31, "\"hidden_size\" is 2147483648, more than the 65536 this runtime supports"},
      {"intermediate_size", int64_t{1} << 31, "\"intermediate_size\" is 2147483648, more than"},
      {"num_attention_heads", int64_t{1} << 31, "\"num_attention_heads\" is 2147483648, more than"},
      {"head_dim", int64_t{1} << 31, "\"head_dim\" is 2147483648, more than"},
      {"num_hidden_layers", int64_t{1} << 31, "\"num_hidden_layers\" is 2147483648, more than"},
      {"vocab_size", int64_t{1} << 31, "\"vocab_size\" is 2147483648, more than"},
      {"max_position_embeddings", int64_t{1} << 31, "\"max_position_embeddings\" is 2147483648, more than"},
  };
  for (const Case& k : cases) {
    json bad = llamaConfig();
    // A null value stands for leaving the key out, not for writing a JSON null.
    if (k.value.is_null()) bad.erase(k.key);
    else bad[k.key] = k.value;
    // Keys that occur twice, such as hidden_size, share a folder; the later case simply overwrites
    // config.json.
    const fs::path f = writeConfig(bad, std::string("bad-") + k.key);
    try {
      lm::ModelConfig::fromFolder(f);
      // Reports without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << k.key << " accepted";
    } catch (const lm::ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(k.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find((f / "config.json").string()), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(lm::ModelConfig::fromFolder(dir_ / "absent"), lm::ModelError);
}

// Values with which the model could only compute not-a-number logits, or
// stop on a token it does not have, are refused naming the file and key.
TEST_F(ModelTest, TokenIdsOutsideTheVocabularyAndNonPositiveEpsilonAreRefused) {
  struct Case {
    const char* key;
    json value;
    std::string expected;
  };
  // 10 is the first id past the end. 4294967296 is 2^32, which cut to 32 bits would turn into the
  // valid id 0, so the range has to be checked on the full value.
  const std::vector<Case> cases = {
      {"bos_token_id", 100000, "\"bos_token_id\" holds 100000, outside the vocabulary of 10 tokens (ids 0 to 9)"},
      {"bos_token_id", -1, "\"bos_token_id\" holds -1, outside the vocabulary of 10 tokens"},
      {"bos_token_id", 10, "\"bos_token_id\" holds 10, outside"},
      {"eos_token_id", -5, "\"eos_token_id\" holds -5, outside the vocabulary of 10 tokens"},
      {"eos_token_id", json::array({2, 4294967296}), "\"eos_token_id\" holds 4294967296, outside"},
      {"rms_norm_eps", -1, "\"rms_norm_eps\" must be a positive number"},
      {"rms_norm_eps", 0, "\"rms_norm_eps\" must be a positive number"},
  };
  // Folders are numbered here because several cases share a key.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    json bad = llamaConfig();
    bad[k.key] = k.value;
    const fs::path f = writeConfig(bad, "bad-" + std::to_string(i));
    try {
      lm::ModelConfig::fromFolder(f);
      ADD_FAILURE() << k.key << " " << k.value.dump() << " accepted";
    } catch (const lm::ModelError& e) {
      // rfind with position 0 matches only at the start, so the message must open with the file's
      // path followed by the expected text.
      EXPECT_EQ(std::string(e.what()).rfind((f / "config.json").string() + ": " + k.expected, 0), 0u) << e.what();
    }
  }
  // config.json is valid here, so the message has to blame generation_config.json, where 2 is in
  // range and 99 is not.
  const fs::path folder = writeConfig(llamaConfig(), "generation");
  std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [2, 99]})";
  try {
    lm::ModelConfig::fromFolder(folder);
    ADD_FAILURE() << "generation_config.json's eos_token_id 99 accepted";
  } catch (const lm::ModelError& e) {
    EXPECT_EQ(std::string(e.what()), (folder / "generation_config.json").string() +
                                         ": \"eos_token_id\" holds 99, outside the vocabulary of 10 tokens (ids 0 to 9)");
  }
}

// config.json counting fewer layers than the weights hold describes some
// other model; running the first layers alone would answer as a broken one.
TEST_F(ModelTest, WeightsForMoreLayersThanTheConfigurationCountsAreRefused) {
  const fs::path folder = dir_ / "fewer";
  fs::create_directories(folder);
  // Works on a copy, so the shared fixture stays as it is.
  for (const auto& entry : fs::directory_iterator(fixtureModel("tiny-llama")))
    fs::copy(entry.path(), folder / entry.path().filename());
  json config = json::parse(std::ifstream(folder / "config.json"));
  const int64_t layers = config["num_hidden_layers"];
  config["num_hidden_layers"] = layers - 1;
  // Removing the copy first lets the new file be written even if the copy came out read-only.
  fs::remove(folder / "config.json");
  std::ofstream(folder / "config.json") << config.dump();
  try {
    lm::LanguageModel::load(folder);
    ADD_FAILURE() << "loaded " << layers - 1 << " of " << layers << " layers";
  } catch (const lm::ModelError& e) {
    // The same number plays two parts: the index of the extra layer and the lowered layer count.
    // For 3 layers, layer 2 is the extra one and the configuration counts 2, layers 0 to 1.
    const std::string last = std::to_string(layers - 1);
    EXPECT_NE(std::string(e.what()).find("belongs to layer " + last + ", but config.json (\"num_hidden_layers\" " +
                                         last + ") counts layers 0 to " + std::to_string(layers - 2) + " only"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).rfind((folder / "model.safetensors").string() + ": tensor 'model.layers." + last, 0), 0u)
        << e.what();
  }
}

TEST_F(ModelTest, WeightsThatDoNotFitTheConfigurationFailNamingTheTensor) {
  const fs::path folder = writeConfig(llamaConfig());
  // The 80 values fit both [10, 8] and [8, 10], so the second file below is wrong in its shape
  // only, not in its size.
  const std::vector<float> embed(10 * 8, 0.1f);
  st::writeF32(folder / "model.safetensors", {{"model.embed_tokens.weight", {10, 8}, embed}});
  try {
    lm::LanguageModel::load(folder);
    ADD_FAILURE() << "loaded without layers";
  } catch (const lm::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("model.layers.0.input_layernorm.weight"), std::string::npos) << e.what();
  }
  st::writeF32(folder / "model.safetensors", {{"model.embed_tokens.weight", {8, 10}, embed}});
  try {
    lm::LanguageModel::load(folder);
    ADD_FAILURE() << "loaded a transposed embedding";
  } catch (const lm::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("'model.embed_tokens.weight' has shape [8, 10]"), std::string::npos) << e.what();
  }
  const auto model = lm::LanguageModel::load(fixtureModel("tiny-llama"));
  // The vocabulary has 512 tokens, so 512 is the first id outside it.
  EXPECT_THROW(model->logits(std::vector<int32_t>{1, 512}), lm::ModelError);
}

TEST_F(ModelTest, TargetLossEqualsMaskedCrossEntropyOfFullLogits) {
  const auto model = lm::LanguageModel::load(fixtureModel("tiny-qwen2"));
  const std::vector<int32_t> tokens = {1, 40, 41, 300, 7, 9, 2, 77, 5};
  // mask[t] weighs the prediction of tokens[t + 1], so 9 tokens take 8 entries. The ones at 2, 3,
  // 5 and 6 select the targets 300, 7, 2 and 77.
  const std::vector<float> mask = {0, 0, 1, 1, 0, 1, 1, 0};
  // The last token is a target only and is never fed in.
  const auto logits = model->logits(std::span<const int32_t>(tokens.data(), tokens.size() - 1));
  const int64_t vocab = model->config().vocabSize;
  double sum = 0, count = 0;
  for (size_t t = 0; t < mask.size(); ++t) {
    const float* row = &logits[t * vocab];
    double max = -INFINITY, total = 0;
    for (int64_t v = 0; v < vocab; ++v) max = std::max(max, double(row[v]));
    for (int64_t v = 0; v < vocab; ++v) total += std::exp(row[v] - max);
    // Cross entropy is the log of the summed exponentials minus the target's logit. Adding max
    // back undoes the shift that kept the exponentials from overflowing.
    sum += mask[t] * (max + std::log(total) - row[tokens[t + 1]]);
    count += mask[t];
  }
  torch::NoGradGuard noGrad;
  const auto loss = lm::torchapi::targetLoss(*model, tokens, mask);
  EXPECT_EQ(loss.count, 4);
  EXPECT_NEAR(loss.sum.item<double>(), sum, 1e-4);
  EXPECT_NEAR(loss.loss.item<double>(), sum / count, 1e-5);

  // The tensor-level forward agrees with the plain one.
  const auto ids = torch::tensor(std::vector<int64_t>(tokens.begin(), tokens.end() - 1)).unsqueeze(0);
  const auto full = lm::torchapi::forward(*model, ids);
  ASSERT_EQ(full.sizes(), (std::vector<int64_t>{1, int64_t(tokens.size()) - 1, vocab}));
  // Index vocab + 3 is token 3 at position 1. The comparison is exact, so both entry points must
  // produce identical floats; contiguous() makes the flat index valid.
  EXPECT_EQ(full.contiguous().data_ptr<float>()[vocab + 3], logits[vocab + 3]);
  // Three mask entries cannot pair with nine tokens.
  EXPECT_THROW(lm::torchapi::targetLoss(*model, tokens, std::vector<float>(3, 1.0f)), lm::ModelError);
}

}  // namespace
