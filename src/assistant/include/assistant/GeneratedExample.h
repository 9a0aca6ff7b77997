#pragma once
// Rows the assistant generated: one input with its answer, and a finished batch.
#include <QUuid>

#include <cstdint>
#include <string>
#include <vector>

namespace assistant {

struct GeneratedExample {
  QUuid id = QUuid::createUuid();  // rows are matched by id
  std::string input;
  // Compact JSON with sorted keys as answer filling made it; after the user
  // edits the row, whatever they typed.
  std::string answerJSON;
  bool operator==(const GeneratedExample&) const = default;
};

struct GeneratedBatch {
  std::vector<GeneratedExample> examples;  // in acceptance order
  std::string model = "unknown";           // from the run's last input-writing call
  int64_t latencyMS = 0;                   // summed over every call of the run
  bool operator==(const GeneratedBatch&) const = default;
};

}  // namespace assistant
