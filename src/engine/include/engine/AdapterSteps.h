#pragma once
// How many training steps the adapter in a run folder holds, from the run's
// own files: the record the core tool keeps of its train stage says whether
// the run finished ("... after 3000 steps") or was stopped ("stopped after
// step 720 of 3000; ..."). A stopped run's adapter is its latest checkpoint,
// saved every `save_every` steps of the trainer's configuration, so it holds
// the steps up to the last checkpoint before the stop, not up to the stop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace engine {

// The steps of the adapter in `runDir`/adapter; none when the run's files do
// not say (no record, an unreadable one, or one of another form).
std::optional<int64_t> adapterSteps(const std::filesystem::path& runDir);

// The same rule over the record's message and the checkpoint spacing (none
// when the trainer's configuration does not say), for tests.
std::optional<int64_t> adapterStepsFromRecord(const std::string& message, std::optional<int64_t> saveEvery);

// The smoothed loss a finished run's record gives for its adapter
// ("smoothed loss 0.4321 after 3000 steps"); none for a stopped run, whose
// record holds no loss, and when the run's files do not say.
std::optional<double> adapterLoss(const std::filesystem::path& runDir);

// The rows the run in `runDir` trained on, from the record the core tool
// keeps of its prepare stage ("7 training rows, 2 held back in ..."): the
// usable rows of the file, less those held back and those past max_rows.
// None when the run's files do not say.
std::optional<int64_t> trainedRows(const std::filesystem::path& runDir);

}  // namespace engine
