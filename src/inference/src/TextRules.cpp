/*
 * Splits, trims and counts UTF-8 text. Splitting and trimming decode one code point at a time and
 * test it for white space, returning views into the caller's buffer, which must outlive them.
 * Counting goes through Qt instead.
 */
#include "TextRules.h"

#include <QString>
#include <QTextBoundaryFinder>

#include "base/Utf8.h"

namespace inference::text {

namespace {
// The code point at text[pos], advancing pos; an ill-formed byte reads as
// U+FFFD (never white space) and advances by one.
char32_t next(std::string_view text, size_t& pos) {
  size_t n = base::utf8SequenceLength(text, pos);
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  char32_t c = 0xFFFD;
  switch (n) {
    case 1: c = b(0); break;
    // The bytes C2 A0 give 2 << 6 | 0x20 = 0xA0, the no-break space.
    case 2: c = char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
    case 3: c = char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
    case 4:
      c = char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      break;
    // Stepping at least one byte keeps the callers' loops moving.
    default: n = 1;
  }
  pos += n;
  return c;
}
}  // namespace

bool isWhiteSpace(char32_t c) {
  // The White_Space property is closed: these are all of its code points.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0, start = 0;
  while (pos < text.size()) {
    size_t at = pos;
    if (isWhiteSpace(next(text, pos))) {
      // In "a  b" the second space finds at == start, so no empty piece is added.
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trimmed(std::string_view text) {
  size_t begin = std::string_view::npos, end = 0, pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    if (!isWhiteSpace(next(text, pos))) {
      if (begin == std::string_view::npos) begin = at;
      // Moves past each non-space character, so inner white space stays: " a b " gives begin 1,
      // end 4.
      end = pos;
    }
  }
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
}

int64_t characterCount(std::string_view text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  int64_t count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

}  // namespace inference::text
