#include "Utf8.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace engine::utf8 {

namespace {
// Length of the valid sequence starting at `i`, or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace

bool isValid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

long long characterCount(std::string_view text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  long long count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

std::string fitted(std::string_view text, int width) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  int count = 0;
  qsizetype cut = 0;
  while (count < width) {
    qsizetype next = finder.toNextBoundary();
    if (next == -1) break;
    ++count;
    cut = next;
  }
  if (count == width) return s.left(cut).toStdString();
  return s.toStdString() + std::string(static_cast<size_t>(width - count), ' ');
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequenceLength(bytes, i);
    if (n == 0) {
      static constexpr char hex[] = "0123456789abcdef";
      auto u = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
      n = 1;
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace engine::utf8
