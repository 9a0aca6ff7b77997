#pragma once
// Splitting a kernel's rows over threads. Kernels are memory-bound and short,
// so a call goes parallel only when it touches enough data to repay waking
// threads. Two kinds of threads serve:
// - OpenMP's team, the one libtorch and the BLAS library run: around the
//   matrix multiplies of a forward or backward pass its threads are awake
//   (they spin for milliseconds after each multiply), and a second set of
//   threads would only compete with them for the cores;
// - the kernel library's own helpers (WorkPool.h), for the matrix-vector
//   products of token-by-token decoding: over a hundred calls per token, with
//   OpenMP's threads asleep, where a team whose closing barrier waits for
//   every member stalls on the first member the scheduler holds back.
#include <algorithm>
#include <cstdint>

#include <omp.h>

#include "WorkPool.h"

namespace corvane::kernels {

// Elements a call must touch before a second thread is worth its start-up.
inline constexpr int64_t kParallelElements = int64_t(1) << 16;
// A call split over threads is cut into this many chunks per thread, handed
// out as threads come free, so an uneven chunk or a helper that starts late
// delays its share of the call, not the whole call.
inline constexpr int kChunksPerThread = 4;

struct Split {
  int chunks = 1;  // contiguous row ranges
  int team = 1;    // threads working through them
};

// How a call over `rows` rows of `rowElements` values is split. The split
// depends only on the sizes and the thread count, never on timing.
inline Split splitFor(int64_t rows, int64_t rowElements, int threads) {
  if (threads <= 1 || rows < 2 || rows * rowElements < 2 * kParallelElements) return {};
  const int64_t work = rows * rowElements;
  const int64_t team = std::min<int64_t>({int64_t(threads), rows, work / kParallelElements});
  if (team <= 1) return {};
  const int64_t chunks = std::min<int64_t>({team * kChunksPerThread, rows, 4 * work / kParallelElements});
  return {int(std::max(chunks, team)), int(team)};
}

// Calls fn(chunk, begin, end) for split.chunks contiguous row ranges covering
// [0, rows). Chunk c always covers the same rows, so a reduction that keeps
// one partial result per chunk and adds them in chunk order is reproducible.
// On OpenMP's team.
template <class F>
void forChunks(int64_t rows, Split split, F&& fn) {
  const int chunks = split.chunks;
  if (split.team <= 1) {
    for (int c = 0; c < chunks; ++c) fn(c, rows * c / chunks, rows * (c + 1) / chunks);
    return;
  }
#pragma omp parallel for num_threads(split.team) schedule(dynamic, 1)
  for (int c = 0; c < chunks; ++c) fn(c, rows * c / chunks, rows * (c + 1) / chunks);
}

// On the calling thread and the kernel library's helpers.
template <class F>
void forChunksOnHelpers(int64_t rows, Split split, F&& fn) {
  const int chunks = split.chunks;
  auto range = [&](int c) { fn(c, rows * c / chunks, rows * (c + 1) / chunks); };
  if (split.team <= 1) {
    for (int c = 0; c < chunks; ++c) range(c);
    return;
  }
  using Range = decltype(range);
  WorkPool::instance().run(chunks, split.team, [](void* context, int c) { (*static_cast<Range*>(context))(c); },
                           &range);
}

}  // namespace corvane::kernels
