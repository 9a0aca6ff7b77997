/*
 * Gives the app tests an isolated workspace, hand-made runs and catalogue data, scripted answers
 * for the wizard's commands, and ways to wait on the Qt event loop. ScriptedCommands is shared by
 * the thread that runs a check and the test that answers it, so one mutex guards its state and a
 * condition variable wakes the waiting check. The waiting helpers keep processing events, so the
 * wizard's signals can arrive meanwhile.
 */
#include "AppTestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace apptest {

// Points XDG_DATA_HOME at a fresh folder. The environment belongs to the whole process, so
// overlapping workspaces must be destroyed in reverse order to restore it.
ScopedWorkspace::ScopedWorkspace() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-app-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
  dir_ = tmpl;
  if (const char* old = ::getenv("XDG_DATA_HOME")) previous_ = old;
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
}

ScopedWorkspace::~ScopedWorkspace() {
  if (previous_) ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  // A test may have taken permissions away from the folder, and without them remove_all could not
  // empty it. The error_code forms report failure without throwing from the destructor.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

fs::path ScopedWorkspace::root() const { return dir_ / "Corvane"; }

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string chatRow(const std::string& user, const std::string& answer) {
  nlohmann::json row = {{"messages",
                         {{{"role", "system"}, {"content", "Extract the receipt."}},
                          {{"role", "user"}, {"content", user}},
                          {{"role", "assistant"}, {"content", answer}}}}};
  return row.dump() + "\n";
}

fs::path makeTrainedRun(const fs::path& workspaceRoot, const std::string& name,
                        std::chrono::system_clock::time_point trainedAt, int rows,
                        const std::optional<std::string>& schemaPath) {
  const fs::path run = workspaceRoot / "runs" / name;
  const fs::path dataset = workspaceRoot / "jobs" / name / "train.jsonl";
  std::string text;
  // Row 0 has the user text "Receipt 0" and the answer {"vendor":"Shop 0"}; with rows = 0 the
  // dataset is an empty file.
  for (int i = 0; i < rows; ++i)
    text += chatRow("Receipt " + std::to_string(i), R"({"vendor":"Shop )" + std::to_string(i) + R"("})");
  writeFile(dataset, text);
  const fs::path weights = run / "adapter" / "adapters.safetensors";
  writeFile(weights, std::string(4096, '\0'));
  writeFile(run / "adapter" / "adapter_config.json", "{}");
  // Set after the write, which would otherwise stamp the current time; from_sys converts to the
  // file clock, whose epoch can differ.
  fs::last_write_time(weights, std::chrono::time_point_cast<fs::file_time_type::duration>(
                                    fs::file_time_type::clock::from_sys(trainedAt)));
  nlohmann::json resolved = {
      {"job", {{"name", name}}},
      {"base", {{"model", "stories260K"}, {"path", "/models/stories260K"}}},
      {"data", {{"train", dataset.string()}, {"seq_max", 128}}},
      {"train", {{"adapted_layers", 2}, {"steps", 40}, {"rank", 4}, {"scale", 2.0}, {"lr", 0.0002}, {"max_rows", 100}}}};
  if (schemaPath) resolved["template"] = {{"schema", *schemaPath}};
  writeFile(run / "job.resolved.json", resolved.dump(2));
  return run;
}

engine::CoreCLI fakeCLI(const fs::path& root) { return engine::CoreCLI(root, root / "bin" / "corvane", false); }

engine::ModelEntry modelEntry(const std::string& id, bool supported, const std::string& status) {
  engine::ModelEntry m;
  m.id = id;
  m.displayName = "Model " + id;
  m.params = "260K";
  m.supported = supported;
  m.status = status;
  return m;
}

engine::CatalogResponse catalogOf(std::vector<engine::ModelEntry> models, const std::string& recommended) {
  engine::CatalogResponse c;
  c.models = std::move(models);
  c.recommended.id = recommended;
  return c;
}

engine::ValidateResponse report(int valid, bool ok, std::optional<bool> conforms) {
  engine::ValidateResponse r;
  r.total = valid;
  r.valid = valid;
  r.seqMax = 128;
  r.ok = ok;
  if (conforms) r.schema = engine::SchemaReport{"record", *conforms, {}};
  return r;
}

// The returned functions capture this, so this object must outlive them and any check still
// running.
app::WizardCommands ScriptedCommands::commands() {
  app::WizardCommands c;
  c.catalog = [this](const engine::CoreCLI&) {
    // Copied under the lock and called outside it, so a scripted answer may block or call
    // setCatalog without a deadlock.
    std::function<engine::CatalogResponse()> answer;
    {
      std::lock_guard lock(mutex_);
      answer = catalog_;
    }
    if (!answer) throw std::runtime_error("no catalogue scripted");
    return answer();
  };
  c.validate = [this](const engine::CoreCLI& cli, const std::string& dataset, const std::optional<std::string>& schema,
                      int seqMax) {
    std::unique_lock lock(mutex_);
    // calls_ and answers_ grow together, so one index, counted from 0, names a call and its
    // answer. The wait below lets go of the mutex, so release() and other calls can get in.
    const size_t index = calls_.size();
    calls_.push_back({dataset, schema, seqMax, cli.baseModel ? cli.baseModel->string() : std::string()});
    answers_.emplace_back();
    if (autoRelease_) answers_[index] = {true, report(10, true), {}};
    // A test that never answers this check fails it here rather than leaving
    // the worker waiting for ever.
    if (!wake_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_[index].ready; }))
      throw std::runtime_error("the test never answered check " + std::to_string(index + 1) + " of " + dataset);
    Answer a = answers_[index];
    if (!a.result) throw std::runtime_error(a.error);
    return *a.result;
  };
  return c;
}

void ScriptedCommands::setCatalog(std::function<engine::CatalogResponse()> answer) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(answer);
}

void ScriptedCommands::setAutoRelease(bool on) {
  std::lock_guard lock(mutex_);
  autoRelease_ = on;
}

// Answers only a check that has already been recorded, so callCount() must have passed index
// first. Without a result, the waiting check throws with the given error text.
void ScriptedCommands::release(size_t index, std::optional<engine::ValidateResponse> result, std::string error) {
  {
    std::lock_guard lock(mutex_);
    if (index >= answers_.size()) throw std::out_of_range("no such validation call");
    answers_[index] = {true, std::move(result), std::move(error)};
  }
  // All waiting checks share one condition variable, and waking a single one could pick a check
  // whose answer is not ready.
  wake_.notify_all();
}

// Checks still waiting fail with the message below, answered ones keep their answer, and later
// ones get the automatic report at once.
void ScriptedCommands::releaseAll() {
  {
    std::lock_guard lock(mutex_);
    autoRelease_ = true;
    for (auto& a : answers_)
      if (!a.ready) a = {true, std::nullopt, "released at the end of the test"};
  }
  wake_.notify_all();
}

std::vector<ScriptedCommands::Call> ScriptedCommands::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t ScriptedCommands::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

// Tests done() before the clock, so a condition that already holds succeeds even with ms = 0.
bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

CheckWatch::CheckWatch(app::WizardModel& wizard) : wizard_(wizard) {
  connection_ = QObject::connect(&wizard, &app::WizardModel::validatingChanged, [this] {
    if (!wizard_.validating()) ++ended_;
  });
}

CheckWatch::~CheckWatch() { QObject::disconnect(connection_); }

bool CheckWatch::after(const std::function<void()>& action, int ms) {
  // Taken before the action, because a check could start and end inside it.
  const int mark = ended_;
  action();
  return landedSince(mark, ms);
}

// Needs a check that ended after mark and none running now: if a second check starts as the first
// ends, the count has risen but the wait goes on until the second ends.
bool CheckWatch::landedSince(int mark, int ms) {
  return waitUntil([&] { return ended_ > mark && !wizard_.validating(); }, ms);
}

// Several rounds, because handling one event may post another.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace apptest
