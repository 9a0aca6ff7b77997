#pragma once
// The evaluation history: one compact JSON line per structured scoring run of
// a trained adapter, appended to eval-history.jsonl in the workspace.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "inference/Scoring.h"

namespace inference {

struct EvalRecord {
  std::chrono::system_clock::time_point ranAt;  // written in UTC, whole seconds
  std::string job;
  std::string baseModel;
  std::string adapterPath;
  int64_t adapterSize = 0;  // bytes of <adapterPath>/adapters.safetensors, 0 when unknown
  std::optional<int64_t> rounds;
  std::optional<int64_t> trainingRows;
  std::string evalSource;
  int64_t evalRows = 0;
  bool withPrompt = false;
  double accuracy = 0;
  int64_t fieldsCorrect = 0;
  int64_t fieldsTotal = 0;
  int64_t jsonValid = 0;
  int64_t fabricated = 0;
  int64_t fabricationOpportunities = 0;
  int64_t invalidDates = 0;
  std::map<std::string, int64_t> perField;       // correct per field
  std::map<std::string, int64_t> perFieldTotal;  // asked per field

  EvalRecord() = default;
  // Takes the run's values as given, reads the adapter's size and copies the
  // figures out of the card.
  EvalRecord(std::chrono::system_clock::time_point ranAt, std::string job, std::string baseModel,
             std::string adapterPath, std::optional<int64_t> rounds, std::optional<int64_t> trainingRows,
             std::string evalSource, bool withPrompt, const Scorecard& card);

  // Keys in the order of the fields above; "rounds" and "trainingRows" only when present.
  nlohmann::ordered_json toJSON() const;
  // The same keys; throws assistant::DecodingError naming a missing or mistyped key.
  static EvalRecord fromJSON(const nlohmann::json& value);
};

namespace EvalLedger {

// <workspace>/eval-history.jsonl
std::filesystem::path path();
// Appends the record as one line, creating the workspace folder and the file
// when missing; never replaces what is there, and starts on a line of its own
// when the file's last line was cut short. Failures lose this record only and
// are not reported.
void append(const EvalRecord& record) noexcept;

}  // namespace EvalLedger

}  // namespace inference
