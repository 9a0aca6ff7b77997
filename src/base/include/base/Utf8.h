#pragma once
// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF): checking, decoding and encoding code points, and making bytes
// well-formed for messages. std only; character classes and case mappings
// live with the libraries that own ICU or Qt.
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

// A JSON library error's text without its "[json.exception.…] " prefix, the
// bytes it quotes escaped (\xNN) and shortened.
std::string jsonErrorText(std::string_view what);

namespace utf8 {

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

// The text with invalid bytes shown as \xNN, for error messages.
std::string printable(std::string_view bytes);

// printable, and on one line, with every character a quoted value escapes
// (base::isMisleadingCharacter) escaped: line feed, carriage return and tab
// written \n, \r and \t, the other control characters below U+0080 and DEL
// as \xNN, the rest (U+0080 to U+009F, the line and paragraph separators,
// the marks that reorder text) as \uNNNN. Backslashes stay as they are.
std::string oneLine(std::string_view bytes);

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

}  // namespace utf8
}  // namespace base
