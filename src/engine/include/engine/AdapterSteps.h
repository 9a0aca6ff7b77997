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

}  // namespace engine
