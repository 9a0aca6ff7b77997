// Many-row products with a frozen bfloat16 weight on cores that have bfloat16
// dot products (AVX512_BF16's vdpbf16ps: two bfloat16 products added into
// each float32 lane). The instruction rounds both operands to bfloat16, so
// the float32 side is split into three bfloat16 parts first: the top eight
// bits of its significand, the next eight and the last eight, each cut off
// exactly, so the parts add up to the value itself. A bfloat16 weight times a
// part is exact in float32, and the sums are float32 sums: the result is as
// exact as a float32 multiply of the weight's values, in three times the dot
// products, each doing twice an FMA's work, and with half the weight bytes
// read. (Values below 2^-110 lose their last parts: the instruction treats
// bfloat16 subnormals as zero.)
//
// One layout serves both products of a linear layer with weight W [out, in]:
// c[m][j] = sum over the reduction of a[m][.] times b[.][j], with a's pairs
// of neighbouring reduction values broadcast and b packed as pairs along the
// reduction, sixteen columns a vector:
// - forward, y = x W^T: a = x, reduction over in, columns = W's rows;
// - backward, dx = dy W: a = dy, reduction over out, columns = W's columns.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <omp.h>

#include "Kernels.h"

#define CORVANE_BF16_DOT __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))

namespace corvane::kernels {
namespace {

constexpr int kParts = 3;
constexpr int64_t kStrip = 32;      // columns of a tile: two vectors
constexpr int64_t kTileRows = 12;   // rows of a tile: 24 sums in registers
// A packed strip of b holds this many pairs (64 KiB): a long reduction is
// taken in blocks, each staying in the second-level cache while every row
// block of a passes over it.
constexpr int64_t kBlockPairs = 512;
// Multiply-adds a call must do before a second thread is worth waking.
constexpr double kParallelWork = 4e6;

// a, packed: per block of kTileRows rows, per pair p of the reduction, per
// row, per part, one 32-bit word holding the part of values 2p and 2p + 1.
// Rows past the end and the odd reduction's last half are zero.
inline int64_t blockWords(int64_t pairs) { return pairs * kTileRows * kParts; }

// The three parts of x as bfloat16 bits, high to low.
inline void split(float x, uint16_t parts[kParts]) {
  uint32_t bits = std::bit_cast<uint32_t>(x);
  if ((bits & 0x7f800000u) == 0x7f800000u) {
    // Infinity stays itself; a NaN stays a NaN (quiet bit set).
    parts[0] = uint16_t(bits >> 16) | ((bits & 0x007fffffu) ? 0x0040u : 0u);
    for (int q = 1; q < kParts; ++q) parts[q] = 0;
    return;
  }
  float rest = x;
  for (int q = 0; q < kParts; ++q) {
    bits = std::bit_cast<uint32_t>(rest);
    parts[q] = uint16_t(bits >> 16);
    // The high half has rest's sign and exponent: the difference is exact.
    rest -= std::bit_cast<float>(bits & 0xffff0000u);
  }
}

CORVANE_BF16_DOT void packRows(const float* __restrict a, int64_t rows, int64_t depth, int64_t block,
                               uint32_t* __restrict packed) {
  const int64_t pairs = (depth + 1) / 2;
  uint16_t* out = reinterpret_cast<uint16_t*>(packed + block * blockWords(pairs));
  std::memset(out, 0, size_t(blockWords(pairs)) * sizeof(uint32_t));
  const int64_t first = block * kTileRows, count = std::min(kTileRows, rows - first);
  for (int64_t r = 0; r < count; ++r) {
    const float* row = a + (first + r) * depth;
    for (int64_t k = 0; k < depth; ++k) {
      uint16_t parts[kParts];
      split(row[k], parts);
      uint16_t* word = out + ((k / 2 * kTileRows + r) * kParts) * 2 + (k & 1);
      for (int q = 0; q < kParts; ++q) word[2 * q] = parts[q];
    }
  }
}

// b for y = x W^T: column j of the strip is W's row `first + j`, pair p its
// values 2p, 2p + 1.
void packWeightRows(const uint16_t* __restrict weight, int64_t in, int64_t out, int64_t first, int64_t pair,
                    int64_t pairs, uint32_t* __restrict strip) {
  const int64_t wholePairs = in / 2;
  for (int64_t j = 0; j < kStrip; ++j) {
    const int64_t n = first + j;
    if (n >= out) {
      for (int64_t p = 0; p < pairs; ++p) strip[p * kStrip + j] = 0;
      continue;
    }
    const uint16_t* row = weight + n * in;
    for (int64_t p = 0; p < pairs; ++p) {
      const int64_t at = pair + p;
      uint32_t word;
      if (at < wholePairs)
        std::memcpy(&word, row + 2 * at, sizeof word);
      else
        word = row[2 * at];  // the odd reduction's last value
      strip[p * kStrip + j] = word;
    }
  }
}

// b for dx = dy W: column j of the strip is W's column `first + j`, pair p
// its values in rows 2p, 2p + 1.
void packWeightColumns(const uint16_t* __restrict weight, int64_t in, int64_t out, int64_t first, int64_t pair,
                       int64_t pairs, uint32_t* __restrict strip) {
  const int64_t columns = std::min(kStrip, in - first);
  for (int64_t p = 0; p < pairs; ++p) {
    const int64_t n = 2 * (pair + p);
    const uint16_t* low = weight + n * in + first;
    const uint16_t* high = n + 1 < out ? low + in : nullptr;
    uint32_t* s = strip + p * kStrip;
    if (high)
      for (int64_t j = 0; j < columns; ++j) s[j] = uint32_t(low[j]) | uint32_t(high[j]) << 16;
    else
      for (int64_t j = 0; j < columns; ++j) s[j] = low[j];
    for (int64_t j = columns; j < kStrip; ++j) s[j] = 0;
  }
}

template <int Rows>
CORVANE_BF16_DOT void tile(const uint32_t* __restrict a, const uint32_t* __restrict b, int64_t pairs,
                           float* __restrict c, int64_t ldc, int64_t columns, bool accumulate) {
  __m512 sum[Rows][2];
  for (int r = 0; r < Rows; ++r) sum[r][0] = sum[r][1] = _mm512_setzero_ps();
  for (int64_t p = 0; p < pairs; ++p) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(b + p * kStrip);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(b + p * kStrip + 16);
    const uint32_t* ap = a + p * kTileRows * kParts;
    for (int r = 0; r < Rows; ++r)
      for (int q = 0; q < kParts; ++q) {
        const __m512bh av = (__m512bh)_mm512_set1_epi32(int(ap[r * kParts + q]));
        sum[r][0] = _mm512_dpbf16_ps(sum[r][0], av, b0);
        sum[r][1] = _mm512_dpbf16_ps(sum[r][1], av, b1);
      }
  }
  const __mmask16 low = columns >= 16 ? __mmask16(0xffff) : __mmask16((1u << columns) - 1);
  const __mmask16 high = columns >= 32 ? __mmask16(0xffff)
                         : columns > 16 ? __mmask16((1u << (columns - 16)) - 1)
                                        : __mmask16(0);
  for (int r = 0; r < Rows; ++r) {
    float* row = c + r * ldc;
    if (accumulate) {
      sum[r][0] = _mm512_add_ps(sum[r][0], _mm512_maskz_loadu_ps(low, row));
      sum[r][1] = _mm512_add_ps(sum[r][1], _mm512_maskz_loadu_ps(high, row + 16));
    }
    _mm512_mask_storeu_ps(row, low, sum[r][0]);
    _mm512_mask_storeu_ps(row + 16, high, sum[r][1]);
  }
}

using Tile = void (*)(const uint32_t*, const uint32_t*, int64_t, float*, int64_t, int64_t, bool);

template <int... Rows>
constexpr auto tilesFor(std::integer_sequence<int, Rows...>) {
  return std::array<Tile, sizeof...(Rows)>{&tile<Rows + 1>...};
}
constexpr auto kTiles = tilesFor(std::make_integer_sequence<int, kTileRows>{});

// c [rows, columns] = a [rows, depth] times b [depth, columns], b packed a
// strip at a time by pack(first column, first pair, pairs, strip).
template <class Pack>
void product(const float* a, int64_t rows, int64_t depth, int64_t columns, float* c, int threads, Pack&& pack) {
  if (rows <= 0 || columns <= 0) return;
  if (depth <= 0) {
    std::fill(c, c + rows * columns, 0.0f);
    return;
  }
  const int64_t pairs = (depth + 1) / 2, blocks = (rows + kTileRows - 1) / kTileRows;
  const int64_t strips = (columns + kStrip - 1) / kStrip;
  const double work = double(rows) * double(columns) * double(depth);
  const int team = int(std::clamp<double>(std::min<double>(threads, work / kParallelWork), 1.0, double(strips)));
  std::unique_ptr<uint32_t[]> packed(new uint32_t[size_t(blocks * blockWords(pairs))]);
  const int64_t blockPairs = std::min(pairs, kBlockPairs);
#pragma omp parallel num_threads(team) if (team > 1)
  {
#pragma omp for schedule(static)
    for (int64_t block = 0; block < blocks; ++block) packRows(a, rows, depth, block, packed.get());
    std::vector<uint32_t> strip(size_t(blockPairs * kStrip));
#pragma omp for schedule(dynamic, 1)
    for (int64_t s = 0; s < strips; ++s) {
      const int64_t first = s * kStrip, width = std::min(kStrip, columns - first);
      for (int64_t pair = 0; pair < pairs; pair += blockPairs) {
        const int64_t count = std::min(blockPairs, pairs - pair);
        pack(first, pair, count, strip.data());
        for (int64_t block = 0; block < blocks; ++block) {
          const int64_t firstRow = block * kTileRows, tileRows = std::min(kTileRows, rows - firstRow);
          kTiles[size_t(tileRows - 1)](packed.get() + block * blockWords(pairs) + pair * kTileRows * kParts,
                                       strip.data(), count, c + firstRow * columns + first, columns, width,
                                       pair > 0);
        }
      }
    }
  }
}

}  // namespace

int bf16DotProducts() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512bf16");
  return supported ? 1 : 0;
}

int bf16TimesWeightTransposed(const float* x, const uint16_t* weight, float* y, int64_t rows, int64_t in,
                              int64_t out, int threads) {
  if (!bf16DotProducts()) return 0;
  product(x, rows, in, out, y, threads, [&](int64_t first, int64_t pair, int64_t pairs, uint32_t* strip) {
    packWeightRows(weight, in, out, first, pair, pairs, strip);
  });
  return 1;
}

int bf16TimesWeight(const float* dy, const uint16_t* weight, float* dx, int64_t rows, int64_t in, int64_t out,
                    int threads) {
  if (!bf16DotProducts()) return 0;
  product(dy, rows, out, in, dx, threads, [&](int64_t first, int64_t pair, int64_t pairs, uint32_t* strip) {
    packWeightColumns(weight, in, out, first, pair, pairs, strip);
  });
  return 1;
}

}  // namespace corvane::kernels
