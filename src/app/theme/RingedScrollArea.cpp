#include "app/theme/RingedScrollArea.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QEvent>
#include <QPainter>

#include "app/theme/Lab.h"

namespace app {

namespace {
// Room for the ring outside the lines, so it is never drawn over them, and
// a little more: the ring's rounded corners reach in to about 3.5 px, and
// text laid out right under them looks pressed against the ring.
constexpr int kRingRoom = 6;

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

namespace {
// Text boxes are made in many places; each is settled once, as it is first
// shown, so none can be missed.
class OneFocusedTextBox : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Polish) return false;
    if (auto* box = qobject_cast<QPlainTextEdit*>(watched)) focusOnTheAreaOnly(box);
    else if (auto* rich = qobject_cast<QTextEdit*>(watched)) focusOnTheAreaOnly(rich);
    return false;
  }
};
}  // namespace

void installOneFocusedTextBox() {
  static OneFocusedTextBox* rule = nullptr;
  if (rule) return;
  rule = new OneFocusedTextBox(qApp);
  qApp->installEventFilter(rule);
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
