/*
 * Turns the trainer's output lines into values by splitting them at blanks and matching fixed
 * words at fixed positions. A line that does not match gives no value, never a partly filled one.
 */
#include "coretool/TrainerReport.h"

#include <charconv>
#include <string>
#include <vector>

namespace coretool {
namespace {

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class T>
bool number(std::string_view w, T& out) {
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  // from_chars stops quietly at the first unusable character, so "12x" is refused only by the end
  // check.
  return ec == std::errc() && end == w.data() + w.size();
}

}  // namespace

std::optional<TrainStep> parseReportLine(std::string_view line) {
  auto w = words(line);
  // Matches "step 10 loss 1.5 ema 1.6 seq 512 2.0 it/s RSS 900MB"; the length test leaves at least
  // one character before "MB".
  if (w.size() != 12 || w[0] != "step" || w[2] != "loss" || w[4] != "ema" || w[6] != "seq" || w[9] != "it/s" ||
      w[10] != "RSS" || w[11].size() < 3 || w[11].substr(w[11].size() - 2) != "MB")
    return std::nullopt;
  TrainStep s;
  if (!number(w[1], s.step) || !number(w[3], s.loss) || !number(w[5], s.ema) || !number(w[7], s.seq) ||
      !number(w[8], s.itPerSec) || !number(w[11].substr(0, w[11].size() - 2), s.rssMB))
    return std::nullopt;
  return s;
}

std::optional<int64_t> trainerLoadedRows(std::string_view line) {
  auto w = words(line);
  int64_t rows = 0;
  // Words after the fourth are allowed.
  if (w.size() < 4 || w[0] != "loaded" || w[2] != "usable" || w[3] != "examples" || !number(w[1], rows) || rows < 0)
    return std::nullopt;
  return rows;
}

}  // namespace coretool
