#include "app/theme/FocusInView.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace app {

namespace {

// A little room around the control, so its focus ring shows too.
constexpr int kMargin = 8;
// Layouts that keep asking for another pass (a bar that comes and goes)
// are left to the event loop after this many.
constexpr int kMostLayoutRounds = 16;

// Whether `w` is the control its window gives the keys to, active or not
// (behind a sheet or a file panel, the window keeps its focus control).
bool holdsFocus(const QWidget* w) { return w->window()->focusWidget() == w; }

// Where each page `w` is in stood, innermost first.
using PageStarts = std::vector<std::pair<QPointer<QScrollArea>, QPoint>>;
PageStarts pagesOf(QWidget* w) {
  PageStarts pages;
  for (QWidget* at = w->parentWidget(); at; at = at->parentWidget()) {
    if (at->isWindow()) break;
    auto* area = qobject_cast<QScrollArea*>(at);
    if (!area || !area->widget() || !area->widget()->isAncestorOf(w)) continue;
    pages.emplace_back(area, QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value()));
  }
  return pages;
}

// The scroll value nearest `from` at which the span [start, start + length)
// of a page shows whole in a view `view` long, with the margin; its start
// where it is longer than the view.
int nearestShowing(int from, int start, int length, int view) {
  const int least = start + length + kMargin - view;
  const int most = start - kMargin;
  return least > most ? most : std::clamp(from, least, most);
}

// Scrolls each page `w` is in, innermost first, until `w` shows whole, each
// page moved as little as it can be from where it stood in `from`: a page
// that moved to show the control while something above it stood taller for
// a while moves back as far as the control allows.
void showWhole(QWidget* w, const PageStarts& from) {
  for (const auto& [area, start] : from) {
    if (!area || !area->widget() || !area->widget()->isAncestorOf(w)) continue;
    const QRect r(w->mapTo(area->widget(), QPoint(0, 0)), w->size());
    const QSize view = area->viewport()->size();
    area->horizontalScrollBar()->setValue(nearestShowing(start.x(), r.x(), r.width(), view.width()));
    area->verticalScrollBar()->setValue(nearestShowing(start.y(), r.y(), r.height(), view.height()));
  }
}

// Shows a widget whole each time it, or what it stands in, is moved or
// resized: a screen goes on laying itself out after a press (a run's panel
// appears, a status line grows above the control), past the passes that
// the first look settles. Each page is moved as little as it can be from
// where it stood when the watch began, so a page that followed the control
// down while something above it stood taller for a while moves back up once
// that has gone. What another hand did to a page meanwhile (a refusal brought
// into view) is where that page starts from then on. It watches until the
// user's next key, click or wheel turn (where the page stands is then the
// user's), or until the widget is hidden or, `whileFocused`, loses the focus.
class BringIntoView : public QObject {
 public:
  // The one watch on `w`, which shows it whole now: an earlier one ends.
  static BringIntoView* start(QWidget* w, bool whileFocused) {
    for (QObject* earlier : w->findChildren<QObject*>(QStringLiteral("bringIntoView"), Qt::FindDirectChildrenOnly))
      delete earlier;
    auto* watch = new BringIntoView(w, whileFocused);
    watch->place();
    return watch;
  }
  // Shows the widget whole again, if it still should be.
  void placeAgain() {
    if (!ended_ && w_->isVisible() && (!whileFocused_ || holdsFocus(w_))) place();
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
          placeAgain();
        });
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  BringIntoView(QWidget* w, bool whileFocused)
      : QObject(w), w_(w), whileFocused_(whileFocused), from_(pagesOf(w)), placed_(from_) {
    setObjectName(QStringLiteral("bringIntoView"));
    for (QWidget* at = w; at && !at->isWindow(); at = at->parentWidget()) at->installEventFilter(this);
    qApp->installEventFilter(this);
  }
  void place() {
    for (size_t i = 0; i < from_.size() && i < placed_.size(); ++i) {
      QScrollArea* area = from_[i].first;
      if (!area || placed_[i].first != area) continue;
      QScrollBar* bars[] = {area->horizontalScrollBar(), area->verticalScrollBar()};
      int* starts[] = {&from_[i].second.rx(), &from_[i].second.ry()};
      const int placed[] = {placed_[i].second.x(), placed_[i].second.y()};
      for (int axis = 0; axis < 2; ++axis) {
        const int now = bars[axis]->value();
        // Not this watch's own move, nor the page too short now for where
        // this watch put it: another hand's.
        const bool clamped = placed[axis] > bars[axis]->maximum() && now == bars[axis]->maximum();
        if (now != placed[axis] && !clamped) *starts[axis] = now;
      }
    }
    showWhole(w_, from_);
    placed_ = pagesOf(w_);
  }
  void end() {
    ended_ = true;
    deleteLater();
  }
  static bool isScrolledPage(QWidget* w) {
    QWidget* viewport = w->parentWidget();
    auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    return area && area->widget() == w;
  }

  QWidget* w_;
  bool whileFocused_;
  // Where each page starts from, and where this watch last put it.
  PageStarts from_;
  PageStarts placed_;
  bool queued_ = false;
  bool ended_ = false;
};

class FocusInView : public QObject {
 public:
  using QObject::QObject;

  // Shows `w` whole now and once more when the layouts have settled.
  void show(QWidget* w) {
    QPointer<QWidget> held = w;
    QPointer<BringIntoView> watch = BringIntoView::start(w, true);
    // A control handed the focus as its screen changes may not stand in its
    // place yet: once the layouts have settled, once more.
    QTimer::singleShot(0, w, [this, held, watch] {
      if (!held || !holdsFocus(held)) return;
      settleLayouts();
      if (watch) watch->placeAgain();
      else if (held && holdsFocus(held)) showWhole(held, pagesOf(held));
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
  const bool held = holdsFocus(w);
  if (!held) w->setFocus(reason);
  // The focus event shows it, unless none comes: held already (the screen
  // may have moved it), or its window not active yet (behind a closing
  // sheet; the event then comes for the window's own reason, which shows
  // nothing).
  if ((held || !w->hasFocus()) && theRule) theRule->show(w);
}

void bringIntoView(QWidget* w) {
  if (!w) return;
  QPointer<BringIntoView> watch = BringIntoView::start(w, false);
  QTimer::singleShot(0, w, [held = QPointer<QWidget>(w), watch] {
    if (theRule) theRule->settleLayouts();
    if (watch) watch->placeAgain();
    else if (held && held->isVisible()) showWhole(held, pagesOf(held));
  });
}

}  // namespace app
