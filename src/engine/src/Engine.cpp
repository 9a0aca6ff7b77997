// The engine object and its training runs: starting a run of the core tool,
// turning its events into published state, settling its end, Stop and quit.
#include "engine/Engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "EngineText.h"
#include "base/ChatLines.h"
#include "engine/AdapterSteps.h"
#include "engine/AppLog.h"
#include "engine/Workspace.h"

namespace engine {
namespace fs = std::filesystem;

namespace {

const char* const kStopping = "Stopping safely\u2026";
const char* const kBusyForTraining =
    "Wait for the running export, scoring or try-it answer to finish, then start training.";

// Stands in when the application was built without an in-process runtime.
class MissingRuntime : public InferenceBackend {
 public:
  std::string generate(const std::string&, const std::optional<std::string>&, const std::string&, int,
                       const std::string&, const std::function<bool()>&,
                       const std::function<void(const std::string&)>&) override {
    throw std::runtime_error("The on-device model runtime is not part of this build.");
  }
  void reset() override {}
  bool isLoaded() const override { return false; }
};

std::string extensionOr(const fs::path& p, const char* fallback) {
  std::string ext = p.extension().string();
  return ext.empty() ? fallback : ext;
}

}  // namespace

ExportError::ExportError(const std::string& folderName)
    : std::runtime_error("A folder named " + folderName +
                         " already exists there. Choose another folder or move the existing package.") {}

Engine::Engine(EngineOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  if (!options_.inference) options_.inference = std::make_shared<MissingRuntime>();
  if (!options_.readMemory) options_.readMemory = [] { return readMemoryStatus(); };
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  watchdog_.setTimerType(Qt::CoarseTimer);
  connect(&watchdog_, &QTimer::timeout, this, [this] {
    // First reading after watchdogFirstCheck, then one every watchdogInterval.
    if (watchdog_.interval() != static_cast<int>(options_.watchdogInterval.count()))
      watchdog_.setInterval(static_cast<int>(options_.watchdogInterval.count()));
    checkMemory(watchdogSerial_);
  });
}

Engine::~Engine() {
  // The running generation or scoring loop ends at its next token or row;
  // nothing queued behind it starts.
  closing_ = true;
  generationCancel_.cancelAll();
  evalCancel_.cancelAll();
  heldOutCancel_.cancelAll();
}

void Engine::enqueue(std::function<void()> work) {
  q_.async([this, work = std::move(work)] {
    if (!closing_) work();
  });
}

InferenceBackend& Engine::runtime() const { return *options_.inference; }

void Engine::waitForQueuedWork() { q_.sync([] {}); }

void Engine::setSelectedSystemPrompt(std::string prompt) {
  assign(selectedSystemPrompt_, std::move(prompt), &Engine::selectedSystemPromptChanged);
}

bool Engine::heavyWorkRunning() const { return exporting_ || generating_ || evalRunning_ || heldOutLossRunning_; }

// ------------------------------------------------------------------ stages

std::string Engine::friendly(const std::string& stage) {
  if (stage == "resolve_base") return "Finding the base model";
  if (stage == "prepare") return "Preparing data";
  if (stage == "validate_data") return "Checking your examples";
  if (stage == "train") return "Training";
  if (stage == "export") return "Building your Swift package";
  return stage;
}

std::string Engine::phaseFor(const std::string& stage) {
  if (stage == "prepare" || stage == "validate_data") return "dataset";
  if (stage == "train" || stage == "export") return "training";
  return "loading";
}

// ------------------------------------------------------------------ start

std::string Engine::freshJobName() const {
  std::time_t t = std::chrono::system_clock::to_time_t(options_.now());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
  // Two runs started within one second would otherwise share their folders.
  const std::string first = std::string("model-") + stamp;
  std::string name = first;
  std::error_code ec;
  for (int n = 2; fs::exists(Workspace::jobDir(name), ec) || fs::exists(Workspace::runDir(name), ec); ++n)
    name = first + "-" + std::to_string(n);
  return name;
}

// The wizard's files (the contract, generated rows, an uploaded file) change
// after a run; the run keeps copies of its own, so that a reopened run is
// scored and exported against what it was trained on.
void Engine::copyInputsIntoJob(JobSpecInput& input) const {
  fs::path folder = Workspace::jobDir(input.jobName);
  fs::create_directories(folder);
  auto keep = [&](const std::string& source, const std::string& stem, const char* ext, const char* what) {
    fs::path from = source;
    fs::path to = folder / (stem + extensionOr(from, ext));
    std::error_code ec;
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) return to.string();
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
      throw std::runtime_error("Could not copy the " + std::string(what) + " " + from.string() + " into " +
                               folder.string() + ": " + ec.message() + ".");
    return to.string();
  };
  input.datasetPath = keep(input.datasetPath, "train", ".jsonl", "training file");
  if (input.evalPath && !input.evalPath->empty())
    input.evalPath = keep(*input.evalPath, "held-out", ".jsonl", "held-out file");
  if (input.schemaPath && !input.schemaPath->empty())
    input.schemaPath = keep(*input.schemaPath, "answer.schema", ".toml", "answer contract");
}

void Engine::runJob(const CoreCLI& cli, JobSpecInput input, bool force) {
  if (training_) {
    AppLog::write("train", "start refused: a training run is already in flight");
    return;
  }
  if (heavyWorkRunning()) {
    // Training, export, scoring and generation share the machine's memory.
    AppLog::write("train", "start refused: an export, scoring run or generation is in progress");
    setTrainStatus(kBusyForTraining);
    return;
  }
  if (input.jobName == "velkor") input.jobName = freshJobName();

  RunState run;
  run.serial = ++serials_;
  run.input = input;
  run.datasetName = fs::path(input.datasetPath).filename().string();
  run.ownsModel = model_.adapterDir.empty();
  run_ = std::move(run);
  clearResults();

  setBusy(true);
  setTraining(true);
  setLossPoints({});
  setLog({});
  setFinalLoss(std::nullopt);
  setItPerSec(std::nullopt);
  setCurrentStep(std::nullopt);
  setTotalSteps(std::nullopt);
  setPeakRssMB(0);
  setStartedAt(options_.now());
  setEndedAt(std::nullopt);
  setPhase("loading");
  setTrainStatus("Starting\u2026");

  run_.baseModelPath = input.baseModelPath.value_or("");

  const auto& s = input.train;
  AppLog::write("train", "start: steps=" + std::to_string(s.steps) + " K=" + std::to_string(s.K) +
                             " rank=" + std::to_string(s.rank) + " seq=" + std::to_string(s.seqMax) +
                             " force=" + (force ? "true" : "false") +
                             " data=" + fs::path(input.datasetPath).filename().string());
  startWatchdog();

  // Copying the run's files and reading the training rows' system turns take
  // as long as the files are large: on the file queue, never the GUI thread.
  const uint64_t serial = run_.serial;
  io_.async([this, serial, cli, force, input = run_.input, earlierTurns = model_.turns]() mutable {
    PreparedRun prepared;
    prepared.turns = input.datasetPath.empty() ? earlierTurns.get() : readSystemTurns(input.datasetPath);
    try {
      copyInputsIntoJob(input);
      prepared.written = Workspace::writeSpec(input);
    } catch (const std::exception& e) {
      prepared.error = e.what();
    }
    prepared.input = std::move(input);
    onMain([this, serial, cli, force, prepared = std::move(prepared)]() mutable {
      launchRun(serial, cli, force, std::move(prepared));
    });
  });
}

void Engine::launchRun(uint64_t serial, const CoreCLI& cli, bool force, PreparedRun prepared) {
  // A run that has meanwhile ended (the watchdog, a newer run) starts nothing.
  if (serial != run_.serial || !training_) return;
  run_.input = std::move(prepared.input);
  run_.turns = std::move(prepared.turns);
  if (run_.ownsModel) {
    // Nothing trained yet: the run in flight is the model generation uses.
    ModelContext m;
    m.jobInput = run_.input;
    m.baseModelPath = run_.baseModelPath;
    m.turns = settledTurns(run_.turns);
    setModel(std::move(m));
  }
  if (run_.cancelled) {
    // Stopped while its files were being copied: no process was started.
    stopWatchdog();
    setTraining(false);
    setBusy(false);
    setPhase("error");
    setTrainStatus(stoppedText(false));
    return;
  }
  if (prepared.error) return fail(*prepared.error);
  try {
    run_.runDir = prepared.written->runDir;
    setLastRunDir(prepared.written->runDir.string());
    run_.process = startCoreJob(
        cli, *prepared.written, force, [this, serial](const RunEvent& e) { handle(serial, e); },
        [this, serial](const ProcessExit& exit, const std::string& err) { finish(serial, exit, err); });
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

CoreJob* Engine::startCoreJob(const CoreCLI& cli, const Workspace::WrittenSpec& written, bool force,
                              CoreJob::EventHandler onEvent, CoreJob::ExitHandler onExit) {
  auto slot = std::make_shared<CoreJob*>(nullptr);
  std::unique_ptr<CoreJob> process =
      cli.runJob(written.spec, written.runDir, force, std::move(onEvent),
                 [this, slot, onExit = std::move(onExit)](const ProcessExit& exit, const std::string& err) {
                   releaseProcess(*slot);
                   onExit(exit, err);
                 });
  *slot = process.get();
  process->setParent(this);  // a child the engine outlives never calls back into it
  job_ = process.release();
  return job_;
}

void Engine::releaseProcess(CoreJob* process) {
  if (!process) return;
  if (job_ == process) job_ = nullptr;
  if (run_.process == process) run_.process = nullptr;
  if (export_.process == process) export_.process = nullptr;
  process->deleteLater();
}

// ------------------------------------------------------------------ events

void Engine::handle(uint64_t serial, const RunEvent& e) {
  if (serial != run_.serial || !training_) {
    // A run that was superseded or has already settled only leaves a trace.
    AppLog::write("train", "late event " + e.event + " of a settled run ignored");
    return;
  }
  // After a Stop the events still arrive and are applied, but the status
  // keeps saying the run is stopping until its end has settled.
  auto showStatus = [this](std::string text) {
    if (!run_.cancelled) setTrainStatus(std::move(text));
  };
  if (e.event == "run_start") {
    showStatus("Preparing\u2026");
    setPhase("loading");
  } else if (e.event == "stage_start" || e.event == "stage_end") {
    if (!e.stage) return;
    const std::string& stage = *e.stage;
    if (e.status && *e.status == "error") {
      std::string reason = e.error.value_or("unknown error");
      // The core tool names the job's copy of the training file by its
      // path; the user chose the file by its name, and a one-line status
      // needs the room for the reason.
      if (!run_.datasetName.empty() && !run_.input.datasetPath.empty())
        text::replaceAll(reason, run_.input.datasetPath, run_.datasetName);
      std::string message = friendly(stage) + " failed: " + reason;
      if (run_.cancelled) {
        // The core tool often reports our own SIGTERM as a failed stage.
        AppLog::write("train", "after stop: " + message);
        return;
      }
      fail(message);
      stopRunProcesses();
      return;
    }
    const bool end = e.event == "stage_end";
    if (stage == "resolve_base" && end && e.detail && !e.detail->empty()) {
      run_.baseModelPath = *e.detail;
      if (run_.ownsModel) model_.baseModelPath = *e.detail;
    }
    setPhase(phaseFor(stage));
    if (!end)
      showStatus(friendly(stage) + "\u2026");
    else if (e.status && *e.status == "skip")
      showStatus(friendly(stage) + " \u2014 unchanged, reused");
    else if (stage == "validate_data" && e.detail && !e.detail->empty())
      showStatus(*e.detail);
  } else if (e.event == "train_step") {
    if (!e.step) return;
    const int64_t step = *e.step;
    const double loss = e.loss.value_or(0), ema = e.ema.value_or(0);
    setPhase("training");
    lossPoints_.push_back(LossPoint{QUuid::createUuid(), step, loss, ema});
    emit lossPointsChanged();
    setFinalLoss(ema);
    setCurrentStep(step + 1);
    setTotalSteps(e.total);
    if (e.itPerSec && *e.itPerSec > 0) setItPerSec(e.itPerSec);
    if (e.rssMB) setPeakRssMB(std::max(peakRssMB_, *e.rssMB));
    const double speed = e.itPerSec && *e.itPerSec > 0 ? *e.itPerSec : 0;
    showStatus("step " + std::to_string(step + 1) + "/" + std::to_string(e.total.value_or(0)) + "  loss " +
                   text::fixed(loss, 4) + "  ema " + text::fixed(ema, 4) + "  " + text::fixed(speed, 2) + " it/s");
  } else if (e.event == "note") {
    if (!e.message) return;
    const bool warn = e.level && *e.level == "warn";
    log_.push_back(warn ? "\u26a0 " + *e.message : *e.message);
    emit logChanged();
    if (!warn && training_ && lossPoints_.empty()) showStatus(*e.message);
  } else if (e.event == "run_end") {
    if (e.error) {
      if (run_.cancelled) {
        AppLog::write("train", "after stop: run_end error: " + *e.error);
        return;
      }
      fail(*e.error);
      stopRunProcesses();
      return;
    }
    // Settled when the process has exited: a non-zero exit after "run_end"
    // is still a failure.
    run_.end = e;
    stopWatchdog();
  }
}

// ------------------------------------------------------------------ end

void Engine::finish(uint64_t serial, const ProcessExit& exit, const std::string& stderrText) {
  std::string line = "exit code=" + std::to_string(exit.status);
  if (exit.signal) line += " (" + exit.describe() + ")";
  if (!stderrText.empty()) line += " stderr=" + text::firstCharacters(stderrText, 400);
  AppLog::write("train", line);
  if (serial != run_.serial) return;
  stopWatchdog();
  if (!training_) return;  // already ended through fail(); the exit changes nothing
  setEndedAt(options_.now());
  setTraining(false);
  setBusy(false);

  if (run_.cancelled) {
    fs::path weights = run_.runDir / "adapter" / "adapters.safetensors";
    std::error_code ec;
    if (!run_.runDir.empty() && fs::exists(weights, ec)) {
      adoptRunAsModel((run_.runDir / "adapter").string(), false);
      setPhase("done");
      setTrainStatus(stoppedText(true));
      AppLog::write("train", "adopted stopped checkpoint at " + weights.string());
    } else {
      setPhase("error");
      setTrainStatus(stoppedText(false));
    }
    return;
  }

  if (run_.end && exit.succeeded()) {
    const RunEvent& end = *run_.end;
    setLastPackageDir(end.package.value_or(""));
    if (end.runDir) setLastRunDir(*end.runDir);
    if (end.adapter && !end.adapter->empty()) {
      adoptRunAsModel(*end.adapter, true);
    } else {
      // An earlier run's adapter must not pass for what this run made: the
      // base model with this run's system turns is what generation uses.
      ModelContext m;
      m.jobInput = run_.input;
      m.baseModelPath = run_.baseModelPath;
      m.turns = settledTurns(run_.turns);
      setModel(std::move(m));
      setRecoveredAdapter(false);
      AppLog::write("train", "run_end named no adapter; no trained model is current");
    }
    setPhase("done");
    setTrainStatus("Done \u2014 your model is ready.");
    return;
  }

  if (run_.end) AppLog::write("train", "run_end was followed by " + exit.describe() + "; the run failed");
  std::string message = text::trimmed(stderrText);
  if (message.empty()) {
    message = exit.signal ? "Training ended unexpectedly: " + exit.describe() + "."
                          : "Training ended unexpectedly (exit " + std::to_string(exit.status) + ").";
  }
  setPhase("error");
  setTrainStatus(message);
}

void Engine::fail(const std::string& message) {
  stopWatchdog();
  setBusy(false);
  if (training_) setEndedAt(options_.now());
  setTraining(false);
  setPhase("error");
  setTrainStatus(message);
  setStatus(message);
}

// A run that has failed must not keep its trainer busy in the background.
void Engine::stopRunProcesses() {
  if (!run_.process || !run_.process->isRunning()) return;
  const pid_t pid = static_cast<pid_t>(run_.process->pid());
  AppLog::write("train", "stopping the failed run's processes (pid " + std::to_string(pid) + ")");
  io_.async([pid] { terminateTree(pid); });
}

void Engine::adoptRunAsModel(const std::string& adapterDir, bool endedNormally) {
  ModelContext m;
  m.runDir = run_.end && run_.end->runDir ? *run_.end->runDir : run_.runDir.string();
  m.adapterDir = adapterDir;
  m.jobInput = run_.input;
  m.baseModelPath = run_.baseModelPath;
  m.turns = settledTurns(run_.turns);
  // The run's record says what the adapter holds, also when the train stage
  // was reused from an earlier, stopped run; a core tool that keeps no record
  // leaves only the knowledge that this run went through all its steps.
  m.record = readRunRecord(m.runDir, run_.input.evalPath);
  m.trainedSteps = m.record.trainedSteps;
  if (!m.trainedSteps && endedNormally) m.trainedSteps = run_.input.train.steps;
  // A finished run's record gives its final loss; a stopped run's
  // checkpoint has the loss this run reported at the step it was saved.
  m.trainedLoss = engine::adapterLoss(m.runDir);
  if (!m.trainedLoss && m.trainedSteps) {
    const auto at = std::find_if(lossPoints_.rbegin(), lossPoints_.rend(),
                                 [&](const LossPoint& p) { return p.step + 1 == *m.trainedSteps; });
    if (at != lossPoints_.rend()) m.trainedLoss = at->ema;
  }
  setModel(std::move(m));
  setRecoveredAdapter(false);
}

void Engine::setModel(ModelContext model) {
  model_ = std::move(model);
  // An answer belongs to the adapter that wrote it: once another adapter (or
  // a retrained one in the same folder) is current, it is not this model's.
  clearAnswer();
  // A package was made from the model that was current then: it is not
  // this model's.
  if (!exporting_) {
    setExportedPackage(std::nullopt);
    setExportedSize(std::nullopt);
    setExportLog({});
  }
  setLastAdapterDir(model_.adapterDir);
  setAdapterRunDir(model_.runDir);
  setAdapterJobInput(model_.jobInput);
  setTrainedSteps(model_.trainedSteps);
  setAdapterRecord(model_.record);
  setAdapterLoss(model_.trainedLoss);
  const uint64_t serial = ++turnsSerial_;
  if (model_.turns.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    publishSystemTurns(model_.turns.get().turns.prompts);
    turnsPublished_ = true;
    return;
  }
  // Still being read: published once there, unless another model has become
  // current meanwhile.
  turnsPublished_ = false;
  io_.async([this, serial, turns = model_.turns] {
    // Copied here: a hundred thousand turns take a while to copy.
    std::vector<std::string> prompts = turns.get().turns.prompts;
    onMain([this, serial, prompts = std::move(prompts)]() mutable {
      if (serial != turnsSerial_) return;
      publishSystemTurns(std::move(prompts));
      turnsPublished_ = true;
    });
  });
}

// Results of an earlier model must never be shown as the new one's.
void Engine::clearResults() {
  ++modelEpoch_;
  setEvalError(std::nullopt);
  setHeldOutLoss(std::nullopt);
  setHeldOutLossError(std::nullopt);
  setHeldOutLossStopped(false);
  clearScores();
  // A comparison still running judges the earlier model's answers: its
  // result is dropped when it arrives.
  ++judgeSerial_;
  clearJudgedComparison();
}

// ------------------------------------------------------------------ stop

void Engine::cancelTraining() {
  if (!training_) {
    // An export runs the core tool like a training run; Stop reaches it too.
    if (exporting_ && export_.process && export_.process->isRunning()) {
      export_.stopped = true;
      const pid_t pid = static_cast<pid_t>(export_.process->pid());
      AppLog::write("export", "stop: terminating pid " + std::to_string(pid) + " and the processes it started");
      io_.async([pid] { terminateTree(pid); });
    }
    return;
  }
  run_.cancelled = true;
  setTrainStatus(kStopping);
  if (run_.process && run_.process->isRunning()) {
    const pid_t pid = static_cast<pid_t>(run_.process->pid());
    AppLog::write("train", "stop: terminating pid " + std::to_string(pid) + " and the processes it started");
    // pgrep takes a few milliseconds per process; not on the GUI thread.
    io_.async([pid] { terminateTree(pid); });
  }
}

void Engine::terminateTree(pid_t pid) {
  for (pid_t child : children(pid)) terminateTree(child);
  ::kill(pid, SIGTERM);
}

std::vector<pid_t> Engine::children(pid_t pid) {
  try {
    ProcessResult r = runToCompletion("/usr/bin/pgrep", {"-P", std::to_string(pid)}, std::nullopt, Environment{});
    return parsePidList(r.out);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<pid_t> Engine::parsePidList(std::string_view out) {
  const pid_t self = ::getpid();
  std::vector<pid_t> pids;
  for (std::string_view piece : base::chat::splitLines(out)) {
    std::string t = text::trimmed(piece);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // kill(2) takes 0 and negative numbers as whole process groups, ours
    // among them: only real children are ever signalled.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) continue;
    if (value > 0 && value != self) pids.push_back(value);
  }
  return pids;
}

void Engine::terminateForQuit() {
  // The measurement's trainer is ended on the engine queue, which the
  // engine's teardown then joins.
  heldOutCancel_.cancelAll();
  CoreJob* process = job_;
  if (!process || !process->isRunning()) return;
  AppLog::write("app", "quitting while a run is in flight \u2014 terminating pid " + std::to_string(process->pid()));
  if (process == run_.process) run_.cancelled = true;
  process->terminate();
  bool stopped = false;
  for (int waited = 0; waited < 3000 && !stopped; waited += 100) stopped = process->waitForFinished(100);
  AppLog::write("app", stopped ? "run stopped cleanly" : "run did not stop in time");
}

// ------------------------------------------------------------------ system turns

Engine::SystemTurnsState Engine::readSystemTurns(const std::string& datasetPath) const {
  SystemTurnsState state;
  try {
    state.turns = DatasetSystemTurns::read(datasetPath);
    if (!state.turns.prompts.empty())
      AppLog::write("system-turn", "dataset carries " + std::to_string(state.turns.prompts.size()) +
                                       " distinct system turn(s) on " + std::to_string(state.turns.rowsWithSystem) +
                                       "/" + std::to_string(state.turns.rowsTotal) + " rows");
  } catch (const DatasetSystemTurns::Failure& f) {
    // Keep the failure: the next model must not be asked under the last one's turns.
    state.failure = f;
    AppLog::write("system-turn", "could not read system turns from " + datasetPath + ": " + f.description());
  }
  return state;
}

Engine::SharedTurns Engine::settledTurns(SystemTurnsState state) {
  std::promise<SystemTurnsState> settled;
  settled.set_value(std::move(state));
  return settled.get_future().share();
}

Engine::SharedTurns Engine::readSystemTurnsLater(const std::string& datasetPath) {
  auto reading = std::make_shared<std::promise<SystemTurnsState>>();
  SharedTurns turns = reading->get_future().share();
  io_.async([this, reading, datasetPath] { reading->set_value(readSystemTurns(datasetPath)); });
  return turns;
}

void Engine::publishSystemTurns(std::vector<std::string> prompts) {
  const bool kept = std::find(prompts.begin(), prompts.end(), selectedSystemPrompt_) != prompts.end();
  std::string first = prompts.empty() ? std::string() : prompts.front();
  setDatasetSystemPrompts(std::move(prompts));
  if (!kept) setSelectedSystemPrompt(std::move(first));
}

DatasetSystemTurns Engine::adoptSystemTurns(const std::string& datasetPath) {
  if (datasetPath.empty()) return model_.turns.get().turns;
  SystemTurnsState state = readSystemTurns(datasetPath);
  model_.turns = settledTurns(state);
  ++turnsSerial_;  // a read still under way is no longer the model's
  publishSystemTurns(state.turns.prompts);
  turnsPublished_ = true;
  return state.turns;
}

std::string Engine::chooseSystemTurn(const SystemTurnsState& state, const std::string& selected,
                                     const std::optional<std::string>& preferring) {
  if (state.failure) throw *state.failure;
  const auto& prompts = state.turns.prompts;
  std::string turn;
  if (preferring)
    turn = *preferring;
  else if (std::find(prompts.begin(), prompts.end(), selected) != prompts.end())
    turn = selected;
  else if (!prompts.empty())
    turn = prompts.front();
  state.turns.assertSendable(turn);
  return turn;
}

std::string Engine::systemTurnForInference(const std::optional<std::string>& preferring) const {
  return chooseSystemTurn(model_.turns.get(), selectedSystemPrompt_, preferring);
}

}  // namespace engine
