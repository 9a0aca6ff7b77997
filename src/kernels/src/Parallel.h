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

// Threads a call over `rows` rows of `rowElements` values should use.
inline int threadsFor(int64_t rows, int64_t rowElements, int threads) {
  if (threads <= 1 || rows < 2 || rows * rowElements < 2 * kParallelElements) return 1;
  const int64_t byWork = rows * rowElements / kParallelElements;
  return int(std::max<int64_t>(1, std::min<int64_t>({int64_t(threads), rows, byWork})));
}

// Calls fn(chunk, begin, end) for `chunks` contiguous row ranges covering
// [0, rows), chunk by chunk in parallel. The split depends only on rows and
// chunks, so a reduction over chunks in chunk order is reproducible.
template <class F>
void forChunks(int64_t rows, int chunks, F&& fn) {
  if (chunks <= 1) {
    fn(0, int64_t(0), rows);
    return;
  }
#pragma omp parallel for num_threads(chunks) schedule(static, 1)
  for (int c = 0; c < chunks; ++c) {
    const int64_t begin = rows * c / chunks;
    const int64_t end = rows * (c + 1) / chunks;
    fn(c, begin, end);
  }
}

}  // namespace corvane::kernels
