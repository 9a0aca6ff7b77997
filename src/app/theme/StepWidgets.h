#pragma once
// The building blocks step screens share: the header of every step, the
// inline error panel, the two-column table, the minus-and-plus stepper and
// the card of one input-and-answer example.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app/theme/LabControls.h"

class QLabel;

namespace app {

class TextBlock;

// A count and its word, the word singular for one: "1 example", "3 examples".
QString counted(int64_t n, const QString& one, const QString& many);
// A loss as every screen writes it ("1.234"): one rounding for one figure.
QString lossFigure(double loss);

// Eyebrow (a `LabLabel`), serif title and a wrapping subtitle, at most 620 wide.
QWidget* stepHeader(const QString& eyebrow, const QString& title, const QString& subtitle);

// The message beside a warning symbol on a soft accent card; the message can
// be selected and copied.
QWidget* errorBox(const QString& message);

// Labels and values in two mono columns, one row per pair in list order.
QWidget* plainGrid(const std::vector<std::pair<QString, QString>>& rows);

// Minus and plus buttons without a number of their own.
class PMStepper : public QWidget {
  Q_OBJECT
 public:
  PMStepper(bool canDown, bool canUp, std::function<void()> down, std::function<void()> up,
            QWidget* parent = nullptr);
  // A stepper over a value its caller owns, kept within lower..upper.
  static PMStepper* bound(Binding<int> value, int lower, int upper, int step, QWidget* parent = nullptr);
  static int steppedDown(int value, int lower, int step) { return std::max(lower, value - step); }
  static int steppedUp(int value, int upper, int step) { return std::min(upper, value + step); }

  void setCan(bool canDown, bool canUp);
  // What a screen reader calls the two buttons: what they change ("Fewer
  // rounds", "More rounds"), never the bare symbols.
  void setButtonNames(const QString& down, const QString& up);
  QAbstractButton* minusButton() const { return minus_; }
  QAbstractButton* plusButton() const { return plus_; }

 private:
  QAbstractButton* minus_;
  QAbstractButton* plus_;
};

// One example: its input flattened to at most three lines, then its answer
// in a white box, uncut.
class ExamplePairCard : public QWidget {
  Q_OBJECT
 public:
  ExamplePairCard(const QString& input, const QString& answer, QWidget* parent = nullptr);
  // The input as shown on one line: every line feed becomes " · ".
  static QString flattened(const QString& input);
  TextBlock* inputText() const { return input_; }
  QLabel* answerText() const { return answer_; }

 private:
  TextBlock* input_;
  QLabel* answer_;
};

}  // namespace app
