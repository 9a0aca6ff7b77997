#pragma once
// Splitting a kernel's rows over threads. Kernels are memory-bound and short,
// so a call goes parallel only when it touches enough data to repay waking
// the thread team; the OpenMP team is the one libtorch already runs, so no
// threads are created per call.
#include <algorithm>
#include <cstdint>

#include <omp.h>

namespace corvane::kernels {

// Elements a call must touch before a second thread is worth its start-up.
inline constexpr int64_t kParallelElements = int64_t(1) << 16;
// A call split over threads is cut into this many chunks per thread, handed
// out as threads come free: a thread that the scheduler holds back (another
// program on the machine, an uneven chunk) then delays its share of the call,
// not the whole call.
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

}  // namespace corvane::kernels
