#pragma once
// The application object: the engine and the wizard (both live as long as
// the process), the one main window, the start-up hook run when the window is
// first shown, and the quit path shared by closing the last window, the Quit
// command and SIGTERM / SIGINT / SIGHUP.
#include <QObject>

#include <functional>
#include <memory>

namespace engine {
class Engine;
struct EngineOptions;
}

namespace app {

class MainWindow;
class QuitSignals;
class WizardModel;

class CorvaneApp : public QObject {
  Q_OBJECT
 public:
  // Creates the engine first, then the wizard (which locates the core tool),
  // then the window. Needs a QApplication.
  explicit CorvaneApp(QObject* parent = nullptr);
  // The same, with the engine made from `options` (the program passes its
  // in-process model runtime here).
  explicit CorvaneApp(engine::EngineOptions options, QObject* parent = nullptr);
  // For tests: the objects are made by the caller's factories.
  CorvaneApp(std::unique_ptr<engine::Engine> engine, std::unique_ptr<WizardModel> wizard, QObject* parent = nullptr);
  ~CorvaneApp() override;

  engine::Engine& engine() const { return *engine_; }
  WizardModel& wizard() const { return *wizard_; }
  MainWindow& window() const { return *window_; }

  // Shows the window in front of other applications.
  void launch();
  // Closes every window and ends the event loop; the will-terminate step
  // then stops a run in flight.
  void quit();
  // What runs as the application ends: `onTerminate` when it is set.
  void willTerminate();
  bool hasTerminateHook() const { return static_cast<bool>(onTerminate_); }

 private:
  void wire();
  void startUp();

  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<WizardModel> wizard_;
  std::unique_ptr<MainWindow> window_;
  QuitSignals* signals_;
  std::function<void()> onTerminate_;
  bool terminated_ = false;
};

}  // namespace app
