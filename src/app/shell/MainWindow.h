#pragma once
// The one main window: title "Corvane", at least 1000 x 700, the root view as
// its content, and the menus.
#include <QMainWindow>
#include <functional>

namespace engine {
class Engine;
}

namespace app {

class ContentView;
class WizardModel;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(WizardModel& wizard, engine::Engine& engine, QWidget* parent = nullptr);
  ContentView* content() const { return content_; }

 signals:
  // The content was shown (once per window).
  void contentShown();
  void quitRequested();

 protected:
  void showEvent(QShowEvent* e) override;
  // Coming back to the window: the training file may have been edited
  // meanwhile in another program.
  void changeEvent(QEvent* e) override;

 private:
  void buildMenus();
  WizardModel& wizard_;
  ContentView* content_;
  bool shown_ = false;
};

// The one sign-in window, built on first use and reused ever after (same
// view, same state); closing it only hides it.
QWidget* openSettingsWindow();
// The window once built, else null (tests).
QWidget* settingsWindow();

}  // namespace app
