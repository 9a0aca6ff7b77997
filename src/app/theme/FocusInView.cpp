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

// Shows a widget whole each time it, or what it stands in, is moved or
// resized: a screen goes on laying itself out after a press (a run's panel
// appears, a status line grows above the control), past the passes that
// the first look settles. It watches until the user's next key, click or
// wheel turn (where the page stands is then the user's), or until the
// widget is hidden or, `whileFocused`, loses the focus.
class BringIntoView : public QObject {
 public:
  BringIntoView(QWidget* w, bool whileFocused) : QObject(w), w_(w), whileFocused_(whileFocused) {
    setObjectName(QStringLiteral("bringIntoView"));
    for (QWidget* at = w; at && !at->isWindow(); at = at->parentWidget()) at->installEventFilter(this);
    qApp->installEventFilter(this);
  }
  // The one watch on `w`: an earlier one ends.
  static void start(QWidget* w, bool whileFocused) {
    for (QObject* earlier : w->findChildren<QObject*>(QStringLiteral("bringIntoView"), Qt::FindDirectChildrenOnly))
      delete earlier;
    new BringIntoView(w, whileFocused);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (ended_) return false;
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
        end();
        break;
      case QEvent::Hide:
        if (watched == w_) end();
        break;
      case QEvent::FocusOut:
        if (watched == w_ && whileFocused_) end();
        break;
      case QEvent::Resize:
      case QEvent::Move: {
        auto* moved = watched->isWidgetType() ? static_cast<QWidget*>(watched) : nullptr;
        if (!moved || (moved != w_ && !moved->isAncestorOf(w_))) break;
        // A page moving in its view is the page scrolled, by whoever.
        if (event->type() == QEvent::Move && isScrolledPage(moved)) break;
        if (queued_) break;
        queued_ = true;
        // The page's scroll range follows a resize in the same pass.
        QTimer::singleShot(0, this, [this] {
          queued_ = false;
          if (!ended_ && w_->isVisible() && (!whileFocused_ || w_->hasFocus())) showWhole(w_);
        });
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  void end() {
    ended_ = true;
    deleteLater();
  }
  static bool isScrolledPage(QWidget* w) {
    QWidget* viewport = w->parentWidget();
    auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    return area && area->widget() == w;
  }

 private:
  QWidget* w_;
  bool whileFocused_;
  bool queued_ = false;
  bool ended_ = false;
};

class FocusInView : public QObject {
 public:
  using QObject::QObject;

  // Shows `w` whole now and once more when the layouts have settled.
  void show(QWidget* w) {
    QPointer<QWidget> held = w;
    showWhole(w);
    BringIntoView::start(w, true);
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
  showWhole(w);
  BringIntoView::start(w, false);
  QTimer::singleShot(0, w, [held = QPointer<QWidget>(w)] {
    if (theRule) theRule->settleLayouts();
    if (held && held->isVisible()) showWhole(held);
  });
}

}  // namespace app
