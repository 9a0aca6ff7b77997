#pragma once
// Runs the built core tool as a child process, the way the application does,
// against a temporary tool root.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coretool/Child.h"

namespace harness {
namespace fs = std::filesystem;
using nlohmann::json;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("corvane-coretool-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Result {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string out, err;
  std::vector<json> events;  // stdout lines that are JSON objects

  std::vector<json> named(const std::string& event) const {
    std::vector<json> v;
    for (const auto& e : events)
      if (e.value("event", "") == event) v.push_back(e);
    return v;
  }
  std::optional<json> stageEnd(const std::string& stage) const {
    for (const auto& e : events)
      if (e.value("event", "") == "stage_end" && e.value("stage", "") == stage) return e;
    return std::nullopt;
  }
};

// Sets the variables for the child (an empty optional unsets one) and puts
// the process environment back afterwards. `through` is a program the tool
// is started by (refuse-rename-flags), or empty.
inline Result runTool(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& through = {}) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  std::vector<std::string> argv = {CORVANE_TOOL};
  if (!through.empty()) argv.insert(argv.begin(), through);
  argv.insert(argv.end(), args.begin(), args.end());
  Result r;
  auto child = coretool::runChild(
      argv,
      [&](std::string_view line) {
        r.out += std::string(line) + "\n";
        json j = json::parse(line, nullptr, false);
        if (j.is_object()) r.events.push_back(j);
      },
      [&](std::string_view line) { r.err += std::string(line) + "\n"; });
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  r.exited = child.exited;
  r.status = child.status;
  r.signal = child.signal;
  return r;
}

inline void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first `n` rows of a sample file.
inline std::string sampleRows(const std::string& name, size_t n) {
  std::ifstream in(fs::path(CORVANE_EXAMPLES_DIR) / name);
  std::string line, out;
  for (size_t i = 0; i < n && std::getline(in, line); ++i) out += line + "\n";
  return out;
}

// A real model folder for tokenising and training: the tiny fixture, else
// the shipped checkpoint; empty when neither was built.
inline fs::path testModel() {
  std::error_code ec;
  for (fs::path p : {fs::path(CORVANE_FIXTURES_DIR) / "models" / "tiny-llama", fs::path(CORVANE_SHIPPED_MODEL_DIR)})
    if (fs::is_regular_file(p / "config.json", ec) && fs::is_regular_file(p / "tokenizer.json", ec)) return p;
  return {};
}

// A tool root whose models/ holds the test model under `id`.
inline fs::path makeRoot(const fs::path& base, const fs::path& model, const std::string& id = "test-model") {
  fs::path root = base / "root";
  fs::create_directories(root / "models");
  if (!model.empty()) fs::create_directory_symlink(model, root / "models" / id);
  return root;
}

}  // namespace harness
