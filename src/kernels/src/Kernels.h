/*
 * Declares the numeric routines of a transformer's forward and backward passes, its optimiser step
 * and its decoding as plain functions over arrays the caller owns. In the norm, rotary, linear and
 * gate kernels, sizes and strides count elements, not bytes, and threads is an upper limit: a
 * small call stays on the calling thread. A backward routine takes the gradient of its forward
 * output plus the same inputs, so those inputs must still hold their forward values.
 */
#pragma once
// The kernels behind the library's table (KernelTable.h documents them).
#include <cstdint>

// The hot loops are compiled for the wide vector units too and picked when
// the library loads, so one portable build runs at full width where it can.
#define CORVANE_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace corvane::kernels {

// rstd may be null; otherwise it receives one reciprocal root mean square per row, which
// rmsNormBackward can take back.
void rmsNormForward(const float* x, const float* weight, float* y, float* rstd, int64_t rows,
                    int64_t dim, float eps, int threads);
// dx and dweight may each be null to skip that gradient. dx is overwritten but dweight is added
// to, so it must hold valid values on entry. With a null rstd the factors are recomputed, which
// needs the forward eps.
void rmsNormBackward(const float* dy, const float* x, const float* weight, const float* rstd,
                     float* dx, float* dweight, int64_t rows, int64_t dim, float eps,
                     int threads);
// The three strides step over batch, head and position; the values of one head vector are
// contiguous, and y is written densely. cos and sin hold headDim / 2 values per position.
void rotaryForward(const float* x, const int64_t* xStrides, const float* cos, const float* sin,
                   float* y, int64_t batch, int64_t heads, int64_t n, int64_t headDim,
                   int threads);
void rotaryBackward(const float* dy, const int64_t* dyStrides, const float* cos,
                    const float* sin, float* dx, int64_t batch, int64_t heads, int64_t n,
                    int64_t headDim, int threads);

// weight holds out rows of in values; a null bias counts as zero.
void linearForward(const float* x, const float* weight, const float* bias, float* y,
                   int64_t rows, int64_t in, int64_t out, int threads);
// The weights are bfloat16 bit patterns, not integers: 0x3F80 widens to 0x3F800000, which is 1.0.
void linearForwardBf16(const float* x, const uint16_t* weight, const float* bias, float* y,
                       int64_t rows, int64_t in, int64_t out, int threads);
void widenBf16(const uint16_t* in, float* out, int64_t count, int threads);
int bf16DotProducts();
int bf16TimesWeightTransposed(const float* x, const uint16_t* weight, float* y, int64_t rows, int64_t in,
                              int64_t out, int threads);
int bf16TimesWeight(const float* dy, const uint16_t* weight, float* dx, int64_t rows, int64_t in, int64_t out,
                    int threads);

void attentionForward(const float* q, const int64_t* qStrides, const float* k,
                      const int64_t* kStrides, const float* v, const int64_t* vStrides,
                      float* out, float* lse, int64_t batch, int64_t heads, int64_t kvHeads,
                      int64_t n, int64_t keys, int64_t headDim, float scale, int threads);
void attentionBackward(const float* dout, const float* q, const int64_t* qStrides,
                       const float* k, const int64_t* kStrides, const float* v,
                       const int64_t* vStrides, const float* out, const float* lse, float* dq,
                       float* dk, float* dv, int64_t batch, int64_t heads, int64_t kvHeads,
                       int64_t n, int64_t keys, int64_t headDim, float scale, int threads);

// The strides let both inputs share one buffer: with up = gate + width, both are 2 * width.
void swiGluForward(const float* gate, int64_t gateStride, const float* up, int64_t upStride,
                   float* out, int64_t rows, int64_t width, int threads);
// Both gradients are written densely, width values per row, and neither pointer may be null.
void swiGluBackward(const float* dy, const float* gate, int64_t gateStride, const float* up,
                    int64_t upStride, float* dgate, float* dup, int64_t rows, int64_t width,
                    int threads);

void crossEntropyForward(const float* logits, const int64_t* targets, float* losses, float* lse,
                         int64_t rows, int64_t vocab, int threads);
void crossEntropyBackward(const float* dlosses, const float* logits, const int64_t* targets,
                          const float* lse, float* dlogits, int64_t rows, int64_t vocab,
                          int threads);

void adamStep(float* p, const float* g, float* m, float* v, int64_t count, double lr, double beta1,
              double beta2, double eps, int threads);

void attentionStep(const float* q, const float* k, const float* v, const float* cos, const float* sin,
                   float* keyCache, float* valueCache, int64_t headStride, int64_t position, float* out,
                   int64_t heads, int64_t kvHeads, int64_t headDim, float scale, int threads);

}  // namespace corvane::kernels
