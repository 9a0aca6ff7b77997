#pragma once
// The application's run and results hub: training runs through the core tool,
// the memory watchdog, the trained-model library, export, generation, scoring
// and the held-out loss run. Lives on the GUI thread; every published property
// is a getter with a ...Changed signal, emitted on the GUI thread and only when
// the value changed.
#include <sys/types.h>

#include <QObject>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/SerialQueue.h"
#include "engine/CancelGroup.h"
#include "engine/CoreCLI.h"
#include "engine/DatasetSystemTurns.h"
#include "engine/EvaluationDriver.h"
#include "engine/InferenceBackend.h"
#include "engine/JobSpec.h"
#include "engine/MemoryStatus.h"
#include "engine/RunEvent.h"
#include "engine/TrainedModelRecord.h"
#include "engine/Workspace.h"
#include "inference/ProseScoring.h"
#include "inference/ProseJudging.h"
#include "inference/Scoring.h"
#include "training/HeldOutLossReport.h"

namespace engine {

namespace detail {
// Whether a published value can be compared (std::vector and std::optional
// declare == even when their elements have none).
template <class T>
struct Comparable : std::bool_constant<std::equality_comparable<T>> {};
template <class T>
struct Comparable<std::vector<T>> : Comparable<T> {};
template <class T>
struct Comparable<std::optional<T>> : Comparable<T> {};
}  // namespace detail

// One point of the loss curve: the step as the event sent it (zero-based),
// the loss and the smoothed loss the trainer reported.
struct LossPoint {
  QUuid id;
  int64_t step = 0;
  double loss = 0;
  double ema = 0;
  bool operator==(const LossPoint&) const = default;
};

// Raised by copyExportPackage when the destination already exists
// (domain "Corvane.Export", code 1).
struct ExportError : std::runtime_error {
  static constexpr const char* domain = "Corvane.Export";
  static constexpr int code = 1;
  explicit ExportError(const std::string& folderName);
};

struct EngineOptions {
  // The in-process runtime; without one, generation and scoring fail with a
  // message saying so.
  std::shared_ptr<InferenceBackend> inference;
  // The watchdog's reading; readMemoryStatus() when empty.
  std::function<MemoryReading()> readMemory;
  std::chrono::milliseconds watchdogFirstCheck{5000};
  std::chrono::milliseconds watchdogInterval{10000};
  // The clock of generated job names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Engine : public QObject {
  Q_OBJECT
 public:
  explicit Engine(EngineOptions options = {}, QObject* parent = nullptr);
  ~Engine() override;

  // ---- published state
  bool modelLoaded() const { return modelLoaded_; }
  const std::string& modelPath() const { return modelPath_; }
  const std::string& status() const { return status_; }
  bool busy() const { return busy_; }
  const std::string& output() const { return output_; }
  // Said beside `output` about how it ended (that the model's context cut it
  // short); empty when it needs no word, and while it is being generated.
  const std::string& outputStopNote() const { return outputStopNote_; }
  bool generating() const { return generating_; }
  const std::vector<std::string>& attachedAdapters() const { return attachedAdapters_; }
  const std::string& baselineOutput() const { return baselineOutput_; }
  const std::string& baselineInput() const { return baselineInput_; }
  // The conversation before baselineInput when its row has several exchanges
  // (base::chat::ParsedRow::earlier): the sample is asked after these turns.
  const lm::Conversation& baselineEarlier() const { return baselineEarlier_; }
  // The Data step writes the first input of the examples it adopts (and the
  // turns before it), for the Result step to offer; writing it has no other
  // effect.
  void setBaselineInput(std::string v, lm::Conversation earlier = {}) {
    const bool turnsChanged = earlier != baselineEarlier_;
    baselineEarlier_ = std::move(earlier);
    if (v != baselineInput_) assign(baselineInput_, std::move(v), &Engine::baselineInputChanged);
    else if (turnsChanged) emit baselineInputChanged();
  }
  bool training() const { return training_; }
  const std::vector<LossPoint>& lossPoints() const { return lossPoints_; }
  const std::string& trainStatus() const { return trainStatus_; }
  const std::string& lastAdapterDir() const { return lastAdapterDir_; }
  bool recoveredAdapter() const { return recoveredAdapter_; }
  // The training steps the current adapter holds, by the run's own files
  // (see AdapterSteps.h); none when no adapter is current or its run does
  // not say. What the Result step states and the evaluation history records.
  const std::optional<int64_t>& trainedSteps() const { return trainedSteps_; }
  // The current adapter's run as its folder records it (how it ended, the
  // rows it trained on and held out); empty when no adapter is current.
  const RunRecord& adapterRecord() const { return adapterRecord_; }
  // The smoothed training loss of the current adapter at the step it was
  // saved: a stopped run's checkpoint is older than the run's last loss.
  // None when no adapter is current or neither the run in memory nor its
  // record gives the figure at that step.
  const std::optional<double>& adapterLoss() const { return adapterLoss_; }
  const std::string& lastPackageDir() const { return lastPackageDir_; }
  const std::string& lastRunDir() const { return lastRunDir_; }
  double peakRssMB() const { return peakRssMB_; }
  const std::optional<double>& finalLoss() const { return finalLoss_; }
  const std::optional<double>& itPerSec() const { return itPerSec_; }
  const std::optional<int64_t>& currentStep() const { return currentStep_; }
  const std::optional<int64_t>& totalSteps() const { return totalSteps_; }
  const std::optional<std::chrono::system_clock::time_point>& startedAt() const { return startedAt_; }
  // When the current or last run ended; none while it runs.
  const std::optional<std::chrono::system_clock::time_point>& endedAt() const { return endedAt_; }
  const std::string& phase() const { return phase_; }
  const std::vector<std::string>& log() const { return log_; }
  const std::optional<int>& memoryLevel() const { return memoryLevel_; }
  const std::optional<double>& swapFreeMB() const { return swapFreeMB_; }
  bool stoppedForMemory() const { return stoppedForMemory_; }
  bool evalRunning() const { return evalRunning_; }
  const std::string& evalPhase() const { return evalPhase_; }
  int evalDone() const { return evalDone_; }
  int evalTotal() const { return evalTotal_; }
  const std::optional<std::string>& evalError() const { return evalError_; }
  const std::optional<inference::Scorecard>& evalBase() const { return evalBase_; }
  const std::optional<inference::Scorecard>& evalAdapted() const { return evalAdapted_; }
  const std::vector<inference::RowResult>& evalResults() const { return evalResults_; }
  const std::optional<inference::ProseScorecard>& proseBase() const { return proseBase_; }
  const std::optional<inference::ProseScorecard>& proseAdapted() const { return proseAdapted_; }
  const std::vector<inference::ProseRowResult>& proseResults() const { return proseResults_; }
  const std::vector<inference::ProseRowResult>& proseBaseResults() const { return proseBaseResults_; }
  const std::optional<training::HeldOutLossReport>& heldOutLoss() const { return heldOutLoss_; }
  bool heldOutLossRunning() const { return heldOutLossRunning_; }
  const std::optional<std::string>& heldOutLossError() const { return heldOutLossError_; }
  // The last measurement was stopped by the user (Stop or quit): neither a
  // figure nor a failure.
  bool heldOutLossStopped() const { return heldOutLossStopped_; }
  // With heldOutLoss: the rows of the held-out file it was measured on, and
  // the sentence of those left out and why (empty when none was); set just
  // before the report is published.
  size_t heldOutLossFileRows() const { return heldOutLossFileRows_; }
  const std::string& heldOutLossLeftOut() const { return heldOutLossLeftOut_; }
  bool exporting() const { return exporting_; }
  const std::vector<std::string>& exportLog() const { return exportLog_; }
  const std::optional<std::string>& exportedPackage() const { return exportedPackage_; }
  const std::optional<std::string>& exportedSize() const { return exportedSize_; }
  const std::vector<std::string>& datasetSystemPrompts() const { return datasetSystemPrompts_; }
  const std::string& selectedSystemPrompt() const { return selectedSystemPrompt_; }
  const std::string& adapterRunDir() const { return adapterRunDir_; }
  const std::optional<JobSpecInput>& adapterJobInput() const { return adapterJobInput_; }
  bool judgeRunning() const { return judgeRunning_; }
  int judgeDone() const { return judgeDone_; }
  int judgeTotal() const { return judgeTotal_; }
  const std::optional<std::string>& judgeError() const { return judgeError_; }
  const std::optional<inference::JudgedScorecard>& judged() const { return judged_; }
  const std::vector<inference::JudgedPair>& judgedPairs() const { return judgedPairs_; }

  // The adapter's own run: its folder and its job input (what export, the
  // Result step's label and the default held-out file work with), which stay
  // on the current adapter while a new run is in flight.
  // (`adapterRunDir()` and `adapterJobInput()` above.)

  // Local folder of the current model's base, used for inference (not published).
  const std::string& baseModelPath() const { return model_.baseModelPath; }
  // The current model's job input (also `adapterJobInput()`).
  const std::optional<JobSpecInput>& recoveredJobInput() const { return model_.jobInput; }
  const std::string& evalSource() const { return evalSource_; }

  // The user's pick in the Result step's instruction picker.
  void setSelectedSystemPrompt(std::string prompt);

  // ---- training runs
  void runJob(const CoreCLI& cli, JobSpecInput input, bool force);
  // Stop: the training run, or the export when one runs, and depth first every
  // process it started get SIGTERM.
  void cancelTraining();
  // At quit, blocking: SIGTERM to the running core tool alone, up to 3 s;
  // a held-out loss measurement is ended with its trainer's process group.
  void terminateForQuit();

  // ---- system turns of the current model's training rows
  // Reads the file's turns on the calling thread and makes them the current
  // model's; the empty path leaves them as they are.
  DatasetSystemTurns adoptSystemTurns(const std::string& datasetPath);
  // False from the moment a model becomes current until its training rows'
  // system turns are read and published (`datasetSystemPrompts`).
  bool systemTurnsPublished() const { return turnsPublished_; }
  // Throws DatasetSystemTurns::Failure. Waits while the current model's turns
  // are still being read (generation and scoring take them on the engine
  // queue instead).
  std::string systemTurnForInference(const std::optional<std::string>& preferring = std::nullopt) const;

  // ---- trained-model library
  void recoverLastAdapter();
  std::vector<TrainedModelRecord> trainedModels() const;
  // The same list read on the file queue, handed to `done` on the GUI thread
  // (never once the engine is gone).
  void listTrainedModels(std::function<void(std::vector<TrainedModelRecord>)> done);
  // Why a listed run cannot be opened now, read from its folder afresh: the
  // folder is gone or no longer holds a trained model, or a run works in it;
  // none when it can be opened.
  static std::optional<std::string> trainedModelUnavailable(const TrainedModelRecord& record);
  void selectTrainedModel(const TrainedModelRecord& record);

  // ---- export
  void runExport(const CoreCLI& cli, const JobSpecInput& input, bool verify,
                 const std::filesystem::path& destinationDirectory);
  static void copyExportPackage(const std::filesystem::path& from, const std::filesystem::path& to);
  // Why a package named `name` cannot be saved in `directory` (a folder of
  // that name stands there, or nothing can be written into the folder), or
  // none: what the Ship step asks before it starts an export; the copy
  // still refuses a folder that appeared meanwhile.
  static std::optional<std::string> exportDestinationProblem(const std::filesystem::path& directory,
                                                             const std::string& name);
  // Allocated size of the folder's regular files as display text ("12.3 MB");
  // empty when the folder cannot be listed.
  static std::string directorySize(const std::filesystem::path& folder);
  static std::string byteCountText(uint64_t bytes);

  // ---- generation
  // `earlier`: the conversation the text is asked after (none for a row of
  // one exchange).
  void runExtraction(const std::string& sampleUserText, int maxTokens, const lm::Conversation& earlier = {});
  void cancelGeneration();

  // ---- scoring of held-out rows, base arm and trained arm
  void runEval(const std::vector<inference::EvalRow>& rows, const std::string& instruction, bool includeBase,
               const std::string& source);
  void runProseEval(const std::vector<inference::ProseEvalRow>& rows, bool includeBase, const std::string& source);
  // Stop for the scoring loops and the held-out loss measurement (its
  // trainer and what that started); never reaches a generation or a
  // training run.
  void cancelEval();

  // ---- held-out loss
  void runHeldOutLoss(const CoreCLI& cli, const std::string& heldOutPath, int seqMax);

  // ---- judged comparison of the last prose run's two arms
  // Puts the inputs both arms answered before the assistant, each pair in
  // both orders; `session` goes into the assistant log's records.
  void runProseJudge(const std::optional<std::string>& session = std::nullopt);
  static constexpr uint64_t kJudgeSeed = 0x5EED;

  // ---- helpers with no engine state
  static std::string friendly(const std::string& stage);
  static std::string phaseFor(const std::string& stage);
  static void terminateTree(pid_t pid);
  static std::vector<pid_t> children(pid_t pid);
  // The pids of `pgrep` output, one a line: only numbers above 0 that are not
  // this process, since kill(2) reads 0 and negatives as process groups.
  static std::vector<pid_t> parsePidList(std::string_view text);
  // Memory is short: headroom below 9, or at most 20 with at most 64 MB of swap free.
  static bool memoryUnderPressure(const MemoryReading& reading);

  // Waits until the work queued on the engine queue so far has finished
  // (tests and shut-down; never call it from the engine queue).
  void waitForQueuedWork();

 signals:
  void modelLoadedChanged();
  void modelPathChanged();
  void statusChanged();
  void busyChanged();
  void outputChanged();
  void outputStopNoteChanged();
  void generatingChanged();
  void attachedAdaptersChanged();
  void baselineOutputChanged();
  void baselineInputChanged();
  void trainingChanged();
  void lossPointsChanged();
  void trainStatusChanged();
  void lastAdapterDirChanged();
  void recoveredAdapterChanged();
  void trainedStepsChanged();
  void adapterRecordChanged();
  void adapterLossChanged();
  void lastPackageDirChanged();
  void lastRunDirChanged();
  void peakRssMBChanged();
  void finalLossChanged();
  void itPerSecChanged();
  void currentStepChanged();
  void totalStepsChanged();
  void startedAtChanged();
  void endedAtChanged();
  void phaseChanged();
  void logChanged();
  void memoryLevelChanged();
  void swapFreeMBChanged();
  void stoppedForMemoryChanged();
  void evalRunningChanged();
  void evalPhaseChanged();
  void evalDoneChanged();
  void evalTotalChanged();
  void evalErrorChanged();
  void evalBaseChanged();
  void evalAdaptedChanged();
  void evalResultsChanged();
  void proseBaseChanged();
  void proseAdaptedChanged();
  void proseResultsChanged();
  void proseBaseResultsChanged();
  void heldOutLossChanged();
  void heldOutLossRunningChanged();
  void heldOutLossErrorChanged();
  void heldOutLossStoppedChanged();
  void exportingChanged();
  void exportLogChanged();
  void exportedPackageChanged();
  void exportedSizeChanged();
  void datasetSystemPromptsChanged();
  void selectedSystemPromptChanged();
  void adapterRunDirChanged();
  void adapterJobInputChanged();
  void judgeRunningChanged();
  void judgeDoneChanged();
  void judgeTotalChanged();
  void judgeErrorChanged();
  void judgedChanged();
  void judgedPairsChanged();

 private:
  struct SystemTurnsState {
    DatasetSystemTurns turns;
    std::optional<DatasetSystemTurns::Failure> failure;  // the turns could not be read
  };
  // A model's system turns, read from its training file on the file queue:
  // work that needs them waits for them on its own queue, never on the GUI
  // thread, and always sees the turns of the model it was asked of.
  using SharedTurns = std::shared_future<SystemTurnsState>;
  static SharedTurns settledTurns(SystemTurnsState state);
  // Starts reading the file's turns on the file queue.
  SharedTurns readSystemTurnsLater(const std::string& datasetPath);
  // What inference, scoring, export and the held-out loss work with: the
  // current adapter and the run it came from.
  struct ModelContext {
    std::string runDir;
    std::string adapterDir;
    std::optional<JobSpecInput> jobInput;
    std::string baseModelPath;
    SharedTurns turns = settledTurns({});
    std::optional<int64_t> trainedSteps;  // the steps the adapter holds, when known
    RunRecord record;                     // the run folder's record of the adapter's run
    std::optional<double> trainedLoss;    // its smoothed loss at that step, when known
  };
  struct RunState {
    uint64_t serial = 0;
    CoreJob* process = nullptr;
    std::filesystem::path runDir;  // captured at the start; a stop settles from here
    JobSpecInput input;
    std::string baseModelPath;
    SystemTurnsState turns;
    bool ownsModel = false;  // no adapter yet: the run's base and turns are the model's at once
    bool cancelled = false;
    std::optional<RunEvent> end;  // "run_end" without an error, settled at the exit
    int memoryStrikes = 0;
    std::optional<int> memoryStopLevel;  // the headroom at which the watchdog stopped the run
    std::string datasetName;             // the chosen training file's name, for the copy the core tool reads
  };
  struct ExportState {
    uint64_t serial = 0;
    CoreJob* process = nullptr;
    std::filesystem::path runDir;
    std::filesystem::path packageInRun;
    std::filesystem::path destination;
    std::string name;
    std::optional<std::string> reportedPackage;
    bool stopped = false;  // Stop was pressed while it ran
  };

  template <class T>
  static bool unchanged(const T& field, const T& value) {
    if constexpr (detail::Comparable<T>::value) {
      return field == value;
    } else if constexpr (requires { field.has_value(); }) {
      return !field.has_value() && !value.has_value();  // records without == : only "absent twice" is no change
    } else {
      return field.empty() && value.empty();
    }
  }
  template <class T>
  void assign(T& field, T value, void (Engine::*changed)()) {
    if (unchanged(field, value)) return;
    field = std::move(value);
    emit(this->*changed)();
  }
  template <class F>
  void onMain(F&& work) {
    QMetaObject::invokeMethod(this, std::forward<F>(work), Qt::QueuedConnection);
  }

  void setModelLoaded(bool v) { assign(modelLoaded_, std::move(v), &Engine::modelLoadedChanged); }
  void setModelPath(std::string v) { assign(modelPath_, std::move(v), &Engine::modelPathChanged); }
  void setStatus(std::string v) { assign(status_, std::move(v), &Engine::statusChanged); }
  void setBusy(bool v) { assign(busy_, std::move(v), &Engine::busyChanged); }
  void setOutput(std::string v) { assign(output_, std::move(v), &Engine::outputChanged); }
  void setOutputStopNote(std::string v) { assign(outputStopNote_, std::move(v), &Engine::outputStopNoteChanged); }
  // The answer and what is said of how it stopped go together.
  void clearAnswer() {
    setOutput("");
    setOutputStopNote("");
  }
  void setGenerating(bool v) { assign(generating_, std::move(v), &Engine::generatingChanged); }
  void setAttachedAdapters(std::vector<std::string> v) { assign(attachedAdapters_, std::move(v), &Engine::attachedAdaptersChanged); }
  void setBaselineOutput(std::string v) { assign(baselineOutput_, std::move(v), &Engine::baselineOutputChanged); }
  void setTraining(bool v) { assign(training_, std::move(v), &Engine::trainingChanged); }
  void setLossPoints(std::vector<LossPoint> v) { assign(lossPoints_, std::move(v), &Engine::lossPointsChanged); }
  void setTrainStatus(std::string v) { assign(trainStatus_, std::move(v), &Engine::trainStatusChanged); }
  void setLastAdapterDir(std::string v) { assign(lastAdapterDir_, std::move(v), &Engine::lastAdapterDirChanged); }
  void setRecoveredAdapter(bool v) { assign(recoveredAdapter_, std::move(v), &Engine::recoveredAdapterChanged); }
  void setTrainedSteps(std::optional<int64_t> v) { assign(trainedSteps_, std::move(v), &Engine::trainedStepsChanged); }
  void setAdapterRecord(RunRecord v) { assign(adapterRecord_, std::move(v), &Engine::adapterRecordChanged); }
  void setAdapterLoss(std::optional<double> v) { assign(adapterLoss_, std::move(v), &Engine::adapterLossChanged); }
  void setLastPackageDir(std::string v) { assign(lastPackageDir_, std::move(v), &Engine::lastPackageDirChanged); }
  void setLastRunDir(std::string v) { assign(lastRunDir_, std::move(v), &Engine::lastRunDirChanged); }
  void setPeakRssMB(double v) { assign(peakRssMB_, std::move(v), &Engine::peakRssMBChanged); }
  void setFinalLoss(std::optional<double> v) { assign(finalLoss_, std::move(v), &Engine::finalLossChanged); }
  void setItPerSec(std::optional<double> v) { assign(itPerSec_, std::move(v), &Engine::itPerSecChanged); }
  void setCurrentStep(std::optional<int64_t> v) { assign(currentStep_, std::move(v), &Engine::currentStepChanged); }
  void setTotalSteps(std::optional<int64_t> v) { assign(totalSteps_, std::move(v), &Engine::totalStepsChanged); }
  void setStartedAt(std::optional<std::chrono::system_clock::time_point> v) { assign(startedAt_, std::move(v), &Engine::startedAtChanged); }
  void setEndedAt(std::optional<std::chrono::system_clock::time_point> v) { assign(endedAt_, std::move(v), &Engine::endedAtChanged); }
  void setPhase(std::string v) { assign(phase_, std::move(v), &Engine::phaseChanged); }
  void setLog(std::vector<std::string> v) { assign(log_, std::move(v), &Engine::logChanged); }
  void setMemoryLevel(std::optional<int> v) { assign(memoryLevel_, std::move(v), &Engine::memoryLevelChanged); }
  void setSwapFreeMB(std::optional<double> v) { assign(swapFreeMB_, std::move(v), &Engine::swapFreeMBChanged); }
  void setStoppedForMemory(bool v) { assign(stoppedForMemory_, std::move(v), &Engine::stoppedForMemoryChanged); }
  void setEvalRunning(bool v) { assign(evalRunning_, std::move(v), &Engine::evalRunningChanged); }
  void setEvalPhase(std::string v) { assign(evalPhase_, std::move(v), &Engine::evalPhaseChanged); }
  void setEvalDone(int v) { assign(evalDone_, std::move(v), &Engine::evalDoneChanged); }
  void setEvalTotal(int v) { assign(evalTotal_, std::move(v), &Engine::evalTotalChanged); }
  void setEvalError(std::optional<std::string> v) { assign(evalError_, std::move(v), &Engine::evalErrorChanged); }
  void setEvalBase(std::optional<inference::Scorecard> v) { assign(evalBase_, std::move(v), &Engine::evalBaseChanged); }
  void setEvalAdapted(std::optional<inference::Scorecard> v) { assign(evalAdapted_, std::move(v), &Engine::evalAdaptedChanged); }
  void setEvalResults(std::vector<inference::RowResult> v) { assign(evalResults_, std::move(v), &Engine::evalResultsChanged); }
  void setProseBase(std::optional<inference::ProseScorecard> v) { assign(proseBase_, std::move(v), &Engine::proseBaseChanged); }
  void setProseAdapted(std::optional<inference::ProseScorecard> v) { assign(proseAdapted_, std::move(v), &Engine::proseAdaptedChanged); }
  void setProseResults(std::vector<inference::ProseRowResult> v) { assign(proseResults_, std::move(v), &Engine::proseResultsChanged); }
  void setProseBaseResults(std::vector<inference::ProseRowResult> v) { assign(proseBaseResults_, std::move(v), &Engine::proseBaseResultsChanged); }
  void setHeldOutLoss(std::optional<training::HeldOutLossReport> v) { assign(heldOutLoss_, std::move(v), &Engine::heldOutLossChanged); }
  void setHeldOutLossRunning(bool v) { assign(heldOutLossRunning_, std::move(v), &Engine::heldOutLossRunningChanged); }
  void setHeldOutLossError(std::optional<std::string> v) { assign(heldOutLossError_, std::move(v), &Engine::heldOutLossErrorChanged); }
  void setHeldOutLossStopped(bool v) { assign(heldOutLossStopped_, v, &Engine::heldOutLossStoppedChanged); }
  void setExporting(bool v) { assign(exporting_, std::move(v), &Engine::exportingChanged); }
  void setExportLog(std::vector<std::string> v) { assign(exportLog_, std::move(v), &Engine::exportLogChanged); }
  void setExportedPackage(std::optional<std::string> v) { assign(exportedPackage_, std::move(v), &Engine::exportedPackageChanged); }
  void setExportedSize(std::optional<std::string> v) { assign(exportedSize_, std::move(v), &Engine::exportedSizeChanged); }
  void setDatasetSystemPrompts(std::vector<std::string> v) { assign(datasetSystemPrompts_, std::move(v), &Engine::datasetSystemPromptsChanged); }
  void setAdapterRunDir(std::string v) { assign(adapterRunDir_, std::move(v), &Engine::adapterRunDirChanged); }
  void setAdapterJobInput(std::optional<JobSpecInput> v) { assign(adapterJobInput_, std::move(v), &Engine::adapterJobInputChanged); }
  void setJudgeRunning(bool v) { assign(judgeRunning_, std::move(v), &Engine::judgeRunningChanged); }
  void setJudgeDone(int v) { assign(judgeDone_, std::move(v), &Engine::judgeDoneChanged); }
  void setJudgeTotal(int v) { assign(judgeTotal_, std::move(v), &Engine::judgeTotalChanged); }
  void setJudgeError(std::optional<std::string> v) { assign(judgeError_, std::move(v), &Engine::judgeErrorChanged); }
  void setJudged(std::optional<inference::JudgedScorecard> v) { assign(judged_, std::move(v), &Engine::judgedChanged); }
  void setJudgedPairs(std::vector<inference::JudgedPair> v) { assign(judgedPairs_, std::move(v), &Engine::judgedPairsChanged); }

  // training
  std::string freshJobName() const;
  void copyInputsIntoJob(JobSpecInput& input) const;
  // What the file queue hands back before a run's process starts.
  struct PreparedRun {
    JobSpecInput input;  // with the paths of the job's own copies
    SystemTurnsState turns;
    std::optional<Workspace::WrittenSpec> written;
    std::optional<std::string> error;  // copying or writing failed
  };
  void launchRun(uint64_t serial, const CoreCLI& cli, bool force, PreparedRun prepared);
  void handle(uint64_t serial, const RunEvent& event);
  void finish(uint64_t serial, const ProcessExit& exit, const std::string& stderrText);
  void fail(const std::string& message);
  void stopRunProcesses();
  void adoptRunAsModel(const std::string& adapterDir, bool endedNormally);
  void clearResults();
  void clearScores();
  bool heavyWorkRunning() const;
  SystemTurnsState readSystemTurns(const std::string& datasetPath) const;
  static std::string chooseSystemTurn(const SystemTurnsState& state, const std::string& selected,
                                      const std::optional<std::string>& preferring);
  void publishSystemTurns(std::vector<std::string> prompts);
  void setModel(ModelContext model);
  CoreJob* startCoreJob(const CoreCLI& cli, const Workspace::WrittenSpec& written, bool force,
                        CoreJob::EventHandler onEvent, CoreJob::ExitHandler onExit);
  void releaseProcess(CoreJob* process);

  // watchdog
  void startWatchdog();
  void stopWatchdog();
  std::string stoppedText(bool checkpointKept) const;
  void checkMemory(uint64_t serial);

  // export
  void exportEvent(uint64_t serial, const RunEvent& event);
  void exportExited(uint64_t serial, const ProcessExit& exit, const std::string& stderrText);
  void refuseExport(const std::string& line);

  // generation
  void generate(const std::string& text, int maxTokens, bool asBaseline, const lm::Conversation& earlier = {});
  void generationEnded();
  void evalEnded();
  bool refuseEval();
  // A prose run's results replace the ones the judged comparison described.
  void clearJudgedComparison();
  // A scoring loop on the engine queue: `work` runs there and returns what
  // to publish when it has ended; a failure becomes `evalError`.
  void queueScoring(uint64_t epoch, std::function<std::function<void()>()> work);
  void publishIfCurrent(uint64_t epoch, std::function<void()> fn);
  void publishScoredModel(bool stopped, const std::string& base, const std::string& adapter);
  evaluation::Generate scoringAnswers(const std::string& base, std::shared_ptr<CancelToken> cancel);
  InferenceBackend& runtime() const;
  // Work for the engine queue; what has not started when the engine goes is skipped.
  void enqueue(std::function<void()> work);

  bool modelLoaded_ = false;
  std::string modelPath_{};
  std::string status_ = "No model loaded.";
  bool busy_ = false;
  std::string output_{};
  std::string outputStopNote_{};
  bool generating_ = false;
  std::vector<std::string> attachedAdapters_{};
  std::string baselineOutput_{};
  std::string baselineInput_{};
  lm::Conversation baselineEarlier_{};
  bool training_ = false;
  std::vector<LossPoint> lossPoints_{};
  std::string trainStatus_{};
  std::string lastAdapterDir_{};
  bool recoveredAdapter_ = false;
  std::optional<int64_t> trainedSteps_{};
  RunRecord adapterRecord_{};
  std::optional<double> adapterLoss_{};
  std::string lastPackageDir_{};
  std::string lastRunDir_{};
  double peakRssMB_ = 0;
  std::optional<double> finalLoss_{};
  std::optional<double> itPerSec_{};
  std::optional<int64_t> currentStep_{};
  std::optional<int64_t> totalSteps_{};
  std::optional<std::chrono::system_clock::time_point> startedAt_{};
  std::optional<std::chrono::system_clock::time_point> endedAt_{};
  std::string phase_ = "idle";
  std::vector<std::string> log_{};
  std::optional<int> memoryLevel_{};
  std::optional<double> swapFreeMB_{};
  bool stoppedForMemory_ = false;
  bool evalRunning_ = false;
  std::string evalPhase_{};
  int evalDone_ = 0;
  int evalTotal_ = 0;
  std::optional<std::string> evalError_{};
  std::optional<inference::Scorecard> evalBase_{};
  std::optional<inference::Scorecard> evalAdapted_{};
  std::vector<inference::RowResult> evalResults_{};
  std::optional<inference::ProseScorecard> proseBase_{};
  std::optional<inference::ProseScorecard> proseAdapted_{};
  std::vector<inference::ProseRowResult> proseResults_{};
  std::vector<inference::ProseRowResult> proseBaseResults_{};
  std::optional<training::HeldOutLossReport> heldOutLoss_{};
  bool heldOutLossRunning_ = false;
  std::optional<std::string> heldOutLossError_{};
  bool heldOutLossStopped_ = false;
  size_t heldOutLossFileRows_ = 0;
  std::string heldOutLossLeftOut_{};
  bool exporting_ = false;
  std::vector<std::string> exportLog_{};
  std::optional<std::string> exportedPackage_{};
  std::optional<std::string> exportedSize_{};
  std::vector<std::string> datasetSystemPrompts_{};
  std::string selectedSystemPrompt_{};
  std::string adapterRunDir_{};
  std::optional<JobSpecInput> adapterJobInput_{};
  bool judgeRunning_ = false;
  int judgeDone_ = 0;
  int judgeTotal_ = 0;
  std::optional<std::string> judgeError_{};
  std::optional<inference::JudgedScorecard> judged_{};
  std::vector<inference::JudgedPair> judgedPairs_{};

  EngineOptions options_;
  ModelContext model_;
  RunState run_;
  ExportState export_;
  uint64_t serials_ = 0;
  uint64_t watchdogSerial_ = 0;
  // Bumped when another model becomes current: results of work started
  // before are dropped instead of being shown as the new model's.
  uint64_t modelEpoch_ = 0;
  // Bumped with every model made current: turns read for an earlier one are
  // not published.
  uint64_t turnsSerial_ = 0;
  bool turnsPublished_ = true;
  int heldOutQueued_ = 0;
  CoreJob* job_ = nullptr;  // the running core-tool process of a training or export run
  QTimer watchdog_;
  std::string evalSource_;
  int generationsQueued_ = 0;
  int evalsQueued_ = 0;
  CancelGroup generationCancel_;
  CancelGroup evalCancel_;
  CancelGroup heldOutCancel_;
  std::atomic<bool> closing_{false};
  // Judged comparisons started and still running; only the latest one
  // publishes its progress and results.
  uint64_t judgeSerial_ = 0;
  int judgesRunning_ = 0;

  // Declared last so that they are torn down first, while everything their
  // work touches is still alive.
  base::SerialQueue io_{"com.corvane.engine.files"};
  base::SerialQueue q_{"com.corvane.engine"};
};

}  // namespace engine
