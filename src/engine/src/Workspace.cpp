#include "engine/Workspace.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/Files.h"
#include "engine/JobSpec.h"

namespace engine::Workspace {
namespace fs = std::filesystem;

namespace {
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}
}  // namespace

fs::path root() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "Corvane";
  return home() / ".local" / "share" / "Corvane";
}

fs::path jobDir(std::string_view jobName) { return root() / "jobs" / fs::path(jobName); }

fs::path runDir(std::string_view jobName) { return root() / "runs" / fs::path(jobName); }

WrittenSpec writeSpec(const JobSpecInput& input) {
  std::string text = input.toml();
  fs::path folder = jobDir(input.jobName);
  fs::create_directories(folder);
  fs::path spec = folder / "job.toml";
  base::writeFileAtomically(spec, text);
  return {spec, runDir(input.jobName)};
}

}  // namespace engine::Workspace
