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

// GCC 12 warns about the undefined first operand its own AVX-512 headers
// pass to the masked forms (_mm512_undefined_*), in every inlined call.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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

// The parts of one row of a, each as its pair words: parts[q][p] holds part
// q of values 2p and 2p + 1. Sixteen pairs a step: the bfloat16 bits of a
// value are the upper half of its float32 bits, gathered in order.
CORVANE_BF16_DOT void splitRow(const float* __restrict row, int64_t depth, uint32_t* const parts[kParts]) {
  alignas(64) static constexpr uint16_t kUpperHalves[32] = {1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21,
                                                            23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43,
                                                            45, 47, 49, 51, 53, 55, 57, 59, 61, 63};
  const __m512i upper = _mm512_load_si512(kUpperHalves);
  const __m512i top = _mm512_set1_epi32(int(0xffff0000u)), exponent = _mm512_set1_epi32(0x7f800000);
  const __m512i fraction = _mm512_set1_epi32(0x007fffff), quiet = _mm512_set1_epi32(0x00400000);
  int64_t k = 0;
  for (; k + 32 <= depth; k += 32) {
    __m512 rest[2] = {_mm512_loadu_ps(row + k), _mm512_loadu_ps(row + k + 16)};
    __m512i bits[2];
    __mmask16 finite[2];
    for (int h = 0; h < 2; ++h) {
      bits[h] = _mm512_castps_si512(rest[h]);
      // Infinity stays itself, a NaN stays a NaN; their lower parts are zero.
      finite[h] = _mm512_cmpneq_epi32_mask(_mm512_and_si512(bits[h], exponent), exponent);
      const __mmask16 nan = _mm512_mask_test_epi32_mask(__mmask16(~finite[h]), bits[h], fraction);
      bits[h] = _mm512_mask_or_epi32(bits[h], nan, bits[h], quiet);
    }
    for (int q = 0; q < kParts; ++q) {
      if (q > 0)
        for (int h = 0; h < 2; ++h) bits[h] = _mm512_castps_si512(rest[h]);
      _mm512_storeu_si512(parts[q] + k / 2, _mm512_permutex2var_epi16(bits[0], upper, bits[1]));
      // The high half has rest's sign and exponent: the difference is exact.
      for (int h = 0; h < 2; ++h)
        rest[h] = _mm512_maskz_sub_ps(finite[h], rest[h], _mm512_castsi512_ps(_mm512_and_si512(bits[h], top)));
    }
  }
  for (; k < depth; ++k) {
    uint16_t value[kParts];
    split(row[k], value);
    for (int q = 0; q < kParts; ++q) reinterpret_cast<uint16_t*>(parts[q])[k] = value[q];
  }
  if (depth % 2)
    for (int q = 0; q < kParts; ++q) reinterpret_cast<uint16_t*>(parts[q])[depth] = 0;
}

CORVANE_BF16_DOT void packRows(const float* __restrict a, int64_t rows, int64_t depth, int64_t block,
                               uint32_t* __restrict packed) {
  const int64_t pairs = (depth + 1) / 2;
  uint32_t* out = packed + block * blockWords(pairs);
  std::memset(out, 0, size_t(blockWords(pairs)) * sizeof(uint32_t));
  thread_local std::vector<uint32_t> words;
  words.resize(size_t(kParts * pairs));
  uint32_t* parts[kParts];
  for (int q = 0; q < kParts; ++q) parts[q] = words.data() + q * pairs;
  const int64_t first = block * kTileRows, count = std::min(kTileRows, rows - first);
  for (int64_t r = 0; r < count; ++r) {
    splitRow(a + (first + r) * depth, depth, parts);
    for (int64_t p = 0; p < pairs; ++p)
      for (int q = 0; q < kParts; ++q) out[(p * kTileRows + r) * kParts + q] = parts[q][p];
  }
}

// Sixteen vectors of sixteen words transposed: out[k] word j = in[j] word k.
CORVANE_BF16_DOT inline void transpose16(const __m512i in[16], __m512i out[16]) {
  __m512i t[16], u[16], v[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(in[2 * i], in[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(in[2 * i], in[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j) {
      v[8 * i + j] = _mm512_shuffle_i32x4(u[8 * i + j], u[8 * i + 4 + j], 0x88);
      v[8 * i + 4 + j] = _mm512_shuffle_i32x4(u[8 * i + j], u[8 * i + 4 + j], 0xdd);
    }
  for (int j = 0; j < 8; ++j) {
    out[j] = _mm512_shuffle_i32x4(v[j], v[8 + j], 0x88);
    out[8 + j] = _mm512_shuffle_i32x4(v[j], v[8 + j], 0xdd);
  }
}

// b for y = x W^T: column j of the strip is W's row `first + j`, pair p its
// values 2p, 2p + 1. Sixteen rows by sixteen pairs at a time go through a
// transpose in registers, the ragged rest one word at a time.
CORVANE_BF16_DOT void packWeightRows(const uint16_t* __restrict weight, int64_t in, int64_t out, int64_t first,
                                     int64_t pair, int64_t pairs, uint32_t* __restrict strip) {
  const int64_t wholePairs = in / 2;
  for (int64_t group = 0; group < kStrip; group += 16) {
    int64_t done = 0;
    if (first + group + 16 <= out)
      for (; done + 16 <= pairs && pair + done + 16 <= wholePairs; done += 16) {
        __m512i rows[16], columns[16];
        for (int i = 0; i < 16; ++i) rows[i] = _mm512_loadu_si512(weight + (first + group + i) * in + 2 * (pair + done));
        transpose16(rows, columns);
        for (int k = 0; k < 16; ++k) _mm512_storeu_si512(strip + (done + k) * kStrip + group, columns[k]);
      }
    for (int64_t j = group; j < group + 16; ++j) {
      const int64_t n = first + j;
      if (n >= out) {
        for (int64_t p = done; p < pairs; ++p) strip[p * kStrip + j] = 0;
        continue;
      }
      const uint16_t* row = weight + n * in;
      for (int64_t p = done; p < pairs; ++p) {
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
    // Parts outermost: neighbouring dot products add into different sums.
    for (int q = 0; q < kParts; ++q)
      for (int r = 0; r < Rows; ++r) {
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
