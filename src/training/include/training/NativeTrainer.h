#pragma once
// The training command: configuration, chat-row tokenisation with the
// assistant-only mask, the LoRA training loop and the adapter folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lm/Model.h"
#include "training/NativeTrainingConfiguration.h"
#include "training/TrainingSequence.h"

namespace training::NativeTrainer {

// Decodes a configuration file's bytes and validates the record.
NativeTrainingConfiguration decodeConfiguration(std::string_view bytes);

// The whole run: read and check the configuration, load the model, tokenise
// <data>/train.jsonl, convert to LoRA, write adapter_config.json, train.
// Progress lines go to standard output, flushed after each line.
void run(const std::filesystem::path& configurationPath);

// The rows tokenSequences leaves out, counted by the row judge's key.
struct LeftOutRows {
  std::map<std::string, size_t> byReason;
  size_t count() const;
  // "1 longer than the model reads, 2 with an answer that starts past
  // max_sequence_length 256"; empty for none.
  std::string summary(int64_t maximumLength) const;
};

// Usable rows of a chat-format JSON Lines file, in file order. Only what the
// chat template renders for assistant turns is a target. A row that cannot be
// read is named as `rowName` ("training row", "held-out row") and its number;
// one the row judge leaves out is named with why, and counted in `leftOut`.
std::vector<TrainingSequence> tokenSequences(const std::filesystem::path& file, lm::ModelContext& context,
                                             int64_t maximumLength, std::string_view rowName = "training row",
                                             LeftOutRows* leftOut = nullptr);

// The rows of a held-out file the check calls usable, as token sequences
// whose targets are each row's answer (its last assistant turn): a
// user's own file is scored on the rows that `corvane validate` would keep
// (base::chat::readRow, then the chat template), the others passed over as
// the check drops them, never failing the whole score.
std::vector<TrainingSequence> heldOutSequences(const std::filesystem::path& file, lm::ModelContext& context,
                                               int64_t maximumLength);

// Single-sequence Adam steps over an already converted model, publishing
// adapters.safetensors every save_every steps and after the last one.
void train(lm::LanguageModel& model, const std::vector<TrainingSequence>& sequences,
           const NativeTrainingConfiguration& configuration, const lm::LoraConfiguration& loraConfiguration,
           const std::filesystem::path& adapterFolder);

// Writes <folder>/adapters.tmp.safetensors and renames it over
// <folder>/adapters.safetensors, so readers never see a partial file.
void saveCheckpoint(const lm::LanguageModel& model, const std::filesystem::path& folder);

// <folder>/adapter_config.json, compact, written atomically.
void writeAdapterConfiguration(const lm::LoraConfiguration& configuration, const std::filesystem::path& folder);

}  // namespace training::NativeTrainer
