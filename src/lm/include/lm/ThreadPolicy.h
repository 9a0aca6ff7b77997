#pragma once
// How many threads the tensor library runs, decided in one place for the
// trainer, the in-process runtime, the core tool's children and the benches.
//
// A desktop machine is rarely idle, and OpenMP's team ends every parallel
// region at a barrier that waits for its slowest member: a team larger than
// the cores that are free stalls on threads the scheduler holds back, and a
// tiny model gains nothing from a second thread at all. So the count follows
// the work (the model's size) and the machine (the cores this process may run
// on, a CPU quota, the physical cores, the cores other work keeps busy).
// CORVANE_THREADS overrides all of it.
#include <cstdint>
#include <optional>

namespace lm {

struct ThreadInputs {
  int64_t modelParameters = 0;  // 0: not known yet (sized as a large model)
  int allowedCpus = 1;          // sched_getaffinity
  int machineCpus = 1;          // online CPUs, the cores busyCpus is counted on
  double quotaCpus = 0;         // cgroup cpu.max quota / period; 0: no quota
  int physicalCores = 0;        // among the allowed CPUs; 0: not known
  double busyCpus = 0;          // runnable tasks of other work on the machine
                                // (the run queue, this process's threads not
                                // counted: its own team is not other work)
  std::optional<int> override;  // CORVANE_THREADS
};

// Parameters one extra thread must have to work on before it repays its
// synchronisation; below this a model runs on one thread.
inline constexpr int64_t kParametersPerThread = int64_t(4) << 20;

// The thread count for these inputs, at least 1.
int chooseThreads(const ThreadInputs& inputs);

// The inputs as this machine shows them now (cheap: a few small files under
// /proc and /sys).
ThreadInputs machineThreadInputs(int64_t modelParameters);

// This process's threads that are running or waiting for a core now, the
// calling thread among them.
int runningThreadsOfThisProcess();

// CORVANE_THREADS when it holds a count in 1..4096.
std::optional<int> threadOverride();

// OpenMP's threads wait passively (OMP_WAIT_POLICY=PASSIVE) unless the user
// chose otherwise: spinning threads take the cores other threads of the same
// run need, and collapse to a few steps a second on a busy machine. The
// OpenMP runtime reads the variable once when it loads, so our programs set it
// before any library starts (TorchRuntime.cpp), and every child we start gets
// it in its environment.
inline constexpr const char* kWaitPolicyVariable = "OMP_WAIT_POLICY";
inline constexpr const char* kWaitPolicyPassive = "PASSIVE";

}  // namespace lm
