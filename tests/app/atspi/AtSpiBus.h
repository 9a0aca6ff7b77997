#pragma once
// The window read through the accessibility bus as a screen reader reads it:
// a display (Xvfb) and a session bus of the test's own, the desktop's
// accessibility bus launched on it, and Qt's bridge on the xcb platform.
// The reads go over the bus to this same process, so each call is made
// without blocking and answered while the event loop runs.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

class QWidget;

namespace apptest {

// Starts the display and the session bus and points this process at them;
// called before the QApplication exists. Empty when it started, otherwise
// what was missing.
QString startAccessibilityDesktop();
void stopAccessibilityDesktop();

class AtSpiReader {
 public:
  // Connects to the accessibility bus and waits until the application has
  // joined the registry; `failure()` says what was seen otherwise.
  AtSpiReader();
  bool ready() const { return failure_.isEmpty(); }
  const QString& failure() const { return failure_; }

  // The widget's accessible object on the bus, read through its interfaces.
  QStringList interfaces(QWidget* w);
  std::optional<QString> name(QWidget* w);
  // The Text interface's whole text; none when it has no Text interface.
  std::optional<QString> text(QWidget* w);
  // Whether the bus reports the widget's object as having the focus.
  std::optional<bool> focused(QWidget* w);
  // What a screen reader announces for the control with the keyboard focus:
  // its name on the bus, "(nothing)" when no control has the focus, and
  // "(not focused on the bus)" when the bus does not say it has it.
  QString heardFocus();

 private:
  std::optional<QDBusMessage> call(const QString& service, const QString& path, const QString& interface,
                                   const QString& method, const QVariantList& arguments);
  QString pathOf(QWidget* w) const;
  std::optional<QString> nameAt(const QString& path);
  std::optional<bool> focusedAt(const QString& path);

  QDBusConnection bus_;
  QString app_;
  QString failure_;
};

}  // namespace apptest
