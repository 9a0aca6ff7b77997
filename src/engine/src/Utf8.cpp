#include "Utf8.h"

#include <QString>
#include <QTextBoundaryFinder>

#include "base/Utf8.h"

namespace engine::utf8 {

bool isValid(std::string_view bytes) { return base::isValidUtf8(bytes); }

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
    size_t n = base::utf8SequenceLength(bytes, i);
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
