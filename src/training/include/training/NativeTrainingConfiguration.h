#pragma once
// The training configuration file: one JSON object with snake_case keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace training {

// The largest learning rate a configuration may ask for: a thousand times the
// wizard's largest stop; above it a step moves a weight by more than it holds.
inline constexpr float kMaxLearningRate = 1.0f;
// The largest LoRA scale: the bound the language-model library's reader of
// adapter configurations holds adapters to (lm::kMaxLoraScale, checked equal
// where both are known), so an adapter this trainer makes is one it reads.
inline constexpr double kMaxLoraScale = 1e6;

struct NativeTrainingConfiguration {
  std::string model;        // "model": base model folder
  std::string data;         // "data": folder holding train.jsonl
  std::string adapterPath;  // "adapter_path": adapter folder to create and fill
  int64_t numLayers = 0;    // "num_layers"
  int64_t batchSize = 0;    // "batch_size": only 1 is accepted
  int64_t iterations = 0;   // "iterations"
  float learningRate = 0;   // "learning_rate"
  int64_t maxSequenceLength = 0;  // "max_sequence_length"
  int64_t stepsPerReport = 0;     // "steps_per_report"
  int64_t saveEvery = 0;          // "save_every"
  uint64_t seed = 0;              // "seed"
  int64_t rank = 0;               // "rank"
  float scale = 0;                // "scale"
  std::optional<std::vector<int64_t>> keepCheckpoints;  // "keep_checkpoints", absent or null: none

  bool operator==(const NativeTrainingConfiguration&) const = default;

  // Throws NativeTrainerError::invalidConfiguration with the first failed check.
  void validate() const;

  // Reads the JSON object without checking the values; throws
  // JsonDecodingError for malformed JSON, a missing key, a value of the wrong
  // type, a fractional or out-of-range integer, or a negative seed.
  static NativeTrainingConfiguration fromJson(std::string_view text);
  // Compact JSON with the same keys; "keep_checkpoints" only when present.
  std::string toJson() const;
};

}  // namespace training
