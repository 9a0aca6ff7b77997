// Rotary embedding in the rotate-half layout: the first and second halves of
// each head vector are the two coordinates of headDim / 2 rotated pairs.
#include "Kernels.h"
#include "Parallel.h"

namespace corvane::kernels {
namespace {

// Rotates the rows [begin, end) of the flattened (batch, head, position) index
// by +angle (sign 1, the forward pass) or -angle (sign -1, its transpose).
CORVANE_VECTOR_CLONES
void rotateRows(const float* x, const int64_t* strides, const float* cos, const float* sin,
                float* y, int64_t begin, int64_t end, int64_t heads, int64_t n, int64_t headDim,
                float sign) {
  const int64_t half = headDim / 2;
  for (int64_t row = begin; row < end; ++row) {
    const int64_t t = row % n;
    const int64_t bh = row / n;
    const int64_t b = bh / heads, h = bh % heads;
    const float* __restrict xr = x + b * strides[0] + h * strides[1] + t * strides[2];
    const float* __restrict c = cos + t * half;
    const float* __restrict s = sin + t * half;
    float* __restrict lo = y + row * headDim;
    float* __restrict hi = lo + half;
#pragma omp simd
    for (int64_t i = 0; i < half; ++i) {
      const float a = xr[i], bq = xr[i + half], si = sign * s[i];
      lo[i] = a * c[i] - bq * si;
      hi[i] = bq * c[i] + a * si;
    }
  }
}

void rotate(const float* x, const int64_t* strides, const float* cos, const float* sin,
            float* y, int64_t batch, int64_t heads, int64_t n, int64_t headDim, int threads,
            float sign) {
  const int64_t rows = batch * heads * n;
  if (rows <= 0 || headDim <= 0) return;
  forChunks(rows, splitFor(rows, headDim, threads), [&](int, int64_t begin, int64_t end) {
    rotateRows(x, strides, cos, sin, y, begin, end, heads, n, headDim, sign);
  });
}

}  // namespace

void rotaryForward(const float* x, const int64_t* xStrides, const float* cos, const float* sin,
                   float* y, int64_t batch, int64_t heads, int64_t n, int64_t headDim,
                   int threads) {
  rotate(x, xStrides, cos, sin, y, batch, heads, n, headDim, threads, 1.0f);
}

void rotaryBackward(const float* dy, const int64_t* dyStrides, const float* cos,
                    const float* sin, float* dx, int64_t batch, int64_t heads, int64_t n,
                    int64_t headDim, int threads) {
  rotate(dy, dyStrides, cos, sin, dx, batch, heads, n, headDim, threads, -1.0f);
}

}  // namespace corvane::kernels
