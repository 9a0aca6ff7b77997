#pragma once
// Autograd-capable wrappers of the kernel library's fused CPU kernels.
#include <torch/types.h>
#include <torch/autograd.h>

namespace lm::kernels {

// y = x * rsqrt(mean(x^2, -1) + eps) * weight; x [..., dim] float32 contiguous.
torch::Tensor rmsNorm(const torch::Tensor& x, const torch::Tensor& weight, double eps);

// Rotary embedding in the rotate-half layout of Hugging Face checkpoints:
// x [batch, heads, n, headDim]; cos, sin [n, headDim / 2] for the n positions.
torch::Tensor rotary(const torch::Tensor& x, const torch::Tensor& cos, const torch::Tensor& sin);

// Causal attention with grouped key/value heads: q [batch, heads, n, headDim],
// k, v [batch, kvHeads, keys, headDim] (keys >= n; the queries are the last n
// positions, so a cached decoding step passes the whole cache); views with a
// contiguous last dimension are read in place. Returns [batch, n, heads,
// headDim], ready to be viewed as [batch, n, heads * headDim].
torch::Tensor attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                        double scale);

// The SwiGLU gate silu(gate) * up; gate and up of one shape [..., width]. Row
// views of a wider tensor (the halves of a fused gate/up projection) are read
// in place.
torch::Tensor swiGlu(const torch::Tensor& gate, const torch::Tensor& up);

// Cross-entropy of each row of logits [rows, vocab] against its target id
// (targets [rows], integer, each in [0, vocab)): [rows] losses, the same as
// cross_entropy with no reduction, in a fraction of the passes over the rows.
torch::Tensor crossEntropy(const torch::Tensor& logits, const torch::Tensor& targets);

// y = x * weight^T + bias (torch::nn::functional::linear). Few rows without a
// gradient (token-by-token decoding) go to the kernel library's matrix-vector
// kernel, which streams the weights at memory speed; the rest to libtorch.
// A frozen bfloat16 weight (x float32) is read as it is by the kernel. For
// many rows, a core with bfloat16 dot products multiplies it as it is too,
// with x split into bfloat16 parts that add up to it exactly; elsewhere it is
// widened to float32 a slice at a time for libtorch's matrix multiply. Either
// way the product and every gradient are float32, and no float32 copy of the
// weight is kept alive.
torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight,
                     const torch::Tensor& bias = {});

// Whether many-row products with a bfloat16 weight use the core's bfloat16
// dot products: the core has them and they are allowed.
bool bf16DotProducts();
// Allows or forbids them (allowed unless forbidden; tests take the widening
// path on any core with it); returns the previous setting.
bool allowBf16DotProducts(bool allowed);

// One Adam step without bias correction, in place: m = beta1 m + (1 - beta1) g,
// v = beta2 v + (1 - beta2) g^2, p -= lr m / (sqrt(v) + eps). p, m and v are
// float32 and contiguous, g of p's shape; one pass instead of seven
// operations.
void adamStep(const torch::Tensor& p, const torch::Tensor& g, const torch::Tensor& m, const torch::Tensor& v,
              double lr, double beta1, double beta2, double eps);

// The attention of one token-by-token decoding step, at cache position
// `position`: q [heads * headDim], k and v [kvHeads * headDim] of the new
// token, cos and sin [headDim / 2] the angles of its position. The rotated key
// and the value are stored at `position` of keyCache and valueCache
// [1, kvHeads, capacity, headDim] (capacity > position), and out
// [heads * headDim] receives the rotated query's attention over positions
// 0 .. position. All float32 and contiguous; nothing is allocated and no
// gradient is recorded.
void attentionStep(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                   const torch::Tensor& cos, const torch::Tensor& sin, const torch::Tensor& keyCache,
                   const torch::Tensor& valueCache, int64_t position, double scale, const torch::Tensor& out);

}  // namespace lm::kernels
