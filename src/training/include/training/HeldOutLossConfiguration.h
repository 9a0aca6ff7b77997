#pragma once
// The request of `corvane-mlx-trainer score`: which model, adapter and rows to measure.
#include <cstdint>
#include <string>
#include <string_view>

namespace training {

struct HeldOutLossConfiguration {
  std::string model;        // "model": base model folder
  std::string data;         // "data": the JSON Lines file itself
  std::string adapterPath;  // "adapter_path": adapter folder, "" for the base model only
  int64_t maxSequenceLength = 0;  // "max_sequence_length"

  bool operator==(const HeldOutLossConfiguration&) const = default;

  // All four keys are required; throws JsonDecodingError naming the key.
  static HeldOutLossConfiguration fromJson(std::string_view text);
  std::string toJson() const;  // compact, keys sorted
};

}  // namespace training
