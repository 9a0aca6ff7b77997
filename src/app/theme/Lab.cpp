#include "app/theme/Lab.h"
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace app {

QColor colorFromHex(quint32 rgb) {
  return QColor::fromRgb(int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF));
}

QColor withAlpha(QColor c, qreal opacity) {
  c.setAlphaF(float(c.alphaF() * opacity));
  return c;
}

namespace Lab {

QLinearGradient signal(const QRectF& r) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, accent);
  g.setColorAt(1, accentHi);
  return g;
}

qreal pointSize(qreal logicalPixels) {
  qreal dpi = 96.0;
  if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
  if (dpi <= 0) dpi = 96.0;
  return logicalPixels * 72.0 / dpi;
}

namespace {
// Installed by scripts/setup (fonts-dejavu-core): a plain sans for the
// interface, its monospaced cut for code and captions, and its serif for
// display titles.
QFont make(const char* family, QFont::StyleHint hint, qreal size, QFont::Weight weight) {
  QFont f;
  f.setFamilies({QString::fromLatin1(family)});
  f.setStyleHint(hint);
  f.setPointSizeF(pointSize(size));
  f.setWeight(weight);
  return f;
}
}  // namespace

QFont system(qreal size, QFont::Weight weight) { return make("DejaVu Sans", QFont::SansSerif, size, weight); }
QFont mono(qreal size, QFont::Weight weight) { return make("DejaVu Sans Mono", QFont::Monospace, size, weight); }
QFont display(qreal size, QFont::Weight weight) { return make("DejaVu Serif", QFont::Serif, size, weight); }

void installFonts() { QApplication::setFont(system(13)); }

QPainterPath roundedRect(const QRectF& r, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

void paintFocusRing(QPainter& p, const QRectF& bounds, qreal radius) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  // Two tones, so one of them stands out on any face: the accent on the
  // light controls, the white just inside it on those filled with the accent.
  p.setPen(QPen(accent, 2));
  const QRectF ring = bounds.adjusted(1, 1, -1, -1);
  p.drawPath(roundedRect(ring, std::min(radius, ring.height() / 2)));
  p.setPen(QPen(onAccent, 1.5));
  const QRectF inner = bounds.adjusted(2.75, 2.75, -2.75, -2.75);
  p.drawPath(roundedRect(inner, std::max<qreal>(0, std::min(radius - 1.75, inner.height() / 2))));
  p.restore();
}

void paintGlass(QPainter& p, const QPainterPath& shape, std::optional<QColor> tint, const QColor& rim,
                qreal rimWidth) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (tint) p.fillPath(shape, *tint);
  p.fillPath(shape, surface);
  p.strokePath(shape, QPen(rim, rimWidth));
  p.restore();
}

void addShadow(QWidget* w, const QColor& color, qreal opacity, qreal blurRadius, qreal dx, qreal dy) {
  auto* effect = new QGraphicsDropShadowEffect(w);
  effect->setColor(withAlpha(color, opacity));
  effect->setBlurRadius(blurRadius * 2);  // Qt's radius spans the whole fade, about twice a Gaussian radius
  effect->setOffset(dx, dy);
  w->setGraphicsEffect(effect);
}

}  // namespace Lab
}  // namespace app
