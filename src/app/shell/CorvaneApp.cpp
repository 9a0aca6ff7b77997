#include "app/shell/CorvaneApp.h"

#include <QApplication>

#include "app/shell/MainWindow.h"
#include "app/shell/QuitSignals.h"
#include "app/shell/WizardModel.h"
#include "engine/AppLog.h"
#include "engine/AssistantHost.h"
#include "engine/Engine.h"

namespace app {

// Members are made in declaration order: the engine, then the wizard (whose
// creation locates the core tool), then the window.
CorvaneApp::CorvaneApp(QObject* parent)
    : QObject(parent), engine_(std::make_unique<engine::Engine>()), wizard_(std::make_unique<WizardModel>()) {
  wire();
}

CorvaneApp::CorvaneApp(engine::EngineOptions options, QObject* parent)
    : QObject(parent),
      engine_(std::make_unique<engine::Engine>(std::move(options))),
      wizard_(std::make_unique<WizardModel>()) {
  wire();
}

CorvaneApp::CorvaneApp(std::unique_ptr<engine::Engine> engine, std::unique_ptr<WizardModel> wizard, QObject* parent)
    : QObject(parent), engine_(std::move(engine)), wizard_(std::move(wizard)) {
  wire();
}

CorvaneApp::~CorvaneApp() {
  delete settingsWindow();
  window_.reset();
}

void CorvaneApp::wire() {
  // Before anything can ask the assistant for work: its log lines, the core
  // tool's folder and the writer of generated training files come from here.
  engine::installAssistantHost();
  window_ = std::make_unique<MainWindow>(*wizard_, *engine_);
  signals_ = new QuitSignals(this);
  connect(window_.get(), &MainWindow::contentShown, this, &CorvaneApp::startUp);
  connect(window_.get(), &MainWindow::quitRequested, this, &CorvaneApp::quit);
  connect(signals_, &QuitSignals::quitRequested, this, [this](int sig) {
    engine::AppLog::write("app", "quit requested by signal " + std::to_string(sig));
    quit();
  });
  // Closing the last window quits (the sign-in window counts as one); every
  // way of ending passes here.
  QApplication::setQuitOnLastWindowClosed(true);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &CorvaneApp::willTerminate);
}

void CorvaneApp::startUp() {
  engine::AppLog::session();
  engine_->recoverLastAdapter();
  engine::Engine* engine = engine_.get();
  onTerminate_ = [engine] { engine->terminateForQuit(); };
}

void CorvaneApp::launch() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void CorvaneApp::quit() {
  QApplication::closeAllWindows();
  QCoreApplication::quit();
}

void CorvaneApp::willTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (onTerminate_) onTerminate_();
}

}  // namespace app
