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

// y = x * weight^T + bias (torch::nn::functional::linear). Few rows without a
// gradient (token-by-token decoding) go to the kernel library's matrix-vector
// kernel, which streams the weights at memory speed; the rest to libtorch.
torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight,
                     const torch::Tensor& bias = {});

}  // namespace lm::kernels
