#pragma once
// How a run divides a training file's usable rows: a seeded share held back
// for scoring (the run folder's data/valid.jsonl) when the run has no
// held-out file of its own, the rest trained on up to the run's row cap. The core tool splits by it, and the wizard says and
// counts by it, so the screen's figures are the run's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace base {

// The share of the usable rows held back, in percent.
inline constexpr int kHeldOutPercent = 20;

struct TrainingSplit {
  size_t heldOut = 0;
  size_t trained = 0;
};

// With `holdBack`, `kHeldOutPercent` of the rows, rounded to the nearest row,
// held back: at least one of two or more rows, none of a single row. Without
// it (the run scores on a file of its own) nothing is held back. The rest are
// trained on, at most `maxRows` of them.
inline TrainingSplit splitTrainingRows(size_t usableRows, int64_t maxRows, bool holdBack = true) {
  TrainingSplit split;
  if (holdBack && usableRows >= 2)
    split.heldOut = std::clamp<size_t>((usableRows * kHeldOutPercent + 50) / 100, 1, usableRows - 1);
  split.trained = usableRows - split.heldOut;
  if (maxRows >= 0) split.trained = std::min(split.trained, size_t(maxRows));
  return split;
}

// The seed of a run's split (and of its training order).
inline constexpr uint64_t kRunSeed = 1;

// The trainer's own order generator (SplitMix64), reused for the split: the
// numbers 0..n-1 in a seeded order.
inline std::vector<size_t> seededShuffle(size_t n, uint64_t seed) {
  uint64_t state = seed == 0 ? 0x9e3779b97f4a7c15ULL : seed;
  auto next = [&state] {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t i = n > 1 ? n - 1 : 0; i >= 1 && n > 1; --i) std::swap(order[i], order[next() % (i + 1)]);
  return order;
}

// Which usable rows a run holds back and which it trains on, each as its
// place among the file's usable rows (0 for the first), in file order: in
// the seeded order of kRunSeed, the first splitTrainingRows(...).heldOut are
// held back and the next, up to `maxRows`, trained on. `uncapped` is how many
// would be trained on without the cap.
struct RowSplit {
  std::vector<size_t> heldOut, trained;
  size_t uncapped = 0;
};
inline RowSplit splitRows(size_t usableRows, int64_t maxRows, bool holdBack = true) {
  const TrainingSplit counts = splitTrainingRows(usableRows, maxRows, holdBack);
  const std::vector<size_t> order = seededShuffle(usableRows, kRunSeed);
  RowSplit split;
  split.uncapped = usableRows - counts.heldOut;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k < counts.heldOut) split.heldOut.push_back(order[k]);
    else if (split.trained.size() < counts.trained) split.trained.push_back(order[k]);
  }
  std::sort(split.heldOut.begin(), split.heldOut.end());
  std::sort(split.trained.begin(), split.trained.end());
  return split;
}

}  // namespace base
