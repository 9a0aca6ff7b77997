/*
 * Counts and fits text by grapheme cluster, converting to QString because Qt finds the boundaries
 * there.
 */
#include "Utf8.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace engine::utf8 {

long long characterCount(std::string_view text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  long long count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

// Width 3 cuts "abcde" to "abc", and width 4 pads "ab" with two spaces. The cut falls on a cluster
// boundary, so combining marks stay with their letter. Expects a width of zero or more.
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

}  // namespace engine::utf8
