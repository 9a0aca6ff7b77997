#pragma once
// The one folder the application keeps everything it writes in: app.log,
// jobs/<job>/ (job specs, contract and example files), runs/<job>/ (what the
// core tool and the trainer write), eval-history.jsonl, assistant-log.jsonl.
#include <filesystem>
#include <string_view>

namespace engine {

struct JobSpecInput;

namespace Workspace {

// $XDG_DATA_HOME/Corvane, or ~/.local/share/Corvane when XDG_DATA_HOME is
// unset or not absolute. Reading it creates nothing.
std::filesystem::path root();
std::filesystem::path jobDir(std::string_view jobName);
std::filesystem::path runDir(std::string_view jobName);

struct WrittenSpec {
  std::filesystem::path spec;    // jobs/<job>/job.toml
  std::filesystem::path runDir;  // runs/<job>/, not created: the core tool fills it
};

// Writes `input.toml()` atomically as jobs/<jobName>/job.toml, creating the
// job folder; file and folder errors are passed on.
WrittenSpec writeSpec(const JobSpecInput& input);

}  // namespace Workspace
}  // namespace engine
