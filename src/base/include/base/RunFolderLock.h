#pragma once
// Whether a run folder is in use: the core tool holds <run>/run.lock while a
// training or export run works in it, its pid on the first line.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace base {

// The pid of a core tool that holds the lock file `lock`, or 0 when there is
// none or the lock is stale (its process gone, or the pid reused by another
// program).
inline pid_t liveLockHolder(const std::filesystem::path& lock) {
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return 0;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (comm >> name && name != "corvane") return 0;
  return pid_t(pid);
}

// Whether a run is working in `runDir` now.
inline bool runFolderInUse(const std::filesystem::path& runDir) { return liveLockHolder(runDir / "run.lock") != 0; }

}  // namespace base
