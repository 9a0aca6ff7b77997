#include "app/theme/FocusInView.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>

namespace app {

namespace {

// A little room around the control, so its focus ring shows too.
constexpr int kMargin = 8;
// Layouts that keep asking for another pass (a bar that comes and goes)
// are left to the event loop after this many.
constexpr int kMostLayoutRounds = 16;

// Scrolls each page `w` is in, innermost first, until `w` shows whole (its
// top first where it is taller than the page).
void showWhole(QWidget* w) {
  for (QWidget* at = w->parentWidget(); at; at = at->parentWidget()) {
    if (at->isWindow()) break;
    auto* area = qobject_cast<QScrollArea*>(at);
    if (!area || !area->widget() || !area->widget()->isAncestorOf(w)) continue;
    area->ensureWidgetVisible(w, kMargin, kMargin);
  }
}

class FocusInView : public QObject {
 public:
  using QObject::QObject;

  // Shows `w` whole now and once more when the layouts have settled.
  void show(QWidget* w) {
    QPointer<QWidget> held = w;
    showWhole(w);
    // A control handed the focus as its screen changes may not stand in its
    // place yet: once the layouts have settled, once more.
    QTimer::singleShot(0, w, [this, held] {
      if (!held || !held->hasFocus()) return;
      settleLayouts();
      if (held && held->hasFocus()) showWhole(held);
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++layoutsRun_;
    if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason == Qt::MouseFocusReason || reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason)
      return false;
    show(static_cast<QWidget*>(watched));
    return false;
  }

 public:
  // A change deep in a page (a line added, a text wrapped anew at another
  // width, a button retitled above the control) reaches the page's scroll
  // range one layout level per pass of the event loop: each layout that runs
  // asks its parent's for a pass. Until the last has run, neither the
  // control's place in the page nor how far the page scrolls is known, so
  // the layouts waiting anywhere run now, round after round, until none asks
  // for another.
  void settleLayouts() {
    for (int round = 0; round < kMostLayoutRounds; ++round) {
      layoutsRun_ = 0;
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      if (layoutsRun_ == 0) return;
    }
  }

 private:
  // Layout requests delivered since the count was last cleared.
  int layoutsRun_ = 0;
};

FocusInView* theRule = nullptr;

// Shows a widget whole each time it or a page it is in is laid out anew,
// until the user's next key, click or wheel turn (then where the page stands
// is the user's), or until it is hidden.
class BringIntoView : public QObject {
 public:
  explicit BringIntoView(QWidget* w) : QObject(w), w_(w) {
    setObjectName(QStringLiteral("bringIntoView"));
    w->installEventFilter(this);
    for (QWidget* at = w->parentWidget(); at && !at->isWindow(); at = at->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(at); area && area->widget()) area->widget()->installEventFilter(this);
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
        deleteLater();
        break;
      case QEvent::Hide:
        if (watched == w_) deleteLater();
        break;
      case QEvent::Resize:
      case QEvent::Move:
        if (watched == w_ || (watched->isWidgetType() && static_cast<QWidget*>(watched)->isAncestorOf(w_))) {
          QPointer<QWidget> held = w_;
          // The page's scroll range follows its resize in the same pass.
          QTimer::singleShot(0, this, [held] {
            if (held && held->isVisible()) showWhole(held);
          });
        }
        break;
      default: break;
    }
    return false;
  }

 private:
  QWidget* w_;
};

}  // namespace

void installFocusInView() {
  if (theRule) return;
  theRule = new FocusInView(qApp);
  qApp->installEventFilter(theRule);
}

void handFocus(QWidget* w, Qt::FocusReason reason) {
  if (!w) return;
  // Already held: no focus event comes, but the screen may have moved it.
  if (w->hasFocus() && theRule) theRule->show(w);
  else w->setFocus(reason);
}

void bringIntoView(QWidget* w) {
  if (!w) return;
  // Any earlier watch on it ends: one is enough.
  for (QObject* earlier : w->findChildren<QObject*>(QStringLiteral("bringIntoView"), Qt::FindDirectChildrenOnly))
    delete earlier;
  showWhole(w);
  new BringIntoView(w);
  QTimer::singleShot(0, w, [held = QPointer<QWidget>(w)] {
    if (theRule) theRule->settleLayouts();
    if (held && held->isVisible()) showWhole(held);
  });
}

}  // namespace app
