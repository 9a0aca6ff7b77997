// Process-wide settings of the tensor library: threads, the allocator and the
// seeded generator.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <torch/types.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ModelImpl.h"
#include "lm/ThreadPolicy.h"

namespace {
// OpenMP's runtime reads OMP_WAIT_POLICY once, in its initialiser, which runs
// before main() since libtorch links it; and the C library's own initialiser,
// which runs before it, takes the environment the process was started with,
// so setting the variable any time after start-up changes nothing. An
// executable's preinit array runs first of all, before any library is set up
// or any thread exists: a program started without the variable starts itself
// again there with OMP_WAIT_POLICY=PASSIVE added. So every program that links
// this library (the trainer, the core tool, the app, the benches, the tests)
// waits passively unless its user chose a policy.
//
// The BLAS library picks its matrix-multiply kernels the same way, once at
// load, from the processor it recognises. OpenBLAS 0.3.21 (Debian 12's) does
// not know AMD's AVX-512 cores (Zen 4 and 5) and gives them its AVX2 kernels,
// which multiply at about 60% of the speed of its AVX-512 ones there, at
// every shape the models use. On such cores the programs start with
// OPENBLAS_CORETYPE=SKYLAKEX, the AVX-512 kernels, unless the user chose one.
char passiveWait[] = "OMP_WAIT_POLICY=PASSIVE";
char avx512Kernels[] = "OPENBLAS_CORETYPE=SKYLAKEX";

bool amdWithAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_is("amd") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

void startWithChosenKernelsAndPassiveWait(int, char** argv, char** envp) {
  constexpr int kMaxVariables = 4096;
  static char* environment[kMaxVariables + 3];
  int count = 0;
  bool hasWaitPolicy = false, hasCoreType = false;
  for (char** e = envp; e && *e; ++e) {
    if (count == kMaxVariables) return;
    hasWaitPolicy = hasWaitPolicy || std::strncmp(*e, "OMP_WAIT_POLICY=", 16) == 0;
    hasCoreType = hasCoreType || std::strncmp(*e, "OPENBLAS_CORETYPE=", 18) == 0;
    environment[count++] = *e;
  }
  const int given = count;
  if (!hasWaitPolicy) environment[count++] = passiveWait;
  if (!hasCoreType && amdWithAvx512()) environment[count++] = avx512Kernels;
  if (count == given) return;
  environment[count] = nullptr;
  // Started through the dynamic loader by hand ("ld.so program"), the
  // running executable is the loader, and starting it again would not run
  // the program.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  if (std::strstr(self, "/ld-linux") || std::strstr(self, "/ld.so")) return;
  ::execve(self, argv, environment);  // on failure, start as before
}
__attribute__((section(".preinit_array"), used)) void (*const startWithChosenKernelsAndPassiveWaitEntry)(
    int, char**, char**) = startWithChosenKernelsAndPassiveWait;
}  // namespace

namespace lm {
namespace {
std::atomic<bool> threadsConfigured{false};
std::atomic<int64_t> configuredParameters{0};

// Tensors of tens of megabytes (the logits of one sequence, their gradient)
// come and go every step. By default glibc returns such blocks, and the free
// top of its heap, to the system and takes the next one from fresh pages that
// the kernel has to fault in and zero: thousands of page faults per training
// step, 10-30% of its time. Keeping freed memory for reuse adds nothing to
// the peak, since the next step needs the same again; the process keeps its
// high-water mark instead of handing it back between steps.
void keepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest; bigger blocks are still mapped
  mallopt(M_TRIM_THRESHOLD, -1);
}
}

void seedRandom(uint64_t seed) {
  auto generator = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(generator.mutex());
  generator.set_current_seed(seed);
}

int configureThreads(int64_t modelParameters) {
  // Set explicitly: libtorch would otherwise take half the cores whatever
  // the work and the machine.
  const int threads = chooseThreads(machineThreadInputs(modelParameters));
  at::set_num_threads(threads);
  configuredParameters = modelParameters;
  keepFreedMemory();
  threadsConfigured = true;
  return threads;
}

void configureThreadsOnce() {
  if (!threadsConfigured) configureThreads();
}

void followTheMachine() {
  // Reading the run queue takes a few milliseconds; a step of a model large
  // enough to use several threads takes far longer than that in a second.
  constexpr auto kInterval = std::chrono::seconds(2);
  thread_local auto lastLook = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLook < kInterval || threadOverride()) return;
  lastLook = now;
  const int64_t parameters = configuredParameters;
  if (parameters > 0 && parameters / kParametersPerThread < 2) return;  // one thread whatever the load
  const int threads = chooseThreads(machineThreadInputs(parameters));
  if (threads != at::get_num_threads()) at::set_num_threads(threads);
}

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace lm
