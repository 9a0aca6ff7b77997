#pragma once
// One tokenised chat row with its loss mask.
#include <cstdint>
#include <vector>

namespace training {

struct TrainingSequence {
  std::vector<int32_t> tokens;   // n >= 4 token ids
  // n - 1 entries of 0 or 1: targetMask[k] is 1 when tokens[k + 1] is trained on
  // (the model, given tokens[0...k], learns to predict it). At least one is 1.
  std::vector<float> targetMask;

  bool operator==(const TrainingSequence&) const = default;
};

}  // namespace training
