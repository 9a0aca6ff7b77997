#pragma once
// One run at a time per run folder: a training run and an export into the
// same folder would overwrite each other's adapter and package.
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>

namespace coretool {

struct RunLockError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Appends "child <pid> <start time>" to the lock file, so a run that takes
// over the lock of a run that died can wait until its children are gone.
void noteChildInLock(const char* lockFile, pid_t child);

class RunLock {
 public:
  // Creates <runDir>/run.lock with O_EXCL. A lock whose process is gone (a
  // run killed with SIGKILL) is taken over; a live one is refused with
  // RunLockError naming the folder and the process. Children the dead run
  // started that still run are ended and waited for first.
  explicit RunLock(const std::filesystem::path& runDir);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace coretool
