#pragma once
// Runs a child program with an argument vector (never through a shell), reads
// its output line by line while it runs, and stops it when this process is
// asked to stop.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace coretool {

// SIGTERM, SIGINT and SIGHUP: while a child runs they are turned into a
// request the child loop serves (stop the child, then end this process by the
// same signal); otherwise this process ends at once, removing the run lock
// first. SIGPIPE is ignored: a reader that went away does not end the run.
void installSignalHandlers();
// The file the signal path removes before this process ends (the run lock).
void setLockFileForSignals(const std::string& path);
// The signal that asked this process to stop, or 0.
int pendingStopSignal();
// While held, a stop signal waits instead of ending this process, so a
// stopped run can leave its folder in order first.
void holdStopSignals(bool hold);
// With the stop signals held: the stop signal that arrives within `seconds`
// (or has already arrived), else 0.
int waitForStopSignal(double seconds);
// Removes the lock file and ends this process by `signal`, so the parent
// sees a death by that signal and never a status 0.
[[noreturn]] void endBySignal(int signal);

struct ChildResult {
  bool started = false;
  std::string startError;
  bool exited = false;  // exited normally; else killed by `signal`
  int status = 0;
  int signal = 0;
  bool stopRequested = false;  // this process was asked to stop while the child ran
};

// Line callbacks get each line without its line feed (and without a
// carriage return before it), in order; a last line without a line feed is
// delivered too. After the child exits, the pipes are drained for at most
// `drainSeconds`, so a grandchild that keeps them open cannot hold the run.
ChildResult runChild(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onStdout,
                     const std::function<void(std::string_view)>& onStderr, double drainSeconds = 2.0);

// "SIGKILL", "SIGTERM", ... or "signal N".
std::string signalName(int signal);

}  // namespace coretool
