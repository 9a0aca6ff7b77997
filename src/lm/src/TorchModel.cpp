// Tensor-level access for the training library.
#include "lm/torch/TorchModel.h"

#include <algorithm>

#include "ModelImpl.h"
#include "lm/torch/Kernels.h"

namespace lm::torchapi {
using torch::Tensor;

namespace {

// Turns a [1, n] batch into the flat 64-bit ids that hidden() takes, after a range check.
Tensor flatIds(LanguageModel& model, const Tensor& ids) {
  if (ids.dim() != 2 || ids.size(0) != 1)
    throw ModelError("token ids must have shape [1, n], not " + std::to_string(ids.dim()) + "-dimensional");
  const Tensor flat = ids[0].to(torch::kLong).contiguous();
  const int64_t vocab = model.config().vocabSize;
  // min() and max() throw on an empty tensor, so the range check is skipped when there are no ids.
  if (flat.numel() && (flat.min().item<int64_t>() < 0 || flat.max().item<int64_t>() >= vocab))
    throw ModelError("token ids lie outside the vocabulary of " + std::to_string(vocab));
  return flat;
}

}  // namespace

// hidden() works on a flat sequence; unsqueeze puts the batch dimension of 1 back.
Tensor hiddenStates(LanguageModel& model, const Tensor& ids) {
  return model.impl().hidden(flatIds(model, ids), nullptr).unsqueeze(0);
}

// Takes any leading dimensions by folding them into rows and unfolding them afterwards: with a
// width of 48 and a vocabulary of 512, [1, 5, 48] becomes [5, 48], is projected to [5, 512] and
// returned as [1, 5, 512].
Tensor project(LanguageModel& model, const Tensor& hidden) {
  const int64_t width = hidden.size(-1);
  std::vector<int64_t> shape(hidden.sizes().begin(), hidden.sizes().end());
  shape.back() = model.config().vocabSize;
  return model.impl().project(hidden.reshape({-1, width})).view(shape);
}

Tensor forward(LanguageModel& model, const Tensor& ids) { return project(model, hiddenStates(model, ids)); }

// targetMask[i] weighs the prediction of tokens[i + 1] made at position i, so five tokens need
// four mask entries. The loss is the weighted sum of cross-entropies divided by the sum of the
// weights.
TargetLoss targetLoss(LanguageModel& model, const std::vector<int32_t>& tokens, const std::vector<float>& targetMask) {
  if (tokens.size() < 2) throw ModelError("a training sequence needs at least two tokens");
  // Between steps: the machine may have grown busier or quieter since the
  // last look.
  followTheMachine();
  const size_t n = tokens.size() - 1;
  if (targetMask.size() != n)
    throw ModelError("the target mask has " + std::to_string(targetMask.size()) + " entries for " +
                     std::to_string(n) + " targets");
  // Only the positions that count are projected onto the vocabulary: the same
  // sum as full logits times the mask, without the work for masked positions.
  std::vector<int64_t> positions, targets;
  std::vector<float> weights;
  double maskSum = 0;
  for (size_t i = 0; i < n; ++i) {
    maskSum += targetMask[i];
    if (targetMask[i] == 0.0f) continue;
    positions.push_back(int64_t(i));
    targets.push_back(tokens[i + 1]);
    weights.push_back(targetMask[i]);
  }
  TargetLoss result;
  result.count = int64_t(std::llround(maskSum));
  // With nothing to learn from, the model is not run and the division by a zero maskSum is
  // avoided. These zeros carry no gradient history; the clone keeps the two fields from sharing
  // storage.
  if (positions.empty()) {
    result.sum = torch::zeros({}, torch::kFloat);
    result.loss = result.sum.clone();
    return result;
  }
  auto& impl = model.impl();
  const int64_t vocab = model.config().vocabSize;
  // The last token is a target but not an input, so a check of the inputs alone would miss it. It
  // must come before the ids are used as class indices.
  for (int64_t t : targets)
    if (t < 0 || t >= vocab) throw ModelError("token id " + std::to_string(t) + " is outside the vocabulary of " + std::to_string(vocab));
  const Tensor inputs = tokenIds(std::span<const int32_t>(tokens.data(), n), vocab);
  const Tensor hidden = impl.hidden(inputs, nullptr);
  const Tensor index = torch::tensor(positions, torch::kLong);
  // One row per counted position: the mask {0, 0, 1, 1} gives positions {2, 3}, targets tokens[3]
  // and tokens[4], and two rows of logits.
  const Tensor logits = impl.project(hidden.index_select(0, index));
  // The fused kernel: libtorch's cross-entropy backward over a vocabulary-wide
  // row costs more than the output projection's own backward.
  const Tensor ce = kernels::crossEntropy(logits, torch::tensor(targets, torch::kLong));
  // Weights of exactly 1 need no multiplication.
  const bool binary = std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; });
  result.sum = binary ? ce.sum() : (ce * torch::tensor(weights, torch::kFloat)).sum();
  // Divides by the unrounded sum, not by `count`: three weights of 0.5 give a count of 2 but a
  // divisor of 1.5.
  result.loss = result.sum / maskSum;
  return result;
}

std::vector<std::pair<std::string, Tensor>> parameters(LanguageModel& model) {
  return model.impl().namedParameters();
}

std::vector<std::pair<std::string, Tensor>> trainableParameters(LanguageModel& model) {
  std::vector<std::pair<std::string, Tensor>> trainable;
  for (auto& [name, tensor] : model.impl().namedParameters())
    if (tensor.requires_grad()) trainable.emplace_back(name, tensor);
  // Plain string order, independent of the order in the model: "layers.10" comes before
  // "layers.2".
  std::sort(trainable.begin(), trainable.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return trainable;
}

}  // namespace lm::torchapi
