// Causal scaled dot-product attention with grouped key/value heads, forward
// and backward, one query row at a time: scores, softmax and the weighted sum
// of values in one pass over the row, so neither the score matrix nor the
// repeated key/value heads ever exist in memory. The backward pass recomputes
// each row's probabilities from the saved log-sum-exp instead of keeping them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Kernels.h"
#include "Parallel.h"
#include "VectorMath.h"

namespace corvane::kernels {
namespace {

// Sixteen floats: one AVX-512 register, two AVX2 ones, four SSE ones; the
// compiler maps the type onto whatever the clone being compiled has.
typedef float Lanes __attribute__((vector_size(64)));
constexpr int64_t kLanes = 16;
// Query rows handled together, so each key and value row loaded is used for
// all of them while it is in registers.
constexpr int kRows = 4;

#define CORVANE_INLINE inline __attribute__((always_inline))

CORVANE_INLINE Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
CORVANE_INLINE void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

CORVANE_INLINE int64_t roundUp(int64_t x, int64_t to) { return (x + to - 1) / to * to; }

CORVANE_INLINE float dot(const float* __restrict a, const float* __restrict b, int64_t d) {
  float s = 0.0f;
#pragma omp simd reduction(+ : s)
  for (int64_t i = 0; i < d; ++i) s += a[i] * b[i];
  return s;
}

struct Shape {
  int64_t batch, heads, kvHeads, n, keys, headDim;
  float scale;
  const int64_t *qStrides, *kStrides, *vStrides;
  int64_t group() const { return heads / kvHeads; }
  // Query i sees keys 0 .. i + offset: the queries are the last n positions.
  int64_t offset() const { return keys - n; }
  int64_t visible(int64_t i) const { return std::min(keys, i + offset() + 1); }
};

inline const float* row(const float* base, const int64_t* strides, int64_t b, int64_t h, int64_t t) {
  return base + b * strides[0] + h * strides[1] + t * strides[2];
}

// One key (or value) head transposed to headDim x keys, the keys padded with
// zeros to whole vectors, so that a query's scores are vector sums over the
// keys rather than one horizontal sum per key.
struct TransposedHead {
  std::vector<float> values;
  int64_t padded = 0, b = -1, g = -1;

  void load(const Shape& s, const float* base, const int64_t* strides, int64_t batch, int64_t head) {
    if (batch == b && head == g) return;
    b = batch;
    g = head;
    padded = roundUp(s.keys, kLanes);
    values.assign(size_t(s.headDim * padded), 0.0f);
    for (int64_t j = 0; j < s.keys; ++j) {
      const float* src = row(base, strides, batch, head, j);
      for (int64_t d = 0; d < s.headDim; ++d) values[size_t(d * padded + j)] = src[d];
    }
  }
};

// out[r][j] = scale * sum_d a[r][d] * t[d][j] for j < count (a multiple of
// kLanes, at most t.padded).
// `scaled`: room for R x headDim floats, the rows times scale, taken once so
// that the inner loop multiplies by a value it loads as it is.
template <int R>
CORVANE_INLINE void rowsTimesTransposed(const float* const* a, const TransposedHead& t, int64_t headDim,
                                        int64_t count, float scale, float* const* out, float* __restrict scaled) {
  for (int r = 0; r < R; ++r)
    for (int64_t d = 0; d < headDim; ++d) scaled[r * headDim + d] = a[r][d] * scale;
  for (int64_t jb = 0; jb < count; jb += kLanes) {
    Lanes acc[R];
    for (int r = 0; r < R; ++r) acc[r] = Lanes{};
    const float* column = t.values.data() + jb;
    for (int64_t d = 0; d < headDim; ++d) {
      const Lanes k = load(column + d * t.padded);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r] += scaled[r * headDim + d] * k;
    }
    for (int r = 0; r < R; ++r) store(out[r] + jb, acc[r]);
  }
}

// out[r][d] = sum_{j < count} w[r][j] * rows[j * stride + d].
template <int R>
CORVANE_INLINE void weightedSum(const float* const* w, const float* rows, int64_t stride, int64_t count,
                                int64_t headDim, float* const* out) {
  int64_t db = 0;
  for (; db + kLanes <= headDim; db += kLanes) {
    Lanes acc[R];
    for (int r = 0; r < R; ++r) acc[r] = Lanes{};
    for (int64_t j = 0; j < count; ++j) {
      const Lanes v = load(rows + j * stride + db);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r] += w[r][j] * v;
    }
    for (int r = 0; r < R; ++r) store(out[r] + db, acc[r]);
  }
  // The last headDim % kLanes dimensions (all of them for a small head): one
  // sum per row and dimension, each key adding to all of them, so no sum
  // waits on the one before it.
  const int64_t rest = headDim - db;
  if (rest == 0) return;
  float acc[R][kLanes] = {};
  for (int64_t j = 0; j < count; ++j) {
    const float* vr = rows + j * stride + db;
    for (int r = 0; r < R; ++r) {
      const float wj = w[r][j];
      for (int64_t d = 0; d < rest; ++d) acc[r][d] += wj * vr[d];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int64_t d = 0; d < rest; ++d) out[r][db + d] = acc[r][d];
}

// target[j][d] += sum_r c[r][j] * x[r][d] for j < count; target rows are
// headDim apart.
template <int R>
CORVANE_INLINE void accumulateOuter(const float* const* c, const float* const* x, int64_t count,
                                    int64_t headDim, float* target) {
  for (int64_t j = 0; j < count; ++j) {
    float* t = target + j * headDim;
    int64_t db = 0;
    for (; db + kLanes <= headDim; db += kLanes) {
      Lanes acc = load(t + db);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc += c[r][j] * load(x[r] + db);
      store(t + db, acc);
    }
    for (; db < headDim; ++db)
      for (int r = 0; r < R; ++r) t[db] += c[r][j] * x[r][db];
  }
}

// Heads narrower than one vector (a small model's, eight values say) run
// along the keys instead: the weighted sums as dot products with a
// transposed head, the key/value gradients summed into transposed buffers.

// Lane i of the result: the sum of the lanes of v[i]. Sixteen sums at once,
// halving the width at each of four levels with two shuffles and one add
// per pair, where one sum at a time costs fifteen dependent scalar adds.
CORVANE_INLINE Lanes sumEachOf16(const Lanes* v) {
  Lanes u[8], w[4], x[2];
  for (int k = 0; k < 8; ++k)
    u[k] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
           __builtin_shufflevector(v[2 * k], v[2 * k + 1], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30,
                                   31);
  for (int k = 0; k < 4; ++k)
    w[k] = __builtin_shufflevector(u[2 * k], u[2 * k + 1], 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +
           __builtin_shufflevector(u[2 * k], u[2 * k + 1], 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  for (int k = 0; k < 2; ++k)
    x[k] = __builtin_shufflevector(w[2 * k], w[2 * k + 1], 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29) +
           __builtin_shufflevector(w[2 * k], w[2 * k + 1], 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31);
  return __builtin_shufflevector(x[0], x[1], 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30) +
         __builtin_shufflevector(x[0], x[1], 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
}

// out[r][d] = sum_{j < count} w[r][j] * t[d][j]; w zero past the visible keys.
// The R x headDim vector sums are reduced sixteen at a time.
template <int R>
CORVANE_INLINE void weightedSumAlongKeys(const float* const* w, const TransposedHead& t, int64_t count,
                                         int64_t headDim, float* const* out) {
  Lanes acc[R * kLanes + kLanes];
  const int64_t sums = R * headDim;
  for (int64_t d = 0; d < headDim; ++d) {
    const float* column = t.values.data() + d * t.padded;
    Lanes a[R];
    for (int r = 0; r < R; ++r) a[r] = Lanes{};
    for (int64_t jb = 0; jb < count; jb += kLanes) {
      const Lanes v = load(column + jb);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) a[r] += load(w[r] + jb) * v;
    }
    for (int r = 0; r < R; ++r) acc[r * headDim + d] = a[r];
  }
  for (int64_t i = sums; i < roundUp(sums, kLanes); ++i) acc[i] = Lanes{};
  for (int64_t first = 0; first < sums; first += kLanes) {
    float lanes[kLanes];
    store(lanes, sumEachOf16(acc + first));
    for (int64_t i = first; i < std::min(sums, first + kLanes); ++i) out[i / headDim][i % headDim] = lanes[i - first];
  }
}

// target[d][j] += sum_r c[r][j] * x[r][d] for j < count; target rows padded apart.
template <int R>
CORVANE_INLINE void accumulateOuterAlongKeys(const float* const* c, const float* const* x, int64_t count,
                                             int64_t headDim, float* target, int64_t padded) {
  for (int64_t d = 0; d < headDim; ++d) {
    float xs[R];
    for (int r = 0; r < R; ++r) xs[r] = x[r][d];
    float* t = target + d * padded;
    for (int64_t jb = 0; jb < count; jb += kLanes) {
      Lanes acc = load(t + jb);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc += load(c[r] + jb) * xs[r];
      store(t + jb, acc);
    }
  }
}

CORVANE_INLINE float largestLane(Lanes v) {
  float lanes[kLanes];
  store(lanes, v);
  float m = lanes[0];
  for (int64_t l = 1; l < kLanes; ++l) m = lanes[l] > m ? lanes[l] : m;
  return m;
}

CORVANE_INLINE float sumOfLanes(Lanes v) {
  float lanes[kLanes];
  store(lanes, v);
  for (int64_t width = kLanes / 2; width > 0; width /= 2)
    for (int64_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  return lanes[0];
}

// p[j] = exp(p[j] - shift) over whole vectors, j < count (a multiple of kLanes).
CORVANE_INLINE void expShifted(float* __restrict p, int64_t count, float shift) {
  for (int64_t jb = 0; jb < count; jb += kLanes) {
#pragma omp simd
    for (int64_t l = 0; l < kLanes; ++l) p[jb + l] = fastExp(p[jb + l] - shift);
  }
}

// In place: p[0 .. visible) = the softmax of the row's scores, p[visible ..
// count) = 0, with lse the row's log-sum-exp (computed when not given;
// returned). Every pass runs over whole vectors, the positions past the
// visible keys masked, so no element takes a scalar path; and the
// exponentials are taken once, then divided by their sum.
CORVANE_INLINE float softmaxRow(float* __restrict p, int64_t visible, int64_t count, const float* knownLse) {
  if (knownLse) {
    expShifted(p, count, *knownLse);
    for (int64_t j = visible; j < count; ++j) p[j] = 0.0f;
    return *knownLse;
  }
  for (int64_t j = visible; j < count; ++j) p[j] = -std::numeric_limits<float>::infinity();
  Lanes top = load(p);
  for (int64_t jb = kLanes; jb < count; jb += kLanes) {
    const Lanes v = load(p + jb);
    top = v > top ? v : top;
  }
  const float maxScore = largestLane(top);
  expShifted(p, count, maxScore);
  for (int64_t j = visible; j < count; ++j) p[j] = 0.0f;
  Lanes sums = Lanes{};
  for (int64_t jb = 0; jb < count; jb += kLanes) sums += load(p + jb);
  const float sum = sumOfLanes(sums);
  const Lanes inverse = Lanes{} + 1.0f / sum;
  for (int64_t jb = 0; jb < count; jb += kLanes) store(p + jb, load(p + jb) * inverse);
  return maxScore + std::log(sum);
}

// A block of up to kRows consecutive query rows of one head: scratch for
// their probabilities (and gradients), kLanes-padded.
struct RowBlock {
  std::vector<float> storage;
  float* p[kRows];
  float* extra[kRows];
  float* scaled = nullptr;  // kRows x headDim
  void reserve(int64_t padded, int64_t headDim) {
    storage.resize(size_t(2 * kRows * padded + kRows * headDim));
    scaled = storage.data() + 2 * kRows * padded;
    for (int r = 0; r < kRows; ++r) {
      p[r] = storage.data() + r * padded;
      extra[r] = storage.data() + (kRows + r) * padded;
    }
  }
};

bool narrowHeads(const Shape& s) { return s.headDim < kLanes; }

template <int R>
CORVANE_INLINE void forwardBlock(const Shape& s, const float* q, const float* v, const TransposedHead& keys,
                                 const TransposedHead& values, float* out, float* lse, int64_t b, int64_t h,
                                 int64_t i0, RowBlock& block) {
  const int64_t g = h / s.group();
  const int64_t visibleMax = s.visible(i0 + R - 1), count = roundUp(visibleMax, kLanes);
  const float* qr[R];
  float* o[R];
  for (int r = 0; r < R; ++r) {
    qr[r] = row(q, s.qStrides, b, h, i0 + r);
    o[r] = out + ((b * s.n + i0 + r) * s.heads + h) * s.headDim;
  }
  rowsTimesTransposed<R>(qr, keys, s.headDim, count, s.scale, block.p, block.scaled);
  for (int r = 0; r < R; ++r) {
    const float rowLse = softmaxRow(block.p[r], s.visible(i0 + r), count, nullptr);
    if (lse) lse[(b * s.heads + h) * s.n + i0 + r] = rowLse;
  }
  if (narrowHeads(s))
    weightedSumAlongKeys<R>(block.p, values, count, s.headDim, o);
  else
    weightedSum<R>(block.p, row(v, s.vStrides, b, g, 0), s.vStrides[2], visibleMax, s.headDim, o);
}

// Work units: blocks of kRows query rows of one (batch, head).
CORVANE_VECTOR_CLONES
void forwardUnits(const Shape& s, const float* q, const float* k, const float* v, float* out,
                  float* lse, int64_t begin, int64_t end) {
  const int64_t blocksPerHead = (s.n + kRows - 1) / kRows;
  TransposedHead keys, values;
  RowBlock block;
  block.reserve(roundUp(s.keys, kLanes), s.headDim);
  for (int64_t u = begin; u < end; ++u) {
    const int64_t bh = u / blocksPerHead, i0 = (u % blocksPerHead) * kRows;
    const int64_t b = bh / s.heads, h = bh % s.heads;
    keys.load(s, k, s.kStrides, b, h / s.group());
    if (narrowHeads(s)) values.load(s, v, s.vStrides, b, h / s.group());
    switch (std::min<int64_t>(kRows, s.n - i0)) {
      case 4: forwardBlock<4>(s, q, v, keys, values, out, lse, b, h, i0, block); break;
      case 3: forwardBlock<3>(s, q, v, keys, values, out, lse, b, h, i0, block); break;
      case 2: forwardBlock<2>(s, q, v, keys, values, out, lse, b, h, i0, block); break;
      default: forwardBlock<1>(s, q, v, keys, values, out, lse, b, h, i0, block); break;
    }
  }
}

// Gradients from a block of query rows of head h (one of key/value head g):
//   dS_j = P_j (dO . v_j - dO . O) * scale,  dq = sum_j dS_j k_j,
//   dk_j += dS_j q,  dv_j += P_j dO;  dk, dv: this part's sums, keys x headDim.
template <int R>
CORVANE_INLINE void backwardBlock(const Shape& s, const float* dout, const float* q, const float* k,
                                  const float* out, const float* lse, const TransposedHead& keys,
                                  const TransposedHead& values, float* dq, float* dk, float* dv,
                                  int64_t b, int64_t g, int64_t h, int64_t i0, RowBlock& block) {
  const int64_t visibleMax = s.visible(i0 + R - 1), count = roundUp(visibleMax, kLanes);
  const float* qr[R];
  const float* dO[R];
  float* dqr[R];
  for (int r = 0; r < R; ++r) {
    qr[r] = row(q, s.qStrides, b, h, i0 + r);
    const int64_t at = ((b * s.n + i0 + r) * s.heads + h) * s.headDim;
    dO[r] = dout + at;
    dqr[r] = dq + ((b * s.heads + h) * s.n + i0 + r) * s.headDim;
  }
  rowsTimesTransposed<R>(qr, keys, s.headDim, count, s.scale, block.p, block.scaled);
  rowsTimesTransposed<R>(dO, values, s.headDim, count, 1.0f, block.extra, block.scaled);
  for (int r = 0; r < R; ++r) {
    const int64_t queryRow = (b * s.heads + h) * s.n + i0 + r;
    softmaxRow(block.p[r], s.visible(i0 + r), count, lse + queryRow);
    const float d = dot(dO[r], out + ((b * s.n + i0 + r) * s.heads + h) * s.headDim, s.headDim);
    float* __restrict p = block.p[r];
    float* __restrict dS = block.extra[r];
#pragma omp simd
    for (int64_t j = 0; j < count; ++j) dS[j] = p[j] * (dS[j] - d) * s.scale;
  }
  if (narrowHeads(s)) {
    // dk and dv are transposed here: headDim x keys.padded.
    weightedSumAlongKeys<R>(block.extra, keys, count, s.headDim, dqr);
    accumulateOuterAlongKeys<R>(block.extra, qr, count, s.headDim, dk, keys.padded);
    accumulateOuterAlongKeys<R>(block.p, dO, count, s.headDim, dv, keys.padded);
    return;
  }
  weightedSum<R>(block.extra, row(k, s.kStrides, b, g, 0), s.kStrides[2], visibleMax, s.headDim, dqr);
  accumulateOuter<R>(block.extra, qr, visibleMax, s.headDim, dk);
  accumulateOuter<R>(block.p, dO, visibleMax, s.headDim, dv);
}

// Row blocks [begin, end) of the group of key/value head g: each of the
// group's heads in turn, its positions in blocks of kRows.
CORVANE_VECTOR_CLONES
void backwardPart(const Shape& s, const float* dout, const float* q, const float* k,
                  const float* v, const float* out, const float* lse, float* dq, float* dk,
                  float* dv, int64_t b, int64_t g, int64_t begin, int64_t end) {
  TransposedHead keys, values;
  keys.load(s, k, s.kStrides, b, g);
  values.load(s, v, s.vStrides, b, g);
  RowBlock block;
  block.reserve(keys.padded, s.headDim);
  // Narrow heads sum into transposed buffers, written out at the end.
  std::vector<float> transposed(narrowHeads(s) ? 2 * size_t(s.headDim * keys.padded) : 0);
  float* dkSum = narrowHeads(s) ? transposed.data() : dk;
  float* dvSum = narrowHeads(s) ? transposed.data() + s.headDim * keys.padded : dv;
  if (!narrowHeads(s)) {
    std::memset(dk, 0, sizeof(float) * size_t(s.keys * s.headDim));
    std::memset(dv, 0, sizeof(float) * size_t(s.keys * s.headDim));
  }
  const int64_t blocksPerHead = (s.n + kRows - 1) / kRows;
  for (int64_t u = begin; u < end; ++u) {
    const int64_t h = g * s.group() + u / blocksPerHead, i0 = (u % blocksPerHead) * kRows;
    switch (std::min<int64_t>(kRows, s.n - i0)) {
      case 4: backwardBlock<4>(s, dout, q, k, out, lse, keys, values, dq, dkSum, dvSum, b, g, h, i0, block); break;
      case 3: backwardBlock<3>(s, dout, q, k, out, lse, keys, values, dq, dkSum, dvSum, b, g, h, i0, block); break;
      case 2: backwardBlock<2>(s, dout, q, k, out, lse, keys, values, dq, dkSum, dvSum, b, g, h, i0, block); break;
      default: backwardBlock<1>(s, dout, q, k, out, lse, keys, values, dq, dkSum, dvSum, b, g, h, i0, block); break;
    }
  }
  if (!narrowHeads(s)) return;
  for (int64_t j = 0; j < s.keys; ++j)
    for (int64_t d = 0; d < s.headDim; ++d) {
      dk[j * s.headDim + d] = dkSum[d * keys.padded + j];
      dv[j * s.headDim + d] = dvSum[d * keys.padded + j];
    }
}

CORVANE_VECTOR_CLONES
void addInto(float* __restrict target, const float* __restrict values, int64_t count) {
#pragma omp simd
  for (int64_t i = 0; i < count; ++i) target[i] += values[i];
}

}  // namespace

void attentionForward(const float* q, const int64_t* qStrides, const float* k,
                      const int64_t* kStrides, const float* v, const int64_t* vStrides,
                      float* out, float* lse, int64_t batch, int64_t heads, int64_t kvHeads,
                      int64_t n, int64_t keys, int64_t headDim, float scale, int threads) {
  if (batch <= 0 || heads <= 0 || n <= 0 || headDim <= 0) return;
  const Shape s{batch, heads, kvHeads, n, keys, headDim, scale, qStrides, kStrides, vStrides};
  const int64_t units = batch * heads * ((n + kRows - 1) / kRows);
  forChunks(units, splitFor(units, kRows * keys * headDim, threads), [&](int, int64_t begin, int64_t end) {
    forwardUnits(s, q, k, v, out, lse, begin, end);
  });
}

void attentionBackward(const float* dout, const float* q, const int64_t* qStrides,
                       const float* k, const int64_t* kStrides, const float* v,
                       const int64_t* vStrides, const float* out, const float* lse, float* dq,
                       float* dk, float* dv, int64_t batch, int64_t heads, int64_t kvHeads,
                       int64_t n, int64_t keys, int64_t headDim, float scale, int threads) {
  if (batch <= 0 || heads <= 0 || n <= 0 || headDim <= 0) return;
  const Shape s{batch, heads, kvHeads, n, keys, headDim, scale, qStrides, kStrides, vStrides};
  // Work units are (batch, key/value head, part of its group's row blocks).
  // Each part sums its own key/value gradients; the parts are then added in
  // order, so the result depends on the thread count only, not on timing.
  const int64_t groups = batch * kvHeads, groupBlocks = s.group() * ((n + kRows - 1) / kRows);
  const int64_t perGroup = std::max<int64_t>(
      1, std::min<int64_t>(groupBlocks, (int64_t(std::max(threads, 1)) + groups - 1) / groups));
  const int64_t units = groups * perGroup;
  const Split split = splitFor(units, 2 * kRows * groupBlocks / perGroup * keys * headDim, threads);
  const size_t slab = size_t(keys * headDim);
  std::vector<float> partial(perGroup > 1 ? 2 * size_t(units) * slab : 0);
  forChunks(units, split, [&](int, int64_t begin, int64_t end) {
    for (int64_t u = begin; u < end; ++u) {
      const int64_t bg = u / perGroup, part = u % perGroup;
      float* dkPart = perGroup > 1 ? partial.data() + 2 * size_t(u) * slab : dk + bg * slab;
      float* dvPart = perGroup > 1 ? dkPart + slab : dv + bg * slab;
      backwardPart(s, dout, q, k, v, out, lse, dq, dkPart, dvPart, bg / kvHeads, bg % kvHeads,
                   groupBlocks * part / perGroup, groupBlocks * (part + 1) / perGroup);
    }
  });
  if (perGroup == 1) return;
  for (int64_t bg = 0; bg < groups; ++bg) {
    float* dkg = dk + bg * slab;
    float* dvg = dv + bg * slab;
    std::memcpy(dkg, partial.data() + 2 * size_t(bg * perGroup) * slab, sizeof(float) * slab);
    std::memcpy(dvg, partial.data() + (2 * size_t(bg * perGroup) + 1) * slab, sizeof(float) * slab);
    for (int64_t part = 1; part < perGroup; ++part) {
      addInto(dkg, partial.data() + 2 * size_t(bg * perGroup + part) * slab, int64_t(slab));
      addInto(dvg, partial.data() + (2 * size_t(bg * perGroup + part) + 1) * slab, int64_t(slab));
    }
  }
}

}  // namespace corvane::kernels
