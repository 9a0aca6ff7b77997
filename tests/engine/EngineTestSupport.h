#pragma once
// Shared by the engine's process and engine tests: a QCoreApplication for the
// whole program, waiting on the event loop, scripted stand-ins for the core
// tool and the trainer, and a scripted in-process runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempWorkspace.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "engine/InferenceBackend.h"
#include "engine/Workspace.h"

namespace enginetest {

namespace fs = std::filesystem;

// Runs the event loop until `done` holds; false after `ms` (a guard against a
// hang, not a speed check).
inline bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for a while, for things that must NOT happen.
inline void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An executable bash script.
inline fs::path writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/bash\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string appLog() {
  engine::AppLog::flush();
  return readFile(engine::Workspace::root() / "app.log");
}

// The text without its line feed.
inline std::string text(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

inline std::vector<pid_t> pidsIn(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// A runtime that answers from a script: one piece of text per "token".
class FakeRuntime : public engine::InferenceBackend {
 public:
  struct Call {
    std::string modelPath;
    std::optional<std::string> adapterPath;
    std::string prompt;
    int maxTokens;
    std::string system;
    lm::Conversation earlier;
    // The turns the model is asked, as the runtime hands them to the chat template.
    lm::Conversation asked() const { return lm::promptConversation(system, earlier, prompt); }
  };
  std::vector<std::string> tokens = {"{", "\"a\"", ":", "1", "}"};
  std::function<void(int)> afterToken;  // called after every token, on the queue
  std::string failWith;                  // non-empty: generate throws this text
  // How a whole script ends: contextFull says the model's context of
  // `context` tokens stopped it.
  inference::Answer::Stop endsWith = inference::Answer::Stop::end;
  int64_t context = 512;

  std::string generate(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                       const std::string& prompt, int maxTokens, const std::string& system,
                       const std::function<bool()>& cancelled,
                       const std::function<void(const std::string&)>& onText) override {
    return answer(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText).text;
  }
  inference::Answer answer(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                           const std::string& prompt, int maxTokens, const std::string& system,
                           const std::function<bool()>& cancelled,
                           const std::function<void(const std::string&)>& onText) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({modelPath, adapterPath, prompt, maxTokens, system, std::exchange(earlier_, {})});
    }
    if (!failWith.empty()) throw std::runtime_error(failWith);
    loaded = true;
    std::string text;
    for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
      text += tokens[i];
      if (onText) onText(text);
      if (afterToken) afterToken(i);
      if (cancelled()) return {text, inference::Answer::Stop::cancelled};
      if (i + 1 >= maxTokens) return {text, inference::Answer::Stop::tokenLimit};
    }
    return {text, endsWith, context};
  }
  void reset() override {
    loaded = false;
    ++resets;
  }
  bool isLoaded() const override { return loaded; }

  // Recorded with the call, then answered by answer(), which a test's runtime may script.
  inference::Answer answerAfter(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                                const lm::Conversation& earlier, const std::string& prompt, int maxTokens,
                                const std::string& system, const std::function<bool()>& cancelled,
                                const std::function<void(const std::string&)>& onText) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      earlier_ = earlier;
    }
    return answer(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText);
  }

  std::vector<Call> callsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::atomic<bool> loaded{false};
  std::atomic<int> resets{0};
  std::mutex mutex;
  std::vector<Call> calls;
  lm::Conversation earlier_;  // of the call answerAfter is making
};

// One chat-format row; no system message when `system` is empty.
inline std::string chatRow(const std::string& system, const std::string& user, const std::string& assistant) {
  nlohmann::json messages = nlohmann::json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", user}});
  messages.push_back({{"role", "assistant"}, {"content", assistant}});
  return nlohmann::json{{"messages", messages}}.dump() + "\n";
}

// The run folder a finished run leaves in the workspace: adapter weights of
// `weightBytes` and, when `resolved`, a job.resolved.json naming the base
// model folder and the training file.
inline fs::path writeRun(const std::string& name, const std::string& base, const fs::path& dataset,
                         bool resolved = true, size_t weightBytes = 1) {
  fs::path run = engine::Workspace::root() / "runs" / name;
  writeFile(run / "adapter/adapter_config.json", "{}");
  writeFile(run / "adapter/adapters.safetensors", std::string(weightBytes, 'w'));
  if (resolved) {
    nlohmann::json job = {{"job", {{"name", name}}},
                          {"base", {{"model", "stories260K"}, {"path", base}}},
                          {"data", {{"train", dataset.string()}, {"seq_max", 128}}},
                          {"train", {{"adapted_layers", 4}, {"steps", 15}, {"rank", 8}, {"scale", 2.0}, {"lr", 1e-4},
                                     {"max_rows", 300}}}};
    writeFile(run / "job.resolved.json", job.dump());
  }
  return run;
}

// A workspace of its own, a scripted runtime and the engine under test.
class EngineFixture : public TempWorkspace {
 protected:
  void TearDown() override {
    engine.reset();
    engine::AppLog::flush();  // queued log lines must land before the folder goes
    TempWorkspace::TearDown();
  }
  engine::Engine& makeEngine() {
    engine::EngineOptions options;
    options.inference = runtime;
    engine = std::make_unique<engine::Engine>(options);
    return *engine;
  }

  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::unique_ptr<engine::Engine> engine;
};

}  // namespace enginetest

// One QCoreApplication for the whole test program: the engine's process
// handling needs its event loop.
#define ENGINE_TEST_MAIN()                            \
  int main(int argc, char** argv) {                   \
    QCoreApplication app(argc, argv);                 \
    ::testing::InitGoogleTest(&argc, argv);           \
    return RUN_ALL_TESTS();                           \
  }
