/*
 * Small helpers for JSON numbers and JSON text: exact conversion to int64_t, plain spelling of
 * numbers, a depth test that needs no parsing, and slash escaping.
 */
#include "assistant/JsonText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace assistant::jsontext {

std::optional<int64_t> integerValue(const nlohmann::json& value) {
  // Must come first, because is_number_integer() is also true for unsigned values and would let
  // one above the int64_t maximum through.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; everything below it (and from -2^63 up) fits.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(d) || d >= limit || d < -limit) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Stored integers keep all their digits, as they never pass through a double.
std::string plainNumber(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  double d = number.get<double>();
  char buf[64];
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d)).ptr;
    return std::string(buf, end);
  }
  auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

// Counts brackets outside strings and does not check that the text is valid JSON. With levels = 1,
// [[1]] is refused at its second bracket, while ["[["] passes. Stray closing brackets cannot push
// the depth below zero and so hide later nesting.
bool nestsDeeperThan(std::string_view text, int levels) {
  int depth = 0;
  bool inString = false, escaped = false;
  // Every delimiter is ASCII, so scanning bytes never splits a character.
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string tooDeepMessage(const std::string& what) {
  return "Corvane refused " + what + " from Codex: it nests more than " + std::to_string(kDeepestNesting) +
         " levels deep.";
}

// Turns a/b into a\/b, which JSON reads as the same text. This works on a whole document because a
// slash can occur in JSON only inside a string.
std::string escapeSlashes(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace assistant::jsontext
