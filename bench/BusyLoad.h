#pragma once
// A competing load for the benches: N processes that spin on the CPU while a
// figure is measured, as other programs do on a desktop machine, and the load
// average to print beside every figure.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class BusyLoad {
 public:
  explicit BusyLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error(std::string("could not start a busy loop: ") + std::strerror(errno));
      if (pid == 0) {
        // Ends with the bench, however the bench ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      children_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> children_;
};

// The one-minute load average, "load 7.3".
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  char text[32];
  std::snprintf(text, sizeof text, "load %.1f", one);
  return text;
}

// "--busy N" among the arguments (removed from them); 0 without it.
inline int takeBusyOption(std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--busy") continue;
    if (i + 1 >= arguments.size()) throw std::runtime_error("--busy needs a number of busy-loop processes");
    char* end = nullptr;
    const long n = std::strtol(arguments[i + 1].c_str(), &end, 10);
    if (*end != '\0' || n < 0 || n > 256)
      throw std::runtime_error("--busy needs a number of busy-loop processes, not '" + arguments[i + 1] + "'");
    arguments.erase(arguments.begin() + long(i), arguments.begin() + long(i) + 2);
    return int(n);
  }
  return 0;
}
