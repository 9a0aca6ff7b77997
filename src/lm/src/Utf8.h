#pragma once
// UTF-8 and Unicode helpers shared by the tokenizer and the chat-template
// interpreter. Character classes come from ICU; nothing here reads the
// process locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm::utf8 {

// Decodes the code point at text[pos] and advances pos. An ill-formed
// sequence yields U+FFFD and advances by its maximal subpart (at least 1).
char32_t next(std::string_view text, size_t& pos);
void append(std::string& out, char32_t c);

bool isValid(std::string_view text);
// Replaces every ill-formed subsequence with U+FFFD (the maximal-subpart rule).
std::string makeValid(std::string_view text);
// Length of the trailing bytes that begin a multi-byte character which is
// still incomplete (0 when the text ends on a character boundary or with
// bytes that can never complete).
size_t incompleteTail(std::string_view text);

size_t codePointCount(std::string_view text);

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

// `text` without the leading (left) and trailing (right) characters for
// which `strippable(char32_t)` holds.
template <typename Predicate>
std::string_view strip(std::string_view text, bool left, bool right, Predicate strippable) {
  size_t begin = 0, end = text.size();
  while (left && begin < end) {
    size_t pos = begin;
    if (!strippable(next(text, pos))) break;
    begin = pos;
  }
  while (right && end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (!strippable(next(text, pos))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Full case mappings under the root locale.
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
std::string toTitleWord(std::string_view word);  // first letter upper, rest lower

}  // namespace lm::utf8
