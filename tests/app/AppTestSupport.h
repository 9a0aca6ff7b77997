#pragma once
// Shared by the wizard's tests and the screenshot program: a workspace of
// its own per test, trained runs laid out as the core tool leaves them, a
// scripted stand-in for the core tool's two one-shot commands, and waiting
// on the event loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/WizardModel.h"
#include "engine/CatalogModels.h"
#include "engine/CoreCLI.h"

namespace apptest {

namespace fs = std::filesystem;

// XDG_DATA_HOME at a fresh temporary folder for the object's life.
class ScopedWorkspace {
 public:
  ScopedWorkspace();
  ~ScopedWorkspace();
  const fs::path& dir() const { return dir_; }
  fs::path root() const;  // the workspace itself, <dir>/Corvane

 private:
  fs::path dir_;
  std::optional<std::string> previous_;
};

void writeFile(const fs::path& path, const std::string& text);
std::string readFile(const fs::path& path);

// A chat-format row whose answer is `answer` (a JSON object text or prose).
std::string chatRow(const std::string& user, const std::string& answer);

// runs/<name>/ with adapter weights modified at `trainedAt`, a dataset of
// `rows` rows and a job.resolved.json naming them; answers the run folder.
fs::path makeTrainedRun(const fs::path& workspaceRoot, const std::string& name,
                        std::chrono::system_clock::time_point trainedAt, int rows,
                        const std::optional<std::string>& schemaPath);

// A core tool that is never started: the wizard's commands are scripted.
engine::CoreCLI fakeCLI(const fs::path& root);

engine::ModelEntry modelEntry(const std::string& id, bool supported, const std::string& status);
engine::CatalogResponse catalogOf(std::vector<engine::ModelEntry> models, const std::string& recommended);
engine::ValidateResponse report(int valid, bool ok, std::optional<bool> conforms = std::nullopt);

// Scripted commands. Validation calls are recorded and each one waits until
// the test releases it (or answers at once when `autoRelease`).
class ScriptedCommands {
 public:
  struct Call {
    std::string dataset;
    std::optional<std::string> schema;
    int seqMax;
    std::string model;  // the base model folder the core tool is told of; empty when none
  };
  app::WizardCommands commands();
  void setCatalog(std::function<engine::CatalogResponse()> answer);
  void setAutoRelease(bool on);
  // Lets validation call `index` return `result` (or throw `error`).
  void release(size_t index, std::optional<engine::ValidateResponse> result, std::string error = {});
  // Answers every call still waiting (so no worker is left blocked).
  void releaseAll();
  std::vector<Call> calls() const;
  size_t callCount() const;

 private:
  struct Answer {
    bool ready = false;
    std::optional<engine::ValidateResponse> result;
    std::string error;
  };
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Call> calls_;
  std::vector<Answer> answers_;
  bool autoRelease_ = false;
  std::function<engine::CatalogResponse()> catalog_;
};

// Runs the event loop until `done` holds; false after `ms` (a guard against
// a hang, not a speed check).
bool waitUntil(const std::function<bool()>& done, int ms = 10000);
// Lets queued reactions run.
void settle();

// Counts the checks of the examples that end, so a test waits for the check
// its own action started rather than taking one that ended before it (a
// change's check starts from the event loop, a moment after the change).
class CheckWatch {
 public:
  explicit CheckWatch(app::WizardModel& wizard);
  ~CheckWatch();
  CheckWatch(const CheckWatch&) = delete;
  CheckWatch& operator=(const CheckWatch&) = delete;
  // Runs `action`, then waits until a check that ended after it has landed;
  // false after `ms`.
  bool after(const std::function<void()>& action, int ms = 30000);
  // Waits until a check that ended after `mark` (an earlier `ended()`) has
  // landed; false after `ms`.
  bool landedSince(int mark, int ms = 30000);
  int ended() const { return ended_; }

 private:
  app::WizardModel& wizard_;
  QMetaObject::Connection connection_;
  int ended_ = 0;
};

}  // namespace apptest
