/* The C interface of the kernel library mlx.metallib.
 *
 * The library is loaded at run time (dlopen) and exports one function,
 * corvane_kernel_table(), that returns a table of kernel entry points. The
 * table carries an ABI version and its own size, so a loader can refuse a
 * library built against a different layout instead of calling into garbage.
 *
 * All kernels work on float32 data (linearForwardBf16, bf16TimesWeightTransposed
 * and bf16TimesWeight read their weight as bfloat16). Every entry point is reentrant: kernels
 * keep no state between calls and may be called from several threads at once.
 * `threads` is the most threads a call may use (0 or 1: the calling thread
 * only); small calls run on the calling thread whatever it says.
 */
#ifndef CORVANE_KERNELS_KERNEL_TABLE_H
#define CORVANE_KERNELS_KERNEL_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANE_KERNEL_ABI_VERSION 4u
#define CORVANE_KERNEL_TABLE_SYMBOL "corvane_kernel_table"

typedef struct CorvaneKernelTable {
  uint32_t abiVersion;  /* CORVANE_KERNEL_ABI_VERSION of the library */
  uint32_t tableSize;   /* sizeof(CorvaneKernelTable) of the library */
  const char* description;

  /* RMSNorm over the last dimension: for each of `rows` rows of `dim` values,
   * y = x * rstd * weight with rstd = 1 / sqrt(mean(x^2) + eps).
   * x, y: rows x dim, contiguous (y may alias x). weight: dim.
   * rstd: rows, receives each row's rstd for the backward pass; may be NULL. */
  void (*rmsNormForward)(const float* x, const float* weight, float* y, float* rstd,
                         int64_t rows, int64_t dim, float eps, int threads);

  /* Gradients of rmsNormForward. dy, x: rows x dim contiguous; rstd: the
   * forward's rstd (NULL: recomputed from x and eps). dx: rows x dim, written
   * (may be NULL when not wanted). dweight: dim, accumulated into (+=; may be
   * NULL when not wanted). */
  void (*rmsNormBackward)(const float* dy, const float* x, const float* weight,
                          const float* rstd, float* dx, float* dweight, int64_t rows,
                          int64_t dim, float eps, int threads);

  /* Rotary embedding, rotate-half layout: with h = headDim / 2 and for each
   * row (b, head, t):  y[i]     = x[i] * cos[t][i] - x[i + h] * sin[t][i]
   *                    y[i + h] = x[i + h] * cos[t][i] + x[i] * sin[t][i]
   * x: batch x heads x n x headDim with element strides xStrides[0..2] for the
   * first three dimensions and 1 for the last (so a transposed view needs no
   * copy). cos, sin: n x h contiguous. y: batch x heads x n x headDim
   * contiguous; must not overlap x. headDim is even. */
  void (*rotaryForward)(const float* x, const int64_t* xStrides, const float* cos,
                        const float* sin, float* y, int64_t batch, int64_t heads, int64_t n,
                        int64_t headDim, int threads);

  /* Gradient of rotaryForward with respect to x (the rotation transposed);
   * dy with strides dyStrides as x above, dx contiguous. */
  void (*rotaryBackward)(const float* dy, const int64_t* dyStrides, const float* cos,
                         const float* sin, float* dx, int64_t batch, int64_t heads, int64_t n,
                         int64_t headDim, int threads);

  /* y = x * weight^T + bias for a few rows of x (token-by-token decoding; for
   * many rows a blocked matrix multiply is faster). x: rows x in, weight:
   * out x in, bias: out or NULL, y: rows x out; all contiguous, y apart from
   * x and weight. */
  void (*linearForward)(const float* x, const float* weight, const float* bias, float* y,
                        int64_t rows, int64_t in, int64_t out, int threads);

  /* Causal scaled dot-product attention with grouped key/value heads. The n
   * queries are the last n of the `keys` positions (keys >= n): query i sees
   * keys 0 .. i + keys - n, so a prefill (keys == n) and a cached decoding
   * step (n == 1) are the same call. Query head h uses key/value head
   * h / (heads / kvHeads).
   * q: batch x heads x n x headDim; k, v: batch x kvHeads x keys x headDim;
   * each read through element strides of its first three dimensions (last
   * dimension contiguous). out: batch x n x heads x headDim, contiguous: the
   * layout the output projection reads. lse: batch x heads x n, receives each
   * query row's log-sum-exp for the backward pass; may be NULL. */
  void (*attentionForward)(const float* q, const int64_t* qStrides, const float* k,
                           const int64_t* kStrides, const float* v, const int64_t* vStrides,
                           float* out, float* lse, int64_t batch, int64_t heads,
                           int64_t kvHeads, int64_t n, int64_t keys, int64_t headDim,
                           float scale, int threads);

  /* Gradients of attentionForward. dout, out: as attentionForward's out
   * (contiguous); lse: its lse. dq: batch x heads x n x headDim, dk, dv:
   * batch x kvHeads x keys x headDim, contiguous, written. */
  void (*attentionBackward)(const float* dout, const float* q, const int64_t* qStrides,
                            const float* k, const int64_t* kStrides, const float* v,
                            const int64_t* vStrides, const float* out, const float* lse,
                            float* dq, float* dk, float* dv, int64_t batch, int64_t heads,
                            int64_t kvHeads, int64_t n, int64_t keys, int64_t headDim,
                            float scale, int threads);

  /* SwiGLU: out = silu(gate) * up, silu(g) = g / (1 + exp(-g)). gate, up:
   * rows x width with row strides gateStride, upStride (elements; so the two
   * halves of one fused projection output are read in place). out: rows x
   * width contiguous. */
  void (*swiGluForward)(const float* gate, int64_t gateStride, const float* up,
                        int64_t upStride, float* out, int64_t rows, int64_t width, int threads);

  /* Gradients of swiGluForward: dy, dgate, dup rows x width contiguous. */
  void (*swiGluBackward)(const float* dy, const float* gate, int64_t gateStride,
                         const float* up, int64_t upStride, float* dgate, float* dup,
                         int64_t rows, int64_t width, int threads);

  /* Cross-entropy per row: losses[r] = logsumexp(logits[r]) - logits[r][targets[r]].
   * logits: rows x vocab contiguous; targets: rows ids, each in [0, vocab)
   * (not checked here). lse: rows, receives each row's log-sum-exp for the
   * backward pass; may be NULL. */
  void (*crossEntropyForward)(const float* logits, const int64_t* targets, float* losses,
                              float* lse, int64_t rows, int64_t vocab, int threads);

  /* dlogits[r] = (softmax(logits[r]) - onehot(targets[r])) * dlosses[r]; lse
   * from crossEntropyForward. dlogits: rows x vocab contiguous, written. */
  void (*crossEntropyBackward)(const float* dlosses, const float* logits,
                               const int64_t* targets, const float* lse, float* dlogits,
                               int64_t rows, int64_t vocab, int threads);

  /* linearForward with the weight stored as bfloat16 (the top 16 bits of each
   * float32 value): x, bias and y float32, the sums float32. */
  void (*linearForwardBf16)(const float* x, const uint16_t* weight, const float* bias, float* y,
                            int64_t rows, int64_t in, int64_t out, int threads);

  /* out[i] = in[i] widened from bfloat16 to float32, for `count` values;
   * in and out must not overlap. */
  void (*widenBf16)(const uint16_t* in, float* out, int64_t count, int threads);

  /* One Adam step without bias correction over `count` values, in place:
   * m = beta1 m + (1 - beta1) g,  v = beta2 v + (1 - beta2) g^2,
   * p -= lr m / (sqrt(v) + eps). p, g, m, v must not overlap. The factors
   * come as double and are rounded to float32 each on its own, 1 - beta
   * included: 1 - 0.999f in float32 is 1.3e-5 off 0.001. */
  void (*adamStep)(float* p, const float* g, float* m, float* v, int64_t count, double lr, double beta1,
                   double beta2, double eps, int threads);

  /* One step of token-by-token decoding's attention, for the single new
   * position `position`: its query and key are rotated as rotaryForward does
   * (cos, sin: headDim / 2 values, that position's row), the rotated key and
   * the value are stored at row `position` of each key/value head's cache,
   * and each query head attends over cache rows 0 .. position (query head h
   * uses key/value head h / (heads / kvHeads)). q: heads x headDim; k, v:
   * kvHeads x headDim; none of them is written. keyCache, valueCache: per
   * key/value head, rows of headDim values, heads headStride elements apart.
   * out: heads x headDim, written. headDim is even. */
  void (*attentionStep)(const float* q, const float* k, const float* v, const float* cos, const float* sin,
                        float* keyCache, float* valueCache, int64_t headStride, int64_t position,
                        float* out, int64_t heads, int64_t kvHeads, int64_t headDim, float scale,
                        int threads);

  /* 1 when this core has bfloat16 dot products (AVX512_BF16), so the two
   * products below run; 0 when they do nothing and return 0. */
  int (*bf16DotProducts)(void);

  /* y = x * weight^T for many rows (a matrix multiply; linearForwardBf16 is
   * the few-row kernel). x: rows x in float32, weight: out x in bfloat16,
   * y: rows x out float32; all contiguous, y apart from the others. Each x
   * value is split into three bfloat16 parts that add up to it exactly, so
   * the result is a float32 product of the weight's values (sums in float32;
   * x values below 2^-110 lose their lowest bits). Returns 1 when done, 0
   * (y untouched) on a core without bfloat16 dot products. */
  int (*bf16TimesWeightTransposed)(const float* x, const uint16_t* weight, float* y, int64_t rows,
                                   int64_t in, int64_t out, int threads);

  /* dx = dy * weight, the input gradient of the product above, computed
   * the same way. dy: rows x out float32, weight: out x in bfloat16, dx:
   * rows x in float32, written. Returns as bf16TimesWeightTransposed. */
  int (*bf16TimesWeight)(const float* dy, const uint16_t* weight, float* dx, int64_t rows, int64_t in,
                         int64_t out, int threads);
} CorvaneKernelTable;

typedef const CorvaneKernelTable* (*CorvaneKernelTableFunction)(void);

const CorvaneKernelTable* corvane_kernel_table(void);

#ifdef __cplusplus
}
#endif

#endif
