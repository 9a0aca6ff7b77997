#pragma once
// How a run divides a training file's usable rows: a seeded share held back
// for scoring (the run folder's data/valid.jsonl) when the run has no
// held-out file of its own, the rest trained on up to the run's row cap. The core tool splits by it, and the wizard says and
// counts by it, so the screen's figures are the run's.
#include <algorithm>
#include <cstddef>
#include <cstdint>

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

}  // namespace base
