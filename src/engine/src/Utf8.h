#pragma once
// UTF-8 checks and character counts shared by the file readers and writers;
// the counts follow user-perceived characters (Qt's grapheme boundaries).
#include <string>
#include <string_view>

#include "base/Utf8.h"

namespace engine::utf8 {

// Checking and the printable form are the base library's.
using base::utf8::isValid;
using base::utf8::printable;

// User-perceived characters (grapheme clusters), as a person counts them.
long long characterCount(std::string_view text);

// `text` cut or padded with spaces on the right to exactly `width` characters.
std::string fitted(std::string_view text, int width);

}  // namespace engine::utf8
