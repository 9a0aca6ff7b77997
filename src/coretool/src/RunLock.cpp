#include "coretool/RunLock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "coretool/Child.h"

namespace coretool {
namespace {

// The pid of a core tool that holds the lock, or 0 when the lock is stale.
pid_t liveHolder(const std::filesystem::path& lock) {
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return 0;
  // A reused pid of some other program does not hold the folder.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (comm >> name && name != "corvane") return 0;
  return pid_t(pid);
}

}  // namespace

RunLock::RunLock(const std::filesystem::path& runDir) : path_(runDir / "run.lock") {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] ssize_t n = ::write(fd, pid.data(), pid.size());
      ::close(fd);
      setLockFileForSignals(path_.string());
      return;
    }
    if (errno != EEXIST)
      throw RunLockError("cannot create the run lock " + path_.string() + ": " + std::strerror(errno));
    if (pid_t holder = liveHolder(path_))
      throw RunLockError("another run is using the run folder " + runDir.string() + " (corvane, process " +
                         std::to_string(holder) + "). Wait for it to finish or stop it, then try again.");
    ::unlink(path_.c_str());
  }
  throw RunLockError("cannot take the run lock " + path_.string() + ": another run keeps taking it");
}

RunLock::~RunLock() {
  setLockFileForSignals("");
  ::unlink(path_.c_str());
}

}  // namespace coretool
