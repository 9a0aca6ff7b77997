// y = x * W^T + bias for a few rows of x: the matrix-vector products of token
// by token decoding. Their cost is reading W once from memory, so each block
// of weight rows is loaded once and used for every row of x while it sits in
// the first-level cache; the loads run at full vector width with four
// independent sums in flight. W is float32 or bfloat16; a bfloat16 weight is
// widened in registers (its bits are the top half of a float32), so only
// half the bytes cross the memory bus, and the sums stay float32.
#include <bit>
#include <vector>

#include "Kernels.h"
#include "Parallel.h"

namespace corvane::kernels {
namespace {

constexpr int64_t kBlock = 4;  // weight rows per pass

inline float widen(float w) { return w; }
inline float widen(uint16_t w) { return std::bit_cast<float>(uint32_t(w) << 16); }

template <class Weight>
CORVANE_VECTOR_CLONES void linearRows(const float* __restrict x, const Weight* __restrict weight,
                const float* __restrict bias, float* __restrict y, int64_t rows, int64_t in,
                int64_t out, int64_t begin, int64_t end) {
  int64_t o = begin;
  for (; o + kBlock <= end; o += kBlock) {
    const Weight* w0 = weight + o * in;
    const Weight* w1 = w0 + in;
    const Weight* w2 = w1 + in;
    const Weight* w3 = w2 + in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
      for (int64_t i = 0; i < in; ++i) {
        const float v = xr[i];
        s0 += widen(w0[i]) * v;
        s1 += widen(w1[i]) * v;
        s2 += widen(w2[i]) * v;
        s3 += widen(w3[i]) * v;
      }
      float* yr = y + r * out + o;
      yr[0] = s0 + (bias ? bias[o] : 0.0f);
      yr[1] = s1 + (bias ? bias[o + 1] : 0.0f);
      yr[2] = s2 + (bias ? bias[o + 2] : 0.0f);
      yr[3] = s3 + (bias ? bias[o + 3] : 0.0f);
    }
  }
  for (; o < end; ++o) {
    const Weight* w0 = weight + o * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      float s0 = 0;
#pragma omp simd reduction(+ : s0)
      for (int64_t i = 0; i < in; ++i) s0 += widen(w0[i]) * xr[i];
      y[r * out + o] = s0 + (bias ? bias[o] : 0.0f);
    }
  }
}

// Two neighbouring bfloat16 weights read as one 32-bit word: the upper one
// is the word with its low half cleared, the lower one the word shifted up,
// two plain bit operations instead of a widening shuffle per value; the sums
// pair them with x split into its even and odd positions. Written with the
// compiler's vector types, sixteen words a step, so every clone runs at its
// own width and the partial sums are added as a tree, not lane by lane.
// Weight rows of a checkpoint may start on any 2-byte boundary.
typedef float Floats __attribute__((vector_size(64)));
typedef uint32_t Words __attribute__((vector_size(64)));
constexpr int64_t kLanes = 16;
// One core alone keeps too few reads in flight to fill its share of the
// memory bandwidth: each row's reads run this many blocks of rows ahead.
constexpr int64_t kPrefetchBlocks = 2;

inline Words loadWords(const uint16_t* p) {
  Words w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
inline Floats loadFloats(const float* p) {
  Floats f;
  __builtin_memcpy(&f, p, sizeof f);
  return f;
}
inline Floats lowHalves(Words w) { return reinterpret_cast<Floats>(w << 16); }
inline Floats highHalves(Words w) { return reinterpret_cast<Floats>(w & 0xffff0000u); }
inline float sumLanes(Floats v) {
  float lanes[kLanes];
  __builtin_memcpy(lanes, &v, sizeof v);
  for (int64_t width = kLanes / 2; width > 0; width /= 2)
    for (int64_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  return lanes[0];
}
inline float widenLow(uint32_t pair) { return std::bit_cast<float>(pair << 16); }
inline float widenHigh(uint32_t pair) { return std::bit_cast<float>(pair & 0xffff0000u); }
inline uint32_t pairAt(const uint16_t* p) {
  uint32_t pair;
  __builtin_memcpy(&pair, p, sizeof pair);
  return pair;
}

CORVANE_VECTOR_CLONES void linearRowsBf16Pairs(const float* __restrict xEven, const float* __restrict xOdd,
                                               const uint16_t* __restrict weight, const float* __restrict bias,
                                               float* __restrict y, int64_t rows, int64_t in, int64_t out,
                                               int64_t begin, int64_t end) {
  const int64_t half = in / 2, whole = half - half % kLanes;
  int64_t o = begin;
  for (; o + kBlock <= end; o += kBlock) {
    const uint16_t* w[kBlock];
    for (int64_t b = 0; b < kBlock; ++b) w[b] = weight + (o + b) * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xe = xEven + r * half;
      const float* xo = xOdd + r * half;
      Floats even[kBlock] = {}, odd[kBlock] = {};
      for (int64_t i = 0; i < whole; i += kLanes) {
        const Floats e = loadFloats(xe + i), d = loadFloats(xo + i);
        for (int64_t b = 0; b < kBlock; ++b) {
          __builtin_prefetch(w[b] + 2 * i + kPrefetchBlocks * kBlock * in);
          const Words pairs = loadWords(w[b] + 2 * i);
          even[b] += lowHalves(pairs) * e;
          odd[b] += highHalves(pairs) * d;
        }
      }
      float* yr = y + r * out + o;
      for (int64_t b = 0; b < kBlock; ++b) {
        float sum = sumLanes(even[b] + odd[b]);
        for (int64_t i = whole; i < half; ++i) {
          const uint32_t pair = pairAt(w[b] + 2 * i);
          sum += widenLow(pair) * xe[i] + widenHigh(pair) * xo[i];
        }
        yr[b] = sum + (bias ? bias[o + b] : 0.0f);
      }
    }
  }
  for (; o < end; ++o) {
    const uint16_t* w0 = weight + o * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xe = xEven + r * half;
      const float* xo = xOdd + r * half;
      Floats even = {}, odd = {};
      for (int64_t i = 0; i < whole; i += kLanes) {
        const Words pairs = loadWords(w0 + 2 * i);
        even += lowHalves(pairs) * loadFloats(xe + i);
        odd += highHalves(pairs) * loadFloats(xo + i);
      }
      float sum = sumLanes(even + odd);
      for (int64_t i = whole; i < half; ++i) {
        const uint32_t pair = pairAt(w0 + 2 * i);
        sum += widenLow(pair) * xe[i] + widenHigh(pair) * xo[i];
      }
      y[r * out + o] = sum + (bias ? bias[o] : 0.0f);
    }
  }
}

// The float32 weight's rows in the same blocks, sums and read-ahead as the
// bfloat16 pairs above.
CORVANE_VECTOR_CLONES void linearRowsFloat(const float* __restrict x, const float* __restrict weight,
                                           const float* __restrict bias, float* __restrict y, int64_t rows,
                                           int64_t in, int64_t out, int64_t begin, int64_t end) {
  const int64_t whole = in - in % kLanes;
  int64_t o = begin;
  for (; o + kBlock <= end; o += kBlock) {
    const float* w[kBlock];
    for (int64_t b = 0; b < kBlock; ++b) w[b] = weight + (o + b) * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      Floats sums[kBlock] = {};
      for (int64_t i = 0; i < whole; i += kLanes) {
        const Floats v = loadFloats(xr + i);
        for (int64_t b = 0; b < kBlock; ++b) {
          __builtin_prefetch(w[b] + i + kPrefetchBlocks * kBlock * in);
          sums[b] += loadFloats(w[b] + i) * v;
        }
      }
      float* yr = y + r * out + o;
      for (int64_t b = 0; b < kBlock; ++b) {
        float sum = sumLanes(sums[b]);
        for (int64_t i = whole; i < in; ++i) sum += w[b][i] * xr[i];
        yr[b] = sum + (bias ? bias[o + b] : 0.0f);
      }
    }
  }
  for (; o < end; ++o) {
    const float* w0 = weight + o * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      Floats sums = {};
      for (int64_t i = 0; i < whole; i += kLanes) sums += loadFloats(w0 + i) * loadFloats(xr + i);
      float sum = sumLanes(sums);
      for (int64_t i = whole; i < in; ++i) sum += w0[i] * xr[i];
      y[r * out + o] = sum + (bias ? bias[o] : 0.0f);
    }
  }
}

CORVANE_VECTOR_CLONES void widenRange(const uint16_t* __restrict in, float* __restrict out, int64_t begin,
                                      int64_t end) {
#pragma omp simd
  for (int64_t i = begin; i < end; ++i) out[i] = std::bit_cast<float>(uint32_t(in[i]) << 16);
}

template <class Weight>
void linearOnHelpers(const float* x, const Weight* weight, const float* bias, float* y, int64_t rows,
                     int64_t in, int64_t out, int threads) {
  if (rows <= 0 || out <= 0) return;
  // Chunks are split on whole blocks, so only the last chunk has a ragged end.
  // The split counts elements read, so a bfloat16 weight, half the bytes,
  // goes parallel at the same sizes as a float32 one.
  const int64_t blocks = (out + kBlock - 1) / kBlock;
  forChunksOnHelpers(blocks, splitFor(blocks, kBlock * in, threads), [&](int, int64_t begin, int64_t end) {
    linearRows(x, weight, bias, y, rows, in, out, begin * kBlock, std::min(out, end * kBlock));
  });
}

}  // namespace

void linearForward(const float* x, const float* weight, const float* bias, float* y,
                   int64_t rows, int64_t in, int64_t out, int threads) {
  if (rows <= 0 || out <= 0) return;
  const int64_t blocks = (out + kBlock - 1) / kBlock;
  forChunksOnHelpers(blocks, splitFor(blocks, kBlock * in, threads), [&](int, int64_t begin, int64_t end) {
    linearRowsFloat(x, weight, bias, y, rows, in, out, begin * kBlock, std::min(out, end * kBlock));
  });
}

void linearForwardBf16(const float* x, const uint16_t* weight, const float* bias, float* y,
                       int64_t rows, int64_t in, int64_t out, int threads) {
  if (in % 2 != 0) return linearOnHelpers(x, weight, bias, y, rows, in, out, threads);
  if (rows <= 0 || out <= 0) return;
  const int64_t half = in / 2;
  std::vector<float> split(size_t(rows * in));
  float* xEven = split.data();
  float* xOdd = xEven + rows * half;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < half; ++i) {
      xEven[r * half + i] = x[r * in + 2 * i];
      xOdd[r * half + i] = x[r * in + 2 * i + 1];
    }
  const int64_t blocks = (out + kBlock - 1) / kBlock;
  forChunksOnHelpers(blocks, splitFor(blocks, kBlock * in, threads), [&](int, int64_t begin, int64_t end) {
    linearRowsBf16Pairs(xEven, xOdd, weight, bias, y, rows, in, out, begin * kBlock, std::min(out, end * kBlock));
  });
}

// Beside libtorch's multiplies, so on OpenMP's team.
void widenBf16(const uint16_t* in, float* out, int64_t count, int threads) {
  if (count <= 0) return;
  constexpr int64_t kRow = 4096;
  const int64_t rows = (count + kRow - 1) / kRow;
  forChunks(rows, splitFor(rows, kRow, threads), [&](int, int64_t begin, int64_t end) {
    widenRange(in, out, begin * kRow, std::min(count, end * kRow));
  });
}

}  // namespace corvane::kernels
