// A stand-in for `codex app-server --stdio` that the link's tests script:
// one JSON object per line both ways, the replies, notifications, errors,
// delays, silences and exits of a script file, and a record of every line it
// received. FAKE_CODEX_SCRIPT names the script, FAKE_CODEX_RECORD the record.
//
// Script: {"start": [action...], "on": {"<method>": [[action...], ...]},
//          "eof": [action...]}
// The n-th request of a method runs the n-th list (the last one repeats);
// a request the script does not name is answered with an empty result.
// Actions: {"result": {...}}, {"error": {...}} answer the request;
// {"notify": "<method>", "params": {...}}; {"raw": "text"} writes the text as
// it is ("$id" becomes the request's id, "$xff" the byte 0xFF, which no
// UTF-8 text holds), {"raw": "text", "times": n} n times
// over, {"raw": "text", "for_ms": ms} over and over for that long; {"sleep": ms}; {"stderr": "text"}, {"stderr": "text", "times": n};
// {"exit": code}.
// Lines are recorded the moment they arrive (a reader thread), and every
// notification written is recorded as {"sent": "<method>"}, so a test can
// tell what the client sent before or after a given notification.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string recordPath;
std::mutex recordLock;

void record(const json& entry) {
  if (recordPath.empty()) return;
  std::lock_guard<std::mutex> hold(recordLock);
  std::ofstream out(recordPath, std::ios::app);
  out << entry.dump() << "\n";
}

// Lines read from standard input, handed from the reader thread to main.
std::mutex queueLock;
std::condition_variable queueWake;
std::deque<std::string> queue;
bool inputEnded = false;

void readInput() {
  for (std::string line; std::getline(std::cin, line);) {
    json message = json::parse(line, nullptr, false);
    record(message.is_discarded() ? json{{"unparsed", line}} : message);
    std::lock_guard<std::mutex> hold(queueLock);
    queue.push_back(line);
    queueWake.notify_one();
  }
  std::lock_guard<std::mutex> hold(queueLock);
  inputEnded = true;
  queueWake.notify_one();
}

std::optional<std::string> nextLine() {
  std::unique_lock<std::mutex> hold(queueLock);
  queueWake.wait(hold, [] { return !queue.empty() || inputEnded; });
  if (queue.empty()) return std::nullopt;
  std::string line = std::move(queue.front());
  queue.pop_front();
  return line;
}

void writeOut(const std::string& bytes) {
  std::cout << bytes << std::flush;
}

std::string replaced(std::string text, const std::string& id) {
  for (size_t at; (at = text.find("$id")) != std::string::npos;) text.replace(at, 3, id);
  for (size_t at; (at = text.find("$xff")) != std::string::npos;) text.replace(at, 4, "\xff");
  return text;
}

void run(const json& actions, const json* id) {
  std::string idText = id ? id->dump() : "null";
  for (const json& action : actions) {
    if (action.contains("result")) {
      writeOut(json{{"id", *id}, {"result", action["result"]}}.dump() + "\n");
    } else if (action.contains("error")) {
      writeOut(json{{"id", *id}, {"error", action["error"]}}.dump() + "\n");
    } else if (action.contains("notify")) {
      writeOut(json{{"method", action["notify"]}, {"params", action.value("params", json::object())}}.dump() + "\n");
      record({{"sent", action["notify"]}});
    } else if (action.contains("raw")) {
      std::string text = replaced(action["raw"].get<std::string>(), idText);
      if (action.contains("for_ms")) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(action["for_ms"].get<int>());
        while (std::chrono::steady_clock::now() < until) writeOut(text);
      } else {
        for (int n = action.value("times", 1); n > 0; --n) writeOut(text);
      }
    } else if (action.contains("sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep"].get<int>()));
    } else if (action.contains("stderr")) {
      const std::string text = action["stderr"].get<std::string>();
      for (int n = action.value("times", 1); n > 0; --n) std::cerr << text;
      std::cerr << std::flush;
    } else if (action.contains("exit")) {
      std::_Exit(action["exit"].get<int>());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  json script = json::object();
  if (const char* path = std::getenv("FAKE_CODEX_SCRIPT")) {
    std::ifstream in(path);
    script = json::parse(in);
  }
  if (const char* path = std::getenv("FAKE_CODEX_RECORD")) recordPath = path;

  json header = {{"argv", json::array()}, {"env", json::object()}};
  for (int i = 0; i < argc; ++i) header["argv"].push_back(argv[i]);
  for (const char* name : {"CODEX_HOME", "PATH"})
    if (const char* value = std::getenv(name)) header["env"][name] = value;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) header["cwd"] = cwd;
  record(header);

  if (script.contains("start")) run(script["start"], nullptr);
  std::map<std::string, size_t> seen;
  std::thread reader(readInput);
  reader.detach();
  while (auto line = nextLine()) {
    json message = json::parse(*line, nullptr, false);
    if (message.is_discarded()) continue;
    if (!message.contains("id") || !message.contains("method")) continue;  // a notification of ours
    std::string method = message["method"].get<std::string>();
    size_t n = seen[method]++;
    const json* replies = nullptr;
    if (script.contains("on") && script["on"].contains(method)) replies = &script["on"][method];
    if (!replies || replies->empty()) {
      run(json::array({{{"result", json::object()}}}), &message["id"]);
      continue;
    }
    run((*replies)[std::min(n, replies->size() - 1)], &message["id"]);
  }
  if (script.contains("eof")) run(script["eof"], nullptr);
  return 0;
}
