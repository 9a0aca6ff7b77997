#pragma once
// The program's real window, launched on a scripted core tool and made the
// active window, for the tests that work it from the keyboard.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <memory>

#include "AppTestSupport.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

namespace apptest {

class OpenWindow : public ::testing::Test {
 protected:
  // Launches the window; a test's own SetUp lays out what it needs first.
  void launch() {
    corvane = std::make_unique<app::CorvaneApp>(
        std::make_unique<engine::Engine>(),
        std::make_unique<app::WizardModel>(fakeCLI(workspace.dir()), commands.commands()));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    corvane->window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&corvane->window()));
  }
  void TearDown() override {
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
  }
  app::WizardModel& wizard() { return corvane->wizard(); }
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  void openStep(app::Step step) {
    wizard().setStarted(true);
    wizard().setStep(step);
    settle();
  }
  static QString nameOf(QWidget* w) {
    if (!w) return QStringLiteral("(nothing)");
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
  }

  ScopedWorkspace workspace;
  ScriptedCommands commands;
  std::unique_ptr<app::CorvaneApp> corvane;
};

}  // namespace apptest
