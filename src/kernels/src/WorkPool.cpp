#include "WorkPool.h"

#include <chrono>

namespace corvane::kernels {
namespace {

// The ticket's lower half while a job's fields are being written: no chunk
// index reaches it, so nothing can be claimed until the job opens.
constexpr uint64_t kChunkMask = 0xffffffffu;

inline uint64_t generationOf(uint64_t ticket) { return ticket >> 32; }
// Unsigned, so that a closed ticket compares above every chunk count.
inline uint64_t chunkOf(uint64_t ticket) { return ticket & kChunkMask; }

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long an idle helper keeps watching for the next call before it sleeps:
// decoding makes calls tens of microseconds apart, and a sleeping helper costs
// a wake-up, but one that spins long takes a core from whoever needs it.
constexpr auto kSpinTime = std::chrono::microseconds(50);

}  // namespace

WorkPool& WorkPool::instance() {
  static WorkPool pool;
  return pool;
}

WorkPool::~WorkPool() {
  stopping_.store(true);
  ticket_.fetch_add(uint64_t(1) << 32);
  ticket_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkPool::ensureHelpers(int count) {
  while (int(threads_.size()) < count) {
    const int index = int(threads_.size());
    threads_.emplace_back([this, index] { helperLoop(index); });
  }
}

// Claims the next chunk of the job that `ticket` was read from and runs it;
// false when that job has no chunk left or has been replaced. The fields are
// read after the ticket, so they belong to its job or a later one; a claim
// succeeds only while the ticket is unchanged, so only for its own job.
bool WorkPool::claimAndRun(uint64_t ticket) {
  // Acquire: a field of a later job brings the closing of the ticket with
  // it, so the claim below cannot succeed on the stale ticket.
  const int chunks = chunks_.load(std::memory_order_acquire);
  const ChunkFunction fn = fn_.load(std::memory_order_acquire);
  void* context = context_.load(std::memory_order_acquire);
  const uint64_t generation = generationOf(ticket);
  while (generationOf(ticket) == generation && chunkOf(ticket) < uint64_t(chunks)) {
    if (ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      fn(context, int(chunkOf(ticket)));
      done_.fetch_add(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void WorkPool::helperLoop(int index) {
  while (!stopping_.load(std::memory_order_relaxed)) {
    const uint64_t ticket = ticket_.load(std::memory_order_acquire);
    if (index + 1 < helpersWanted_.load(std::memory_order_relaxed)) {
      if (claimAndRun(ticket)) continue;
      if (ticket_.load(std::memory_order_acquire) != ticket) continue;
    }
    // Nothing for this helper at `ticket`: watch for a change, then sleep.
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    bool moved = false;
    do {
      for (int i = 0; i < 32 && !moved; ++i) {
        pause();
        moved = ticket_.load(std::memory_order_relaxed) != ticket;
      }
    } while (!moved && std::chrono::steady_clock::now() < until);
    if (moved) continue;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (ticket_.load(std::memory_order_seq_cst) == ticket) ticket_.wait(ticket, std::memory_order_acquire);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void WorkPool::run(int chunks, int helpers, ChunkFunction fn, void* context) {
  std::unique_lock<std::mutex> lock(runMutex_, std::defer_lock);
  if (helpers <= 1 || chunks <= 1 || !lock.try_lock()) {
    for (int c = 0; c < chunks; ++c) fn(context, c);
    return;
  }
  ensureHelpers(helpers - 1);
  // Close the ticket while the job is written, then open it at chunk 0.
  const uint64_t generation = generationOf(ticket_.load(std::memory_order_relaxed)) + 1;
  ticket_.store(generation << 32 | kChunkMask, std::memory_order_seq_cst);
  chunks_.store(chunks, std::memory_order_release);
  helpersWanted_.store(helpers, std::memory_order_release);
  fn_.store(fn, std::memory_order_release);
  context_.store(context, std::memory_order_release);
  done_.store(0, std::memory_order_relaxed);
  ticket_.store(generation << 32, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) ticket_.notify_all();

  while (claimAndRun(ticket_.load(std::memory_order_acquire))) {
  }
  // Chunks still running on helpers: wait for those, and only for those.
  while (done_.load(std::memory_order_acquire) < chunks) pause();
}

}  // namespace corvane::kernels
