/*
 * Finds the corvane command line tool, runs it and turns its output into records or live events.
 * discover() settles the root folder and the binary, and childEnvironment() builds the variables
 * that every child started by CoreCLI receives. Short commands go through run(), which blocks
 * until the child ends, and decode() then parses the collected output. Long runs go through
 * runJob(), which returns a CoreJob that passes on events as lines arrive and reports the exit
 * once, after the remaining output has been read.
 */
#include "engine/CoreCLI.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QProcessEnvironment>
#include <QStringList>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/JsonProblem.h"
#include "base/Utf8.h"
#include "engine/AppLog.h"

extern char** environ;

namespace engine {
namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The file type is tested as well because X_OK also succeeds on a directory that may be entered.
bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

fs::path homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

// Only "~" alone and a leading "~/" are expanded; a form such as "~name/x" is kept as written.
fs::path expandTilde(const std::string& value) {
  if (value == "~") return homeFolder();
  if (value.rfind("~/", 0) == 0) return homeFolder() / value.substr(2);
  return value;
}

// A file that is missing or cannot be read counts as the oldest possible, so fromRepo() prefers
// whichever build exists.
fs::file_time_type modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type::min() : t;
}

QProcessEnvironment toQt(const Environment& environment) {
  QProcessEnvironment env;
  for (const auto& [k, v] : environment) env.insert(qs(k), qs(v));
  return env;
}

// Must run before start(). The environment given here replaces the inherited one entirely, and the
// child reads this process's own standard input.
void prepare(QProcess& process, const fs::path& program, const std::vector<std::string>& arguments,
             const std::optional<fs::path>& workingDirectory, const Environment& environment) {
  process.setProgram(qs(program.string()));
  QStringList args;
  for (const auto& a : arguments) args << qs(a);
  process.setArguments(args);
  if (workingDirectory) process.setWorkingDirectory(qs(workingDirectory->string()));
  process.setProcessEnvironment(toQt(environment));
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
}

void start(QProcess& process, const fs::path& program) {
  process.start();
  // QProcess starts asynchronously, so a program that cannot be executed shows up only here. The
  // wait has no time limit.
  if (!process.waitForStarted(-1))
    throw LaunchError("Could not start " + program.string() + ": " + process.errorString().toStdString());
}

}  // namespace

// ---------------------------------------------------------------- errors

CLIError CLIError::binaryMissing(const fs::path& binary) {
  return CLIError(Kind::binaryMissing, "corvane CLI not found at " + binary.string() +
                                           " \u2014 build core first (cmake --build build --target corvane).");
}

CLIError CLIError::nonZeroExit(int code, std::string stderrText) {
  // The message is built from stderrText before the text is moved into the field below.
  CLIError e(Kind::nonZeroExit, "corvane exited " + std::to_string(code) + ": " + stderrText);
  e.code = code;
  e.stderrText = std::move(stderrText);
  return e;
}

CLIError CLIError::decode(const std::string& description) {
  return CLIError(Kind::decode, "could not decode CLI output: " + description);
}

std::string ProcessExit::describe() const {
  if (signal == 0) return "exit " + std::to_string(status);
  std::string text = "killed by signal " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// A child ended by a signal gets both numbers: SIGKILL is 9, so status becomes 137, as a shell
// would report it. For a normal exit signal is not set here, and describe() relies on 0 to tell
// the two apart.
ProcessExit ProcessExit::of(const QProcess& process) {
  ProcessExit exit;
  if (process.exitStatus() == QProcess::CrashExit) {
    // QProcess reports the terminating signal as the exit code of a crash.
    exit.signal = process.exitCode() > 0 ? process.exitCode() : SIGKILL;
    exit.status = 128 + exit.signal;
  } else {
    exit.status = process.exitCode();
  }
  return exit;
}

ProcessResult runToCompletion(const fs::path& program, const std::vector<std::string>& arguments,
                              const std::optional<fs::path>& workingDirectory, const Environment& environment) {
  return runToCompletion(program, arguments, workingDirectory, environment, nullptr);
}

// Blocks until the child has ended. With a stopRequested function it polls about every 50 ms and,
// on a stop, ends the child's whole process group; without one it simply waits.
ProcessResult runToCompletion(const fs::path& program, const std::vector<std::string>& arguments,
                              const std::optional<fs::path>& workingDirectory, const Environment& environment,
                              const std::function<bool()>& stopRequested) {
  QProcess process;
  prepare(process, program, arguments, workingDirectory, environment);
  // A group of its own, so that a stop reaches whatever the child started.
  if (stopRequested) process.setChildProcessModifier([] { ::setpgid(0, 0); });
  start(process, program);
  // QProcess keeps reading both pipes into its own buffers while it waits,
  // so a chatty child never blocks on a full pipe; it returns when the child
  // exits, even if a grandchild still holds the pipes open.
  if (!stopRequested) {
    process.waitForFinished(-1);
  } else {
    // Kept now because processId() is 0 once the child has ended, and kill() with 0 would signal
    // this process's own group. The child made itself leader of its group, so its pid is also the
    // group's id.
    const pid_t group = static_cast<pid_t>(process.processId());
    while (process.state() != QProcess::NotRunning && !stopRequested()) process.waitForFinished(50);
    // Still running here means that a stop was asked for. A child that ended by itself skips the
    // signals.
    if (process.state() != QProcess::NotRunning) {
      ::kill(-group, SIGTERM);
      // A child that ignores SIGTERM gets SIGKILL after a grace period.
      if (!process.waitForFinished(kStopGraceMs)) {
        ::kill(-group, SIGKILL);
        process.waitForFinished(-1);
      }
      ::kill(-group, SIGKILL);  // what the child started and left behind
    }
  }
  // A stopped child is returned like any other, with what it had printed so far and the signal in
  // exit.
  ProcessResult result;
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  result.exit = ProcessExit::of(process);
  return result;
}

// ---------------------------------------------------------------- CoreJob

CoreJob::CoreJob(EventHandler onEvent, ExitHandler onExit)
    : onEvent_(std::move(onEvent)), onExit_(std::move(onExit)) {
  // Connected in the constructor, before runJob() starts the process, so no output or exit can be
  // missed.
  connect(&process_, &QProcess::readyReadStandardOutput, this, [this] { readOutput(); });
  connect(&process_, &QProcess::readyReadStandardError, this, [this] { readErrorOutput(false); });
  connect(&process_, &QProcess::finished, this, [this] { finished(); });
}

// process_ is destroyed only after this body, and ending its child may still emit signals. Cutting
// the connections first keeps them from reaching a job that is already partly gone.
CoreJob::~CoreJob() {
  // A job dropped while its child runs kills the child; that end is nobody's news.
  QObject::disconnect(&process_, nullptr, this, nullptr);
}

qint64 CoreJob::pid() const { return process_.processId(); }

bool CoreJob::isRunning() const { return process_.state() != QProcess::NotRunning; }

// Only asks the child to end, with SIGTERM and no SIGKILL to follow. The exit still arrives
// through finished().
void CoreJob::terminate() {
  if (isRunning()) process_.terminate();
}

bool CoreJob::waitForFinished(int ms) {
  // QProcess returns false when nothing is running, so a job that has already ended is answered
  // here. False from this method then means that the time ran out.
  if (!isRunning()) return true;
  return process_.waitForFinished(ms);
}

void CoreJob::readOutput() {
  QByteArray bytes = process_.readAllStandardOutput();
  // A read may stop in the middle of a line, so the bytes go through lines_, and finished()
  // collects what remains there.
  if (!bytes.isEmpty()) deliver(lines_.push(std::string_view(bytes.constData(), bytes.size())));
}

// The text reaches the log and the screen: it is decoded as UTF-8, a
// character split between two reads kept whole and whatever never decodes
// replaced by U+FFFD.
void CoreJob::readErrorOutput(bool toTheEnd) {
  QByteArray bytes = process_.readAllStandardError();
  stderrUnfinished_.append(bytes.constData(), static_cast<size_t>(bytes.size()));
  // If a read ends with C3, the first byte of "é", that one byte is held back until A9 arrives. At
  // the end nothing more can come, so nothing is held.
  const size_t held = toTheEnd ? 0 : base::utf8::incompleteTail(stderrUnfinished_);
  const size_t ready = stderrUnfinished_.size() - held;
  stderr_ += base::utf8::makeValid(std::string_view(stderrUnfinished_).substr(0, ready));
  stderrUnfinished_.erase(0, ready);
}

// Lines that do not decode as a RunEvent are skipped without an error.
void CoreJob::deliver(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (auto event = RunEvent::decode(line); event && onEvent_) onEvent_(*event);
}

// Runs its body only once. The order matters: remaining lines and error text are delivered first,
// so the exit handler is the last to be called and gets the complete text.
void CoreJob::finished() {
  if (ended_) return;
  ended_ = true;
  // QProcess has read what the child left in both pipes before reporting the
  // exit and does not wait for a grandchild that keeps them open.
  readOutput();
  deliver(lines_.finish());
  readErrorOutput(true);
  if (onExit_) onExit_(ProcessExit::of(process_), stderr_);
}

// ---------------------------------------------------------------- CoreCLI

CoreCLI::CoreCLI(fs::path root, fs::path bin, bool inResources)
    : bundled(inResources), repoRoot(std::move(root)), binary(std::move(bin)) {}

// Resolved from the running executable: /opt/x/bin/app leads to /opt/x/share/corvane. The folder
// counts only if it holds bin/corvane.
std::optional<fs::path> CoreCLI::bundledResources() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path resources = exe.parent_path().parent_path() / "share" / "corvane";
  if (!fs::exists(resources / "bin" / "corvane", ec)) return std::nullopt;
  return resources;
}

// Takes the build modified last, and release on a tie or when neither exists. The path is not
// checked here; requireBinary() does that before each start.
CoreCLI CoreCLI::fromRepo(const fs::path& root) {
  fs::path release = root / "core" / "target" / "release" / "corvane";
  fs::path debug = root / "core" / "target" / "debug" / "corvane";
  return CoreCLI(root, modified(debug) > modified(release) ? debug : release, false);
}

// The first match wins: CORVANE_ROOT if set and not empty, then the bundled payload, then a folder
// under the home folder.
CoreCLI CoreCLI::discover() {
  if (const char* value = std::getenv("CORVANE_ROOT"); value && *value) {
    fs::path root = expandTilde(value);
    AppLog::write("cli", "using CORVANE_ROOT=" + root.string());
    return fromRepo(root);
  }
  if (auto resources = bundledResources()) {
    AppLog::write("cli", "using the payload inside the app bundle");
    return CoreCLI(*resources, *resources / "bin" / "corvane", true);
  }
  fs::path root = homeFolder() / "projects" / "corvane";
  AppLog::write("cli", "no bundled payload \u2014 falling back to repo at " + root.string());
  return fromRepo(root);
}

std::string CoreCLI::defaultDataset() const {
  return (repoRoot / (bundled ? "examples" : "data") / "train-receipts-v2.jsonl").string();
}
std::string CoreCLI::defaultSchema() const {
  return (repoRoot / (bundled ? "examples" : "data") / "receipt.schema.toml").string();
}
std::string CoreCLI::defaultEvalSet() const {
  return (repoRoot / (bundled ? "examples" : "data") / "eval-receipts.jsonl").string();
}

Environment CoreCLI::childEnvironment() const {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Split at the first "=", so a value may contain more of them. emplace keeps the first entry
    // if a name occurs twice.
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // A value already set is kept, even an empty one. Otherwise the first executable candidate is
  // used, and with none the variable stays unset.
  if (!env.count("CORVANE_MLX_TRAINER")) {
    std::vector<fs::path> candidates;
    if (bundled) {
      candidates = {repoRoot / "bin" / "corvane-mlx-trainer"};
    } else {
      candidates = {repoRoot / "app" / "build" / "release" / "corvane-mlx-trainer",
                    repoRoot / "app" / "build" / "debug" / "corvane-mlx-trainer"};
    }
    for (const auto& candidate : candidates)
      if (isExecutableFile(candidate)) {
        env["CORVANE_MLX_TRAINER"] = candidate.string();
        break;
      }
  }
  // Unlike the trainer path, these two overwrite whatever was inherited.
  if (bundled) env["CORVANE_MODELS_DIR"] = (repoRoot / "models").string();
  if (baseModel) env["CORVANE_BASE_MODEL"] = baseModel->string();
  // The core tool and the trainer it starts wait passively for work in their
  // OpenMP threads unless the user chose otherwise: spinning ones stall a run
  // on a busy machine.
  env.emplace("OMP_WAIT_POLICY", "PASSIVE");
  return env;
}

void CoreCLI::requireBinary() const {
  if (!isExecutableFile(binary)) throw CLIError::binaryMissing(binary);
}

// Returns standard output only. A failure to start throws LaunchError, and a failed exit throws
// CLIError with the status, which is 128 plus the signal for a killed child.
std::string CoreCLI::run(const std::vector<std::string>& arguments) const {
  requireBinary();
  ProcessResult result = runToCompletion(binary, arguments, repoRoot, childEnvironment());
  if (!result.exit.succeeded()) {
    // Standard error that is not UTF-8 is shown as nothing rather than as noise.
    throw CLIError::nonZeroExit(result.exit.status, base::isValidUtf8(result.err) ? result.err : std::string());
  }
  return result.out;
}

// Bytes that are not JSON and JSON of the wrong shape both end as the same kind of CLIError, so
// callers need to handle only one.
template <class Record>
Record CoreCLI::decode(std::string_view bytes) {
  nlohmann::json document;
  try {
    document = base::parseJsonDocument(bytes);
  } catch (const nlohmann::json::exception& e) {
    throw CLIError::decode(e.what());
  }
  try {
    return Record::fromJson(document);
  } catch (const DocumentError& e) {
    throw CLIError::decode(e.what());
  }
}
// The template's body is in this source file, so each record type used from elsewhere needs its
// own line here to link.
template CatalogResponse CoreCLI::decode<CatalogResponse>(std::string_view);
template ValidateResponse CoreCLI::decode<ValidateResponse>(std::string_view);

CatalogResponse CoreCLI::catalog() const { return decode<CatalogResponse>(run({"catalog", "list", "--json"})); }

ValidateResponse CoreCLI::validate(const std::string& dataset, const std::optional<std::string>& schema,
                                   int seqMax) const {
  std::vector<std::string> args = {"validate", dataset, "--seq-max", std::to_string(seqMax), "--json"};
  // An empty schema path counts as none, since the tool would otherwise get "--schema" with an
  // empty argument.
  if (schema && !schema->empty()) {
    args.push_back("--schema");
    args.push_back(*schema);
  }
  return decode<ValidateResponse>(run(args));
}

// The caller owns the job, and dropping it ends the run. The handlers are called from the event
// loop or from within the job's waitForFinished().
std::unique_ptr<CoreJob> CoreCLI::runJob(const fs::path& spec, const fs::path& runDir, bool force,
                                         CoreJob::EventHandler onEvent, CoreJob::ExitHandler onExit) const {
  requireBinary();
  std::vector<std::string> args = {"run", spec.string(), "--out", runDir.string(), "--json"};
  if (force) args.push_back("--force");
  std::unique_ptr<CoreJob> job(new CoreJob(std::move(onEvent), std::move(onExit)));
  prepare(job->process_, binary, args, repoRoot, childEnvironment());
  // If this throws, the job is freed and onExit is not called, because QProcess sends no finished
  // signal for a program that never started.
  start(job->process_, binary);
  return job;
}

}  // namespace engine
