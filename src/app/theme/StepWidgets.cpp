/*
 * Assembles the widgets that step screens share from labels, TextBlocks and painted boxes. The
 * free functions return a widget without a parent, so the layout or parent it is added to has to
 * take it over. The stepper holds no number: a press runs a callback, and setCan() then says which
 * directions are still open. bound() closes that loop by itself over a Binding. Each button keeps
 * its own flag beside Qt's enabled state, since the two differ while a button at its bound has the
 * focus.
 */
#include "app/theme/StepWidgets.h"

#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/TextBlock.h"

namespace app {

QWidget* stepHeader(const QString& eyebrow, const QString& title, const QString& subtitle) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("stepHeader"));
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(new LabLabel(eyebrow), 0, Qt::AlignLeft);
  auto* titleText = new TextBlock(title, Lab::display(26, QFont::DemiBold), Lab::ink);
  titleText->setObjectName(QStringLiteral("stepHeader.title"));
  column->addWidget(titleText);
  auto* sub = new TextBlock(subtitle, Lab::system(14), Lab::textMid);
  sub->setObjectName(QStringLiteral("stepHeader.subtitle"));
  sub->setLineSpacing(3);
  // The cap limits the text, not the widget: in a column 900 wide the subtitle still wraps at 620
  // and starts at the left edge.
  sub->setMaxTextWidth(620);
  column->addWidget(sub);
  return w;
}

QWidget* errorBox(const QString& message) {
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    // A pen 1 wide is centred on its path, so the half-pixel inset keeps the border inside the
    // box: for a width of 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 12);
    p.fillPath(shape, Lab::accentSoft);
    p.strokePath(shape, QPen(withAlpha(Lab::accent, 0.2), 1));
  });
  box->setObjectName(QStringLiteral("errorBox"));
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(8);
  row->addWidget(new IconView(QStringLiteral("exclamationmark.triangle.fill"), 13, Lab::accentHi), 0,
                 Qt::AlignTop);
  auto* text = plainLabel(message, Lab::system(12.5), Lab::textMid);
  text->setObjectName(QStringLiteral("errorBox.message"));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The stretch gives the message all the width the icon leaves, and the top alignment of both
  // keeps the icon beside the first line when the message wraps.
  row->addWidget(text, 1, Qt::AlignTop);
  return box;
}

// Only exactly 1 takes the singular; zero and negative counts take `many`, as in "0 examples".
QString counted(int64_t n, const QString& one, const QString& many) {
  return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

QString lossFigure(double loss) { return QString::asprintf("%.3f", loss); }

QWidget* plainGrid(const std::vector<std::pair<QString, QString>>& rows) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("plainGrid"));
  auto* grid = new QGridLayout(w);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(22);
  grid->setVerticalSpacing(6);
  const QFont font = Lab::mono(12.5, QFont::Medium);
  int r = 0;
  for (const auto& [label, value] : rows) {
    grid->addWidget(plainLabel(label, font, Lab::taupe), r, 0, Qt::AlignLeft);
    grid->addWidget(plainLabel(value, font, Lab::ink), r, 1, Qt::AlignLeft);
    ++r;
  }
  // Column 2 holds no widget. Its stretch soaks up the spare width, so the label and value columns
  // stay as wide as their content and sit together at the left.
  grid->setColumnStretch(2, 1);
  return w;
}

// ---- PMStepper ---------------------------------------------------------------

namespace {

class StepperButton : public LabButton {
 public:
  StepperButton(const QString& symbol, QWidget* parent) : LabButton(parent), symbol_(symbol) {
    setObjectName(symbol);
    setAccessibleName(symbol);
    setFixedSize(26, 24);
  }

  // A button that cannot move the value goes off, except while it holds the
  // keyboard: then it stays where the user put it, a press does nothing,
  // and it says it is at its bound; it goes off once the focus leaves it.
  void setCan(bool can) {
    can_ = can;
    // Qt moves the focus on when the focused widget is disabled, which would throw a keyboard user
    // off the button on reaching the bound. focusOutEvent() does the disabling later.
    setEnabled(can || hasFocus());
    const QString bound = can ? QString()
                          : symbol_ == u"plus" ? QStringLiteral("Already at the highest")
                                               : QStringLiteral("Already at the lowest");
    if (accessibleDescription() != bound) setAccessibleDescription(bound);
    // Needed even when the enabled state did not change: a focused button at its bound stays
    // enabled, but paintFace() draws it differently.
    update();
  }
  bool can() const { return can_; }

 protected:
  // Finishes what setCan() put off. When the focus goes to another window or a popup the button
  // stays enabled, because a disabled button could not take the focus back afterwards.
  void focusOutEvent(QFocusEvent* e) override {
    LabButton::focusOutEvent(e);
    // Another window in front takes the focus for a while, not for good.
    if (!can_ && e->reason() != Qt::ActiveWindowFocusReason && e->reason() != Qt::PopupFocusReason) setEnabled(false);
  }

  void paintFace(QPainter& p) override {
    const QRectF r = QRectF(rect());
    // Both conditions count, so a button kept enabled only for its focus already looks switched
    // off.
    const bool enabled = isEnabled() && can_;
    p.fillPath(Lab::roundedRect(r, 8), Lab::surface);
    // The radius shrinks with the inset, 8 - 0.5 = 7.5, so the border's corners stay concentric
    // with the fill's.
    p.strokePath(Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7.5),
                 QPen(enabled ? withAlpha(Lab::accentHi, 0.32) : Lab::hairline, 1));
    const qreal icon = Icons::boxFor(11);
    Icons::paint(p, symbol_, QRectF(r.center().x() - icon / 2, r.center().y() - icon / 2, icon, icon),
                 enabled ? Lab::accentHi : Lab::textLow, QFont::Bold);
  }

 private:
  QString symbol_;
  bool can_ = true;
};

}  // namespace

// An empty callback is simply not connected; bound() relies on that to attach its own handlers.
PMStepper::PMStepper(bool canDown, bool canUp, std::function<void()> down, std::function<void()> up,
                     QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("stepper"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  minus_ = new StepperButton(QStringLiteral("minus"), this);
  plus_ = new StepperButton(QStringLiteral("plus"), this);
  row->addWidget(minus_);
  row->addWidget(plus_);
  auto* minus = static_cast<StepperButton*>(minus_);
  auto* plus = static_cast<StepperButton*>(plus_);
  // The check on can() matters because a focused button at its bound is still enabled and still
  // emits clicked. The captured button is a child of the stepper, so it lives as long as the
  // connection's context.
  if (down) connect(minus_, &QAbstractButton::clicked, this, [down, minus] {
    if (minus->can()) down();
  });
  if (up) connect(plus_, &QAbstractButton::clicked, this, [up, plus] {
    if (plus->can()) up();
  });
  setCan(canDown, canUp);
}

void PMStepper::setButtonNames(const QString& down, const QString& up) {
  minus_->setAccessibleName(down);
  plus_->setAccessibleName(up);
}

// The casts hold because the constructor puts nothing but StepperButtons into these two members.
void PMStepper::setCan(bool canDown, bool canUp) {
  static_cast<StepperButton*>(minus_)->setCan(canDown);
  static_cast<StepperButton*>(plus_)->setCan(canUp);
}

PMStepper* PMStepper::bound(Binding<int> value, int lower, int upper, int step, QWidget* parent) {
  auto* stepper = new PMStepper(false, false, {}, {}, parent);
  // Reads the value afresh through the binding. It runs at creation and after a press, so a change
  // made elsewhere shows on the buttons only after the next press or a setCan() from outside.
  auto refresh = [stepper, value, lower, upper] {
    const int v = value.get();
    stepper->setCan(v > lower, v < upper);
  };
  connect(stepper->minus_, &QAbstractButton::clicked, stepper, [value, lower, step, refresh] {
    // Tests the live value, not the button's state, which may be out of date. With lower 4 and
    // step 3, a value of 5 becomes max(4, 2) = 4, and the refresh then closes the minus button.
    if (value.get() > lower) value.set(steppedDown(value.get(), lower, step));
    refresh();
  });
  connect(stepper->plus_, &QAbstractButton::clicked, stepper, [value, upper, step, refresh] {
    // The last step may be shorter than `step`: 9 with upper 10 and step 4 becomes 10. A value
    // already above `upper` is left alone here, and only minus brings it down.
    if (value.get() < upper) value.set(steppedUp(value.get(), upper, step));
    refresh();
  });
  refresh();
  return stepper;
}

// ---- ExamplePairCard ---------------------------------------------------------

QString ExamplePairCard::flattened(const QString& input) {
  QString out = input;
  // Each line feed is replaced on its own, so a blank line in the input leaves two separators in a
  // row.
  out.replace(QLatin1Char('\n'), QStringLiteral(" \u00B7 "));
  return out;
}

ExamplePairCard::ExamplePairCard(const QString& input, const QString& answer, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("examplePair"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  QFont caption = Lab::mono(8.5, QFont::Medium);
  caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  column->addWidget(plainLabel(QStringLiteral("MESSY INPUT"), caption, Lab::taupe));
  // Flattening comes first so that the limit of three lines counts wrapped lines; otherwise an
  // input of many short lines would show only its first few.
  input_ = new TextBlock(flattened(input), Lab::mono(10, QFont::Medium), Lab::textMid);
  input_->setObjectName(QStringLiteral("examplePair.input"));
  input_->setLineSpacing(2);
  input_->setMaxLines(3);
  column->addWidget(input_);
  auto* arrowRow = new QHBoxLayout;
  arrowRow->setSpacing(5);
  arrowRow->addWidget(new IconView(QStringLiteral("arrow.down"), 9, Lab::accent, QFont::Bold));
  arrowRow->addWidget(plainLabel(QStringLiteral("THE ANSWER"), caption, Lab::taupe));
  arrowRow->addStretch(1);
  column->addLayout(arrowRow);
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    Lab::paintGlass(p, Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10), std::nullopt, Lab::hairline, 1);
  });
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(10, 8, 10, 8);
  answer_ = plainLabel(answer, Lab::mono(10, QFont::Medium), Lab::ink);
  answer_->setObjectName(QStringLiteral("examplePair.answer"));
  // Unlike the input, the answer has no line limit, so the card grows in height with a long
  // answer.
  answer_->setWordWrap(true);
  answer_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  boxLayout->addWidget(answer_);
  column->addWidget(box);
}

}  // namespace app
