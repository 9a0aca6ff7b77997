// One Adam step over a parameter in one pass: both moments and the update
// read and written once, where the tensor library's seven operations per
// parameter cost more in dispatch than in arithmetic for a small model.
#include <algorithm>
#include <cmath>

#include "Kernels.h"
#include "Parallel.h"

namespace corvane::kernels {
namespace {

CORVANE_VECTOR_CLONES void adamRange(float* __restrict p, const float* __restrict g, float* __restrict m,
                                     float* __restrict v, int64_t begin, int64_t end, float lr, float beta1,
                                     float keep1, float beta2, float keep2, float eps) {
#pragma omp simd
  for (int64_t i = begin; i < end; ++i) {
    const float gi = g[i];
    const float mi = m[i] * beta1 + keep1 * gi;
    const float vi = v[i] * beta2 + keep2 * gi * gi;
    m[i] = mi;
    v[i] = vi;
    p[i] -= lr * mi / (std::sqrt(vi) + eps);
  }
}

}  // namespace

void adamStep(float* p, const float* g, float* m, float* v, int64_t count, double lr, double beta1,
              double beta2, double eps, int threads) {
  if (count <= 0) return;
  constexpr int64_t kRow = 4096;
  const int64_t rows = (count + kRow - 1) / kRow;
  forChunks(rows, splitFor(rows, 4 * kRow, threads), [&](int, int64_t begin, int64_t end) {
    adamRange(p, g, m, v, begin * kRow, std::min(count, end * kRow), float(lr), float(beta1), float(1.0 - beta1),
              float(beta2), float(1.0 - beta2), float(eps));
  });
}

}  // namespace corvane::kernels
