#pragma once
// The order in which training sequences are visited: SplitMix64 driving a
// Fisher-Yates shuffle, so a seed gives the same order on every machine.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace training {

class SeededOrder {
 public:
  // A zero seed would start SplitMix64 at zero; the generator's own increment
  // stands in for it.
  explicit SeededOrder(uint64_t seed) : state_(seed == 0 ? kIncrement : seed) {}

  uint64_t next();
  // A permutation of 0..<n; draws exactly n - 1 numbers (none for n < 2).
  std::vector<size_t> shuffled(size_t n);

  uint64_t state() const { return state_; }

  static constexpr uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

 private:
  uint64_t state_;
};

}  // namespace training
