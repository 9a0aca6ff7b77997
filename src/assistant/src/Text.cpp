/*
 * Text helpers that work on Unicode characters by converting UTF-8 to QString and back. Counting
 * and cutting share the same grapheme boundaries, so a letter with a combining accent counts as
 * one and is not split.
 */
#include "assistant/Text.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace assistant::text {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

std::string trimmed(std::string_view text) { return qs(text).trimmed().toStdString(); }

long long characterCount(std::string_view text) {
  QString s = qs(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  long long count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

std::string prefix(std::string_view text, long long count) {
  QString s = qs(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  // Stays 0 when count is zero or negative, which gives an empty result.
  qsizetype cut = 0;
  for (long long taken = 0; taken < count; ++taken) {
    qsizetype next = finder.toNextBoundary();
    // The text has fewer characters than asked for, so it is returned unchanged.
    if (next == -1) return std::string(text);
    cut = next;
  }
  return s.left(cut).toStdString();
}

std::string lowercased(std::string_view text) { return qs(text).toLower().toStdString(); }

}  // namespace assistant::text
