#pragma once
// The link to the core tool `corvane`: where it is, the environment its
// children get, its one-shot commands and its job runs.
#include <QObject>
#include <QProcess>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CatalogModels.h"
#include "engine/RunEvent.h"

namespace engine {

using Environment = std::map<std::string, std::string>;

// Failures of the core tool link; what() is the text the user is shown.
struct CLIError : std::runtime_error {
  enum class Kind { binaryMissing, nonZeroExit, decode };
  Kind kind;
  int code = 0;            // nonZeroExit: the exit status
  std::string stderrText;  // nonZeroExit: standard error, whole and untrimmed

  static CLIError binaryMissing(const std::filesystem::path& binary);
  static CLIError nonZeroExit(int code, std::string stderrText);
  static CLIError decode(const std::string& description);

 private:
  CLIError(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
};

// A child that could not be started at all.
struct LaunchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a child ended. A child killed by a signal has no exit status of its
// own; `status` is then 128 + the signal, so it can never read as success.
struct ProcessExit {
  int status = 0;
  int signal = 0;  // the signal that killed the child, 0 when it exited
  bool succeeded() const { return status == 0 && signal == 0; }
  // "exit 3", or "killed by signal 9 (SIGKILL)".
  std::string describe() const;
  static ProcessExit of(const QProcess& process);
};

// A child run to its end with both output pipes drained while it runs.
struct ProcessResult {
  ProcessExit exit;
  std::string out;
  std::string err;
};
// Blocks the calling thread (never the GUI thread) until the child exits.
// Throws LaunchError when it cannot be started.
ProcessResult runToCompletion(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& workingDirectory,
                              const Environment& environment);
// The same, with the child in a process group of its own: once
// `stopRequested` answers true (asked every 50 ms), the group gets SIGTERM,
// and SIGKILL when the child has not ended kStopGraceMs later.
ProcessResult runToCompletion(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& workingDirectory,
                              const Environment& environment, const std::function<bool()>& stopRequested);
inline constexpr int kStopGraceMs = 2000;

// One `corvane run` in flight, followed through its pipes on the thread that
// started it (which needs an event loop). Standard output is split into lines
// as bytes and each complete line decoded into a RunEvent; lines that do not
// decode are dropped. When the child has exited, the remaining lines (a last
// one without a line feed included) are delivered, then `onExit` once.
class CoreJob : public QObject {
  Q_OBJECT
 public:
  using EventHandler = std::function<void(const RunEvent&)>;
  using ExitHandler = std::function<void(const ProcessExit&, const std::string& stderrText)>;

  ~CoreJob() override;
  qint64 pid() const;
  bool isRunning() const;
  // SIGTERM to the core tool's own process (not to what it started).
  void terminate();
  // For shut-down only: waits up to `ms` for the child to exit.
  bool waitForFinished(int ms);

 private:
  friend struct CoreCLI;
  CoreJob(EventHandler onEvent, ExitHandler onExit);
  void readOutput();
  void readErrorOutput(bool toTheEnd);
  void finished();
  void deliver(const std::vector<std::string>& lines);

  QProcess process_;
  LineSplitter lines_;
  std::string stderr_;          // decoded: UTF-8 text
  std::string stderrUnfinished_;  // the first bytes of a character the next read completes
  EventHandler onEvent_;
  ExitHandler onExit_;
  bool ended_ = false;
};

struct CoreCLI {
  bool bundled = false;                 // the core tool ships in the application's resources
  std::filesystem::path repoRoot;       // working folder of every command
  std::filesystem::path binary;         // the core tool's executable
  // The base model the user chose, told to the core tool as
  // CORVANE_BASE_MODEL so the check measures rows with its tokenizer and
  // context; the catalogue's intended model when empty.
  std::optional<std::filesystem::path> baseModel;

  CoreCLI(std::filesystem::path repoRoot, std::filesystem::path binary, bool bundled);

  // CORVANE_ROOT, else the application's resources (<prefix>/share/corvane
  // beside the running executable's bin/), else ~/projects/corvane. Logs
  // where it looked ("cli").
  static CoreCLI discover();
  // <exe dir>/../share/corvane when it holds bin/corvane.
  static std::optional<std::filesystem::path> bundledResources();

  std::string defaultDataset() const;
  std::string defaultSchema() const;
  std::string defaultEvalSet() const;

  // The application's environment, with CORVANE_MLX_TRAINER filled in when
  // absent (an empty inherited value passes through) and, in resources mode,
  // CORVANE_MODELS_DIR set to the shipped models folder; CORVANE_BASE_MODEL
  // when a base model was chosen.
  Environment childEnvironment() const;

  // One-shot command to completion; the standard output bytes on exit 0.
  // Blocks: call off the GUI thread. Throws CLIError or LaunchError.
  std::string run(const std::vector<std::string>& arguments) const;

  // One JSON document into its record (CatalogResponse, ValidateResponse);
  // any failure is CLIError::decode with the reader's description.
  template <class Record>
  static Record decode(std::string_view bytes);

  // `catalog list --json`. Blocks; throws CLIError, LaunchError.
  CatalogResponse catalog() const;
  // `validate <dataset> --seq-max <n> --json [--schema <path>]`. Blocks.
  ValidateResponse validate(const std::string& dataset, const std::optional<std::string>& schema, int seqMax) const;

  // Starts `run <spec> --out <runDir> --json [--force]` and returns at once.
  // Throws CLIError (binary missing) or LaunchError; then no callback is made.
  std::unique_ptr<CoreJob> runJob(const std::filesystem::path& spec, const std::filesystem::path& runDir, bool force,
                                  CoreJob::EventHandler onEvent, CoreJob::ExitHandler onExit) const;

 private:
  static CoreCLI fromRepo(const std::filesystem::path& root);
  void requireBinary() const;
};

}  // namespace engine
