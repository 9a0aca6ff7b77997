#pragma once
// Shared by the assistant's tests: the Qt event loop the link and the models
// run on, waiting for a callback, a scripted stand-in Codex server, a
// scripted backend, and scratch folders in the build tree.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/AssistantBackend.h"
#include "assistant/Async.h"
#include "assistant/CodexAppServer.h"
#include "assistant/Host.h"

namespace testsupport {

namespace fs = std::filesystem;
using nlohmann::json;

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "assistant-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop until `done()` holds. The guard only keeps a broken
// path from hanging the suite; it is far beyond any time-out under test.
inline bool spinUntil(const std::function<bool()>& done, int guardMs = 60000) {
  app();
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > guardMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

inline void spinFor(int ms) {
  app();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

// Starts an operation and waits for its one callback.
template <class T>
assistant::Result<T> await(const std::function<void(assistant::Callback<T>)>& start) {
  auto out = std::make_shared<std::optional<assistant::Result<T>>>();
  start([out](assistant::Result<T> r) { out->emplace(std::move(r)); });
  if (!spinUntil([&] { return out->has_value(); }))
    return assistant::Result<T>::failure(std::make_exception_ptr(std::runtime_error("never completed")));
  return std::move(**out);
}

template <class T>
std::string errorText(const assistant::Result<T>& r) {
  return r.ok() ? std::string("(no error)") : assistant::describe(r.error());
}

// A fresh folder for the running test under the build tree's scratch folder.
inline fs::path scratch(const std::string& what = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(ASSISTANT_TEST_DIR) / name / what;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setEnv(name, value);
  }
  ~ScopedEnv() { setEnv(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Captures the application-log lines the assistant writes.
struct LogCapture {
  std::vector<std::pair<std::string, std::string>> lines;
  LogCapture() {
    assistant::host().log = [this](std::string_view tag, std::string_view message) {
      lines.emplace_back(std::string(tag), std::string(message));
    };
  }
  ~LogCapture() { assistant::host().log = nullptr; }
};

// A JSON array holding an array holding ... `levels` deep, built here so no
// such file is kept: "[[[]]]" for 3.
inline std::string nestedArrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Ends the child of the process-wide link, which otherwise outlives the test
// that started it and goes on reading that test's script and writing that
// test's record. Runs the event loop of whatever application the test has
// until the link has seen the child go; false if it never does.
inline bool endSharedLinkChild(int guardMs = 10000) {
  auto& link = assistant::CodexAppServer::shared();
  const qint64 pid = link.childProcessId();
  if (!pid) return true;
  ::kill(pid_t(pid), SIGKILL);
  QElapsedTimer clock;
  clock.start();
  while (link.hasChild()) {
    if (clock.elapsed() > guardMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The stand-in Codex server: its script, and the record of what it received.
// A child the shared link started under it ends with it, so the next test's
// link starts one of its own, reading that test's script.
class FakeServer {
 public:
  explicit FakeServer(json script = json::object()) : dir_(scratch("fake")) {
    rewrite(std::move(script));
    ::setenv("FAKE_CODEX_SCRIPT", (dir_ / "script.json").c_str(), 1);
    ::setenv("FAKE_CODEX_RECORD", (dir_ / "record.jsonl").c_str(), 1);
  }
  ~FakeServer() {
    ::unsetenv("FAKE_CODEX_SCRIPT");
    ::unsetenv("FAKE_CODEX_RECORD");
    EXPECT_TRUE(endSharedLinkChild()) << "the shared link's stand-in child did not end";
  }
  static fs::path binary() { return FAKE_CODEX_SERVER; }

  // Later children read the new script; a running one keeps its own.
  void rewrite(json script) { writeFile(dir_ / "script.json", script.dump()); }

  // Every line of the record: one header {"argv", "env", "cwd"} per child
  // started, each message received, and {"sent": method} per notification.
  std::vector<json> record() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> headers() const { return select([](const json& e) { return e.contains("argv"); }); }
  std::vector<json> received() const {
    return select([](const json& e) { return e.contains("method") || e.contains("unparsed"); });
  }
  std::vector<json> requests(const std::string& method) const {
    return select([&](const json& e) { return e.value("method", "") == method; });
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const json& e : received()) out.push_back(e.value("method", "?"));
    return out;
  }

 private:
  std::vector<json> select(const std::function<bool(const json&)>& keep) const {
    std::vector<json> out;
    for (const json& e : record())
      if (keep(e)) out.push_back(e);
    return out;
  }
  fs::path dir_;
};

// Time-outs long enough for a loaded machine, except where a test shortens one.
inline assistant::CodexAppServer::Options fakeOptions() {
  assistant::CodexAppServer::Options options;
  options.timeouts = {5, 5, 5, 5, 5, 5, 5, 2};
  options.locate = [] { return std::optional<fs::path>(FakeServer::binary()); };
  return options;
}

// A backend that answers from a script, in order, and keeps every request.
class ScriptedBackend : public assistant::AssistantBackend {
 public:
  struct Reply {
    std::optional<std::string> text;  // none: fail with `error`
    std::string error = "scripted failure";
    std::optional<std::string> model = std::string("test-model");
    int64_t latencyMS = 7;
  };
  std::deque<Reply> replies;
  std::vector<assistant::AssistantRequest> requests;

  void say(std::string text) { replies.push_back({std::move(text)}); }
  void failWith(std::string error) { replies.push_back({std::nullopt, std::move(error)}); }

  std::string id() const override { return "test:scripted"; }
  void complete(const assistant::AssistantRequest& request,
                assistant::Callback<assistant::AssistantRawResponse> done) override {
    requests.push_back(request);
    Reply reply = replies.empty() ? Reply{std::nullopt, "no scripted reply left"} : replies.front();
    if (!replies.empty()) replies.pop_front();
    // Answered from the event loop, as the real link answers.
    QTimer::singleShot(0, &app(), [reply, done = std::move(done)] {
      if (!reply.text) {
        done(assistant::Result<assistant::AssistantRawResponse>::failure(
            std::make_exception_ptr(std::runtime_error(reply.error))));
        return;
      }
      assistant::AssistantRawResponse raw;
      raw.text = *reply.text;
      raw.modelReported = reply.model;
      raw.latencyMS = reply.latencyMS;
      raw.provider = "ChatGPT";
      done(assistant::Result<assistant::AssistantRawResponse>::success(raw));
    });
  }
};

// A knowledge-pack folder of one's own, so entries can be made in tests.
inline fs::path installTestPacks() {
  fs::path resources = scratch("resources");
  writeFile(resources / "assistant-packs" / "VERSION", "test-1\n");
  assistant::host().resources = resources;
  return resources / "assistant-packs";
}

}  // namespace testsupport
