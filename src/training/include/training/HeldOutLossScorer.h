#pragma once
// The `score` command: token-weighted mean loss over the target tokens of a
// held-out file, for the base model and optionally with an adapter.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "lm/Model.h"
#include "training/HeldOutLossConfiguration.h"
#include "training/HeldOutLossReport.h"
#include "training/TrainingSequence.h"

namespace training::HeldOutLossScorer {

// Reads the request, measures, and writes the report as one line of JSON on
// standard output; notes go to standard error.
void run(const std::filesystem::path& configurationPath);

HeldOutLossReport measure(const HeldOutLossConfiguration& configuration);

// (total loss / total target tokens, total target tokens); (0, 0) without targets.
std::pair<double, int64_t> loss(lm::LanguageModel& model, const std::vector<TrainingSequence>& sequences);

// Converts the model to LoRA as <folder>/adapter_config.json says and loads
// <folder>/adapters.safetensors into it.
void attachAdapter(const std::filesystem::path& folder, lm::LanguageModel& model);

}  // namespace training::HeldOutLossScorer
