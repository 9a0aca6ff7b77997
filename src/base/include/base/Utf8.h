#pragma once
// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed sequence that starts at bytes[i], or 0.
size_t utf8SequenceLength(std::string_view bytes, size_t i);

bool isValidUtf8(std::string_view bytes);

// `bytes` with every ill-formed byte replaced by U+FFFD, for messages that
// quote a file's bytes and are written out as JSON.
std::string toValidUtf8(std::string_view bytes);

// A JSON library error's text without its "[json.exception.…] " prefix and
// with its quoted bytes made well-formed.
std::string jsonErrorText(std::string_view what);

}  // namespace base
