// corvane-make-fixtures: writes model folders with random weights in the
// Hugging Face layout (config.json, model.safetensors, tokenizer files).
//
//   corvane-make-fixtures --tokenizer <folder> --out <models folder>
//       tiny-llama and tiny-qwen2 for the tests, with the tokenizer files of
//       <folder> (the shipped stories260K model: vocabulary 512, Q:/A: template)
//   corvane-make-fixtures --bench <folder> [--tokenizer <folder>] [--dtype bf16]
//       one model at the 135M shape for the benchmarks; with --dtype bf16 its
//       weights are stored as bfloat16 (the same values, rounded)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/Files.h"
#include "lm/Safetensors.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The functions below fill this by position, so a member added or moved here shifts their values.
// `hidden` equals heads * headDim in the three shapes, for example 4 * 12 = 48.
struct Shape {
  std::string modelType, architecture;
  int64_t hidden, intermediate, layers, heads, kvHeads, headDim, vocab, maxPositions;
  double ropeTheta, rmsEps;
  // With explicitHeadDim false, config.json has no head_dim and a reader must derive it as hidden
  // / heads, 64 / 4 = 16 for tiny-qwen2.
  bool tied, qkvBias, explicitHeadDim;
  bool llama3Scaling = false;
  float weightStd;  // 0: 1/sqrt(in), keeping activations near unit size
  float embedStd;
  uint64_t seed;
};

// Between them the two tiny shapes cover both sides of the switches: this one has tied embeddings,
// an explicit head size and scaled rotary positions, the other has query, key and value biases and
// its own output matrix.
Shape tinyLlama() {
  return {"llama", "LlamaForCausalLM", 48, 128, 3, 4, 2, 12, 512, 512, 10000.0, 1e-5,
          true, false, true, true, 0.0f, 0.3f, 1};
}

Shape tinyQwen2() {
  return {"qwen2", "Qwen2ForCausalLM", 64, 96, 2, 4, 2, 16, 512, 512, 1000000.0, 1e-6,
          false, true, false, false, 0.0f, 0.3f, 2};
}

// The count works out as 49152 * 576 = 28,311,552 for the embedding, 30 layers of 3,540,096 and
// 576 for the last norm: 134,515,008 parameters.
Shape bench135M() {
  return {"llama", "LlamaForCausalLM", 576, 1536, 30, 9, 3, 64, 49152, 2048, 10000.0, 1e-5,
          true, false, true, false, 0.02f, 0.02f, 3};
}

// The standard fixes the output of mt19937_64 but not the algorithm of std::normal_distribution,
// which may differ between libraries.
class Normal {
 public:
  explicit Normal(uint64_t seed) : engine_(seed) {}
  // Takes two draws for each value and drops the sine partner, so there is no cached half to carry
  // between calls.
  float operator()() {
    // Box-Muller from the engine's raw bits, the same numbers everywhere.
    const double u1 = (double(engine_() >> 11) + 1.0) * 0x1.0p-53;
    // The top 53 bits fit a double exactly. u2 lies in [0, 1), while the added 1 puts u1 in (0,
    // 1], so the logarithm does not see zero.
    const double u2 = double(engine_() >> 11) * 0x1.0p-53;
    return float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
  }
  // One draw from the same engine, so mixing it with normal values shifts what follows. The cast
  // to float can round the largest draws up to 1.
  float uniform() { return float(double(engine_() >> 11) * 0x1.0p-53); }

 private:
  std::mt19937_64 engine_;
};

// Parallel lists: entry i of each describes the same tensor, so they must grow together through
// add().
struct Weights {
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::vector<float>> values;

  void add(const std::string& name, std::vector<int64_t> shape, std::vector<float> data) {
    names.push_back(name);
    shapes.push_back(std::move(shape));
    values.push_back(std::move(data));
  }
};

std::vector<float> normal(Normal& rng, int64_t count, float std) {
  std::vector<float> v(static_cast<size_t>(count));
  for (float& x : v) x = rng() * std;
  return v;
}

// Writes the configuration first and the weights last, replacing files of the same names. Only the
// stored type varies with `storedAs`; the values are drawn as floats either way.
void writeModel(const Shape& s, const fs::path& folder, lm::safetensors::Dtype storedAs = lm::safetensors::Dtype::F32) {
  fs::create_directories(folder);
  ordered_json config = {
      {"architectures", {s.architecture}},
      {"model_type", s.modelType},
      {"hidden_size", s.hidden},
      {"intermediate_size", s.intermediate},
      {"num_hidden_layers", s.layers},
      {"num_attention_heads", s.heads},
      {"num_key_value_heads", s.kvHeads},
  };
  if (s.explicitHeadDim) config["head_dim"] = s.headDim;
  config["vocab_size"] = s.vocab;
  config["max_position_embeddings"] = s.maxPositions;
  config["rms_norm_eps"] = s.rmsEps;
  config["rope_theta"] = s.ropeTheta;
  if (s.llama3Scaling)
    config["rope_scaling"] = {{"rope_type", "llama3"}, {"factor", 4.0}, {"low_freq_factor", 1.0},
                              {"high_freq_factor", 4.0}, {"original_max_position_embeddings", 64}};
  config["hidden_act"] = "silu";
  config["tie_word_embeddings"] = s.tied;
  config["bos_token_id"] = 1;
  config["eos_token_id"] = 2;
  // Must agree with the type passed to safetensors::write below.
  config["torch_dtype"] = storedAs == lm::safetensors::Dtype::BF16 ? "bfloat16" : "float32";
  base::writeFileAtomically(folder / "config.json", config.dump(1) + "\n");
  base::writeFileAtomically(folder / "generation_config.json",
                            ordered_json{{"bos_token_id", 1}, {"eos_token_id", {2}}}.dump(1) + "\n");

  // One generator feeds the whole model, so a tensor's values depend on everything drawn before
  // it. Adding, dropping or reordering a tensor changes the later ones for the same seed.
  Normal rng(s.seed);
  Weights w;
  auto linear = [&](const std::string& name, int64_t out, int64_t in) {
    // A sum of `in` products with weights of variance 1/in keeps the variance of its inputs; for
    // in = 48 the deviation is about 0.144.
    const float std = s.weightStd > 0 ? s.weightStd : float(1.0 / std::sqrt(double(in)));
    w.add(name + ".weight", {out, in}, normal(rng, out * in, std));
  };
  auto norm = [&](const std::string& name) {
    std::vector<float> v(static_cast<size_t>(s.hidden));
    // Scales spread from 0.8 to 1.2 instead of all being 1, so leaving a norm's weight out changes
    // the model's output.
    for (float& x : v) x = 0.8f + 0.4f * rng.uniform();
    w.add(name + ".weight", {s.hidden}, std::move(v));
  };
  // Fewer key/value heads make those projections narrower: tiny-llama has 4 * 12 = 48 for queries
  // and 2 * 12 = 24 for keys and values.
  const int64_t qOut = s.heads * s.headDim, kvOut = s.kvHeads * s.headDim;
  w.add("model.embed_tokens.weight", {s.vocab, s.hidden}, normal(rng, s.vocab * s.hidden, s.embedStd));
  for (int64_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    linear(p + "self_attn.q_proj", qOut, s.hidden);
    linear(p + "self_attn.k_proj", kvOut, s.hidden);
    linear(p + "self_attn.v_proj", kvOut, s.hidden);
    if (s.qkvBias) {
      w.add(p + "self_attn.q_proj.bias", {qOut}, normal(rng, qOut, 0.1f));
      w.add(p + "self_attn.k_proj.bias", {kvOut}, normal(rng, kvOut, 0.1f));
      w.add(p + "self_attn.v_proj.bias", {kvOut}, normal(rng, kvOut, 0.1f));
    }
    // Maps the joined heads back to the hidden size, so its input and output are swapped against
    // q_proj.
    linear(p + "self_attn.o_proj", s.hidden, qOut);
    linear(p + "mlp.gate_proj", s.intermediate, s.hidden);
    linear(p + "mlp.up_proj", s.intermediate, s.hidden);
    linear(p + "mlp.down_proj", s.hidden, s.intermediate);
    norm(p + "input_layernorm");
    norm(p + "post_attention_layernorm");
  }
  norm("model.norm");
  // A tied model stores no output matrix; tie_word_embeddings in the configuration tells the
  // reader to use the embedding in its place.
  if (!s.tied) linear("lm_head", s.vocab, s.hidden);

  std::vector<lm::safetensors::F32Tensor> tensors;
  for (size_t i = 0; i < w.names.size(); ++i) tensors.push_back({w.names[i], w.shapes[i], w.values[i]});
  // Written under another name in the same folder and then renamed, so a failed write does not
  // leave a partial model.safetensors under the final name.
  const fs::path temporary = folder / "model.safetensors.tmp";
  lm::safetensors::write(temporary, tensors, storedAs);
  fs::rename(temporary, folder / "model.safetensors");
}

// The target folder must exist already; main calls writeModel first, which creates it.
void copyTokenizer(const fs::path& from, const fs::path& folder) {
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    const fs::path source = from / name;
    if (!fs::is_regular_file(source)) throw std::runtime_error("no " + source.string());
    // The shipped files are read-only; a copy of them must stay replaceable.
    fs::remove(folder / name);
    // copy_file without options fails if the target exists, hence the removal before it, which
    // does nothing for a missing file.
    fs::copy_file(source, folder / name);
    // The copy takes over the source's permissions, so a read-only source gives a read-only copy
    // until the owner's write bit is added.
    fs::permissions(folder / name, fs::perms::owner_write, fs::perm_options::add);
  }
}

// Returns 2 for a wrong command line, apart from the 1 that main returns for a failure while
// writing.
int usage() {
  std::fprintf(stderr,
               "usage: corvane-make-fixtures --tokenizer <folder> --out <models folder>\n"
               "       corvane-make-fixtures --bench <folder> [--tokenizer <folder>] [--dtype f32|bf16]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tokenizer, out, bench;
  lm::safetensors::Dtype storedAs = lm::safetensors::Dtype::F32;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so an argument in last place is an error whatever it is.
    if (i + 1 >= argc) return usage();
    if (arg == "--tokenizer") tokenizer = argv[++i];
    else if (arg == "--out") out = argv[++i];
    else if (arg == "--bench") bench = argv[++i];
    else if (arg == "--dtype") {
      const std::string dtype = argv[++i];
      if (dtype == "bf16") storedAs = lm::safetensors::Dtype::BF16;
      else if (dtype != "f32") return usage();
    }
    else return usage();
  }
  try {
    // --bench takes precedence: --out is ignored beside it, and the tokenizer is optional here but
    // required for the tiny models.
    if (!bench.empty()) {
      writeModel(bench135M(), bench, storedAs);
      if (!tokenizer.empty()) copyTokenizer(tokenizer, bench);
      return 0;
    }
    if (out.empty() || tokenizer.empty()) return usage();
    for (const auto& [name, shape] : {std::pair{"tiny-llama", tinyLlama()}, std::pair{"tiny-qwen2", tinyQwen2()}}) {
      // The tiny models are written as float32; --dtype affects the benchmark model alone.
      writeModel(shape, out / name);
      copyTokenizer(tokenizer, out / name);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-make-fixtures: %s\n", e.what());
    return 1;
  }
}
