// y = x * W^T + bias for a few rows of x: the matrix-vector products of token
// by token decoding. Their cost is reading W once from memory, so each block
// of weight rows is loaded once and used for every row of x while it sits in
// the first-level cache; the loads run at full vector width with four
// independent sums in flight.
#include "Kernels.h"
#include "Parallel.h"

namespace corvane::kernels {
namespace {

constexpr int64_t kBlock = 4;  // weight rows per pass

CORVANE_VECTOR_CLONES
void linearRows(const float* __restrict x, const float* __restrict weight,
                const float* __restrict bias, float* __restrict y, int64_t rows, int64_t in,
                int64_t out, int64_t begin, int64_t end) {
  int64_t o = begin;
  for (; o + kBlock <= end; o += kBlock) {
    const float* w0 = weight + o * in;
    const float* w1 = w0 + in;
    const float* w2 = w1 + in;
    const float* w3 = w2 + in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
      for (int64_t i = 0; i < in; ++i) {
        const float v = xr[i];
        s0 += w0[i] * v;
        s1 += w1[i] * v;
        s2 += w2[i] * v;
        s3 += w3[i] * v;
      }
      float* yr = y + r * out + o;
      yr[0] = s0 + (bias ? bias[o] : 0.0f);
      yr[1] = s1 + (bias ? bias[o + 1] : 0.0f);
      yr[2] = s2 + (bias ? bias[o + 2] : 0.0f);
      yr[3] = s3 + (bias ? bias[o + 3] : 0.0f);
    }
  }
  for (; o < end; ++o) {
    const float* w0 = weight + o * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      float s0 = 0;
#pragma omp simd reduction(+ : s0)
      for (int64_t i = 0; i < in; ++i) s0 += w0[i] * xr[i];
      y[r * out + o] = s0 + (bias ? bias[o] : 0.0f);
    }
  }
}

}  // namespace

void linearForward(const float* x, const float* weight, const float* bias, float* y,
                   int64_t rows, int64_t in, int64_t out, int threads) {
  if (rows <= 0 || out <= 0) return;
  // Chunks are split on whole blocks, so only the last chunk has a ragged end.
  const int64_t blocks = (out + kBlock - 1) / kBlock;
  forChunksOnHelpers(blocks, splitFor(blocks, kBlock * in, threads), [&](int, int64_t begin, int64_t end) {
    linearRows(x, weight, bias, y, rows, in, out, begin * kBlock, std::min(out, end * kBlock));
  });
}

}  // namespace corvane::kernels
