// The answer contract editor's menus as a screen reader hears them over the
// accessibility bus: each by its own name, and its current choice through
// the Text interface, before and after a choice.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QTest>

#include "AppTestSupport.h"
#include "AtSpiBus.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;

// An empty string means the bus tests can run; otherwise it holds the reason they are skipped.
QString& atSpiDesktopMissing();

namespace {

class MenusHeardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!atSpiDesktopMissing().isEmpty()) GTEST_SKIP() << atSpiDesktopMissing().toStdString();
  }
  // This runs after a skipped SetUp too, when corvane is still null; resetting a null pointer does
  // nothing. The log is flushed last, once the window is gone.
  void TearDown() override {
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
  }
  // Hidden widgets may share the name, so the first visible match is returned, or null when there
  // is none. Corvane must already be set.
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }

  // Declared first and so destroyed last: the app's fake CLI is set up in this workspace's folder.
  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::unique_ptr<CorvaneApp> corvane;
};

}  // namespace

TEST_F(MenusHeardTest, TheTypeMenusSayTheirChoiceBeforeAndAfterAChoice) {
  corvane = std::make_unique<CorvaneApp>(std::make_unique<engine::Engine>(),
                                         std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()),
                                                                       commands.commands()));
  corvane->launch();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
  corvane->wizard().setStarted(true);
  corvane->wizard().setStep(Step::data);
  apptest::settle();
  auto* blank = find<QAbstractButton>("Start with a blank answer");
  ASSERT_NE(blank, nullptr);
  QTest::mouseClick(blank, Qt::LeftButton);
  apptest::settle();
  auto* menu = find<QComboBox>("contract.field.0.type");
  ASSERT_NE(menu, nullptr);

  apptest::AtSpiReader bus;
  ASSERT_TRUE(bus.ready()) << bus.failure().toStdString();
  EXPECT_EQ(bus.name(menu).value_or("(none)").toStdString(), "Type of field 1");
  EXPECT_TRUE(bus.interfaces(menu).contains("org.a11y.atspi.Text")) << bus.interfaces(menu).join(", ").toStdString();
  EXPECT_EQ(bus.text(menu).value_or("(no text)").toStdString(), menu->currentText().toStdString())
      << bus.failure().toStdString();
  // Without this, an empty text on the bus would match an empty menu above and prove nothing.
  EXPECT_FALSE(menu->currentText().isEmpty());

  const int number = menu->findText("Number");
  ASSERT_GE(number, 0);
  // If Number were already chosen, the loop below would press no key and the second reading would
  // show no change.
  ASSERT_NE(menu->currentIndex(), number);
  menu->setFocus();
  // One arrow key per turn, towards the target: from index 0 to 2 takes two Downs. A key that
  // moves nothing ends the test instead of looping forever.
  while (menu->currentIndex() != number) {
    const int before = menu->currentIndex();
    QTest::keyClick(menu, number > before ? Qt::Key_Down : Qt::Key_Up);
    ASSERT_NE(menu->currentIndex(), before) << "the arrow keys move the choice";
  }
  apptest::settle();
  EXPECT_EQ(bus.text(menu).value_or("(no text)").toStdString(), "Number") << bus.failure().toStdString();
  EXPECT_EQ(bus.name(menu).value_or("(none)").toStdString(), "Type of field 1");
}
