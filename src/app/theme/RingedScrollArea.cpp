#include "app/theme/RingedScrollArea.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>

#include "app/theme/Lab.h"

namespace app {

namespace {
// Room for the ring outside the lines, so it is never drawn over them.
constexpr int kRingRoom = 3;

// Read as a pane of lines: a plain scroll area reads as a filler.
QAccessibleInterface* paneFactory(const QString&, QObject* object) {
  if (auto* area = dynamic_cast<RingedScrollArea*>(object)) return new QAccessibleWidget(area, QAccessible::Pane);
  return nullptr;
}
}  // namespace

void focusOnTheAreaOnly(QAbstractScrollArea* area) {
  // Clicks on the viewport still reach the area: it is the nearest widget
  // that takes a click's focus.
  area->viewport()->setFocusProxy(nullptr);
  area->viewport()->setFocusPolicy(Qt::NoFocus);
}

RingedScrollArea::RingedScrollArea(const QString& name, QWidget* parent) : QScrollArea(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(paneFactory);
    return true;
  }();
  (void)installed;
  setAccessibleName(name);
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  setViewportMargins(kRingRoom, kRingRoom, kRingRoom, kRingRoom);
  focusOnTheAreaOnly(this);
}

bool RingedScrollArea::event(QEvent* e) {
  const bool handled = QScrollArea::event(e);
  if (e->type() == QEvent::Paint && hasFocus()) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Lab::paintFocusRing(p, QRectF(rect()), 8);
  }
  return handled;
}

void RingedScrollArea::focusInEvent(QFocusEvent* e) {
  QScrollArea::focusInEvent(e);
  update();
}

void RingedScrollArea::focusOutEvent(QFocusEvent* e) {
  QScrollArea::focusOutEvent(e);
  update();
}

}  // namespace app
