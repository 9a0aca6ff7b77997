/*
 * Runs a private X display and session bus as child processes, points this process at them through
 * environment variables, and reads widgets back over the accessibility bus.
 * startAccessibilityDesktop comes first, then the QApplication, then AtSpiReader, whose
 * constructor goes from the session bus to the accessibility bus and finds the application's
 * service name in the registry. The reads after that go through call(), which turns the event loop
 * while it waits because the answer comes from this same process. A failed call leaves its reason
 * in failure_, and a later success does not clear it.
 */
#include "AtSpiBus.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <QWidget>

#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppTestSupport.h"

namespace apptest {

namespace {

// Child processes in the order they started, shared by startAndReadLine, which adds to it, and
// stopAccessibilityDesktop, which empties it.
std::vector<pid_t>& children() {
  static std::vector<pid_t> pids;
  return pids;
}

// Runs `argv` with the write end of a pipe standing in for "{fd}", and reads
// the first line the program writes there: what Xvfb and dbus-daemon say once
// they are ready. Empty when the program could not start or said nothing in
// ten seconds.
std::string startAndReadLine(std::vector<std::string> argv) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  // Done before the fork so the child inherits the finished text: with write end 6,
  // "--print-address={fd}" becomes "--print-address=6". The descriptor keeps its number through
  // exec.
  for (std::string& a : argv)
    if (const auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(ends[1]));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ends with the test, however the test ends (a crash, a time-out's kill).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(ends[0]);
    // execvp wants a null-terminated array of mutable pointers; these point into argv, which stays
    // alive until exec replaces the child.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return {};
  }
  // Recorded before the first read, so a program that starts but never prints its line is still
  // stopped and reaped later.
  children().push_back(pid);
  std::string line;
  pollfd p{ends[0], POLLIN, 0};
  // The ten seconds start afresh at each poll, and the loop is needed because a line may arrive in
  // pieces.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    // Zero is end of file: the child went away without finishing a line, for example after the
    // exit with 127. It can be seen here because the parent has closed its own copy of the write
    // end.
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  ::close(ends[0]);
  // Drops the newline and anything after it: "99\n" becomes "99", which the caller turns into
  // display ":99".
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

}  // namespace

QString startAccessibilityDesktop() {
  const std::string display = startAndReadLine({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1400x1000x24",
                                                "-nolisten", "tcp", "-noreset"});
  if (display.empty()) return QStringLiteral("Xvfb did not start");
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  // The session bus starts the accessibility bus when the bridge asks for it.
  const std::string address = startAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
  // Xvfb is already running at this point and stays in children(), so stopAccessibilityDesktop is
  // needed after a failed start too.
  if (address.empty()) return QStringLiteral("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  return {};
}

// Walks children() from newest to oldest, so dbus-daemon is ended and reaped before Xvfb is
// signalled. With nothing started it does nothing.
void stopAccessibilityDesktop() {
  // The session bus last: the accessibility bus it started ends with it.
  for (auto it = children().rbegin(); it != children().rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  children().clear();
}

// A QDBusConnection must have a name; "none" is a placeholder that stays unconnected until a real
// bus is assigned.
AtSpiReader::AtSpiReader() : bus_(QStringLiteral("none")) {
  QDBusConnection session = QDBusConnection::sessionBus();
  if (!session.isConnected()) {
    failure_ = QStringLiteral("no session bus: ") + session.lastError().message();
    return;
  }
  // call() sends on bus_, so it is the session bus just long enough to ask for the accessibility
  // bus's address.
  bus_ = session;
  const auto address = call(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                            QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"), {});
  if (!address) {
    failure_ = QStringLiteral("no accessibility bus: ") + failure_;
    return;
  }
  bus_ = QDBusConnection::connectToBus(address->arguments().value(0).toString(), QStringLiteral("atspi-reader"));
  if (!bus_.isConnected()) {
    failure_ = QStringLiteral("could not join the accessibility bus: ") + bus_.lastError().message();
    return;
  }
  // The application on the bus, as the registry lists it.
  const bool joined = waitUntil(
      [&] {
        const auto listed = call(QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root"),
                                 QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"), {});
        if (!listed) return false;
        const QDBusArgument list = listed->arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
          QString service;
          QDBusObjectPath path;
          list.beginStructure();
          list >> service >> path;
          list.endStructure();
          // The reader's own connection is skipped by its unique name; of the other services
          // listed, the last one is kept.
          if (service != bus_.baseService()) app_ = service;
        }
        list.endArray();
        return !app_.isEmpty();
      },
      20000);
  // Clears what failed polls left in failure_ once the application has joined, since ready() is
  // true only when it is empty.
  failure_ = joined ? QString() : QStringLiteral("the application never joined the registry: ") + failure_;
}

std::optional<QDBusMessage> AtSpiReader::call(const QString& service, const QString& path, const QString& interface,
                                              const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  // The D-Bus limit of 5 seconds is shorter than the 10 seconds waited below, so a silent peer
  // normally ends as an error reply with its own text.
  QDBusPendingCall pending = bus_.asyncCall(message, 5000);
  if (!waitUntil([&] { return pending.isFinished(); }, 10000)) {
    failure_ = method + QStringLiteral(": no answer");
    return std::nullopt;
  }
  const QDBusMessage reply = pending.reply();
  if (reply.type() != QDBusMessage::ReplyMessage) {
    failure_ = method + QStringLiteral(": ") + reply.errorName() + QStringLiteral(" ") + reply.errorMessage();
    return std::nullopt;
  }
  return reply;
}

// The last part of the path is Qt's id for the accessible object, or 0 when the widget has none.
QString AtSpiReader::pathOf(QWidget* w) const {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  return QStringLiteral("/org/a11y/atspi/accessible/") + QString::number(face ? QAccessible::uniqueId(face) : 0);
}

// Each read runs the event loop while it waits for the answer, and the screen
// may delete the widget meanwhile: its path is worked out before the first read.

QStringList AtSpiReader::interfaces(QWidget* w) {
  const auto reply = call(app_, pathOf(w), QStringLiteral("org.a11y.atspi.Accessible"),
                          QStringLiteral("GetInterfaces"), {});
  // An empty list can mean a failed read as well as no interfaces; failure() has the reason for
  // the former.
  return reply ? reply->arguments().value(0).toStringList() : QStringList();
}

std::optional<QString> AtSpiReader::nameAt(const QString& path) {
  const auto reply = call(app_, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                          {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
  if (!reply) return std::nullopt;
  // Properties.Get wraps its result in a variant, so the string is unwrapped twice.
  return reply->arguments().value(0).value<QDBusVariant>().variant().toString();
}

std::optional<QString> AtSpiReader::name(QWidget* w) { return nameAt(pathOf(w)); }

std::optional<QString> AtSpiReader::text(QWidget* w) {
  const auto reply =
      call(app_, pathOf(w), QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1});
  if (!reply) return std::nullopt;
  return reply->arguments().value(0).toString();
}

std::optional<bool> AtSpiReader::focusedAt(const QString& path) {
  const auto reply = call(app_, path, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"), {});
  if (!reply) return std::nullopt;
  // Two 32-bit words of states; "focused" is state 12.
  const QVariant value = reply->arguments().value(0);
  QList<uint> states;
  // The array may arrive still marshalled or already converted to a list, so both forms are read.
  // A first word of 4096 (1 << 12) alone means focused.
  if (value.canConvert<QDBusArgument>()) value.value<QDBusArgument>() >> states;
  else states = value.value<QList<uint>>();
  return !states.isEmpty() && (states.front() & (1u << 12)) != 0;
}

std::optional<bool> AtSpiReader::focused(QWidget* w) { return focusedAt(pathOf(w)); }

// Results that are not a name start with "(", which the tests rely on to tell them apart; a
// control with an empty name gives an empty string. The focus is compared again after each read
// because the event loop ran meanwhile, and the QPointer turns null if the widget was deleted.
QString AtSpiReader::heardFocus() {
  const QPointer<QWidget> w = QApplication::focusWidget();
  if (!w) return QStringLiteral("(nothing)");
  const QString path = pathOf(w);
  const auto isFocused = focusedAt(path);
  if (!w || QApplication::focusWidget() != w) return QStringLiteral("(the focus moved while it was read)");
  if (!isFocused) return QStringLiteral("(no answer: ") + failure_ + QStringLiteral(")");
  if (!*isFocused) return QStringLiteral("(not focused on the bus)");
  const auto heard = nameAt(path);
  if (!w || QApplication::focusWidget() != w) return QStringLiteral("(the focus moved while it was read)");
  return heard.value_or(QStringLiteral("(no name: ") + failure_ + QStringLiteral(")"));
}

}  // namespace apptest
