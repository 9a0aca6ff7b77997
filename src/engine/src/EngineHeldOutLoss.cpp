// The held-out loss run: the trainer's `score` command on the held-out rows,
// with a temporary request file, on the engine's serial queue.
#include <QUuid>

#include <fstream>

#include "base/ChatLines.h"
#include "base/Utf8.h"
#include "EngineText.h"
#include "engine/Engine.h"
#include "engine/HeldOutSet.h"
#include "training/HeldOutLossConfiguration.h"

namespace engine {
namespace fs = std::filesystem;

namespace {

const char* const kTrainingRunsForScoring = "Training is running \u2014 score the model when the run has ended.";

// The last line with something on it.
std::string lastNonEmptyLine(std::string_view text) {
  std::string last;
  for (std::string_view line : base::chat::splitLines(text))
    if (!text::trimmed(line).empty()) last = std::string(line);
  return last;
}

// Removes the request file on every way out of the run.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

void Engine::runHeldOutLoss(const CoreCLI& cli, const std::string& heldOutPath, int seqMax) {
  if (training_) {
    setHeldOutLossError(std::string(kTrainingRunsForScoring));
    return;
  }
  if (model_.baseModelPath.empty()) {
    setHeldOutLossError(std::string("No base model selected."));
    return;
  }
  std::error_code ec;
  if (!fs::exists(heldOutPath, ec)) {
    setHeldOutLossError(std::string("No held-out file to score."));
    return;
  }
  const std::string adapter = model_.adapterDir;
  const std::string base = model_.baseModelPath;
  const Environment environment = cli.childEnvironment();
  auto trainer = environment.find("CORVANE_MLX_TRAINER");
  if (trainer == environment.end()) {
    setHeldOutLossError(std::string("The trainer executable was not found."));
    return;
  }
  const std::string trainerPath = trainer->second;
  auto cancel = heldOutCancel_.begin();
  ++heldOutQueued_;
  setHeldOutLossRunning(true);
  setHeldOutLossError(std::nullopt);
  setHeldOutLossStopped(false);
  setHeldOutLoss(std::nullopt);
  const uint64_t epoch = modelEpoch_;
  const SharedTurns turns = model_.turns;
  const std::string selected = selectedSystemPrompt_;

  enqueue([=, this] {
    std::optional<training::HeldOutLossReport> report;
    std::string error;
    bool wasStopped = false;
    HeldOutLossRows rows;
    auto stopped = [this, cancel] { return cancel->cancelled() || closing_; };
    try {
      if (stopped()) {
        wasStopped = true;
        throw std::runtime_error("stopped");
      }
      // The rows are asked as field scoring asks them: under the standing
      // instruction the Score step answers under, a flat row as the chat row
      // it stands for. Training rows whose turns cannot be read give none.
      std::string instruction;
      try {
        instruction = chooseSystemTurn(turns.get(), selected, std::nullopt);
      } catch (const std::exception&) {
      }
      rows = HeldOutLossRows::read(heldOutPath, base, instruction, seqMax);
      if (rows.keptRows == 0)
        throw std::runtime_error("No row of " + fs::path(heldOutPath).filename().string() + " can be measured" +
                                 (!rows.formatProblem.empty() ? ". " + rows.formatProblem
                                  : rows.lines == 0           ? std::string(": the file holds no rows.")
                                                              : ": " + rows.leftOutText()));
      const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
      TemporaryFile measured{fs::temp_directory_path() / ("held-out-rows-" + id + ".jsonl")};
      {
        std::ofstream out(measured.path, std::ios::binary | std::ios::trunc);
        out << rows.kept;
        out.close();
        if (!out) throw std::runtime_error("Could not write the held-out rows " + measured.path.string() + ".");
      }
      training::HeldOutLossConfiguration request{base, measured.path.string(), adapter, seqMax};
      TemporaryFile file{fs::temp_directory_path() / ("held-out-loss-" + id + ".json")};
      {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out << request.toJson();
        out.close();
        if (!out) throw std::runtime_error("Could not write the held-out loss request " + file.path.string() + ".");
      }
      // Both pipes are drained while the trainer runs: its progress on
      // standard error can be longer than a pipe holds.
      // A hung trainer must not hold the queue, nor the application at quit:
      // Stop and quit end it and everything it started.
      ProcessResult result =
          runToCompletion(trainerPath, {"score", file.path.string()}, std::nullopt, environment, stopped);
      if (stopped()) {
        wasStopped = true;
      } else if (!result.exit.succeeded()) {
        std::string line = base::isValidUtf8(result.err) ? lastNonEmptyLine(result.err) : std::string();
        if (!line.empty())
          error = line;
        else
          error = result.exit.signal ? "the trainer was " + result.exit.describe()
                                     : "the trainer exited with " + std::to_string(result.exit.status);
      } else {
        report = training::HeldOutLossReport::fromJson(result.out);
      }
    } catch (const std::exception& e) {
      if (!wasStopped) error = e.what();
    }
    onMain([this, report, error, wasStopped, epoch, fileRows = rows.lines, leftOut = rows.leftOutText()] {
      if (--heldOutQueued_ == 0) setHeldOutLossRunning(false);
      if (epoch != modelEpoch_) return;  // measured for a model that is no longer current
      heldOutLossFileRows_ = report ? fileRows : 0;
      heldOutLossLeftOut_ = report ? leftOut : std::string();
      if (report)
        setHeldOutLoss(report);
      else if (wasStopped)
        setHeldOutLossStopped(true);
      else
        setHeldOutLossError(error);
    });
  });
}

}  // namespace engine
