// Process-wide settings of the tensor library: threads, the allocator and the
// seeded generator.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <torch/types.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ModelImpl.h"

namespace lm {
namespace {
std::atomic<bool> threadsConfigured{false};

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
  keepFreedMemory();
  threadsConfigured = true;
}

void configureThreadsOnce() {
  if (!threadsConfigured) configureThreads();
}

}  // namespace lm
