#pragma once
// One run of the workspace that holds adapter weights and a readable
// job.resolved.json, as the trained-models sheet lists it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/AdapterSteps.h"
#include "engine/JobSpec.h"

namespace engine {

struct TrainedModelRecord {
  std::string name;                          // the run's job name
  std::filesystem::path runDirectory;        // runs/<job>/
  std::filesystem::path adapterDirectory;    // runs/<job>/adapter/
  std::chrono::system_clock::time_point trainedAt;  // adapters.safetensors modified; the distant past when unreadable
  std::string baseModelID;
  std::optional<int64_t> trainingRows;       // the rows the run trained on, when its prepare record says
  int steps = 0;                             // the rounds the run was set to
  std::optional<int64_t> trainedSteps;       // the steps its adapter holds, when its files say
  std::string size;                          // the adapter folder's size as display text
  JobSpecInput input;                        // read back from job.resolved.json
  RunRecord record;                          // the run folder's record: trainingRows and trainedSteps come from it

  const std::filesystem::path& id() const { return runDirectory; }
};

}  // namespace engine
