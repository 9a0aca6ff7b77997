// The SwiGLU gate of the feed-forward block, silu(gate) * up, in one pass
// forward and one backward, reading gate and up in place as the two halves of
// the fused gate/up projection's output.
#include "Kernels.h"
#include "Parallel.h"
#include "VectorMath.h"

namespace corvane::kernels {
namespace {

CORVANE_VECTOR_CLONES
void forwardRows(const float* gate, int64_t gateStride, const float* up, int64_t upStride,
                 float* out, int64_t width, int64_t begin, int64_t end) {
  for (int64_t r = begin; r < end; ++r) {
    const float* __restrict g = gate + r * gateStride;
    const float* __restrict u = up + r * upStride;
    float* __restrict o = out + r * width;
#pragma omp simd
    for (int64_t i = 0; i < width; ++i) o[i] = g[i] / (1.0f + fastExp(-g[i])) * u[i];
  }
}

// d up = dy silu(g);  d gate = dy u s (1 + g (1 - s)), s = sigmoid(g).
CORVANE_VECTOR_CLONES
void backwardRows(const float* dy, const float* gate, int64_t gateStride, const float* up,
                  int64_t upStride, float* dgate, float* dup, int64_t width, int64_t begin,
                  int64_t end) {
  for (int64_t r = begin; r < end; ++r) {
    const float* __restrict d = dy + r * width;
    const float* __restrict g = gate + r * gateStride;
    const float* __restrict u = up + r * upStride;
    float* __restrict dg = dgate + r * width;
    float* __restrict du = dup + r * width;
#pragma omp simd
    for (int64_t i = 0; i < width; ++i) {
      const float s = 1.0f / (1.0f + fastExp(-g[i]));
      du[i] = d[i] * g[i] * s;
      dg[i] = d[i] * u[i] * s * (1.0f + g[i] * (1.0f - s));
    }
  }
}

}  // namespace

void swiGluForward(const float* gate, int64_t gateStride, const float* up, int64_t upStride,
                   float* out, int64_t rows, int64_t width, int threads) {
  if (rows <= 0 || width <= 0) return;
  forChunks(rows, splitFor(rows, 3 * width, threads), [&](int, int64_t begin, int64_t end) {
    forwardRows(gate, gateStride, up, upStride, out, width, begin, end);
  });
}

void swiGluBackward(const float* dy, const float* gate, int64_t gateStride, const float* up,
                    int64_t upStride, float* dgate, float* dup, int64_t rows, int64_t width,
                    int threads) {
  if (rows <= 0 || width <= 0) return;
  forChunks(rows, splitFor(rows, 5 * width, threads), [&](int, int64_t begin, int64_t end) {
    backwardRows(dy, gate, gateStride, up, upStride, dgate, dup, width, begin, end);
  });
}

}  // namespace corvane::kernels
