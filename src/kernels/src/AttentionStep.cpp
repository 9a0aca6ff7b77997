// One token-by-token decoding step of attention: the new position's query and
// key rotated, its key and value stored in the cache, and every query head's
// attention over the cached positions, in one call. A decoding step has one
// query row per head, so there is nothing to block over rows: each head is a
// pass over its group's cached keys (scores), a softmax, and a pass over the
// cached values.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Kernels.h"
#include "Parallel.h"
#include "VectorMath.h"

namespace corvane::kernels {
namespace {

// y[i] = (x[i] cos[i] - x[i + half] sin[i]) * scale, y[i + half] = (x[i + half] cos[i] + x[i] sin[i]) * scale.
CORVANE_VECTOR_CLONES
void rotate(const float* __restrict x, const float* __restrict cos, const float* __restrict sin,
            float* __restrict y, int64_t half, float scale) {
#pragma omp simd
  for (int64_t i = 0; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    y[i] = (a * cos[i] - b * sin[i]) * scale;
    y[i + half] = (b * cos[i] + a * sin[i]) * scale;
  }
}

constexpr int64_t kAwakeHelperElements = int64_t(1) << 14;

struct Step {
  const float *q, *cos, *sin;
  const float *keys, *values;  // the caches, the new position already stored
  int64_t headStride, length, heads, group, headDim;
  float scale;
  float* out;
};

// Head h: out = softmax(q k_j, j < length) . v_j, q rotated and scaled.
// scratch: length + 2 * headDim floats.
CORVANE_VECTOR_CLONES
void attendHead(const Step& s, int64_t h, float* __restrict scratch) {
  const int64_t d = s.headDim, half = d / 2;
  float* __restrict q = scratch;
  float* __restrict acc = scratch + d;
  float* __restrict p = scratch + 2 * d;
  rotate(s.q + h * d, s.cos, s.sin, q, half, s.scale);
  const float* keys = s.keys + (h / s.group) * s.headStride;
  const float* values = s.values + (h / s.group) * s.headStride;
  float maxScore = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < s.length; ++j) {
    const float* __restrict k = keys + j * d;
    float score = 0.0f;
#pragma omp simd reduction(+ : score)
    for (int64_t i = 0; i < d; ++i) score += q[i] * k[i];
    p[j] = score;
    maxScore = std::max(maxScore, score);
  }
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int64_t j = 0; j < s.length; ++j) {
    p[j] = fastExp(p[j] - maxScore);
    sum += p[j];
  }
  std::memset(acc, 0, sizeof(float) * size_t(d));
  for (int64_t j = 0; j < s.length; ++j) {
    const float* __restrict v = values + j * d;
    const float w = p[j];
#pragma omp simd
    for (int64_t i = 0; i < d; ++i) acc[i] += w * v[i];
  }
  const float inverse = 1.0f / sum;
  float* __restrict o = s.out + h * d;
#pragma omp simd
  for (int64_t i = 0; i < d; ++i) o[i] = acc[i] * inverse;
}

}  // namespace

void attentionStep(const float* q, const float* k, const float* v, const float* cos, const float* sin,
                   float* keyCache, float* valueCache, int64_t headStride, int64_t position, float* out,
                   int64_t heads, int64_t kvHeads, int64_t headDim, float scale, int threads) {
  if (heads <= 0 || kvHeads <= 0 || headDim <= 0 || position < 0) return;
  for (int64_t g = 0; g < kvHeads; ++g) {
    float* key = keyCache + g * headStride + position * headDim;
    rotate(k + g * headDim, cos, sin, key, headDim / 2, 1.0f);
    std::memcpy(valueCache + g * headStride + position * headDim, v + g * headDim, sizeof(float) * size_t(headDim));
  }
  const Step s{q, cos, sin, keyCache, valueCache, headStride, position + 1, heads, heads / kvHeads, headDim, scale, out};
  // Each head reads its group's keys and values once. Between the passes
  // over the weights the helpers are awake and idle, so heads go to them
  // from a few microseconds of work on, not from the size that pays for
  // waking a thread.
  const int64_t work = 2 * s.length * headDim * heads;
  Split split;
  if (threads > 1 && heads > 1 && work >= kAwakeHelperElements)
    split = {int(heads), int(std::min<int64_t>({int64_t(threads), heads, work / kAwakeHelperElements + 1}))};
  forChunksOnHelpers(heads, split, [&](int, int64_t begin, int64_t end) {
    std::vector<float> scratch(size_t(s.length + 2 * headDim));
    for (int64_t h = begin; h < end; ++h) attendHead(s, h, scratch.data());
  });
}

}  // namespace corvane::kernels
