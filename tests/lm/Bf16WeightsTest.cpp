// A model folder stored as bfloat16: its large matrices stay bfloat16 in
// memory and the model answers, trains and fuses exactly as the same values
// held as float32 would.
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "LmTestSupport.h"
#include "lm/Model.h"
#include "lm/Safetensors.h"
#include "lm/torch/Kernels.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;
namespace st = lm::safetensors;
using torch::Tensor;

namespace {

const std::vector<int32_t> kTokens = {1, 20, 310, 44, 5, 9, 120, 2, 66, 17, 400, 3};
const std::vector<float> kMask = {0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1};

class Bf16WeightsTest : public lmtest::TempFolderTest {
 protected:
  // A copy of fixture `name` whose weights are rounded to bfloat16 and stored
  // as `storedAs(tensor name)`: the same values either way.
  fs::path copyOf(const char* name, const std::string& label, const std::function<st::Dtype(const std::string&)>& storedAs) {
    const fs::path from = lmtest::fixtureModel(name), to = dir_ / (std::string(name) + "-" + label);
    if (fs::exists(to)) return to;  // written before in this test
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
      if (entry.path().filename() != "model.safetensors") fs::copy_file(entry.path(), to / entry.path().filename());
    const auto file = st::File::open(from / "model.safetensors");
    std::map<st::Dtype, std::vector<st::F32Tensor>> tensors;
    // Rounded values, kept alive until written.
    std::vector<std::vector<float>> rounded;
    rounded.reserve(file->tensors().size());
    for (const st::TensorInfo& info : file->tensors()) {
      rounded.push_back(st::toFloat32(info));
      for (float& v : rounded.back()) v = std::bit_cast<float>(uint32_t(st::floatToBfloat16(v)) << 16);
      tensors[storedAs(info.name)].push_back({info.name, info.shape, rounded.back()});
    }
    if (tensors.size() == 1) {
      st::write(to / "model.safetensors", tensors.begin()->second, tensors.begin()->first);
      return to;
    }
    // Both kinds: two shards behind an index.
    nlohmann::json map = nlohmann::json::object();
    int shard = 0;
    for (const auto& [dtype, list] : tensors) {
      const std::string shardName = "model-0000" + std::to_string(++shard) + "-of-00002.safetensors";
      st::write(to / shardName, list, dtype);
      for (const auto& t : list) map[t.name] = shardName;
    }
    std::ofstream(to / "model.safetensors.index.json") << nlohmann::json{{"metadata", {}}, {"weight_map", map}}.dump();
    return to;
  }

  fs::path allAs(const char* name, st::Dtype dtype) {
    return copyOf(name, st::dtypeName(dtype), [dtype](const std::string&) { return dtype; });
  }

  static std::map<std::string, torch::ScalarType> dtypes(lm::LanguageModel& model) {
    std::map<std::string, torch::ScalarType> result;
    for (const auto& [name, tensor] : lm::torchapi::parameters(model)) result[name] = tensor.scalar_type();
    return result;
  }

  static double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
  }

  // fn() with the many-row bfloat16 products on the core's bfloat16 dot
  // products (where it has them) and widened for libtorch's multiply.
  static void forEachProductPath(const std::function<void()>& fn) {
    const bool previous = lm::kernels::allowBf16DotProducts(true);
    for (const bool dotProducts : {true, false}) {
      SCOPED_TRACE(dotProducts ? "dot products" : "widened");
      lm::kernels::allowBf16DotProducts(dotProducts);
      fn();
    }
    lm::kernels::allowBf16DotProducts(previous);
  }

  static std::vector<int32_t> greedy(lm::LanguageModel& model) {
    lm::GenerateParameters parameters;
    parameters.maxTokens = 24;
    parameters.stopTokens = {};
    return model.generate(std::vector<int32_t>(kTokens.begin(), kTokens.begin() + 5), parameters).tokens;
  }
};

TEST_F(Bf16WeightsTest, MatricesStayBfloat16AndAnswerAsTheirFloat32Values) {
  for (const char* name : {"tiny-llama", "tiny-qwen2"}) {
    SCOPED_TRACE(name);
    auto reference = lm::LanguageModel::load(allAs(name, st::Dtype::F32));
    auto model = lm::LanguageModel::load(allAs(name, st::Dtype::BF16));
    for (const auto& [parameter, dtype] : dtypes(*model)) {
      const bool matrix = parameter.ends_with("_proj.weight") || parameter == "model.embed_tokens.weight" ||
                          parameter == "lm_head.weight";
      EXPECT_EQ(dtype, matrix ? torch::kBFloat16 : torch::kFloat) << parameter;
    }
    // The prompt goes through the many-row product, each decoded token
    // through the few-row kernel: both paths read the bfloat16 weights.
    forEachProductPath([&] {
      EXPECT_LT(maxDifference(model->logits(kTokens), reference->logits(kTokens)), 1e-5);
      EXPECT_EQ(greedy(*model), greedy(*reference));
    });
  }
}

TEST_F(Bf16WeightsTest, AFusedProjectionWithAFloat32PartIsHeldAsFloat32) {
  const fs::path mixed = copyOf("tiny-qwen2", "mixed", [](const std::string& tensor) {
    return tensor.find("k_proj.weight") != std::string::npos ? st::Dtype::F32 : st::Dtype::BF16;
  });
  auto model = lm::LanguageModel::load(mixed);
  auto reference = lm::LanguageModel::load(allAs("tiny-qwen2", st::Dtype::F32));
  const auto kinds = dtypes(*model);
  EXPECT_EQ(kinds.at("model.layers.0.self_attn.q_proj.weight"), torch::kFloat);  // fused with k_proj
  EXPECT_EQ(kinds.at("model.layers.0.mlp.up_proj.weight"), torch::kBFloat16);
  EXPECT_LT(maxDifference(model->logits(kTokens), reference->logits(kTokens)), 1e-5);
}

TEST_F(Bf16WeightsTest, LoraTrainsAndFusesAsOnFloat32Weights) {
  for (const char* name : {"tiny-llama", "tiny-qwen2"}) forEachProductPath([&] {
    SCOPED_TRACE(name);
    std::vector<std::unique_ptr<lm::LanguageModel>> models;
    models.push_back(lm::LanguageModel::load(allAs(name, st::Dtype::F32)));
    models.push_back(lm::LanguageModel::load(allAs(name, st::Dtype::BF16)));
    std::vector<double> losses;
    std::vector<std::vector<Tensor>> gradients;
    for (auto& model : models) {
      lm::seedRandom(5);
      // Two adapted layers: the upper one's input carries a gradient through
      // the frozen bfloat16 matrices below it, and the tied or separate
      // output projection passes one back to the hidden states.
      model->convertToLora({2, 4, 2.0f});
      {
        torch::NoGradGuard noGrad;
        auto generator = at::make_generator<at::CPUGeneratorImpl>(9);
        for (auto& [parameter, tensor] : lm::torchapi::trainableParameters(*model))
          if (parameter.ends_with(".lora_b")) tensor.copy_(at::randn(tensor.sizes(), generator) * 0.3);
      }
      auto loss = lm::torchapi::targetLoss(*model, kTokens, kMask);
      loss.loss.backward();
      losses.push_back(loss.loss.item<double>());
      gradients.emplace_back();
      for (auto& [parameter, tensor] : lm::torchapi::trainableParameters(*model)) gradients.back().push_back(tensor.grad().clone());
    }
    EXPECT_NEAR(losses[1], losses[0], 1e-5);
    ASSERT_EQ(gradients[1].size(), gradients[0].size());
    for (size_t i = 0; i < gradients[0].size(); ++i)
      EXPECT_LT((gradients[1][i] - gradients[0][i]).abs().max().item<double>(),
                1e-5 * std::max(1.0, gradients[0][i].abs().max().item<double>()))
          << i;

    // Fusing keeps the adapter's answers: rounded into bfloat16 most of the
    // update would be lost.
    const auto adapted = models[1]->logits(kTokens);
    models[1]->fuseLora();
    models[0]->fuseLora();
    EXPECT_FALSE(models[1]->hasLora());
    EXPECT_LT(maxDifference(models[1]->logits(kTokens), adapted), 1e-4);
    EXPECT_LT(maxDifference(models[1]->logits(kTokens), models[0]->logits(kTokens)), 1e-5);
    const int64_t last = models[1]->config().numHiddenLayers - 1;
    const auto kinds = dtypes(*models[1]);
    EXPECT_EQ(kinds.at("model.layers." + std::to_string(last) + ".self_attn.q_proj.weight"), torch::kFloat);
    EXPECT_EQ(kinds.at("model.layers." + std::to_string(last) + ".mlp.up_proj.weight"), torch::kBFloat16);
  });
}

}  // namespace
