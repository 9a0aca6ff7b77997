#pragma once
// A count with its words as a message says it: "1 row is", "2 rows are",
// "0 rows are". Every message that counts goes through these, so no count of
// one reads "1 rows".
#include <string>
#include <string_view>

namespace base {

// `one` for exactly one, else `many`: pluralWord(n, "it is", "they are").
inline std::string pluralWord(long long n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

// `n` followed by its words: plural(1, "row is", "rows are") is "1 row is".
inline std::string plural(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + pluralWord(n, one, many);
}

}  // namespace base
