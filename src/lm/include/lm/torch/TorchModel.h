#pragma once
// Tensor-level access to a LanguageModel for the training library. Includes
// libtorch: use only from .cpp files of src/lm/ and src/training/.
#include <torch/types.h>
#include <torch/autograd.h>

#include <string>
#include <utility>
#include <vector>

#include "lm/Model.h"

namespace lm::torchapi {

// Final-normed hidden states [1, n, hidden] for token ids [1, n] (no cache).
// Layers before the first trainable one run without recording gradients.
torch::Tensor hiddenStates(LanguageModel& model, const torch::Tensor& ids);
// The output projection (tied or not) of hidden states [..., hidden].
torch::Tensor project(LanguageModel& model, const torch::Tensor& hidden);
// Full logits [1, n, vocab] in float32.
torch::Tensor forward(LanguageModel& model, const torch::Tensor& ids);

// Masked cross-entropy of one sequence: inputs = tokens[0..n-2], targets =
// tokens[1..n-1]; only positions with mask 1 are projected onto the vocabulary.
struct TargetLoss {
  torch::Tensor loss;  // sum(ce * mask) / sum(mask), scalar, differentiable
  torch::Tensor sum;   // sum(ce * mask)
  int64_t count = 0;   // sum(mask)
};
TargetLoss targetLoss(LanguageModel& model, const std::vector<int32_t>& tokens,
                      const std::vector<float>& targetMask);

// Every parameter under its dotted path, in the order of the module tree;
// the parts of a fused projection are row views of its matrix.
std::vector<std::pair<std::string, torch::Tensor>> parameters(LanguageModel& model);
// Trainable parameters (the LoRA matrices after conversion), sorted by name.
std::vector<std::pair<std::string, torch::Tensor>> trainableParameters(LanguageModel& model);

}  // namespace lm::torchapi
