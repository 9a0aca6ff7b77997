/*
 * Paints a spinner and sets it beside a line of text. A timer, run by the widget's show and hide
 * events, advances the angle and asks for a repaint, which passes the angle to the shared ring
 * painter.
 */
#include "app/theme/BusyRow.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"

namespace app {

void paintBusyRing(QPainter& p, const QRectF& ring, qreal angle) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Lab::hairline, 2));
  p.drawEllipse(ring);
  p.setPen(QPen(Lab::textLow, 2, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Negating the angle
  // makes the arc turn clockwise: 30 starts at -480 and spans 1600, a tail of 100 degrees behind
  // the head.
  p.drawArc(ring, int(-angle * 16), 100 * 16);
}

BusyIndicator::BusyIndicator(int side, QWidget* parent, qreal inset) : QWidget(parent), inset_(inset) {
  setFixedSize(side, side);
  setAccessibleName(QStringLiteral("In progress"));
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintBusyRing(p, QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_), angle_);
}

QWidget* busyRow(const QString& text, qreal size) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("busy"));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new BusyIndicator(14), 0, Qt::AlignVCenter);
  auto* label = plainLabel(text, Lab::system(size), Lab::textLow);
  label->setObjectName(QStringLiteral("busy.text"));
  row->addWidget(label, 0, Qt::AlignVCenter);
  row->addStretch(1);
  return w;
}

}  // namespace app
