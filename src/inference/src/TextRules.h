#pragma once
// The text rules the scorers share: Unicode white space, trimming and
// counting characters as a reader does.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inference::text {

// A code point with the Unicode White_Space property.
bool isWhiteSpace(char32_t c);
// The text without white space (line breaks included) at either end.
std::string_view trimmed(std::string_view text);
// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> words(std::string_view text);
// User-perceived characters (grapheme clusters).
int64_t characterCount(std::string_view text);

}  // namespace inference::text
