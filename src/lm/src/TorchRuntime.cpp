// Process-wide settings of the tensor library: threads and the seeded generator.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <torch/types.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ModelImpl.h"

namespace lm {
namespace {
std::atomic<bool> threadsConfigured{false};
}

void seedRandom(uint64_t seed) {
  auto generator = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(generator.mutex());
  generator.set_current_seed(seed);
}

void configureThreads() {
  int threads = 0;
  if (const char* value = std::getenv("CORVANE_THREADS")) {
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && parsed > 0 && parsed <= 4096) threads = int(parsed);
  }
  if (threads == 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  // libtorch would otherwise take only half the cores.
  at::set_num_threads(threads);
  threadsConfigured = true;
}

void configureThreadsOnce() {
  if (!threadsConfigured) configureThreads();
}

}  // namespace lm
