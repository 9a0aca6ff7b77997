/*
 * Builds and hand-paints the themed labels, panel, buttons, slider, disclosure row, seal and
 * grained background on top of Qt widgets. The buttons share LabButton, which holds the hover flag
 * and press scale, calls stateChanged when hover or enablement changes, and paints the subclass's
 * paintFace under the scale with the focus ring last. A button's sizeHint and its paintFace repeat
 * the same font, icon size and gap, so the two must change together. DisclosureRow reads its open
 * state from a binding, then builds or deletes its content to match.
 */
#include "app/theme/LabControls.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "app/theme/Icons.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "assistant/ServerText.h"

namespace app {

// ---- small pieces ------------------------------------------------------------

void setTextColor(QWidget* w, const QColor& color) {
  // Starts from the widget's current palette, so every role but WindowText keeps its colour.
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, color);
  w->setPalette(pal);
}

QString shownText(const QString& text) {
  // The limit counts UTF-8 bytes, not characters: "é" is 2 bytes and is passed with a limit of 3.
  const std::string whole = text.toStdString();
  // No cut here: each widget cuts to its own length.
  return QString::fromStdString(assistant::serverText(whole, whole.size() + 1));
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color) {
  // The label is made without a parent, so the caller must place it in a layout or delete it.
  auto* l = new QLabel(shownText(text));
  // Left to itself, QLabel guesses the format and would render text that looks like HTML as rich
  // text.
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  setTextColor(l, color);
  return l;
}

void followReadingOrder(QWidget* root) {
  // Hidden controls keep their place, for when they show.
  std::vector<QWidget*> order = readingOrder(root);
  // The root can be the first entry of its own order; it is dropped so that the chain links only
  // the controls inside it.
  if (!order.empty() && order.front() == root) order.erase(order.begin());
  // Each call puts the second widget right after the first, so the pairs must run front to back:
  // a, b, c gives (a, b), then (b, c). With no control or just one the loop does nothing.
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

QWidget* hairlineRule() {
  // Also without a parent. Only the height is fixed, so a layout is free to stretch the width.
  auto* rule = new PaintedBox([](QPainter& p, const QRectF& r) { p.fillRect(r, Lab::hairline); });
  rule->setFixedHeight(1);
  return rule;
}

// ---- LabLabel --------------------------------------------------------------

LabLabel::LabLabel(const QString& text, const QColor& color, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  QFont f = Lab::mono(10, QFont::Medium);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  setFont(f);
  // An invalid colour is how a caller asks for the default, textLow.
  setTextColor(this, color.isValid() ? color : Lab::textLow);
  setLabelText(text);
}

void LabLabel::setLabelText(const QString& text) {
  // The text is kept as given because upper-casing can't be undone: "ß" is shown as "SS".
  source_ = text;
  setText(text.toUpper());
}

// ---- LabGrain and LabBackground --------------------------------------------

namespace LabGrain {

// Scatters about one dot per 1100 square units, so 1100 by 100 gives 100 dots. The seed is fixed,
// so the same size always yields the same dots and the grain doesn't change between repaints.
std::vector<GrainDot> dots(qreal w, qreal h) {
  std::vector<GrainDot> out;
  // The fraction is dropped: 30 by 30 gives 0.81, hence no dots, and an empty size ends the same
  // way.
  const auto count = static_cast<long long>(w * h / 1100.0);
  if (count <= 0) return out;
  // The seed must not be zero, since the shifts and xors below would then give zero for ever.
  quint64 state = 0x9E3779B97F4A7C15ULL;
  auto draw = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Yields steps of 1/10000 from 0 to 0.9999, so a dot's corner never lands on the far edge
    // itself.
    return qreal(state % 10000) / 10000.0;
  };
  out.reserve(size_t(count));
  for (long long k = 0; k < count; ++k) {
    // The three draws stay separate statements to fix their order; swapping them would change the
    // whole pattern.
    const qreal x = w * draw();
    const qreal y = h * draw();
    // Ranges from 0.04 to just under 0.14; a draw of 0.5 gives 0.09.
    const qreal opacity = draw() * 0.1 + 0.04;
    out.push_back({x, y, opacity});
  }
  return out;
}

void paint(QPainter& p, qreal w, qreal h) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  for (const auto& d : dots(w, h)) {
    p.setBrush(withAlpha(Lab::ink, d.opacity));
    p.drawEllipse(QRectF(d.x, d.y, 1.1, 1.1));
  }
  p.restore();
}

}  // namespace LabGrain

LabBackground::LabBackground(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

void LabBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Lab::bg);
  const qreal dpr = devicePixelRatioF();
  // Rounded up to whole device pixels so the image covers the last partial one: 101 units at a
  // ratio of 1.5 are 151.5, hence 152.
  const QSize px(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
  // The grain is kept as an image, and the dots are worked out again only when the pixel size
  // changes.
  if (grain_.size() != px) {
    grain_ = QImage(px, QImage::Format_ARGB32_Premultiplied);
    // Must be set before the painter opens, so that the dots can be placed in the widget's logical
    // units.
    grain_.setDevicePixelRatio(dpr);
    grain_.fill(Qt::transparent);
    QPainter g(&grain_);
    LabGrain::paint(g, width(), height());
  }
  // Multiplies each dot's own opacity: a dot at 0.1 reaches the screen at 0.003.
  p.setOpacity(0.03);
  p.drawImage(QPointF(0, 0), grain_);
}

// ---- Panel ------------------------------------------------------------------

Panel::Panel(std::optional<QString> label, QWidget* parent) : QFrame(parent) {
  setObjectName(label ? QStringLiteral("panel.") + *label : QStringLiteral("panel"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);
  if (label) column->addWidget(new LabLabel(*label), 0, Qt::AlignLeft);
  // Added widgets go in this inner layout, which keeps them below the label and above the closing
  // stretch.
  body_ = new QVBoxLayout;
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(14);
  column->addLayout(body_);
  // A panel stretched taller than its content (beside a taller neighbour)
  // keeps the content at its top.
  column->addStretch(1);
  Lab::addShadow(this, Lab::shadow, 0.1, 14, 0, 6);
}

void Panel::addWidget(QWidget* w) { body_->addWidget(w); }

void Panel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Inset by half the rim's width: the stroke is centred on the outline, so its outer half would
  // otherwise be clipped by the widget's edge.
  Lab::paintGlass(p, Lab::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18), std::nullopt,
                  Lab::hairline, 1);
}

// ---- LabButton --------------------------------------------------------------

LabButton::LabButton(QWidget* parent) : QAbstractButton(parent), press_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  // Tab reaches the button, but a click does not take the focus from the control that has it.
  setFocusPolicy(Qt::TabFocus);
  press_->setDuration(120);
  press_->setEasingCurve(QEasingCurve::OutCubic);
  connect(press_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toReal();
    update();
  });
  connect(this, &QAbstractButton::pressed, this, [this] { animateScale(0.98); });
  connect(this, &QAbstractButton::released, this, [this] { animateScale(1.0); });
}

void LabButton::animateScale(qreal to) {
  if (!pressScales_) return;
  press_->stop();
  // Starts from the scale now shown, so a release halfway through the press, say at 0.99, grows
  // back from 0.99 without a jump.
  press_->setStartValue(scale_);
  press_->setEndValue(to);
  press_->start();
}

void LabButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  if (scale_ != 1) {
    const QPointF c = QRectF(rect()).center();
    // Moves the centre to the origin, scales, then moves it back, so the face shrinks towards its
    // middle: at 0.98 a 200 wide button is drawn from 2 to 198.
    p.translate(c);
    p.scale(scale_, scale_);
    p.translate(-c);
  }
  paintFace(p);
  if (hasFocus()) Lab::paintFocusRing(p, QRectF(rect()), 10);
}

LabSlider::LabSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {
  // Room for the ring clear of the handle.
  setMinimumHeight(sizeHint().height() + 8);
}

void LabSlider::paintEvent(QPaintEvent* e) {
  QSlider::paintEvent(e);
  if (!hasFocus()) return;
  QPainter p(this);
  Lab::paintFocusRing(p, QRectF(rect()), 8);
}

void LabButton::enterEvent(QEnterEvent* e) {
  // hoverCounts is asked once, on entry; its answer holds until the pointer leaves or enters
  // again.
  hovering_ = hoverCounts();
  stateChanged();
  update();
  QAbstractButton::enterEvent(e);
}

void LabButton::leaveEvent(QEvent* e) {
  hovering_ = false;
  stateChanged();
  update();
  QAbstractButton::leaveEvent(e);
}

void LabButton::changeEvent(QEvent* e) {
  // A change of enablement may come from a parent as well as from setEnabled; both arrive here, so
  // the subclass's look stays in step.
  if (e->type() == QEvent::EnabledChange) {
    stateChanged();
    update();
  }
  QAbstractButton::changeEvent(e);
}

// ---- GlowButton and GhostButton ---------------------------------------------

namespace {

struct FaceMetrics {
  QSizeF size;
  qreal iconSide;
};

// The smallest whole size that holds the row and its padding. A 60 wide title with a 16 wide icon,
// gap 9 and padX 22 needs 60 + 25 + 44 = 129. Rounding up keeps a later toSize from cutting a
// fraction off.
FaceMetrics measureFace(const QString& title, const QFont& font, bool hasIcon, qreal iconSize, qreal gap,
                        qreal padX, qreal padY) {
  const QFontMetricsF fm(font);
  const qreal iconSide = hasIcon ? Icons::boxFor(iconSize) : 0;
  const qreal w = fm.horizontalAdvance(title) + (hasIcon ? iconSide + gap : 0) + 2 * padX;
  const qreal h = std::max(fm.height(), iconSide) + 2 * padY;
  return {{std::ceil(w), std::ceil(h)}, iconSide};
}

// Draws icon and title as one centred row.
void paintLabel(QPainter& p, const QRectF& r, const QString& title, const QFont& font,
                const std::optional<QString>& icon, qreal iconSize, QFont::Weight iconWeight, qreal gap,
                const QColor& color) {
  const QFontMetricsF fm(font);
  const qreal iconSide = icon ? Icons::boxFor(iconSize) : 0;
  const qreal rowW = fm.horizontalAdvance(title) + (icon ? iconSide + gap : 0);
  // In a button at its hinted size this lands on the padding: an 85 wide row in 129 starts at 22.
  // A wider button shares the spare room between both sides.
  qreal x = r.center().x() - rowW / 2;
  if (icon) {
    Icons::paint(p, *icon, QRectF(x, r.center().y() - iconSide / 2, iconSide, iconSide), color, iconWeight);
    x += iconSide + gap;
  }
  p.setFont(font);
  p.setPen(color);
  // drawText takes the baseline, so the ascent is added to the top of the centred line.
  p.drawText(QPointF(x, r.center().y() - fm.height() / 2 + fm.ascent()), title);
}

QFont glowFont() { return Lab::system(15, QFont::Bold); }
QFont ghostFont() { return Lab::system(14, QFont::DemiBold); }

}  // namespace

GlowButton::GlowButton(const QString& title, std::optional<QString> icon, bool enabled, bool fullWidth,
                       std::optional<QString> id, std::function<void()> action, QWidget* parent)
    : LabButton(parent), icon_(std::move(icon)), id_(std::move(id)) {
  setText(title);
  setAccessibleName(title);
  setObjectName(id_ ? *id_ : title);
  setFont(glowFont());
  setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
  auto* shadow = new QGraphicsDropShadowEffect(this);
  setGraphicsEffect(shadow);
  setEnabled(enabled);
  // Needed even after setEnabled: a new button is already enabled, so passing true sends no change
  // event and the shadow would keep its default look. The effect has to be installed first, as
  // stateChanged returns without one.
  stateChanged();
}

void GlowButton::setTitle(const QString& title) {
  if (title == text()) return;
  setText(title);
  setAccessibleName(title);
  // Without an id the title doubles as the object name, so the name follows it.
  if (!id_) setObjectName(title);
  updateGeometry();
  update();
}

QSize GlowButton::sizeHint() const {
  return measureFace(text(), glowFont(), icon_.has_value(), 14, 9, 22, 12).size.toSize();
}

void GlowButton::stateChanged() {
  // The cast relies on the constructor's shadow being the only kind of effect ever set on this
  // button.
  auto* shadow = static_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
  if (!shadow) return;
  const bool hover = hovering();
  // Disabling turns the shadow transparent and leaves the effect in place, ready to be coloured
  // again.
  shadow->setColor(isEnabled() ? withAlpha(Lab::accent, hover ? 0.28 : 0.22) : QColor(Qt::transparent));
  shadow->setBlurRadius((hover ? 10 : 9) * 2);
  shadow->setOffset(0, 4);
}

void GlowButton::paintFace(QPainter& p) {
  const QRectF r = QRectF(rect());
  const QPainterPath shape = Lab::roundedRect(r, 14);
  const bool enabled = isEnabled();
  if (enabled) p.fillPath(shape, Lab::signal(r));
  else p.fillPath(shape, Lab::surfaceHi);
  paintLabel(p, r, text(), glowFont(), icon_, 14, QFont::Bold, 9, enabled ? Lab::onAccent : Lab::textLow);
  // Laid over the label too, so hovering lightens the whole face.
  if (enabled && hovering()) p.fillPath(shape, withAlpha(Lab::onAccent, 0.1));
  p.strokePath(Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 13.5),
               QPen(enabled ? withAlpha(Lab::onAccent, 0.16) : Lab::hairline, 1));
}

GhostButton::GhostButton(const QString& title, std::optional<QString> icon, QColor tint,
                         std::optional<QString> id, std::function<void()> action, QWidget* parent)
    : LabButton(parent), icon_(std::move(icon)), tint_(tint.isValid() ? tint : Lab::textHi) {
  setText(title);
  setAccessibleName(title);
  setObjectName(id ? *id : title);
  setFont(ghostFont());
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

QSize GhostButton::sizeHint() const {
  return measureFace(text(), ghostFont(), icon_.has_value(), 13, 8, 14, 9).size.toSize();
}

void GhostButton::paintFace(QPainter& p) {
  const QRectF r = QRectF(rect());
  const QPainterPath shape = Lab::roundedRect(r, 12);
  const bool enabled = isEnabled();
  if (enabled) {
    p.fillPath(shape, Lab::surface);
    // The tint is translucent, so the opaque surface beneath it decides how light the face looks.
    p.fillPath(shape, withAlpha(tint_, hovering() ? 0.13 : 0.07));
  } else {
    p.fillPath(shape, Lab::surfaceHi);
  }
  paintLabel(p, r, text(), ghostFont(), icon_, 13, QFont::DemiBold, 8, enabled ? tint_ : Lab::textLow);
  // The inset is half the 1.25 pen, and the radius shrinks by about as much (12 to 11.4) to keep
  // the rim parallel to the face's corners.
  p.strokePath(Lab::roundedRect(r.adjusted(0.625, 0.625, -0.625, -0.625), 11.4),
               QPen(enabled ? withAlpha(tint_, hovering() ? 0.6 : 0.42) : Lab::hairline, 1.25));
}

// ---- DisclosureRow -----------------------------------------------------------

namespace {

// The clickable line of a DisclosureRow. It holds only the chevron's angle; the row decides when
// it turns.
class DisclosureHeader : public LabButton {
 public:
  DisclosureHeader(const QString& title, QColor tint, QWidget* parent) : LabButton(parent), tint_(tint) {
    setText(title);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setTurn(qreal degrees) {
    turn_ = degrees;
    update();
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font12());
    const qreal icon = Icons::boxFor(11);
    // The 24 is 12 on either side, matching where paintFace puts the icon; the 18 is 9 above and 9
    // below.
    return QSizeF(std::ceil(icon + 8 + fm.horizontalAdvance(text()) + 24),
                  std::ceil(std::max(icon, fm.height()) + 18))
        .toSize();
  }

 protected:
  bool hoverCounts() const override { return true; }
  void paintFace(QPainter& p) override {
    const QRectF r = QRectF(rect());
    const QPainterPath shape = Lab::roundedRect(r, 10);
    p.fillPath(shape, hovering() ? withAlpha(tint_, 0.08) : Lab::surface);
    p.strokePath(Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 9.5),
                 QPen(withAlpha(tint_, hovering() ? 0.42 : 0.26), 1));
    const qreal icon = Icons::boxFor(11);
    const QRectF iconBox(12, r.center().y() - icon / 2, icon, icon);
    p.save();
    p.translate(iconBox.center());
    // Turns about the icon's own centre: 0 degrees points right, and 90, clockwise in Qt, points
    // down.
    p.rotate(turn_);
    p.translate(-iconBox.center());
    Icons::paint(p, QStringLiteral("chevron.right"), iconBox, tint_, QFont::Bold);
    p.restore();
    const QFont f = font12();
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(tint_);
    p.drawText(QPointF(iconBox.right() + 8, r.center().y() - fm.height() / 2 + fm.ascent()), text());
  }

 private:
  static QFont font12() { return Lab::system(12.5, QFont::DemiBold); }
  QColor tint_;
  qreal turn_ = 0;
};

}  // namespace

DisclosureRow::DisclosureRow(const QString& title, Binding<bool> expanded, QColor tint,
                             std::function<QWidget*()> content, QWidget* parent)
    : QWidget(parent), expanded_(std::move(expanded)), build_(std::move(content)),
      turn_(new QVariantAnimation(this)) {
  if (!tint.isValid()) tint = Lab::accentHi;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new DisclosureHeader(title, tint, this);
  header_ = header;
  column->addWidget(header_);
  turn_->setDuration(180);
  turn_->setEasingCurve(QEasingCurve::OutCubic);
  connect(turn_, &QVariantAnimation::valueChanged, this,
          [header](const QVariant& v) { header->setTurn(v.toReal()); });
  connect(header_, &QAbstractButton::clicked, this, &DisclosureRow::toggle);
  // Builds the content at once when the binding starts out open; the chevron is set without an
  // animation.
  sync();
  header->setTurn(expanded_.get() ? 90 : 0);
}

void DisclosureRow::toggle() {
  expanded_.set(!expanded_.get());
  // Read back after the set, so the row follows the value the binding really holds.
  const bool open = expanded_.get();
  turn_->stop();
  turn_->setStartValue(open ? 0.0 : 90.0);
  turn_->setEndValue(open ? 90.0 : 0.0);
  turn_->start();
  // Comes after the animation has started: sync leaves the chevron alone while it runs, and would
  // otherwise snap it to its final angle.
  sync();
}

// Brings content and chevron in line with the binding. Repeating it with nothing changed keeps the
// existing content.
void DisclosureRow::sync() {
  const bool open = expanded_.get();
  if (open && !content_ && build_) {
    // Runs on each opening, not once per row. If it returns null, the next sync while open calls
    // it again.
    content_ = build_();
    if (content_) static_cast<QVBoxLayout*>(layout())->addWidget(content_);
  } else if (!open && content_) {
    // Closing destroys the content along with any state its widgets held. The pointer must be
    // cleared, or the next opening would take the deleted widget for a live one.
    delete content_;
    content_ = nullptr;
  }
  if (turn_->state() != QAbstractAnimation::Running)
    static_cast<DisclosureHeader*>(header_)->setTurn(open ? 90 : 0);
}

// ---- SealMark ------------------------------------------------------------------

SealMark::SealMark(qreal size, qreal corner, QWidget* parent) : QWidget(parent), size_(size), corner_(corner) {
  // The widget takes whole units while painting uses the exact size, so 20.4 is drawn in a 20 unit
  // square.
  setFixedSize(int(std::round(size)), int(std::round(size)));
  Lab::addShadow(this, Lab::accent, 0.55, size * 0.2, 0, 3);
}

void SealMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, 0, size_, size_);
  p.fillPath(Lab::roundedRect(r, corner_), Lab::signal(r));
  const qreal glyph = Icons::boxFor(size_ * 0.55);
  Icons::paint(p, QStringLiteral("checkmark.seal"),
               QRectF(r.center().x() - glyph / 2, r.center().y() - glyph / 2, glyph, glyph), Qt::white,
               QFont::Bold);
}

}  // namespace app
