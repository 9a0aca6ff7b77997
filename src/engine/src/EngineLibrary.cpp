// The trained-model library: the run folders of the workspace are the
// library. Adopting the newest run at launch, listing runs, opening one.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/RunFolderLock.h"
#include "engine/AdapterSteps.h"
#include "engine/AppLog.h"
#include "ExportStaging.h"
#include "engine/Engine.h"
#include "engine/ExamplePairs.h"
#include "engine/Workspace.h"

namespace engine {
namespace fs = std::filesystem;

namespace {

std::chrono::system_clock::time_point modifiedAt(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::chrono::system_clock::time_point::min();
  return std::chrono::file_clock::to_sys(t);
}

std::vector<fs::path> runFolders(bool& listed) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(Workspace::root() / "runs", ec);
  listed = !ec;
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// A run folder is a trained model when its adapter folder holds weights and
// its record reads back: the library lists exactly these runs, and recovery
// adopts the newest of them, so a run it adopts is one the library shows.
std::optional<JobSpecInput> trainedRunRecord(const fs::path& entry) {
  std::error_code ec;
  if (!fs::exists(entry / "adapter" / "adapters.safetensors", ec)) return std::nullopt;
  try {
    return JobSpecInput::recovered(entry / "job.resolved.json");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void Engine::recoverLastAdapter() {
  // What a package copy killed with the application left beside the folder
  // it was copying to goes at the next start, off the GUI thread.
  io_.async([] { ExportStaging::clearUnfinished(); });
  if (!lastAdapterDir_.empty() || training_) return;
  bool listed = false;
  std::vector<fs::path> entries = runFolders(listed);
  if (!listed) return;
  std::optional<fs::path> pick;
  std::optional<JobSpecInput> input;
  auto pickedAt = std::chrono::system_clock::time_point::min();
  std::error_code ec;
  for (const auto& entry : entries) {
    fs::path adapter = entry / "adapter";
    if (fs::exists(adapter / "adapters.safetensors", ec)) {
      std::optional<JobSpecInput> record = trainedRunRecord(entry);
      if (!record) {
        AppLog::write("adapter", "skipping " + entry.filename().string() + ": could not recover export inputs from " +
                                     (entry / "job.resolved.json").string());
        continue;
      }
      auto at = modifiedAt(adapter);
      if (!pick || at > pickedAt) {
        pick = entry;
        input = std::move(record);
        pickedAt = at;
      }
    } else if (fs::exists(adapter / "adapter_config.json", ec)) {
      AppLog::write("adapter", "skipping " + entry.filename().string() + ": config present but no weights \u2014 interrupted run");
    }
  }
  fs::path runs = Workspace::root() / "runs";
  if (!pick) {
    AppLog::write("adapter", "no usable adapter in " + runs.string() + " (" + std::to_string(entries.size()) +
                                 " run dir(s) checked)");
    return;
  }
  AppLog::write("adapter", "recovered from previous session: " + pick->filename().string() + "/adapter");
  ModelContext m;
  m.runDir = pick->string();
  m.adapterDir = (*pick / "adapter").string();
  m.jobInput = input;
  m.baseModelPath = input ? input->baseModelPath.value_or("") : "";
  m.record = readRunRecord(*pick, input ? input->evalPath : std::nullopt);
  m.trainedSteps = m.record.trainedSteps;
  m.trainedLoss = engine::adapterLoss(*pick);
  // Without a job input the known system turns stay as they are.
  m.turns = input && !input->datasetPath.empty() ? readSystemTurnsLater(input->datasetPath) : model_.turns;
  setModel(std::move(m));
  setLastRunDir(pick->string());
  setRecoveredAdapter(true);
}

std::vector<TrainedModelRecord> Engine::trainedModels() const {
  std::vector<TrainedModelRecord> records;
  bool listed = false;
  for (const auto& entry : runFolders(listed)) {
    std::optional<JobSpecInput> recorded = trainedRunRecord(entry);
    if (!recorded) continue;
    JobSpecInput input = std::move(*recorded);
    fs::path adapter = entry / "adapter";
    fs::path weights = adapter / "adapters.safetensors";
    TrainedModelRecord r;
    r.name = input.jobName;
    r.runDirectory = entry;
    r.adapterDirectory = adapter;
    r.trainedAt = modifiedAt(weights);
    r.baseModelID = input.baseModelID;
    r.record = readRunRecord(entry, input.evalPath);
    r.trainingRows = r.record.trainedRows;
    r.steps = input.train.steps;
    r.trainedSteps = r.record.trainedSteps;
    r.size = directorySize(adapter);
    r.input = std::move(input);
    records.push_back(std::move(r));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const TrainedModelRecord& a, const TrainedModelRecord& b) { return a.trainedAt > b.trainedAt; });
  return records;
}

std::optional<std::string> Engine::trainedModelUnavailable(const TrainedModelRecord& record) {
  if (!trainedRunRecord(record.runDirectory))
    return record.name + " is no longer on this computer: its run folder was moved or deleted, or no longer holds "
                         "a trained model.";
  if (base::runFolderInUse(record.runDirectory))
    return record.name + " is in use by a training or export run: open it when that run has ended.";
  return std::nullopt;
}

void Engine::selectTrainedModel(const TrainedModelRecord& record) {
  if (const auto why = trainedModelUnavailable(record)) {
    AppLog::write("adapter", "not opening " + record.name + ": " + *why);
    return;
  }
  if (training_) {
    // Opening a run now would move the folders the run in flight settles into.
    AppLog::write("adapter", "not opening " + record.name + " while a training run is in flight");
    return;
  }
  if (exporting_) {
    // The export's log lines and package belong to the model it packages.
    AppLog::write("adapter", "not opening " + record.name + " while an export is running");
    return;
  }
  const std::string newBase = record.input.baseModelPath.value_or("");
  if (newBase != model_.baseModelPath) {
    // The runtime has no lock: drop the old model on the engine queue, after
    // whatever generation or scoring is running there.
    enqueue([this] {
      if (!runtime().isLoaded()) return;
      runtime().reset();
      onMain([this] {
        setModelLoaded(false);
        setModelPath("");
        setAttachedAdapters({});
      });
    });
  }
  ModelContext m;
  m.runDir = record.runDirectory.string();
  m.adapterDir = record.adapterDirectory.string();
  m.jobInput = record.input;
  m.baseModelPath = newBase;
  m.record = record.record;
  m.trainedSteps = record.trainedSteps;
  m.trainedLoss = engine::adapterLoss(record.runDirectory);
  m.turns = record.input.datasetPath.empty() ? model_.turns : readSystemTurnsLater(record.input.datasetPath);
  setModel(std::move(m));
  setLastRunDir(record.runDirectory.string());
  setRecoveredAdapter(true);
  clearResults();

  setPhase("done");
  setFinalLoss(std::nullopt);
  // The last run's figures (its rate, length, memory, steps and status) are
  // not the opened model's.
  setItPerSec(std::nullopt);
  setCurrentStep(std::nullopt);
  setTotalSteps(std::nullopt);
  setPeakRssMB(0);
  setStartedAt(std::nullopt);
  setEndedAt(std::nullopt);
  setTrainStatus("");
  setStoppedForMemory(false);
  setLossPoints({});
  clearAnswer();
  setExportedPackage(std::nullopt);
  setExportLog({});
  // The run's first input is read from its training file on the file queue;
  // it lands unless another model became current meanwhile.
  setBaselineInput("");
  const uint64_t epoch = modelEpoch_;
  io_.async([this, epoch, dataset = record.input.datasetPath] {
    ExamplePairs first = loadExamplePairs(dataset, 1);
    std::string input = first.examples.empty() ? std::string() : first.examples.front().input;
    lm::Conversation earlier = first.examples.empty() ? lm::Conversation() : first.examples.front().earlier;
    onMain([this, epoch, input = std::move(input), earlier = std::move(earlier)]() mutable {
      if (epoch == modelEpoch_) setBaselineInput(std::move(input), std::move(earlier));
    });
  });
  AppLog::write("adapter", "selected from library: " + record.name);
}

void Engine::listTrainedModels(std::function<void(std::vector<TrainedModelRecord>)> done) {
  // Sizing each run's adapter folder walks it: on the file queue.
  io_.async([this, done = std::move(done)]() mutable {
    std::vector<TrainedModelRecord> records = trainedModels();
    onMain([done = std::move(done), records = std::move(records)]() mutable { done(std::move(records)); });
  });
}

// ------------------------------------------------------------------ sizes

std::string Engine::byteCountText(uint64_t bytes) {
  // A size and its unit are joined by a no-break space, so that a text that
  // wraps never leaves the number at a line's end and the unit on the next.
  static const std::string kJoin = "\u00A0";
  if (bytes == 0) return "Zero" + kJoin + "KB";
  if (bytes < 1000) return std::to_string(bytes) + kJoin + (bytes == 1 ? "byte" : "bytes");
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  auto digitsFor = [](int u) { return u == 0 ? 0 : u == 1 ? 1 : 2; };
  auto rounded = [&](double v, int digits) {
    double scale = digits == 0 ? 1 : digits == 1 ? 10 : 100;
    return std::round(v * scale) / scale;
  };
  while (unit < 4 && rounded(value, digitsFor(unit)) >= 1000.0) {
    value /= 1000.0;
    ++unit;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded(value, digitsFor(unit)), std::chars_format::fixed,
                                 digitsFor(unit));
  std::string number(buf, ec == std::errc() ? end : buf);
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + kJoin + units[unit];
}

std::string Engine::directorySize(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return "";
  uint64_t total = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return byteCountText(total);
}

}  // namespace engine
