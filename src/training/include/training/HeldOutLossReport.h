#pragma once
// The one-line answer of `corvane-mlx-trainer score`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace training {

struct HeldOutLossReport {
  int64_t rows = 0;          // "rows": usable held-out rows scored
  int64_t targetTokens = 0;  // "target_tokens": target tokens over all rows
  double base = 0;           // "base": mean loss per target token, base model
  std::optional<double> tuned;  // "tuned": the same with the adapter; absent without one

  bool operator==(const HeldOutLossReport&) const = default;

  // base - tuned, positive when the adapter lowered the loss.
  std::optional<double> improvement() const {
    if (!tuned) return std::nullopt;
    return base - *tuned;
  }

  // "rows", "base" and "target_tokens" are required, "tuned" may be absent.
  static HeldOutLossReport fromJson(std::string_view text);
  // One compact line, keys sorted: "base", "rows", "target_tokens", "tuned".
  std::string toJson() const;
};

}  // namespace training
