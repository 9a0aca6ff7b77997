/*
 * Builds the small widgets of a review card and swaps them in and out of it. The builders return
 * widgets without a parent, which the layout they are added to then takes over. ratingBlock draws
 * one of three faces from the flags in its Rating and changes no flag itself: its buttons only
 * call the callbacks, and a new face appears when the caller builds a new block. replaceContent is
 * the step that puts such a new widget into the card.
 */
#include "app/theme/ReviewParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "app/theme/BusyRow.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/TextBlock.h"

namespace app::review {

namespace {

// The capsule behind a chip's label.
class Chip : public QLabel {
 public:
  Chip(const QString& label, const QColor& color, const QColor& fill) : fill_(fill) {
    setObjectName(QStringLiteral("review.chip"));
    // Plain format keeps a label that looks like markup from being rendered as such.
    setTextFormat(Qt::PlainText);
    setText(label);
    setFont(Lab::system(11.5, QFont::DemiBold));
    setTextColor(this, color);
    setContentsMargins(10, 4, 10, 4);
    // Fixed both ways, so a layout cannot stretch the capsule beyond its label.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

 protected:
  // The inner block ends the painter before QLabel opens its own on the same widget; two at once
  // do not work. The capsule comes first so that the text lies over it.
  void paintEvent(QPaintEvent* e) override {
    {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      const QRectF r(rect());
      p.setPen(Qt::NoPen);
      p.setBrush(fill_);
      // A radius of half the height makes the ends full half circles: a chip 22 high gets a radius
      // of 11.
      p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    QLabel::paintEvent(e);
  }

 private:
  QColor fill_;
};

}  // namespace

TextBlock* text(const QString& value, const QFont& font, const QColor& color, qreal lineSpacing) {
  auto* block = new TextBlock(value, font, color);
  block->setLineSpacing(lineSpacing);
  block->setAccessibleName(value);
  block->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred));
  // The height-for-width flag is no constructor argument, and sizePolicy() returns a copy, so the
  // changed policy has to be set again. It tells layouts that the height depends on the width
  // given.
  auto policy = block->sizePolicy();
  policy.setHeightForWidth(true);
  block->setSizePolicy(policy);
  return block;
}

// The layout handed back through `layout` belongs to the returned widget and lives as long as it
// does.
QWidget* column(int spacing, QVBoxLayout** layout) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  *layout = l;
  return w;
}

QWidget* row(int spacing, QBoxLayout** layout) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  *layout = l;
  return w;
}

QWidget* chip(const QString& label, const QColor& color, const QColor& fill) { return new Chip(label, color, fill); }

QWidget* dot(const QColor& color) {
  auto* holder = new QWidget;
  holder->setFixedSize(6, 11);
  auto* d = new PaintedBox(
      [color](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(r);
      },
      holder);
  // The dot covers y 5 to 11, the bottom of the 11 high holder; the 5 above lower it beside a line
  // of text.
  d->setGeometry(0, 5, 6, 6);
  return holder;
}

QWidget* runningRow(const QString& value) {
  QBoxLayout* l = nullptr;
  QWidget* w = row(8, &l);
  w->setObjectName(QStringLiteral("review.running"));
  auto* spinner = new BusyIndicator(14, nullptr, 1.5);
  spinner->setObjectName(QStringLiteral("review.spinner"));
  l->addWidget(spinner, 0, Qt::AlignVCenter);
  QLabel* label = plainLabel(value, Lab::system(12), Lab::textLow);
  l->addWidget(label, 0, Qt::AlignVCenter);
  l->addStretch(1);
  return w;
}

// `content` is the caller's own pointer and is updated here. It may be null, on the first call or
// when the old widget is already gone; then `next` is simply added.
void replaceContent(Panel* card, QPointer<QWidget>& content, QWidget* next) {
  if (content) {
    // deleteLater leaves the old widget alive for a while, so it is taken out of the layout and
    // hidden first; otherwise both would show together.
    card->body()->removeWidget(content);
    content->hide();
    content->deleteLater();
  }
  content = next;
  card->body()->addWidget(next);
  next->show();  // at once, not on the next turn of the event loop
  // The card's height follows its new content: tell the enclosing layout,
  // which keeps the card's last height for its width otherwise.
  card->updateGeometry();
}

QWidget* ratingBlock(const Rating& rating) {
  QVBoxLayout* outer = nullptr;
  QWidget* block = column(12, &outer);
  block->setObjectName(QStringLiteral("review.rating"));
  outer->addWidget(hairlineRule());
  // Tested first, so a recorded rating wins even if `writingNote` is still set.
  if (rating.feedbackGiven) {
    outer->addWidget(plainLabel(QStringLiteral("Thanks \u2014 noted."), Lab::system(11.5), Lab::green));
    return block;
  }
  if (rating.writingNote) {
    QVBoxLayout* editorColumn = nullptr;
    QWidget* editorBox = column(7, &editorColumn);
    editorColumn->addWidget(
        plainLabel(QStringLiteral("What should it have said?"), Lab::system(11.5), Lab::textMid));
    auto* frame = new PaintedBox([](QPainter& p, const QRectF& r) {
      // A pen 1 wide is centred on its path; the half-point inset keeps the whole line inside the
      // box, from 0.5 to 99.5 in a width of 100.
      QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8);
      p.fillPath(shape, Lab::bgDeep);
      p.setPen(QPen(Lab::hairline, 1));
      p.drawPath(shape);
    });
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(6, 6, 6, 6);
    auto* editor = new QPlainTextEdit;
    editor->setObjectName(QStringLiteral("review.note"));
    editor->setAccessibleName(QStringLiteral("What should it have said?"));
    // Tab goes on to the next control; it is no character of a note.
    editor->setTabChangesFocus(true);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setFont(Lab::system(12));
    editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Style and viewport both give up their background, so the fill drawn by the frame shows
    // through.
    editor->viewport()->setAutoFillBackground(false);
    // Filled in before the connection below, so restoring the note does not report itself as an
    // edit.
    editor->setPlainText(rating.note);
    // Leaves room for the frame's margins of 6 above and below: a height of 54 gives an editor of
    // 42.
    editor->setFixedHeight(rating.editorHeight - 12);
    // The callback is copied, since `rating` may be gone by the time someone types. It must be set
    // whenever the editor is shown, because it is called unchecked.
    QObject::connect(editor, &QPlainTextEdit::textChanged, editor,
                     [editor, changed = rating.noteChanged] { changed(editor->toPlainText()); });
    frameLayout->addWidget(editor);
    frame->setFixedHeight(rating.editorHeight);
    editorColumn->addWidget(frame);
    QBoxLayout* buttons = nullptr;
    QWidget* buttonRow = row(8, &buttons);
    buttons->addWidget(new GhostButton(QStringLiteral("Save"), QStringLiteral("checkmark"), Lab::green,
                                       std::nullopt, rating.save));
    buttons->addWidget(new GhostButton(QStringLiteral("Cancel"), QStringLiteral("xmark"), Lab::taupe,
                                       std::nullopt, rating.cancel));
    buttons->addStretch(1);
    editorColumn->addWidget(buttonRow);
    outer->addWidget(editorBox);
    return block;
  }
  QBoxLayout* l = nullptr;
  QWidget* askRow = row(10, &l);
  l->addWidget(plainLabel(QStringLiteral("Was this right?"), Lab::system(11.5), Lab::taupe), 0, Qt::AlignVCenter);
  // The buttons take copies of the callbacks, so the Rating may be a local of the caller; whatever
  // the callbacks refer to must outlive the block.
  l->addWidget(new GhostButton(QStringLiteral("Yes"), QStringLiteral("hand.thumbsup"), Lab::green, std::nullopt,
                               rating.yes),
               0, Qt::AlignVCenter);
  l->addWidget(new GhostButton(QStringLiteral("No"), QStringLiteral("hand.thumbsdown"), Lab::accentHi, std::nullopt,
                               rating.no),
               0, Qt::AlignVCenter);
  l->addStretch(1);
  outer->addWidget(askRow);
  return block;
}

}  // namespace app::review
