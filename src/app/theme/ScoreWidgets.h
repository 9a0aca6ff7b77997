#pragma once
// The number tiles and small pieces the Score step's result panels share:
// the big percentage block, its raw-text twin, the difference block, the
// trust tile, the field bar, a small spinner and wrapping notes. Every piece
// carries its text as its accessible name.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <optional>

class QTimer;

namespace app {

class TextBlock;

// A block of plain text that wraps, readable by a screen reader.
TextBlock* textLine(const QString& text, const QFont& font, const QColor& color, const QString& id = {});
// The block kept on one line at its natural width (a wrapping block gives
// way to its neighbours; this one takes its own width first).
TextBlock* keepOnOneLine(TextBlock* block);
// A wrapping note in the system face.
TextBlock* note(const QString& text, qreal size = 11, const QColor& color = QColor(), const QString& id = {});

namespace ScoreFormat {
// One number through a printf format (the process runs with the "C" numeric
// locale); unlike QString::asprintf it keeps the sign of a negative zero.
QString number(const char* format, double value);
// "%.0f%%" of fraction x 100.
QString percent(double fraction);
// Percentage points of a difference of two fractions, halves away from zero;
// the sign of a difference that rounds to zero is kept (-0).
double points(double fractionDifference);
QString count(int64_t n);
}  // namespace ScoreFormat

// Label in capitals, the fraction as a whole percentage (display 32), caption.
QWidget* bigNumber(const QString& label, double value, const QColor& tint, const QString& sub);
// The same with a value already formatted, in a smaller face (display 22).
QWidget* bigNumberRaw(const QString& title, const QString& value, const QColor& tint, const QString& sub);
// "DIFFERENCE" with "%+.0f pts" and what it means.
QWidget* delta(double points);
// A bordered tile: title, value (accent when bad, green otherwise), caption.
QWidget* trustTile(const QString& title, const QString& value, const QString& sub, bool bad);
// The same with its figure in `valueColour`: neither good nor bad where
// there was nothing to measure.
QWidget* trustTile(const QString& title, const QString& value, const QString& sub, const QColor& valueColour);

// A field's rate on a track, with the base model's rate faint behind it.
class FieldBar : public QWidget {
 public:
  FieldBar(double rate, std::optional<double> baseRate, QWidget* parent = nullptr);
  QColor barColor() const;
  std::optional<double> baseRate() const { return baseRate_; }
  QSize sizeHint() const override { return {120, 10}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double rate_;
  std::optional<double> baseRate_;
};

// A small indeterminate spinner.
class SmallSpinner : public QWidget {
 public:
  explicit SmallSpinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer* timer_;
  int angle_ = 0;
};

}  // namespace app
