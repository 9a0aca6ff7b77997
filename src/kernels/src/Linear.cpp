// y = x * W^T + bias for a few rows of x: the matrix-vector products of token
// by token decoding. Their cost is reading W once from memory, so each block
// of weight rows is loaded once and used for every row of x while it sits in
// the first-level cache; the loads run at full vector width with eight
// independent sums in flight. W is float32 or bfloat16; a bfloat16 weight is
// widened in registers (its bits are the top half of a float32), so only
// half the bytes cross the memory bus, and the sums stay float32. Weight rows
// of a checkpoint may start on any 2-byte boundary.
#include <bit>

#include "Kernels.h"
#include "Parallel.h"

namespace corvane::kernels {
namespace {

inline float widen(float w) { return w; }
inline float widen(uint16_t w) { return std::bit_cast<float>(uint32_t(w) << 16); }

typedef float Floats __attribute__((vector_size(64)));
typedef uint32_t Words __attribute__((vector_size(64)));
constexpr int64_t kLanes = 16;

inline Floats loadFloats(const float* p) {
  Floats f;
  __builtin_memcpy(&f, p, sizeof f);
  return f;
}
inline float sumLanes(Floats v) {
  float lanes[kLanes];
  __builtin_memcpy(lanes, &v, sizeof v);
  for (int64_t width = kLanes / 2; width > 0; width /= 2)
    for (int64_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  return lanes[0];
}

// The products of decoding, float32 or bfloat16 weights alike: blocks of
// eight weight rows, each row read ahead by one block. One core streams its
// share of the weights fastest this way: eight rows give it eight reads in
// flight, and reading ahead by more only crowds out the block at hand.
// bfloat16 values are widened sixteen at a time into the upper halves of
// float32 lanes; x is read as it is.
constexpr int64_t kRowBlock = 8;
typedef uint16_t Halves __attribute__((vector_size(32)));

inline Floats loadWidened(const float* p) { return loadFloats(p); }
inline Floats loadWidened(const uint16_t* p) {
  Halves h;
  __builtin_memcpy(&h, p, sizeof h);
  return reinterpret_cast<Floats>(__builtin_convertvector(h, Words) << 16);
}

template <class Weight>
CORVANE_VECTOR_CLONES void linearRowBlocks(const float* __restrict x, const Weight* __restrict weight,
                                           const float* __restrict bias, float* __restrict y, int64_t rows,
                                           int64_t in, int64_t out, int64_t begin, int64_t end) {
  const int64_t whole = in - in % kLanes;
  int64_t o = begin;
  for (; o + kRowBlock <= end; o += kRowBlock) {
    const Weight* w[kRowBlock];
    for (int64_t b = 0; b < kRowBlock; ++b) w[b] = weight + (o + b) * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      Floats sums[kRowBlock] = {};
      for (int64_t i = 0; i < whole; i += kLanes) {
        const Floats v = loadFloats(xr + i);
        for (int64_t b = 0; b < kRowBlock; ++b) {
          __builtin_prefetch(w[b] + i + kRowBlock * in);
          sums[b] += loadWidened(w[b] + i) * v;
        }
      }
      float* yr = y + r * out + o;
      for (int64_t b = 0; b < kRowBlock; ++b) {
        float sum = sumLanes(sums[b]);
        for (int64_t i = whole; i < in; ++i) sum += widen(w[b][i]) * xr[i];
        yr[b] = sum + (bias ? bias[o + b] : 0.0f);
      }
    }
  }
  for (; o < end; ++o) {
    const Weight* w0 = weight + o * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * in;
      Floats sums = {};
      for (int64_t i = 0; i < whole; i += kLanes) sums += loadWidened(w0 + i) * loadFloats(xr + i);
      float sum = sumLanes(sums);
      for (int64_t i = whole; i < in; ++i) sum += widen(w0[i]) * xr[i];
      y[r * out + o] = sum + (bias ? bias[o] : 0.0f);
    }
  }
}

template <class Weight>
void linearBlocksOnHelpers(const float* x, const Weight* weight, const float* bias, float* y, int64_t rows,
                           int64_t in, int64_t out, int threads) {
  if (rows <= 0 || out <= 0) return;
  const int64_t blocks = (out + kRowBlock - 1) / kRowBlock;
  forChunksOnHelpers(blocks, splitFor(blocks, kRowBlock * in, threads), [&](int, int64_t begin, int64_t end) {
    linearRowBlocks(x, weight, bias, y, rows, in, out, begin * kRowBlock, std::min(out, end * kRowBlock));
  });
}

CORVANE_VECTOR_CLONES void widenRange(const uint16_t* __restrict in, float* __restrict out, int64_t begin,
                                      int64_t end) {
#pragma omp simd
  for (int64_t i = begin; i < end; ++i) out[i] = std::bit_cast<float>(uint32_t(in[i]) << 16);
}

}  // namespace

void linearForward(const float* x, const float* weight, const float* bias, float* y,
                   int64_t rows, int64_t in, int64_t out, int threads) {
  linearBlocksOnHelpers(x, weight, bias, y, rows, in, out, threads);
}

void linearForwardBf16(const float* x, const uint16_t* weight, const float* bias, float* y,
                       int64_t rows, int64_t in, int64_t out, int threads) {
  linearBlocksOnHelpers(x, weight, bias, y, rows, in, out, threads);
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
