/*
 * Turns scores into text and draws them as number columns, framed tiles, a bar and a spinner.
 * Rates come in as fractions, where 1 is 100%, while `delta` takes percentage points. Each figure
 * passes through textLine, which gives the painted text an accessible name, and the enclosing
 * column or tile gets one sentence joining label, value and caption. Value and caption carry the
 * same object names in every tile, so they have to be looked up within their own tile.
 */
#include "app/theme/ScoreWidgets.h"

#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/TextBlock.h"

namespace app {

TextBlock* textLine(const QString& text, const QFont& font, const QColor& color, const QString& id) {
  auto* t = new TextBlock(text, font, color);
  t->setAccessibleName(text);
  if (!id.isEmpty()) t->setObjectName(id);
  return t;
}

// Changes the block it is given and returns that same block, so it can be called as a statement or
// inside an expression.
TextBlock* keepOnOneLine(TextBlock* block) {
  block->setWrapping(false);
  block->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return block;
}

// An invalid colour, such as a default QColor, stands for "not chosen" and becomes taupe.
TextBlock* note(const QString& text, qreal size, const QColor& color, const QString& id) {
  return textLine(text, Lab::system(size), color.isValid() ? color : Lab::taupe, id);
}

namespace ScoreFormat {
// `format` must take exactly one double. Output beyond 63 characters is cut off, never written
// past the buffer.
QString number(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return QString::fromLatin1(buffer);
}
// Shows whole percents: 0.847 becomes 84.7 and reads "85%".
QString percent(double fraction) { return number("%.0f%%", fraction * 100); }
// Rounds to whole points but stays a double, ready for `delta`: 0.126 gives 13.
double points(double fractionDifference) { return std::round(fractionDifference * 100); }
QString count(int64_t n) { return QString::number(n); }
}  // namespace ScoreFormat

namespace {

// Works on its own copy of the font, so the caller's font keeps its spacing.
QFont tracked(QFont f, qreal spacing) {
  f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return f;
}

// The three-line column every number block shares.
QWidget* numberColumn(const QString& label, const QString& value, const QFont& valueFont, const QColor& tint,
                      const QString& sub, const QFont& labelFont = tracked(Lab::mono(9.5, QFont::Medium), 1.3),
                      const QFont& subFont = Lab::mono(10.5, QFont::Medium)) {
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  // Upper case is for the eye only; the column's accessible name below uses the label as it was
  // given.
  auto* l = textLine(label.toUpper(), labelFont, Lab::taupe);
  keepOnOneLine(l);
  column->addWidget(l);
  auto* v = textLine(value, valueFont, tint);
  keepOnOneLine(v);
  v->setObjectName(QStringLiteral("tile.value"));
  column->addWidget(v);
  auto* s = textLine(sub, subFont, Lab::textLow);
  s->setObjectName(QStringLiteral("tile.caption"));
  column->addWidget(s);
  // Read as one sentence, for example "Difference: +12 pts, training helped".
  w->setAccessibleName(label + QStringLiteral(": ") + value + QStringLiteral(", ") + sub);
  // Maximum makes the preferred width the upper limit, so spare room in a row goes elsewhere.
  w->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  return w;
}

}  // namespace

QWidget* bigNumber(const QString& label, double value, const QColor& tint, const QString& sub) {
  QWidget* w = numberColumn(label, ScoreFormat::percent(value), Lab::display(32, QFont::DemiBold), tint, sub);
  w->setObjectName(QStringLiteral("bigNumber.") + label);
  return w;
}

// Shows `value` exactly as given, for figures that are no percentage, and in a smaller font than
// bigNumber.
QWidget* bigNumberRaw(const QString& title, const QString& value, const QColor& tint, const QString& sub) {
  QWidget* w = numberColumn(title, value, Lab::display(22, QFont::DemiBold), tint, sub);
  w->setObjectName(QStringLiteral("bigNumber.") + title);
  return w;
}

// The sign is tested on the value as passed, but the figure is rounded for display. Pass whole
// points: 0.3 would read "+0 pts" beside "training helped".
QWidget* delta(double points) {
  const QColor tint = points > 0 ? Lab::green : points < 0 ? Lab::accent : Lab::taupe;
  const QString caption = points > 0   ? QStringLiteral("training helped")
                          : points < 0 ? QStringLiteral("training hurt")
                                       : QStringLiteral("no difference");
  QWidget* w = numberColumn(QStringLiteral("Difference"), ScoreFormat::number("%+.0f pts", points),
                            Lab::display(32, QFont::DemiBold), tint, caption);
  w->setObjectName(QStringLiteral("delta"));
  return w;
}

// Picks the colour and leaves the drawing to the overload below. The property keeps the verdict
// itself on the tile, where otherwise only a colour would tell it.
QWidget* trustTile(const QString& title, const QString& value, const QString& sub, bool bad) {
  QWidget* tile = trustTile(title, value, sub, bad ? Lab::accent : Lab::green);
  tile->setProperty("bad", bad);
  return tile;
}

QWidget* trustTile(const QString& title, const QString& value, const QString& sub, const QColor& valueColour) {
  auto* tile = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  tile->setObjectName(QStringLiteral("trustTile.") + title);
  tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(3);
  auto* t = textLine(title.toUpper(), tracked(Lab::mono(9, QFont::Medium), 1.2), Lab::taupe);
  column->addWidget(t);
  auto* v = textLine(value, Lab::display(22, QFont::DemiBold), valueColour);
  v->setObjectName(QStringLiteral("tile.value"));
  keepOnOneLine(v);
  column->addWidget(v);
  auto* s = textLine(sub, Lab::system(10.5), Lab::textLow);
  s->setObjectName(QStringLiteral("tile.caption"));
  column->addWidget(s);
  // Takes up spare height, so the lines stay at the top when a taller neighbour stretches the
  // tile.
  column->addStretch(1);
  tile->setAccessibleName(title + QStringLiteral(": ") + value + QStringLiteral(", ") + sub);
  return tile;
}

FieldBar::FieldBar(double rate, std::optional<double> baseRate, QWidget* parent)
    : QWidget(parent), rate_(rate), baseRate_(baseRate) {
  setFixedHeight(10);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setObjectName(QStringLiteral("fieldBar"));
}

QColor FieldBar::barColor() const {
  if (rate_ >= 0.9) return Lab::green;
  if (rate_ >= 0.6) return Lab::accentHi;
  return Lab::accent;
}

// Painted from back to front: the track, the base rate, then the rate. Rates are expected within 0
// to 1, as each is multiplied by the width: 0.75 of 200 fills 150.
void FieldBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = width(), h = height();
  p.setPen(Qt::NoPen);
  p.setBrush(Lab::surfaceHi);
  p.drawRoundedRect(QRectF(0, 0, w, h), h / 2, h / 2);
  if (baseRate_) {
    p.setBrush(withAlpha(Lab::taupe, 0.35));
    p.drawRoundedRect(QRectF(0, 0, *baseRate_ * w, h), h / 2, h / 2);
  }
  // The rate bar is 6 high in a widget of 10, so it starts at y 2 and leaves the base rate visible
  // above and below it.
  if (rate_ > 0) {
    p.setBrush(barColor());
    p.drawRoundedRect(QRectF(0, (h - 6) / 2, rate_ * w, 6), 3, 3);
  }
}

// Turns from construction until destruction, with no call to start or stop it. Twelve steps of 30
// degrees at 80 ms make one turn in 0.96 s.
SmallSpinner::SmallSpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setFixedSize(14, 14);
  setAccessibleName(QStringLiteral("Working"));
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
  timer_->start();
}

void SmallSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(angle_);
  // Opacity climbs from 0.15 at the first spoke to 1 at the last. The spokes stand 30 degrees
  // apart, the same as one timer step, so they seem to stay in place while the bright one moves on
  // clockwise with a fading tail.
  for (int i = 0; i < 12; ++i) {
    p.setPen(QPen(withAlpha(Lab::textLow, 0.15 + 0.85 * i / 11.0), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -6), QPointF(0, -3.5));
    p.rotate(30);
  }
}

}  // namespace app
