#include "app/theme/KeyboardFocus.h"

#include "app/theme/FocusInView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QRadioButton>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QWindow>

namespace app {

namespace {

void collect(QWidget* w, std::vector<QWidget*>& out);

void collect(QLayout* layout, std::vector<QWidget*>& out, QSet<QWidget*>& placed) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      placed.insert(w);
      collect(w, out);
    } else if (QLayout* inner = item->layout()) {
      collect(inner, out, placed);
    }
  }
}

// The widget, then its layout's content row by row, then the children no
// layout holds (a scroll area's page, a control placed by hand).
void collect(QWidget* w, std::vector<QWidget*>& out) {
  if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) out.push_back(w);
  QSet<QWidget*> placed;
  if (w->layout()) collect(w->layout(), out, placed);
  for (QObject* o : w->children()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (child && !child->isWindow() && !placed.contains(child)) collect(child, out);
  }
}

// The outermost scrolling page under `scope` that `w` stands in, if any:
// the area, which stays when a screen puts another page in it.
QScrollArea* pageOf(QWidget* scope, QWidget* w) {
  QScrollArea* page = nullptr;
  for (QWidget* at = w->parentWidget(); at && at != scope; at = at->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(at); area && area->widget() && area->widget()->isAncestorOf(w))
      page = area;
  return page;
}

class ReturnPressesButtons : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) return false;
    if (!button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
    // Held down, the key presses once, as Space does.
    if (!key->isAutoRepeat()) button->animateClick();
    return true;
  }
};

}  // namespace

void installReturnPressesButtons() {
  static ReturnPressesButtons* rule = nullptr;
  if (rule) return;
  rule = new ReturnPressesButtons(qApp);
  qApp->installEventFilter(rule);
}

std::vector<QWidget*> readingOrder(QWidget* root) {
  std::vector<QWidget*> order;
  if (root) collect(root, order);
  return order;
}

bool takesKeyboard(const QWidget* w) {
  return w && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled();
}

QWidget* firstControl(QWidget* root) {
  // A text the keys can select in is a Tab stop, not a control a press
  // hands the keyboard to.
  for (QWidget* w : readingOrder(root))
    if (takesKeyboard(w) && !qobject_cast<QLabel*>(w)) return w;
  return nullptr;
}

KeyboardFocus::KeyboardFocus(QWidget* scope) : QObject(scope), scope_(scope) {
  // A file panel in front: what held the focus may be rebuilt behind it.
  scope_->installEventFilter(this);
  // A panel answered while its name field's list of completions was up: the
  // window manager hands this window the keyboard before the list goes, Qt
  // does not make the window active then, and the panel going leaves no
  // window active. The window has the system's focus but no key reaches a
  // control, so it is made the active one once the panel has gone.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now) return;
    QTimer::singleShot(0, this, [this] {
      QWidget* window = scope_->window();
      if (!QApplication::activeWindow() && window->isVisible() && !QGuiApplication::modalWindow() &&
          QGuiApplication::focusWindow() && QGuiApplication::focusWindow() == window->windowHandle())
        QApplication::setActiveWindow(window);
    });
  });
}

KeyboardFocus::Pending KeyboardFocus::standingIn(QWidget* held) const {
  const std::vector<QWidget*> order = readingOrder(scope_);
  int at = -1;
  for (int i = 0; i < int(order.size()); ++i)
    if (order[i] == held || order[i]->isAncestorOf(held)) at = i;
  Pending p;
  p.region = scope_;
  p.name = held->objectName();
  p.page = pageOf(scope_, held);
  for (int i = at - 1; i >= 0; --i)
    if (takesKeyboard(order[i]) && (!p.page || p.page->isAncestorOf(order[i]))) p.before.emplace_back(order[i]);
  return p;
}

KeyboardFocus* KeyboardFocus::of(const QWidget* w) {
  for (; w; w = w->parentWidget())
    if (auto* keeper = w->findChild<KeyboardFocus*>(QString(), Qt::FindDirectChildrenOnly)) return keeper;
  return nullptr;
}

bool KeyboardFocus::moveFocus(bool next) {
  // While another window (a file panel) is in front, the window's own.
  QWidget* held = QApplication::focusWidget();
  if (!held || !scope_->isAncestorOf(held)) held = scope_->window()->focusWidget();
  // The control with the focus is going (hidden, taken out, disabled): what
  // stands in its place takes the focus.
  if (held && (!held->isVisible() || !held->isEnabled())) {
    if (active_) place();
    else begin(standingIn(held));
    return true;
  }
  const std::vector<QWidget*> order = readingOrder(scope_);
  int at = -1;
  for (int i = 0; i < int(order.size()); ++i)
    if (held && (order[i] == held || order[i]->isAncestorOf(held))) at = i;
  end();
  const int n = int(order.size());
  if (n == 0) return false;
  for (int k = 1; k <= n; ++k) {
    const int from = at >= 0 ? at : (next ? -1 : n);
    const int i = ((from + (next ? k : -k)) % n + n) % n;
    if (takesKeyboard(order[size_t(i)])) {
      focus(order[size_t(i)], next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return false;
}

void KeyboardFocus::handTo(QWidget* region, QWidget* fallback) {
  Pending p;
  p.region = region;
  p.fallback = fallback;
  begin(std::move(p));
}

void KeyboardFocus::handToNamed(const QString& name) {
  Pending p;
  p.name = name;
  begin(std::move(p));
}

void KeyboardFocus::begin(Pending pending) {
  pending_ = std::move(pending);
  if (!active_) {
    qApp->installEventFilter(this);
    active_ = true;
  }
  place();
  // The screen's own deferred building runs first.
  if (!placeQueued_) {
    placeQueued_ = true;
    QTimer::singleShot(0, this, [this] {
      placeQueued_ = false;
      if (active_) place();
    });
  }
}

void KeyboardFocus::end() {
  if (!active_) return;
  qApp->removeEventFilter(this);
  active_ = false;
  pending_ = Pending{};
}

QWidget* KeyboardFocus::named(const QString& name) const {
  for (QWidget* w : readingOrder(scope_))
    if (w->objectName() == name && takesKeyboard(w)) return w;
  return nullptr;
}

bool KeyboardFocus::place() {
  QWidget* target = pending_.name.isEmpty() ? nullptr : named(pending_.name);
  const bool onlyNamed = !pending_.name.isEmpty() && !pending_.region;
  if (!target && onlyNamed) return false;
  if (!target && pending_.region && pending_.region != scope_) target = firstControl(pending_.region);
  if (!target && pending_.region == scope_) {
    // After the nearest control before the one that went, in its page:
    // what stands in its place; else that nearest control itself.
    QWidget* anchor = nullptr;
    for (const auto& b : pending_.before)
      if (takesKeyboard(b)) {
        anchor = b;
        break;
      }
    bool past = anchor == nullptr;
    QWidget* within = pending_.page && pending_.page->widget() ? pending_.page->widget() : scope_;
    for (QWidget* w : readingOrder(within)) {
      if (past && w != anchor && takesKeyboard(w)) {
        target = w;
        break;
      }
      if (w == anchor) past = true;
    }
    if (!target) target = anchor;
  }
  if (!target && pending_.fallback) target = firstControl(pending_.fallback);
  if (!target) return false;
  // As if reached by Tab: a box's text is selected, so typing replaces it.
  if (scope_->window()->focusWidget() != target) focus(target, Qt::TabFocusReason);
  return true;
}

void KeyboardFocus::focus(QWidget* w, Qt::FocusReason reason) {
  placing_ = true;
  // The page moves by the one rule of a focused control in view, even when
  // `w` holds the focus already (Tab round a page of one control).
  handFocus(w, reason);
  placing_ = false;
}

bool KeyboardFocus::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scope_) {
    if (event->type() == QEvent::WindowDeactivate) {
      QWidget* held = scope_->window()->focusWidget();
      away_ = held && scope_->isAncestorOf(held) ? std::optional(standingIn(held)) : std::nullopt;
      awayFrom_ = held;
    } else if (event->type() == QEvent::WindowActivate && away_) {
      // Back in front with the control that had the focus gone: what
      // stands in its place takes it, unless the screen has handed the
      // focus to another control meanwhile.
      std::optional<Pending> back = std::move(away_);
      away_.reset();
      QWidget* now = scope_->window()->focusWidget();
      const bool handedOn = now && now != awayFrom_ && takesKeyboard(now);
      if (!takesKeyboard(awayFrom_) && !handedOn && !active_) begin(std::move(*back));
    }
    if (!active_) return false;
  }
  switch (event->type()) {
    // The user's own next key or click ends the hand-over.
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
      end();
      break;
    // Focus given elsewhere, by the screen or another window, is theirs;
    // but the control Qt picks when the window comes back in front and its
    // own is gone (the window's first, a rail button) only stands in until
    // the page shows what replaced it.
    case QEvent::FocusIn:
      if (!placing_ && watched->isWidgetType() &&
          static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason)
        end();
      break;
    case QEvent::Show:
    case QEvent::EnabledChange: {
      auto* w = qobject_cast<QWidget*>(watched);
      if (w && !placeQueued_ && scope_->isAncestorOf(w)) {
        placeQueued_ = true;
        QTimer::singleShot(0, this, [this] {
          placeQueued_ = false;
          if (active_) place();
        });
      }
      break;
    }
    default: break;
  }
  return false;
}

}  // namespace app
