/*
 * Pins the exact output of the seeded shuffle, from raw numbers to whole permutations, so that a
 * seed keeps standing for the same order.
 */
#include "training/SeededOrder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
using training::SeededOrder;
using Order = std::vector<size_t>;

TEST(SeededOrder, KnownPermutations) {
  SeededOrder one(1);
  EXPECT_EQ(one.shuffled(5), (Order{2, 1, 4, 3, 0}));
  // The generator's state carries on between calls, so the same object and length give a new
  // permutation.
  EXPECT_EQ(one.shuffled(5), (Order{2, 4, 3, 0, 1}));
  SeededOrder zero(0);
  EXPECT_EQ(zero.state(), 0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(zero.shuffled(5), (Order{4, 2, 1, 3, 0}));
}

TEST(SeededOrder, DrawsExactlyOneNumberPerSwapPosition) {
  for (size_t n : {0u, 1u, 2u, 7u}) {
    SeededOrder shuffled(42), reference(42);
    Order order = shuffled.shuffled(n);
    // Lengths 0 and 1 draw nothing and length 7 draws six, so the states match only if shuffling
    // consumes as many.
    for (size_t i = 1; i < n; ++i) reference.next();
    EXPECT_EQ(shuffled.state(), reference.state()) << n;
    Order sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
  }
}

TEST(SeededOrder, SplitMix64Sequence) {
  // A zero seed starts at the increment, one step into the reference sequence
  // of SplitMix64 from state 0 (e220a8397b1dcdaf, 6e789e6aa1b965f4, ...).
  SeededOrder generator(0);
  EXPECT_EQ(generator.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(generator.next(), 0x06c45d188009454fULL);
}

}  // namespace
