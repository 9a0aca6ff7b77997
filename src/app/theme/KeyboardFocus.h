#pragma once
// Where the keyboard focus goes in a window's content: Tab and Shift+Tab
// follow the reading order of its controls (its layouts, row by row, each
// widget's own content before the next widget), whatever order the controls
// were built in; and when a press opens, rebuilds or replaces what held the
// focus, the focus goes to the first control of what is now shown.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QScrollArea>
#include <QWidget>
#include <optional>
#include <vector>

namespace app {

// Return and keypad Enter press the button that holds the focus, as Space
// does (a wizard moves on with Return), in every window and sheet; a text
// box, a check box and a radio button keep their own meaning of the key.
// Installed once for the application.
void installReturnPressesButtons();

// The controls under `root` that take the focus by Tab, shown or not, in
// reading order.
std::vector<QWidget*> readingOrder(QWidget* root);
// Shown, enabled and reached by Tab.
bool takesKeyboard(const QWidget* w);
// The first control under `root` that takes the keyboard now, if any.
QWidget* firstControl(QWidget* root);

class KeyboardFocus : public QObject {
  Q_OBJECT
 public:
  // `scope`: the window content whose reading order it keeps.
  explicit KeyboardFocus(QWidget* scope);

  // One move of Tab (next) or Shift+Tab; also Qt's own move when the control
  // with the focus is hidden, taken away or disabled, which hands the focus
  // on to what stands in its place. True when the focus moved.
  bool moveFocus(bool next);

  // The first control of `region` takes the focus, as soon as it has one;
  // until then the first of `fallback`. What `region` shows later (a list
  // that arrives after the screen) takes it over, until the user's next key
  // or click.
  void handTo(QWidget* region, QWidget* fallback = nullptr);
  // The control named `name` under the scope takes the focus once it shows.
  void handToNamed(const QString& name);

  // The keeper of the window content `w` is in, if any.
  static KeyboardFocus* of(const QWidget* w);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Pending {
    QPointer<QWidget> region;
    QPointer<QWidget> fallback;
    QString name;
    // The controls before the one that went away, nearest first: the focus
    // goes to the first control after the nearest that is still there.
    std::vector<QPointer<QWidget>> before;
    // The scrolling page the control that went stood in: the focus stays in
    // what it shows, never passing to what stands beside it (a footer, a
    // rail), even when the screen has put a new page in it meanwhile.
    QPointer<QScrollArea> page;
  };
  // The hand-over for when `held`, which has the focus, goes.
  Pending standingIn(QWidget* held) const;
  void begin(Pending pending);
  void end();
  // Places the focus as the pending hand-over says; false when nothing
  // could take it yet.
  bool place();
  void focus(QWidget* w, Qt::FocusReason reason);
  QWidget* named(const QString& name) const;

  QWidget* scope_;
  bool active_ = false;
  bool placeQueued_ = false;
  bool placing_ = false;
  Pending pending_;
  // What had the focus when another window came in front.
  std::optional<Pending> away_;
  QPointer<QWidget> awayFrom_;
};

}  // namespace app
