#include "lm/ThreadPolicy.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace lm {
namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// cpu.max of this process's cgroup (v2) and of every cgroup above it: the
// tightest quota holds. 0 when there is none or it cannot be read.
double cgroupQuota() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  double tightest = 0;
  while (true) {
    std::istringstream fields(firstLine("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max"));
    std::string quota;
    double period = 0;
    if (fields >> quota >> period && quota != "max" && period > 0) {
      const double cpus = std::strtod(quota.c_str(), nullptr) / period;
      if (cpus > 0 && (tightest == 0 || cpus < tightest)) tightest = cpus;
    }
    if (path == "/" || path.empty()) break;
    const auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return tightest;
}

// Distinct (package, core) pairs among the allowed CPUs; 0 when the topology
// is not readable.
int physicalCores(const cpu_set_t& allowed) {
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string core = firstLine(base + "core_id"), package = firstLine(base + "physical_package_id");
    if (core.empty()) return 0;
    cores.emplace(package, core);
  }
  return int(cores.size());
}

// The run queue's length less this process's own running threads, averaged
// over a few samples a millisecond apart (one sample catches a moment). The
// process's own team is not other work: the threads of the step that just
// ended, still spinning down in the matrix library, would otherwise count
// as a busy machine and shrink the team that follows.
double busyCpus() {
  double sum = 0;
  int samples = 0;
  for (int i = 0; i < 5; ++i) {
    if (i) {
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    std::ifstream in("/proc/stat");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "procs_running" && in >> value) {
        sum += std::max(0.0, double(value) - double(std::max(1, runningThreadsOfThisProcess())));
        ++samples;
        break;
      }
      in.ignore(1 << 20, '\n');
    }
  }
  if (samples == 0) return 0;
  return sum / samples;
}

}  // namespace

int chooseThreads(const ThreadInputs& inputs) {
  if (inputs.override) return std::max(1, *inputs.override);
  int cap = std::max(1, inputs.allowedCpus);
  if (inputs.quotaCpus > 0) cap = std::min(cap, std::max(1, int(std::floor(inputs.quotaCpus))));
  if (inputs.physicalCores > 0) cap = std::min(cap, inputs.physicalCores);
  int threads = cap;
  if (inputs.modelParameters > 0)
    threads = int(std::min<int64_t>(threads, std::max<int64_t>(1, inputs.modelParameters / kParametersPerThread)));
  // Cores that other work keeps busy are not ours to fill: a thread there
  // waits its turn and holds every other thread of the team at the barrier.
  const int freeCpus = inputs.machineCpus - int(std::lround(inputs.busyCpus));
  threads = std::min(threads, freeCpus);
  return std::max(1, threads);
}

ThreadInputs machineThreadInputs(int64_t modelParameters) {
  ThreadInputs inputs;
  inputs.modelParameters = modelParameters;
  inputs.override = threadOverride();
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  inputs.machineCpus = int(std::max(1L, online));
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    inputs.allowedCpus = std::max(1, CPU_COUNT(&allowed));
    inputs.physicalCores = physicalCores(allowed);
  } else {
    inputs.allowedCpus = inputs.machineCpus;
  }
  inputs.quotaCpus = cgroupQuota();
  inputs.busyCpus = busyCpus();
  return inputs;
}

int runningThreadsOfThisProcess() {
  int running = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // ".../stat" is "tid (name) state ...": the name may hold spaces and
    // parentheses, so the state follows the last ')'.
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++running;
  }
  return running;
}

std::optional<int> threadOverride() {
  const char* value = std::getenv("CORVANE_THREADS");
  if (!value) return std::nullopt;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  if (end != value && *end == '\0' && parsed > 0 && parsed <= 4096) return int(parsed);
  return std::nullopt;
}

}  // namespace lm
