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

// The rows the run in `runDir` trained on: the count the trainer loaded, as
// the core tool's record of the train stage keeps it (rows the sequence
// length leaves out are not among them); for a record without it, the
// prepare stage's count ("7 training rows, 2 held back in ..."). None when
// the run's files do not say.
std::optional<int64_t> trainedRows(const std::filesystem::path& runDir);

// A run as its folder records it: what the adapter holds, how the run ended,
// the rows it trained on and the rows it held out. A just-finished run and
// the same run reopened from the library read the same value from here.
struct RunRecord {
  std::optional<int64_t> trainedSteps;  // the steps the adapter holds (adapterSteps)
  std::optional<int64_t> stoppedAt;     // a stopped run: the round it reached
  std::optional<int64_t> roundsSet;     // a stopped run: the rounds it was set to
  std::optional<int64_t> trainedRows;   // trainedRows()
  // The held-out rows the run keeps: data/eval.jsonl for a file of the
  // user's, data/valid.jsonl for rows held back; empty when neither is there.
  std::filesystem::path heldOutRows;
  // The name of the user's file the held-out rows came from; empty for rows
  // held back from the training file.
  std::string heldOutFrom;
  // The package name the run was last shipped under, as its job record
  // keeps it; none for a run never shipped.
  std::optional<std::string> shippedName;
  // A training or export run works in the folder now (its lock is held).
  bool inUse = false;
  bool stopped() const { return stoppedAt.has_value(); }
  bool operator==(const RunRecord&) const = default;
};

// `evalPath` is the held-out file of the run's job, when it had one.
RunRecord readRunRecord(const std::filesystem::path& runDir, const std::optional<std::string>& evalPath);

// "stopped at round 1360 of 2000" for a stopped run; empty otherwise.
std::string stoppedText(const RunRecord& record);

}  // namespace engine
