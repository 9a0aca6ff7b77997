#pragma once
// UTF-8 checks and character counts shared by the file readers and writers.
#include <string>
#include <string_view>

namespace engine::utf8 {

bool isValid(std::string_view bytes);

// User-perceived characters (grapheme clusters), as a person counts them.
long long characterCount(std::string_view text);

// `text` cut or padded with spaces on the right to exactly `width` characters.
std::string fitted(std::string_view text, int width);

// The text with invalid bytes shown as \xNN, for error messages.
std::string printable(std::string_view bytes);

}  // namespace engine::utf8
