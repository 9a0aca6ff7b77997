// LoRA layers: conversion, gradients, adapter files, the module tree,
// unloading and fusing.
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>

#include "LmTestSupport.h"
#include "lm/Model.h"
#include "lm/Safetensors.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;
namespace st = lm::safetensors;

namespace {

using lmtest::fixtureModel;

// Nine tokens make eight steps from a token to the next, so kMask holds eight weights, six of them
// 1. The ids go into both fixture models, so the largest, 310, has to lie inside both
// vocabularies.
const std::vector<int32_t> kTokens = {1, 20, 310, 44, 5, 9, 120, 2, 66};
const std::vector<float> kMask = {0, 1, 1, 0, 1, 1, 1, 1};

// The helpers build an adapted model in two stages. converted() leaves every lora_b at zero, so
// the adapter has no effect yet, and perturb() then makes it count. Tests that check whether
// logits changed depend on which stage the model is in.
class LoraTest : public lmtest::TempFolderTest {
 protected:
  // Seeding comes directly before the conversion because that is when lora_a is drawn; the same
  // name, layers and seed therefore give the same adapter. The rank is 4, and no keys are given,
  // so the default projections are adapted.
  static std::unique_ptr<lm::LanguageModel> converted(const char* name, int64_t layers, uint64_t seed = 3) {
    auto model = lm::LanguageModel::load(fixtureModel(name));
    lm::seedRandom(seed);
    model->convertToLora({layers, 4, 2.0f});
    return model;
  }

  // Gives every lora_b values, so the adapter changes the model's answers.
  static void perturb(lm::LanguageModel& model, uint64_t seed) {
    // The parameters are leaves that require gradients, and autograd refuses an in-place copy_
    // into such a tensor while recording.
    torch::NoGradGuard noGrad;
    // A private generator keeps these draws apart from the global random state. They are taken one
    // after another, so the same seed repeats the values only for the same parameters in the same
    // order.
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    for (auto& [name, tensor] : lm::torchapi::trainableParameters(model))
      if (name.ends_with(".lora_b")) tensor.copy_(at::randn(tensor.sizes(), generator) * 0.3);
  }

  // Largest absolute gap between two logit vectors. The loop runs over a's length, so b must be at
  // least as long.
  static double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
  }
};

TEST_F(LoraTest, ConversionTargetsTheLastLayersAndStartsAtTheBaseModel) {
  for (const char* name : {"tiny-llama", "tiny-qwen2"}) {
    SCOPED_TRACE(name);
    auto base = lm::LanguageModel::load(fixtureModel(name));
    const auto baseLogits = base->logits(kTokens);
    EXPECT_TRUE(base->isLoraCapable());
    EXPECT_FALSE(base->hasLora());
    EXPECT_TRUE(lm::torchapi::trainableParameters(*base).empty());

    auto model = converted(name, 1);
    EXPECT_TRUE(model->hasLora());
    const int64_t last = model->config().numHiddenLayers - 1;
    const std::string p = "model.layers." + std::to_string(last) + ".self_attn.";
    EXPECT_EQ(model->trainableParameterNames(),
              (std::vector<std::string>{p + "q_proj.lora_a", p + "q_proj.lora_b", p + "v_proj.lora_a", p + "v_proj.lora_b"}));
    const auto& c = model->config();
    // For a hidden size of 48 the bound is about 0.144. Demanding a maximum above half of it,
    // 0.072, also catches a lora_a that is all zero or drawn on too small a scale.
    const double bound = 1.0 / std::sqrt(double(c.hiddenSize));
    for (auto& [n, t] : lm::torchapi::trainableParameters(*model)) {
      // The output width differs by projection: q_proj has one slice per attention head, v_proj
      // one per key/value head, which may be fewer.
      const int64_t out = n.find("q_proj") != std::string::npos ? c.numAttentionHeads * c.headDim : c.numKeyValueHeads * c.headDim;
      if (n.ends_with("lora_a")) {
        EXPECT_EQ(t.sizes(), (std::vector<int64_t>{c.hiddenSize, 4}));
        EXPECT_LE(t.abs().max().item<double>(), bound);
        EXPECT_GT(t.abs().max().item<double>(), bound / 2);
      } else {
        EXPECT_EQ(t.sizes(), (std::vector<int64_t>{4, out}));
        EXPECT_EQ(t.abs().max().item<double>(), 0.0);
      }
    }
    // Exact equality is fair here: with lora_b all zero the product of the two matrices is zero,
    // so nothing is added to the base output.
    EXPECT_EQ(model->logits(kTokens), baseLogits);

    // The same seed draws the same matrices; more layers than the model has means all.
    auto again = converted(name, 1);
    EXPECT_TRUE(lm::torchapi::trainableParameters(*again)[0].second.equal(lm::torchapi::trainableParameters(*model)[0].second));
    // Each adapted layer adds four names, two projections with two matrices each.
    EXPECT_EQ(converted(name, 99)->trainableParameterNames().size(), size_t(4 * c.numHiddenLayers));
  }
}

TEST_F(LoraTest, GradientsMatchFiniteDifferences) {
  // One adapted layer out of several: the layers in front run without a graph.
  auto model = converted("tiny-qwen2", 1);
  // With lora_b at zero the gradient of lora_a would be zero too, and half of the comparison would
  // prove nothing.
  perturb(*model, 8);
  auto parameters = lm::torchapi::trainableParameters(*model);
  auto loss = lm::torchapi::targetLoss(*model, kTokens, kMask);
  loss.loss.backward();

  // Runs the model again with whatever the parameters hold now. Without a graph, the gradients
  // stored by backward() stay as they are.
  auto lossAt = [&] {
    torch::NoGradGuard noGrad;
    return lm::torchapi::targetLoss(*model, kTokens, kMask).loss.item<double>();
  };
  int checked = 0;
  for (auto& [name, tensor] : parameters) {
    ASSERT_TRUE(tensor.grad().defined()) << name;
    // Samples the first element, one just past the middle and the last, since each costs two full
    // forward passes.
    for (int64_t index : {int64_t(0), tensor.numel() / 2 + 1, tensor.numel() - 1}) {
      // Writes through the raw pointer reach the model's own storage without autograd noticing.
      // The saved value is put back afterwards, because adding and subtracting the step in float
      // could leave a rounding error behind.
      float* value = tensor.data_ptr<float>() + index;
      const float saved = *value;
      // A compromise: the error of a central difference grows with h squared, while float rounding
      // in the loss is divided by 2h. A rounding error of 1e-6 becomes 5e-5 at this step, but 5e-3
      // at h = 1e-4.
      const double h = 1e-2;
      *value = saved + float(h);
      const double up = lossAt();
      *value = saved - float(h);
      const double down = lossAt();
      *value = saved;
      const double numeric = (up - down) / (2 * h);
      const double analytic = tensor.grad().data_ptr<float>()[index];
      // The absolute part covers gradients near zero, the relative part larger ones: a slope of
      // 0.5 may be off by 0.002 + 0.01 = 0.012.
      EXPECT_NEAR(analytic, numeric, 2e-3 + 2e-2 * std::abs(numeric)) << name << "[" << index << "]";
      ++checked;
    }
  }
  // Four matrices with three samples each; an empty parameter list would otherwise pass unnoticed.
  EXPECT_EQ(checked, 12);
}

TEST_F(LoraTest, SavedAdapterLoadsBackToTheSameLogits) {
  auto trained = converted("tiny-llama", 2);
  perturb(*trained, 4);
  const auto logits = trained->logits(kTokens);
  const fs::path file = dir_ / "adapters.safetensors";
  trained->saveAdapterWeights(file);

  const auto weights = st::File::open(file);
  EXPECT_TRUE(weights->metadata().empty());
  std::vector<std::string> names;
  for (const auto& t : weights->tensors()) {
    EXPECT_EQ(t.dtype, st::Dtype::F32);
    names.push_back(t.name);
  }
  // The order of tensors in the file is left open, but the comparison requires
  // trainableParameterNames() to be sorted itself.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, trained->trainableParameterNames());
  EXPECT_NE(std::find(names.begin(), names.end(), "model.layers.1.self_attn.q_proj.lora_a"), names.end());

  // Another seed gives a different lora_a, and lora_b is still zero, so the match after loading
  // can only come from the file.
  auto fresh = converted("tiny-llama", 2, 99);
  EXPECT_NE(maxDifference(fresh->logits(kTokens), logits), 0.0);
  fresh->loadAdapterWeights(file);
  EXPECT_EQ(fresh->logits(kTokens), logits);
}

TEST_F(LoraTest, ARankLargerThanAProjectionIsRefusedBeforeAllocating) {
  auto model = lm::LanguageModel::load(fixtureModel("tiny-llama"));
  const auto before = model->logits(kTokens);
  // The last rank, 2147483648, no longer fits a 32-bit int. A lora_a with 48 rows and that many
  // columns of floats would take about 412 GB, so the check has to come before the allocation.
  for (int64_t rank : {int64_t{1000000}, int64_t{3000000}, int64_t{1} << 31}) {
    SCOPED_TRACE(rank);
    try {
      model->convertToLora({1, rank, 2.0f});
      ADD_FAILURE() << "converted";
    } catch (const lm::ModelError& e) {
      EXPECT_NE(std::string(e.what()).find("LoRA rank " + std::to_string(rank) + " is larger than "),
                std::string::npos)
          << e.what();
    }
    EXPECT_THROW(model->wrapLora("model.layers.0.self_attn.q_proj", rank, 1.0f), lm::ModelError);
  }
  // The refused attempts must not leave a layer half converted.
  EXPECT_FALSE(model->hasLora());
  EXPECT_EQ(model->logits(kTokens), before);
}

// Checked from config.json alone, before a run loads any weights: the same
// verdict and the same words as the conversion the trainer makes.
TEST_F(LoraTest, TheConfigurationAloneRefusesWhatTheConversionRefusesInItsWords) {
  struct Case {
    const char* model;
    int64_t layers, rank;
    std::vector<std::string> keys;
  } cases[] = {
      {"tiny-llama", 1, 24, {"self_attn.q_proj", "self_attn.v_proj"}},   // v_proj's 24 outputs
      {"tiny-llama", 2, 25, {"self_attn.q_proj", "self_attn.v_proj"}},   // one more than v_proj takes
      {"tiny-llama", 9, 49, {"self_attn.q_proj", "self_attn.v_proj"}},   // q_proj first; all layers
      {"tiny-llama", 1, 40, {"mlp.gate_proj", "mlp.down_proj"}},
      {"tiny-llama", 1, 60, {"mlp.up_proj", "self_attn.o_proj"}},
      {"tiny-qwen2", 1, 33, {"self_attn.k_proj"}},
      {"tiny-qwen2", 1, 0, {"self_attn.q_proj"}},
      {"tiny-qwen2", 0, 2, {"self_attn.q_proj"}},
  };
  // Both sides are optional: a configuration that is accepted gives no problem and no exception,
  // and two empty values compare equal. Each case loads its own model, as a successful conversion
  // changes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " rank " + std::to_string(c.rank) + " layers " + std::to_string(c.layers));
    auto model = lm::LanguageModel::load(fixtureModel(c.model));
    lm::LoraConfiguration lora{c.layers, c.rank, 2.0f, c.keys};
    const std::optional<std::string> problem = lora.problemWith(lm::ModelConfig::fromFolder(fixtureModel(c.model)));
    std::optional<std::string> thrown;
    try {
      model->convertToLora(lora);
    } catch (const lm::ModelError& e) {
      thrown = e.what();
    }
    EXPECT_EQ(problem, thrown);
  }
}

TEST_F(LoraTest, AdapterFilesThatDoNotFitChangeNothing) {
  auto model = converted("tiny-llama", 1);
  // With lora_b at zero, a lora_a overwritten by a rejected file would not show in the logits;
  // nonzero values make such a partial load visible.
  perturb(*model, 2);
  const auto before = model->logits(kTokens);
  // The tensors below only view these floats, so the vector must outlive them. It holds 48 x 4 =
  // 192 values; the wrong-rank case takes the first 96 for its 48 x 2 shape.
  const std::vector<float> values(48 * 4, 0.5f);
  struct Case {
    const char* label;
    std::vector<st::F32Tensor> tensors;
    const char* expected;
  };
  // The first case puts a fitting tensor ahead of the bad one, so a loader that copied as it went
  // would already have changed layer 2 before failing.
  const std::vector<Case> cases = {
      {"layer not adapted", {{"model.layers.2.self_attn.q_proj.lora_a", {48, 4}, values}, {"model.layers.0.self_attn.q_proj.lora_a", {48, 4}, values}},
       "'model.layers.0.self_attn.q_proj.lora_a' adapts the layer 'model.layers.0.self_attn.q_proj', which the "
       "adapter's configuration (\"num_layers\" and \"keys\" in adapter_config.json) does not adapt"},
      {"unknown name", {{"model.layers.2.self_attn.x_proj.lora_a", {48, 4}, values}},
       "'model.layers.2.self_attn.x_proj.lora_a' names no parameter"},
      {"wrong rank", {{"model.layers.2.self_attn.q_proj.lora_a", {48, 2}, std::span(values).first(96)}},
       "has shape [48, 2], the model's parameter has shape [48, 4]"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / (std::string(c.label) + ".safetensors");
    st::writeF32(file, c.tensors);
    try {
      model->loadAdapterWeights(file);
      ADD_FAILURE() << c.label << " loaded";
    } catch (const lm::ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(model->logits(kTokens), before) << c.label;
  }
  EXPECT_THROW(model->loadAdapterWeights(dir_ / "absent.safetensors"), lm::ModelError);
}

// An adapter file holds the two matrices of every LoRA layer the model now
// carries, and nothing else: a missing matrix would leave its layer silently
// untrained, a base weight would overwrite the model.
TEST_F(LoraTest, AnAdapterFileHoldsExactlyTheMatricesOfItsLayers) {
  auto trained = converted("tiny-llama", 1);
  perturb(*trained, 2);
  const fs::path whole = dir_ / "whole.safetensors";
  trained->saveAdapterWeights(whole);
  // Owns the floats that the entries of tensors view, so it has to live until the last file is
  // written.
  std::vector<std::vector<float>> values;
  std::vector<st::F32Tensor> tensors;
  const auto file = st::File::open(whole);
  for (const auto& t : file->tensors()) values.push_back(st::toFloat32(t));
  for (size_t i = 0; i < file->tensors().size(); ++i)
    tensors.push_back({file->tensors()[i].name, file->tensors()[i].shape, values[i]});
  const std::string v = "model.layers.2.self_attn.v_proj.";
  auto without = [&](std::initializer_list<std::string> names) {
    std::vector<st::F32Tensor> kept;
    for (const auto& t : tensors)
      if (std::find(names.begin(), names.end(), t.name) == names.end()) kept.push_back(t);
    return kept;
  };
  const std::vector<float> norm(48, 1.0f);
  auto withNorm = tensors;
  withNorm.push_back({"model.norm.weight", {48}, norm});
  struct Case {
    const char* label;
    std::vector<st::F32Tensor> tensors;
    std::string expected;
  };
  // One converted layer means two LoRA layers, q_proj and v_proj, and four matrices. Dropping both
  // v_proj matrices makes the message name the first and count the other as "1 more".
  const std::vector<Case> cases = {
      {"one matrix missing", without({v + "lora_b"}),
       "the adapter lacks tensor '" + v + "lora_b' of the 2 LoRA layers its configuration calls for"},
      {"one layer missing", without({v + "lora_a", v + "lora_b"}),
       "the adapter lacks tensor '" + v + "lora_a' and 1 more of the 2 LoRA layers"},
      {"no tensors", {},
       "the file holds no tensors, but the adapter's configuration calls for 2 LoRA layers (the first is "
       "'model.layers.2.self_attn.q_proj.lora_a')"},
      {"a base weight", withNorm, "tensor 'model.norm.weight' is not a LoRA matrix of the adapted layers"},
  };
  for (const Case& c : cases) {
    auto model = converted("tiny-llama", 1, 99);
    const auto before = model->logits(kTokens);
    const fs::path path = dir_ / (std::string(c.label) + ".safetensors");
    st::writeF32(path, c.tensors);
    try {
      model->loadAdapterWeights(path);
      ADD_FAILURE() << c.label << " loaded";
    } catch (const lm::ModelError& e) {
      // rfind with position 0 can match only at the start, so this requires the message to begin
      // with the file's path.
      EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.label << ": " << e.what();
    }
    EXPECT_EQ(model->logits(kTokens), before) << c.label;
  }
}

TEST_F(LoraTest, ModuleTreeUnloadAndFuse) {
  auto model = lm::LanguageModel::load(fixtureModel("tiny-qwen2"));
  const auto base = model->logits(kTokens);
  using Kind = lm::LanguageModel::ModuleKind;
  std::map<std::string, Kind> kinds;
  for (const auto& m : model->modules()) kinds[m.path] = m.kind;
  EXPECT_EQ(kinds.at("model.layers"), Kind::container);
  EXPECT_EQ(kinds.at("model.layers.1.mlp.up_proj"), Kind::linear);
  EXPECT_EQ(kinds.at("model.layers.0.input_layernorm"), Kind::norm);
  EXPECT_EQ(kinds.at("model.embed_tokens"), Kind::embedding);
  EXPECT_EQ(kinds.at("lm_head"), Kind::linear);
  // Each of the two decoder layers gives 12 entries: itself, 2 containers, 7 linear layers and 2
  // norms. With the 5 modules outside them that makes 29.
  EXPECT_EQ(kinds.size(), 3 + 2 * (1 + 2 + 7 + 2) + 2u);
  EXPECT_FALSE(lm::LanguageModel::load(fixtureModel("tiny-llama"))->modules().back().path == "lm_head");

  EXPECT_THROW(model->wrapLora("model.norm", 4, 1.0f), lm::ModelError);
  EXPECT_THROW(model->wrapLora("model.layers.7.self_attn.q_proj", 4, 1.0f), lm::ModelError);
  EXPECT_THROW(model->fuseLora("model.layers.0.mlp.up_proj"), lm::ModelError);
  model->revertLora("model.layers.0.mlp.up_proj");  // not a LoRA layer: left alone
  // An unknown path is an error, unlike a known module that merely carries no LoRA.
  EXPECT_THROW(model->revertLora("nowhere"), lm::ModelError);
  EXPECT_EQ(model->logits(kTokens), base);

  // Any linear layer can carry LoRA, fused weights included.
  lm::seedRandom(21);
  for (const char* path : {"model.layers.0.mlp.up_proj", "model.layers.1.self_attn.k_proj", "lm_head", "model.layers.0.self_attn.o_proj"})
    model->wrapLora(path, 3, 0.5f);
  // A layer that already carries LoRA cannot be wrapped a second time.
  EXPECT_THROW(model->wrapLora("lm_head", 3, 0.5f), lm::ModelError);
  EXPECT_EQ(model->modules().back().path, "lm_head");
  EXPECT_EQ(model->modules().back().kind, Kind::lora);
  perturb(*model, 6);
  const auto adapted = model->logits(kTokens);
  // Ten times the tolerance of the fuse check at the end, so that check cannot pass with an
  // adapter that was simply dropped.
  EXPECT_GT(maxDifference(adapted, base), 1e-3);

  // Reverts one layer by path, then the rest at once. The base weights were never altered, so the
  // logits return exactly.
  model->revertLora("lm_head");
  model->unloadLora();
  EXPECT_FALSE(model->hasLora());
  EXPECT_EQ(model->logits(kTokens), base);

  // The same seeds and the same order of paths rebuild the adapter that produced the adapted
  // logits; another order would hand the draws to different layers.
  lm::seedRandom(21);
  for (const char* path : {"model.layers.0.mlp.up_proj", "model.layers.1.self_attn.k_proj", "lm_head", "model.layers.0.self_attn.o_proj"})
    model->wrapLora(path, 3, 0.5f);
  perturb(*model, 6);
  model->fuseLora("lm_head");
  model->fuseLora();
  EXPECT_FALSE(model->hasLora());
  // Fusing folds the product into the weight instead of adding its output separately, so float
  // rounding differs and only near equality can be asked for.
  EXPECT_LT(maxDifference(model->logits(kTokens), adapted), 1e-4);
}

}  // namespace
