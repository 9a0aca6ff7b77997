#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the GUI thread, so a
// logout or a kill quits through the same path as closing the window (and a
// run in flight is stopped). The handler only writes a byte into a pipe; a
// socket notifier reads it in the event loop.
#include <QObject>

class QSocketNotifier;

namespace app {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;
  // The signal number that asked for the quit, 0 before any.
  int received() const { return received_; }

 signals:
  void quitRequested(int signal);

 private:
  void drain();
  QSocketNotifier* notifier_ = nullptr;
  int received_ = 0;
};

}  // namespace app
