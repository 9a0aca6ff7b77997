#pragma once
// Pieces the two second-opinion cards share: wrapping text that a screen
// reader can read, the verdict chip, the severity dot, the running line and
// the rating block with its note editor.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>

class QBoxLayout;
class QVBoxLayout;

namespace app {

class TextBlock;

namespace review {

// Plain text that wraps onto as many lines as it needs.
TextBlock* text(const QString& text, const QFont& font, const QColor& color, qreal lineSpacing = 0);
// A leading-aligned column or a row, without margins.
QWidget* column(int spacing, QVBoxLayout** layout);
QWidget* row(int spacing, QBoxLayout** layout);
// The label on a capsule: 11.5 points semibold, 10 points of padding left
// and right and 4 above and below.
QWidget* chip(const QString& label, const QColor& color, const QColor& fill);
// A 6 by 6 dot, set 5 points down.
QWidget* dot(const QColor& color);
// A spinner and the text (12 points, `Lab.textLow`), 8 points apart.
QWidget* runningRow(const QString& text);

struct Rating {
  bool feedbackGiven = false;
  bool writingNote = false;
  QString note;
  int editorHeight = 54;
  std::function<void()> yes, no, save, cancel;
  std::function<void(const QString&)> noteChanged;
};
// A hairline, then "Thanks — noted.", the note editor, or "Was this right?"
// with "Yes" and "No".
QWidget* ratingBlock(const Rating& rating);

}  // namespace review
}  // namespace app
