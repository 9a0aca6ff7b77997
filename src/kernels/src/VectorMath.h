#pragma once
// Elementary functions written so that loops calling them vectorise.
#include <bit>
#include <cmath>
#include <cstdint>

namespace corvane::kernels {

// exp(x) for a whole array at full vector width (libm's expf does not
// vectorise): Cody-Waite reduction to r in [-ln2/2, ln2/2], the Cephes
// polynomial for exp(r), and 2^n put straight into the exponent bits.
// Relative error about 2e-7. Arguments below -87 give exp(-87) ~ 1.6e-38, not
// 0: as a softmax weight that is nothing, and without the special case the
// loop stays branch-free and vectorises.
inline float fastExp(float x) {
  // Plain comparisons, not fmin/fmax: those are library calls that stop the
  // loop from being vectorised.
  const float clamped = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  const float n = std::floor(clamped * 1.44269504088896341f + 0.5f);
  const float r = (clamped - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float e = p * r * r + r + 1.0f;
  const float scale = std::bit_cast<float>((int32_t(n) + 127) << 23);
  return e * scale;
}

}  // namespace corvane::kernels
