#include "coretool/RunLock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/RunFolderLock.h"
#include "coretool/Child.h"

namespace coretool {
namespace {

// Field 22 of /proc/<pid>/stat (the start time in clock ticks) and the state
// letter; a pid with another start time is another process. Empty when gone.
struct ProcessStat {
  char state = 0;
  unsigned long long startTime = 0;
};

bool readStat(pid_t pid, ProcessStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in brackets may hold spaces and brackets itself: fields follow the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  fields >> out.state;
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  return bool(fields >> out.startTime);
}

// The pid of a core tool that holds the lock, or 0 when the lock is stale.
pid_t liveHolder(const std::filesystem::path& lock) { return base::liveLockHolder(lock); }

struct NotedChild {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};

std::vector<NotedChild> notedChildren(const std::filesystem::path& lock) {
  std::ifstream in(lock);
  std::string line;
  std::getline(in, line);  // the holder's pid
  std::vector<NotedChild> children;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    NotedChild c;
    long pid = 0;
    if (fields >> word >> pid >> c.startTime && word == "child" && pid > 0) {
      c.pid = pid_t(pid);
      children.push_back(c);
    }
  }
  return children;
}

// Still running (not a zombie) and still the process that was noted.
bool stillRunning(const NotedChild& c) {
  ProcessStat stat;
  return readStat(c.pid, stat) && stat.startTime == c.startTime && stat.state != 'Z' && stat.state != 'X';
}

// A dead run's children end with it (a parent-death signal), but ending takes
// a moment, longer for a large model: its trainer may still be writing into
// the folder. They are ended for good and waited for before the folder is
// taken over.
void endChildrenOfDeadRun(const std::filesystem::path& lock, const std::filesystem::path& runDir) {
  using Clock = std::chrono::steady_clock;
  for (const auto& c : notedChildren(lock)) {
    if (!stillRunning(c)) continue;
    ::kill(c.pid, SIGKILL);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (stillRunning(c) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stillRunning(c))
      throw RunLockError("a trainer of an earlier run (process " + std::to_string(c.pid) +
                         ") is still working in the run folder " + runDir.string() +
                         " and did not end; wait for it to end or stop it, then try again.");
  }
}

}  // namespace

void noteChildInLock(const char* lockFile, pid_t child) {
  ProcessStat stat;
  if (!readStat(child, stat)) return;
  std::string line = "child " + std::to_string(child) + " " + std::to_string(stat.startTime) + "\n";
  int fd = ::open(lockFile, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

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
    endChildrenOfDeadRun(path_, runDir);
    ::unlink(path_.c_str());
  }
  throw RunLockError("cannot take the run lock " + path_.string() + ": another run keeps taking it");
}

RunLock::~RunLock() {
  setLockFileForSignals("");
  ::unlink(path_.c_str());
}

}  // namespace coretool
