#pragma once
// Unicode helpers shared by the tokenizer and the chat-template interpreter,
// over the base library's UTF-8 decoding. Character classes come from ICU;
// nothing here reads the process locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Utf8.h"

namespace lm::utf8 {

// Decoding, encoding and checking are the base library's.
using base::utf8::append;
using base::utf8::codePointCount;
using base::utf8::incompleteTail;
using base::utf8::isValid;
using base::utf8::makeValid;
using base::utf8::next;
using base::utf8::strip;

// Unicode classes as regular expressions see them: \p{L}, \p{N} and \s
// (the White_Space property).
bool isLetter(char32_t c);
bool isNumber(char32_t c);
bool isWhitespace(char32_t c);
// Python's str.isspace(), which the template language's trim and strip follow.
bool isPythonSpace(char32_t c);
bool isAlphanumeric(char32_t c);

// Every occurrence of `from` (not empty) replaced, left to right; at most
// `count` of them when count >= 0.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to, long long count = -1);

// Full case mappings under the root locale.
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
std::string toTitleWord(std::string_view word);  // first letter upper, rest lower

}  // namespace lm::utf8
