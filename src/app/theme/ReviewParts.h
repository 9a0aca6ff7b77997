#pragma once
// Pieces the two second-opinion cards share: wrapping text that a screen
// reader can read, the verdict chip, the severity dot, the running line, the
// swap of a card's content and the rating block with its note editor.
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

class QBoxLayout;
class QVBoxLayout;

namespace app {

class Panel;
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

// The rating block wired to a review model (`feedbackGiven()`,
// `recordFeedback(rating, note)`): "Yes" records "good"; "No" opens the note
// editor; "Save" records "wrong" with the note; "Cancel" drops the note. The
// note and whether its editor is open are the card's own, kept across
// reviews; `rebuild` redraws the card after each of them.
template <class Review>
QWidget* ratingBlock(Review& review, int editorHeight, QString& note, bool& writingNote,
                     std::function<void()> rebuild) {
  Rating rating;
  rating.feedbackGiven = review.feedbackGiven();
  rating.writingNote = writingNote;
  rating.note = note;
  rating.editorHeight = editorHeight;
  rating.yes = [&review] { review.recordFeedback("good", std::nullopt); };
  rating.no = [&writingNote, rebuild] {
    writingNote = true;
    rebuild();
  };
  rating.save = [&review, &note, &writingNote, rebuild] {
    writingNote = false;
    // The model announces a recorded rating; a rating it could not record
    // still closes the editor.
    review.recordFeedback("wrong", note.toStdString());
    rebuild();
  };
  rating.cancel = [&note, &writingNote, rebuild] {
    writingNote = false;
    note.clear();
    rebuild();
  };
  rating.noteChanged = [&note](const QString& text) { note = text; };
  return ratingBlock(rating);
}

// Puts `next` in the card's body in place of `content`, shown at once. The
// old content goes once the handlers of its own buttons have returned.
void replaceContent(Panel* card, QPointer<QWidget>& content, QWidget* next);

}  // namespace review
}  // namespace app
