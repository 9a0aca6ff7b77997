#pragma once
// `corvane run <job.toml> --out <run folder> [--json] [--force]`: the stages
// resolve_base, prepare, validate_data, train and (with an export section)
// export, reported as events; stages whose results are in the run folder
// and whose inputs are unchanged are skipped unless forced.
#include <filesystem>

#include "base/TrainingSplit.h"
#include "coretool/ToolRoot.h"

namespace coretool {

// Returns the exit status: 0 on success, 1 when a stage failed, 2 when the
// job could not start (bad job spec, run folder in use). Reasons go to
// standard error. Ends this process by the signal when asked to stop.
int runJob(const ToolRoot& root, const std::filesystem::path& jobFile, const std::filesystem::path& runDir,
           bool json, bool force);

// The seeded split and the trainer's seed.
constexpr uint64_t kRunSeed = base::kRunSeed;

}  // namespace coretool
