/*
 * Maps job names to folders under the workspace root and writes job specs there.
 */
#include "engine/Workspace.h"

#include <string>

#include "base/Files.h"
#include "base/WorkspaceRoot.h"
#include "engine/JobSpec.h"

namespace engine::Workspace {
namespace fs = std::filesystem;

fs::path root() { return base::workspaceRoot(); }

fs::path jobDir(std::string_view jobName) { return root() / "jobs" / fs::path(jobName); }

fs::path runDir(std::string_view jobName) { return root() / "runs" / fs::path(jobName); }

WrittenSpec writeSpec(const JobSpecInput& input) {
  // Rendered before any folder is made, so text that quote refuses leaves nothing on disk.
  std::string text = input.toml();
  fs::path folder = jobDir(input.jobName);
  fs::create_directories(folder);
  fs::path spec = folder / "job.toml";
  base::writeFileAtomically(spec, text);
  // Only names the run folder; it is not created here.
  return {spec, runDir(input.jobName)};
}

}  // namespace engine::Workspace
