#pragma once
// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
#include <cstddef>
#include <string_view>

namespace base {

// Length of the well-formed sequence that starts at bytes[i], or 0.
size_t utf8SequenceLength(std::string_view bytes, size_t i);

bool isValidUtf8(std::string_view bytes);

}  // namespace base
