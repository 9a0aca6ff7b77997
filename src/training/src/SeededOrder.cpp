/*
 * Produces repeatable shuffles by drawing each swap index from a seeded generator whose state
 * carries on between calls.
 */
#include "training/SeededOrder.h"

#include <numeric>
#include <utility>

namespace training {

uint64_t SeededOrder::next() {
  state_ += kIncrement;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<size_t> SeededOrder::shuffled(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // With n = 0, n - 1 below would wrap to the largest size_t.
  if (n < 2) return order;
  for (size_t i = n - 1; i >= 1; --i) {
    size_t j = static_cast<size_t>(next() % (static_cast<uint64_t>(i) + 1));
    if (j != i) std::swap(order[i], order[j]);
  }
  return order;
}

}  // namespace training
