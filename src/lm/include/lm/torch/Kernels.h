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

}  // namespace lm::kernels
