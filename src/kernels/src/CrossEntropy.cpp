// Cross-entropy of logits rows against target ids, forward and backward, one
// row at a time: the row's log-sum-exp in two sweeps (maximum, then sum of
// exponentials, the second from cache), the gradient softmax - onehot in one.
// Rows are a vocabulary wide, so even a few of them are worth several threads.
#include <cmath>
#include <limits>

#include "Kernels.h"
#include "Parallel.h"
#include "VectorMath.h"

namespace corvane::kernels {
namespace {

CORVANE_VECTOR_CLONES
void forwardRows(const float* logits, const int64_t* targets, float* losses, float* lse,
                 int64_t vocab, int64_t begin, int64_t end) {
  for (int64_t r = begin; r < end; ++r) {
    const float* __restrict x = logits + r * vocab;
    float maxLogit = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : maxLogit)
    for (int64_t j = 0; j < vocab; ++j) maxLogit = x[j] > maxLogit ? x[j] : maxLogit;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int64_t j = 0; j < vocab; ++j) sum += fastExp(x[j] - maxLogit);
    const float rowLse = maxLogit + std::log(sum);
    if (lse) lse[r] = rowLse;
    losses[r] = rowLse - x[targets[r]];
  }
}

// dlogits = (softmax(x) - onehot(target)) * dloss.
CORVANE_VECTOR_CLONES
void backwardRows(const float* dlosses, const float* logits, const int64_t* targets,
                  const float* lse, float* dlogits, int64_t vocab, int64_t begin, int64_t end) {
  for (int64_t r = begin; r < end; ++r) {
    const float* __restrict x = logits + r * vocab;
    float* __restrict dx = dlogits + r * vocab;
    const float g = dlosses[r], rowLse = lse[r];
#pragma omp simd
    for (int64_t j = 0; j < vocab; ++j) dx[j] = fastExp(x[j] - rowLse) * g;
    dx[targets[r]] -= g;
  }
}

}  // namespace

void crossEntropyForward(const float* logits, const int64_t* targets, float* losses, float* lse,
                         int64_t rows, int64_t vocab, int threads) {
  if (rows <= 0 || vocab <= 0) return;
  forChunks(rows, splitFor(rows, vocab, threads), [&](int, int64_t begin, int64_t end) {
    forwardRows(logits, targets, losses, lse, vocab, begin, end);
  });
}

void crossEntropyBackward(const float* dlosses, const float* logits, const int64_t* targets,
                          const float* lse, float* dlogits, int64_t rows, int64_t vocab,
                          int threads) {
  if (rows <= 0 || vocab <= 0) return;
  forChunks(rows, splitFor(rows, 2 * vocab, threads), [&](int, int64_t begin, int64_t end) {
    backwardRows(dlosses, logits, targets, lse, dlogits, vocab, begin, end);
  });
}

}  // namespace corvane::kernels
