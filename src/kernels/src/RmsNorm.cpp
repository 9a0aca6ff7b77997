// Fused RMSNorm, forward and backward, one pass over each row per sweep.
#include <cmath>
#include <cstring>
#include <memory>

#include "Kernels.h"
#include "Parallel.h"

namespace corvane::kernels {
namespace {

// The reduction clause permits one partial sum per vector lane, so the rounding can differ
// slightly between the vector widths.
CORVANE_VECTOR_CLONES
float sumOfSquares(const float* __restrict x, int64_t dim) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int64_t i = 0; i < dim; ++i) sum += x[i] * x[i];
  return sum;
}

// For x = {3, 4} and eps 0 the mean square is 12.5 and the result about 0.283. A positive eps
// keeps an all-zero row finite: 1e-6 gives 1000.
float rowRstd(const float* x, int64_t dim, float eps) {
  return 1.0f / std::sqrt(sumOfSquares(x, dim) / float(dim) + eps);
}

CORVANE_VECTOR_CLONES
void forwardRows(const float* x, const float* __restrict weight, float* y, float* rstd,
                 int64_t begin, int64_t end, int64_t dim, float eps) {
  for (int64_t row = begin; row < end; ++row) {
    const float* xr = x + row * dim;
    float* yr = y + row * dim;
    // Taken from the whole row before any of yr is written.
    const float r = rowRstd(xr, dim, eps);
    if (rstd) rstd[row] = r;
#pragma omp simd
    for (int64_t i = 0; i < dim; ++i) yr[i] = xr[i] * r * weight[i];
  }
}

// dx = r * (w * dy) - x * r^3 * sum(w * dy * x) / dim;  dweight += dy * x * r.
CORVANE_VECTOR_CLONES
void backwardRows(const float* __restrict dy, const float* __restrict x,
                  const float* __restrict weight, const float* rstd, float* __restrict dx,
                  float* __restrict dweight, int64_t begin, int64_t end, int64_t dim,
                  float eps) {
  for (int64_t row = begin; row < end; ++row) {
    const float* dyr = dy + row * dim;
    const float* xr = x + row * dim;
    // A saved factor spares a second sweep over the row; eps is then unused.
    const float r = rstd ? rstd[row] : rowRstd(xr, dim, eps);
    if (dx) {
      float dot = 0.0f;
#pragma omp simd reduction(+ : dot)
      for (int64_t i = 0; i < dim; ++i) dot += weight[i] * dyr[i] * xr[i];
      // r itself depends on x, with dr/dx[i] = -r^3 * x[i] / dim, hence the cube. For x = {3, 4},
      // unit weights, dy = {1, 0} and eps 0, dot is 3, c about 0.034 and dx about {0.181, -0.136}.
      const float c = dot * r * r * r / float(dim);
      float* dxr = dx + row * dim;
#pragma omp simd
      for (int64_t i = 0; i < dim; ++i) dxr[i] = r * weight[i] * dyr[i] - c * xr[i];
    }
    // Adds across rows, so the target must be initialised before the first row.
    if (dweight) {
#pragma omp simd
      for (int64_t i = 0; i < dim; ++i) dweight[i] += dyr[i] * xr[i] * r;
    }
  }
}

CORVANE_VECTOR_CLONES
void addInto(float* __restrict target, const float* __restrict values, int64_t dim) {
#pragma omp simd
  for (int64_t i = 0; i < dim; ++i) target[i] += values[i];
}

}  // namespace

void rmsNormForward(const float* x, const float* weight, float* y, float* rstd, int64_t rows,
                    int64_t dim, float eps, int threads) {
  if (rows <= 0 || dim <= 0) return;
  // Chunks cover disjoint rows, so they write y and rstd without locking.
  forChunks(rows, splitFor(rows, dim, threads), [&](int, int64_t begin, int64_t end) {
    forwardRows(x, weight, y, rstd, begin, end, dim, eps);
  });
}

void rmsNormBackward(const float* dy, const float* x, const float* weight, const float* rstd,
                     float* dx, float* dweight, int64_t rows, int64_t dim, float eps,
                     int threads) {
  if (rows <= 0 || dim <= 0) return;
  // Counting 2 * dim per row lets this pass split at half the rows: at dim 1024, from 64 rows
  // instead of 128.
  const Split split = splitFor(rows, 2 * dim, threads);
  // Writing straight to dweight is only sound with a single chunk; without dweight, the chunks
  // share no output.
  if (split.chunks == 1 || !dweight) {
    forChunks(rows, split, [&](int, int64_t begin, int64_t end) {
      backwardRows(dy, x, weight, rstd, dx, dweight, begin, end, dim, eps);
    });
    return;
  }
  // Each chunk sums its rows' weight gradient apart; the partial sums are then
  // added in chunk order, so the result does not depend on thread timing.
  std::unique_ptr<float[]> partial(new float[size_t(split.chunks) * size_t(dim)]());
  // The buffer is indexed by chunk, not by thread, and starts at zero because backwardRows adds
  // into it.
  forChunks(rows, split, [&](int chunk, int64_t begin, int64_t end) {
    backwardRows(dy, x, weight, rstd, dx, partial.get() + int64_t(chunk) * dim, begin, end,
                 dim, eps);
  });
  // Runs after forChunks has finished all chunks. Another thread count can change the number of
  // chunks, and with it the last bits of the sum.
  for (int c = 0; c < split.chunks; ++c) addInto(dweight, partial.get() + int64_t(c) * dim, dim);
}

}  // namespace corvane::kernels
