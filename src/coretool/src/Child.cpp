/*
 * Starts a program as a child process, hands its standard output and error to callbacks line by
 * line, and reports how it ended. Stop signals share state with that loop: while a child is noted,
 * the handler only records the signal and wakes the loop, which asks the child to end and later
 * forces it. With no child, the handler removes the lock file and lets the signal end this
 * process. installSignalHandlers has to run before runChild for stop signals to take this path.
 */
#include "coretool/Child.h"
#include "coretool/RunLock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace coretool {
namespace {

// Keeps the first stop signal that arrives during a child's run. Nothing here resets it, so a
// later runChild would ask its child to stop at once.
volatile sig_atomic_t g_stopSignal = 0;
volatile pid_t g_child = 0;
// Stays -1 when no pipe could be made; poll skips negative descriptors, and its timeout then
// notices the stop.
int g_wakeFds[2] = {-1, -1};
// A fixed array, because a signal handler may not allocate; an empty string means there is no lock
// file to remove.
char g_lockFile[4096] = {0};

void onStopSignal(int sig) {
  if (g_child > 0) {
    if (g_stopSignal == 0) g_stopSignal = sig;
    int saved = errno;
    char byte = 1;
    // If the pipe is full the write fails harmlessly, since unread bytes already wake the poll.
    // errno is restored for the code that was interrupted.
    [[maybe_unused]] ssize_t n = ::write(g_wakeFds[1], &byte, 1);
    errno = saved;
    return;
  }
  if (g_lockFile[0]) ::unlink(g_lockFile);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Cuts a byte stream into lines across reads: after "ab\r\nc" the sink gets "ab", and "c" waits
// for more data or finish(). It keeps a reference to the sink, which must outlive it.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  void push(const char* data, size_t n) {
    buffer_.append(data, n);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) deliver(start, nl);
    // Erased only after all deliveries, as the views given to the sink point into this buffer and
    // are valid only during the call.
    buffer_.erase(0, start);
  }
  void finish() {
    if (!buffer_.empty()) deliver(0, buffer_.size());
    buffer_.clear();
  }

 private:
  void deliver(size_t from, size_t to) {
    // An empty line has to = from, where the byte before belongs to the previous line or lies
    // outside the buffer.
    size_t end = (to > from && buffer_[to - 1] == '\r') ? to - 1 : to;
    if (sink_) sink_(std::string_view(buffer_).substr(from, end - from));
  }
  const std::function<void(std::string_view)>& sink_;
  std::string buffer_;
};

}  // namespace

void installSignalHandlers() {
  // Non-blocking at both ends, so the handler cannot hang on a full pipe and the loop that empties
  // it ends. A repeated call keeps the existing pipe.
  if (g_wakeFds[0] < 0 && ::pipe2(g_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) g_wakeFds[0] = g_wakeFds[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void setLockFileForSignals(const std::string& path) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kStopSignals) sigaddset(&block, s);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  // The stop signals are blocked here so the handler cannot unlink a half-copied path. The last
  // byte is never written and stays zero.
  std::strncpy(g_lockFile, path.c_str(), sizeof g_lockFile - 1);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

int pendingStopSignal() { return g_stopSignal; }

void holdStopSignals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Expects the stop signals to be held by holdStopSignals(true); otherwise the handler may take
// them first. A signal consumed here does not reach the handler; 0 means the time ran out.
int waitForStopSignal(double seconds) {
  if (g_stopSignal != 0) return g_stopSignal;
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  auto whole = static_cast<time_t>(seconds);
  // For 2.5 seconds this gives 2 whole seconds and 500000000 nanoseconds.
  timespec timeout{whole, static_cast<long>((seconds - double(whole)) * 1e9)};
  while (true) {
    int sig = ::sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

// Ends by the signal itself, so the parent process sees the true cause. The signal may be held,
// hence the unblocking; the exit code, 143 for SIGTERM, is a fallback.
void endBySignal(int sig) {
  if (g_lockFile[0]) ::unlink(g_lockFile);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal " + std::to_string(sig);
  }
}

// Either startError is set and nothing ran, or started is true and the exit status or signal
// follows. argv[0] must be a path, because execve does not search PATH.
ChildResult runChild(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onStdout,
                     const std::function<void(std::string_view)>& onStderr, double drainSeconds) {
  using Clock = std::chrono::steady_clock;
  ChildResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.startError = std::strerror(errno);
    return result;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    result.startError = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }

  std::vector<char*> args;
  // The argument and environment arrays are built before the fork, since the child may not
  // allocate.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The trainer's OpenMP threads wait passively unless the user chose
  // otherwise: spinning ones stall a run on a busy machine.
  std::vector<char*> env;
  bool waitPolicySet = false;
  for (char** e = environ; e && *e; ++e) {
    waitPolicySet = waitPolicySet || std::strncmp(*e, "OMP_WAIT_POLICY=", 16) == 0;
    env.push_back(*e);
  }
  static char passiveWait[] = "OMP_WAIT_POLICY=PASSIVE";
  if (!waitPolicySet) env.push_back(passiveWait);
  env.push_back(nullptr);

  // The child reports a failed exec through this pipe; it closes unread on success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.startError = std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return result;
  }

  // A stop signal between the fork and noting the child would leave the
  // child running after this process ended; hold the signals until noted.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kStopSignals) sigaddset(&block, s);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec. The child ends the
    // moment the thread that started it dies (a SIGKILL of this program
    // included), so a trainer never goes on writing into a run folder whose
    // lock is gone; a parent that died before the request took hold is seen
    // as a changed parent.
    for (int s : kStopSignals) ::signal(s, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked mask survives exec, so without this the new program would never receive the stop
    // signals held around the fork.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) error = ECHILD;
    // Close-on-exec does not carry over to descriptors made by dup2, so the standard streams
    // survive the exec while the originals close.
    int in = error ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!error && (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
                   ::dup2(err[1], STDERR_FILENO) < 0))
      error = errno;
    if (!error) {
      ::execve(args[0], args.data(), env.data());
      error = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  int rc = pid < 0 ? errno : 0;
  if (pid > 0) g_child = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0 && g_lockFile[0]) noteChildInLock(g_lockFile, pid);
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid > 0) {
    int childError = 0;
    ssize_t got;
    // Blocks until the exec succeeds, which closes the last write end and yields 0 bytes, or until
    // an error number arrives. The parent's own write end must be closed first.
    do got = ::read(report[0], &childError, sizeof childError);
    while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof childError)) {
      rc = childError;
      int status = 0;
      ::waitpid(pid, &status, 0);
      g_child = 0;
    }
  }
  ::close(report[0]);
  if (rc != 0) {
    result.startError = rc == ECHILD ? "the starting process ended before the child could start" : std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  result.started = true;

  LineSplitter outLines(onStdout), errLines(onStderr);
  bool outOpen = true, errOpen = true, reaped = false;
  Clock::time_point drainDeadline{}, killDeadline{};
  bool termSent = false;
  char buf[65536];

  // Sends SIGTERM once and gives the child five seconds; after reaping, the pid may belong to
  // another process and must not be signalled.
  auto serveStop = [&] {
    if (g_stopSignal != 0 && !termSent && !reaped) {
      ::kill(pid, SIGTERM);
      termSent = true;
      result.stopRequested = true;
      killDeadline = Clock::now() + std::chrono::seconds(5);
    }
  };

  while (true) {
    if (!reaped) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        g_child = 0;
        if (WIFEXITED(status)) {
          result.exited = true;
          result.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          result.signal = WTERMSIG(status);
        }
        // Descendants of the child can keep the pipes open after it exits, so reading on is
        // limited to drainSeconds.
        drainDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drainSeconds));
      }
    }
    if (reaped && ((!outOpen && !errOpen) || Clock::now() >= drainDeadline)) break;
    serveStop();
    if (termSent && !reaped && Clock::now() >= killDeadline) {
      ::kill(pid, SIGKILL);
      // Moved far ahead so SIGKILL is not sent again on every round while the child is being
      // reaped.
      killDeadline = Clock::now() + std::chrono::hours(1);
    }

    pollfd fds[3];
    int n = 0, outIndex = -1, errIndex = -1;
    if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIndex = n++; }
    if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIndex = n++; }
    fds[n++] = {g_wakeFds[0], POLLIN, 0};
    // The child's exit alone does not wake poll; the 100 ms limit bounds how late it, or a
    // deadline, is noticed.
    int ready = ::poll(fds, nfds_t(n), 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[n - 1].revents & POLLIN) {
      while (::read(g_wakeFds[0], buf, sizeof buf) > 0) {
      }
    }
    auto service = [&](int index, int fd, bool& open, LineSplitter& lines) {
      // A hang-up still leads to a read, because unread output may remain; only a read of 0 bytes
      // or a real error closes the stream.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) lines.push(buf, size_t(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
    };
    // Standard error first when both hold lines: a program's notes on it
    // (the trainer's rows left out) come before the summary it then prints
    // on standard output.
    service(errIndex, err[0], errOpen, errLines);
    service(outIndex, out[0], outOpen, outLines);
  }
  // Delivers last lines that had no line break.
  outLines.finish();
  errLines.finish();
  ::close(out[0]);
  ::close(err[0]);
  if (!reaped) {
    // Only reached when poll failed for good; do not leave the child behind.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    g_child = 0;
    result.signal = SIGKILL;
  }
  // Covers a stop signal that came after the child had ended, when no SIGTERM was sent.
  if (g_stopSignal != 0) result.stopRequested = true;
  return result;
}

}  // namespace coretool
