/*
 * Checks LoRA adapters from the file on disk to their effect on a model's logits. The helpers
 * write small synthetic adapter folders, which the tests read back through `MLXLoRAAdapter::from`.
 * The first tests need no model and cover key pairing, configuration decoding and error reports.
 * The fixture tests load tiny-llama, record its logits before an adapter touches it, and compare
 * against that baseline after load, unload, fuse and failed loads.
 */
#include "inference/MLXLoRAAdapter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "InferenceTestSupport.h"
#include "assistant/JsonFields.h"
#include "base/Files.h"

namespace inference {
namespace {

namespace fs = std::filesystem;
using Error = MLXLoRAAdapter::AdapterError;
using testing::TemporaryFolder;
using testing::writeText;

// `value` scales the fill pattern, whose factors run from -6 to 6, so the default gives elements
// between -0.3 and 0.3.
struct Array {
  std::string name;
  std::vector<int64_t> shape;
  float value = 0.05f;
};

// An adapter folder with the given configuration and arrays (each filled
// with a small pattern so that it changes the model's answers).
fs::path writeAdapter(const fs::path& folder, const std::string& config, const std::vector<Array>& arrays) {
  fs::create_directories(folder);
  writeText(folder / "adapter_config.json", config);
  std::vector<std::vector<float>> values;
  std::vector<lm::safetensors::F32Tensor> tensors;
  for (const Array& a : arrays) {
    int64_t n = 1;
    for (int64_t d : a.shape) n *= d;
    // The reference holds only until the next `emplace_back`, which may move the vectors, so each
    // array is filled before another is added.
    std::vector<float>& v = values.emplace_back(static_cast<size_t>(n));
    // 7919 leaves 2 when divided by 13, so the factor is (2i mod 13) - 6: index 0 gives -6, index
    // 1 gives -4 and index 7 gives -5. With the default `value` these become -0.3, -0.2 and -0.25.
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = a.value * float((i * 7919) % 13 - 6);
  }
  // The tensors are built in a second loop, once `values` has its final size and its elements no
  // longer move.
  for (size_t i = 0; i < arrays.size(); ++i) tensors.push_back({arrays[i].name, arrays[i].shape, values[i]});
  lm::safetensors::writeF32(folder / "adapters.safetensors", tensors);
  return folder;
}

// The rank here has to agree with the default rank of `pairs`; the "another rank" case below
// relies on a mismatch being refused.
const std::string kConfig = R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2.0},"num_layers":2})";

// LoRA pairs for tiny-llama (hidden 48; q 4x12 = 48 outputs, v 2x12 = 24) at rank 4.
std::vector<Array> pairs(int layer, int rank = 4) {
  const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.";
  // Listed out of order on purpose of the checks: v_proj stands before q_proj, while the expected
  // targets are sorted.
  return {{p + "v_proj.lora_b", {rank, 24}},
          {p + "q_proj.lora_a", {48, rank}},
          {p + "q_proj.lora_b", {rank, 48}},
          {p + "v_proj.lora_a", {48, rank}}};
}

// Appends to a copy of the left side, so `pairs(2) + pairs(1)` lists layer 2 first and the reading
// test can tell sorted targets from file order.
std::vector<Array> operator+(std::vector<Array> a, const std::vector<Array>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MLXLoRAAdapter, FindsCompletePairsInOrder) {
  // A key that is neither half of a pair, such as "other.weight", is ignored as long as a complete
  // pair exists. Alone, such a key raises the error checked next.
  EXPECT_EQ(MLXLoRAAdapter::targetPaths({"z.q.lora_b", "a.k.lora_a", "z.q.lora_a", "a.k.lora_b", "other.weight"}, "f"),
            (std::vector<std::string>{"a.k", "z.q"}));
  try {
    MLXLoRAAdapter::targetPaths({"model.norm.weight"}, "/a/adapters.safetensors");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::Case::noLoRAWeights);
    EXPECT_STREQ(e.what(), "MLX adapter contains no lora_a/lora_b weights: /a/adapters.safetensors");
    EXPECT_EQ(e.description(), "noLoRAWeights(\"/a/adapters.safetensors\")");
  }
  try {
    // Half a pair is an error of its own, and the message names the module path without the
    // `.lora_a` suffix.
    MLXLoRAAdapter::targetPaths({"model.layers.1.self_attn.q_proj.lora_a"}, "f");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "MLX adapter has an incomplete LoRA pair for model.layers.1.self_attn.q_proj");
  }
}

TEST(MLXLoRAAdapter, ReadsTheFolderAndReportsWhatIsWrong) {
  TemporaryFolder folder;
  MLXLoRAAdapter adapter = MLXLoRAAdapter::from(writeAdapter(folder / "good", kConfig, pairs(2) + pairs(1)));
  EXPECT_EQ(adapter.rank, 4);
  EXPECT_FLOAT_EQ(adapter.scale, 2.0f);
  EXPECT_EQ(adapter.targets,
            (std::vector<std::string>{"model.layers.1.self_attn.q_proj", "model.layers.1.self_attn.v_proj",
                                      "model.layers.2.self_attn.q_proj", "model.layers.2.self_attn.v_proj"}));
  // Two layers with two modules each, and two arrays per module, make eight tensors.
  EXPECT_EQ(adapter.parameters->tensors().size(), 8u);

  fs::create_directories(folder / "empty");
  EXPECT_THROW(MLXLoRAAdapter::from(folder / "empty"), base::FileError);
  // In turn: cut-off JSON, no `lora_parameters`, no `scale`, and a rank given as a string, which
  // is not converted. The folder has no weights file, so the expected error also shows that the
  // configuration is decoded before the weights are opened.
  for (const char* config : {"{", R"({"fine_tune_type":"lora"})", R"({"fine_tune_type":"lora","lora_parameters":{"rank":4}})",
                             R"({"fine_tune_type":"lora","lora_parameters":{"rank":"4","scale":2}})"}) {
    writeText(folder / "bad" / "adapter_config.json", config);
    EXPECT_THROW(MLXLoRAAdapter::from(folder / "bad"), assistant::DecodingError) << config;
  }
  // The type is matched by exact case: "LoRA" is refused although the message uses that spelling,
  // and only the "lora" of `kConfig` is seen to pass.
  for (const char* type : {"dora", "LoRA"}) {
    writeText(folder / "type" / "adapter_config.json",
              std::string(R"({"fine_tune_type":")") + type + R"(","lora_parameters":{"rank":4,"scale":2}})");
    try {
      MLXLoRAAdapter::from(folder / "type");
      FAIL() << type;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "MLX adapter type '" + std::string(type) + "' is not supported; expected LoRA");
    }
  }
  // With a valid configuration but no weights file, the error comes from the safetensors library
  // and not from the adapter class.
  writeText(folder / "noweights" / "adapter_config.json", kConfig);
  EXPECT_THROW(MLXLoRAAdapter::from(folder / "noweights"), lm::safetensors::SafetensorsError);
  try {
    MLXLoRAAdapter::from(writeAdapter(folder / "nolora", kConfig, {{"model.norm.weight", {48}}}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.payload, (folder / "nolora" / "adapters.safetensors").string());
  }
}

class AdapterOnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path model = testing::fixtureModel("tiny-llama");
    // A skip in `SetUp` also keeps the test body from running, so the tests can use `lm` without a
    // null check.
    if (model.empty()) GTEST_SKIP() << "no tiny-llama fixture under " CORVANE_FIXTURES_DIR;
    lm = lm::LanguageModel::load(model);
    before = lm->logits(prompt);
  }
  MLXLoRAAdapter adapterWith(const std::vector<Array>& arrays, const std::string& config = kConfig) {
    // The counter gives each adapter its own subfolder, so several adapters in one test do not
    // overwrite each other's files.
    static int count = 0;
    return MLXLoRAAdapter::from(writeAdapter(folder / std::to_string(count++), config, arrays));
  }
  // Paths come in the order the model lists its modules, which the load test expects to equal the
  // sorted `targets`.
  std::vector<std::string> loraModules() const {
    std::vector<std::string> out;
    for (const auto& m : lm->modules())
      if (m.kind == ::lm::LanguageModel::ModuleKind::lora) out.push_back(m.path);
    return out;
  }
  TemporaryFolder folder;
  std::unique_ptr<::lm::LanguageModel> lm;
  std::vector<int32_t> prompt = {1, 42, 77, 300, 12};
  std::vector<float> before;
};

TEST_F(AdapterOnModel, LoadChangesTheModelAndUnloadRestoresItExactly) {
  MLXLoRAAdapter adapter = adapterWith(pairs(2) + pairs(0));
  adapter.load(*lm);
  EXPECT_EQ(loraModules(), adapter.targets);
  std::vector<float> loaded = lm->logits(prompt);
  EXPECT_NE(loaded, before);

  adapter.unload(*lm);
  EXPECT_TRUE(loraModules().empty());
  // Compared exactly, not within a tolerance: taking the adapter's change back out by subtraction
  // could leave rounding differences.
  EXPECT_EQ(lm->logits(prompt), before);
  adapter.unload(*lm);  // nothing to take off: nothing changes, nothing fails
  EXPECT_EQ(lm->logits(prompt), before);

  // Fusing starts from the plain model, since the adapter was just unloaded, and leaves no LoRA
  // modules behind. The logits may differ slightly from the loaded ones because merged weights
  // round differently, hence the tolerance.
  adapter.fuse(*lm);
  EXPECT_TRUE(loraModules().empty());
  std::vector<float> fused = lm->logits(prompt);
  for (size_t i = 0; i < fused.size(); ++i) ASSERT_NEAR(fused[i], loaded[i], 1e-4) << i;
}

// A load either succeeds or leaves the model as it was. Most cases put a bad entry beside a valid
// pair, so that a load which stops halfway would leave LoRA modules to be found. In the "top" and
// layer 9 cases the bad target also sorts after the valid ones.
TEST_F(AdapterOnModel, AFailedLoadPutsTheLayersBack) {
  struct Case {
    const char* what;
    std::vector<Array> arrays;
    std::string config;
    std::optional<Error::Case> error;  // nothing: the library's own failure
  } cases[] = {
      {"an array no parameter has", pairs(1) + std::vector<Array>{{"model.norm.bias", {48}}}, kConfig, std::nullopt},
      {"another rank", pairs(1, 2), kConfig, std::nullopt},
      {"a target without a dot", pairs(1) + std::vector<Array>{{"top.lora_a", {48, 4}}, {"top.lora_b", {4, 48}}},
       kConfig, Error::Case::missingModule},
      {"no such module", pairs(0) + std::vector<Array>{{"model.layers.9.self_attn.q_proj.lora_a", {48, 4}},
                                                     {"model.layers.9.self_attn.q_proj.lora_b", {4, 48}}},
       kConfig, Error::Case::missingModule},
      {"not a linear layer", pairs(0) + std::vector<Array>{{"model.layers.0.self_attn.lora_a", {48, 4}},
                                                         {"model.layers.0.self_attn.lora_b", {4, 48}}},
       kConfig, Error::Case::unsupportedModule},
  };
  // The cases share one model, so layers left behind by one would also spoil the baseline
  // comparison of the next.
  for (const auto& c : cases) {
    MLXLoRAAdapter adapter = adapterWith(c.arrays, c.config);
    try {
      adapter.load(*lm);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const Error& e) {
      // When `error` is empty this comparison fails for any adapter error, so those cases pass
      // only through the `ModelError` branch below.
      EXPECT_EQ(std::optional(e.kind), c.error) << c.what << ": " << e.what();
    } catch (const ::lm::ModelError& e) {
      EXPECT_FALSE(c.error.has_value()) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(loraModules().empty()) << c.what;
    EXPECT_EQ(lm->logits(prompt), before) << c.what;
  }
}

}  // namespace
}  // namespace inference
