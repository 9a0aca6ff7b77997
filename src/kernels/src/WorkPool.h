#pragma once
// The kernels' own helper threads. A fork-join team (OpenMP's) ends each
// parallel call at a barrier that every member must reach, so one member that
// the scheduler holds back - the desktop, another program, libtorch's own
// threads - stalls the whole call; with a team as large as the machine that
// happens on most calls, and token-by-token decoding makes over a hundred such
// calls per token. Here the calling thread works through the chunks itself and
// helpers join as they come: a call is done when its chunks are, never
// waiting for a helper that has not started.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::kernels {

class WorkPool {
 public:
  using ChunkFunction = void (*)(void* context, int chunk);

  static WorkPool& instance();

  // Runs fn(context, c) for every c in [0, chunks), on the calling thread and
  // up to helpers - 1 others. Safe from several threads at once: a call that
  // finds the pool busy runs all its chunks on its own thread.
  void run(int chunks, int helpers, ChunkFunction fn, void* context);

  ~WorkPool();

 private:
  WorkPool() = default;
  void ensureHelpers(int count);  // holds runMutex_
  void helperLoop(int index);
  bool claimAndRun(uint64_t ticket);

  // The current job. The ticket carries its generation in the upper half and
  // the next chunk to hand out in the lower half; the other fields are
  // rewritten only between jobs, while the ticket is closed.
  std::atomic<uint64_t> ticket_{0};
  std::atomic<int> chunks_{0}, helpersWanted_{0}, done_{0};
  std::atomic<ChunkFunction> fn_{nullptr};
  std::atomic<void*> context_{nullptr};

  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::mutex runMutex_;  // one job at a time
  std::vector<std::thread> threads_;
};

}  // namespace corvane::kernels
