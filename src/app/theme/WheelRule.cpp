#include "app/theme/WheelRule.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace app {

namespace {

// The slider, spin box or menu `w` is or is part of (a spin box's edit
// field, a menu's), if any. A scroll bar is the page's own, not a control in it.
QWidget* valueControl(QWidget* w) {
  for (QWidget* at = w; at; at = at->parentWidget()) {
    if (qobject_cast<QScrollBar*>(at)) return nullptr;
    if (qobject_cast<QAbstractSlider*>(at) || qobject_cast<QAbstractSpinBox*>(at) || qobject_cast<QComboBox*>(at))
      return at;
    if (at->isWindow()) break;
  }
  return nullptr;
}

QAbstractScrollArea* pageOf(QWidget* control) {
  for (QWidget* at = control->parentWidget(); at; at = at->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(at)) {
      if (area->viewport() && area->viewport()->isAncestorOf(control)) return area;
    }
    if (at->isWindow()) break;
  }
  return nullptr;
}

// The scrolling page whose viewport holds `watched`, when `watched` is a
// slider, spin box or menu (or a part of one) that lacks the focus and so
// hands the wheel on; none otherwise.
QAbstractScrollArea* wheelGoesPast(QObject* watched) {
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w) return nullptr;
  QWidget* control = valueControl(w);
  if (!control || control->hasFocus() || control->isAncestorOf(QApplication::focusWidget())) return nullptr;
  return pageOf(control);
}

class WheelRule : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish) {
      // A wheel turned over it must not give it the focus (and so the value).
      if (auto* w = qobject_cast<QWidget*>(watched); w && valueControl(w) == w &&
                                                    (w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
        w->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    if (event->type() != QEvent::Wheel) return false;
    QAbstractScrollArea* area = wheelGoesPast(watched);
    if (!area) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPointF at = area->viewport()->mapFromGlobal(wheel->globalPosition());
    QWheelEvent handed(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                       wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
    QCoreApplication::sendEvent(area->viewport(), &handed);
    return true;
  }
};

}  // namespace

void installWheelRule() {
  static WheelRule* rule = nullptr;
  if (rule) return;
  rule = new WheelRule(qApp);
  qApp->installEventFilter(rule);
}

}  // namespace app
