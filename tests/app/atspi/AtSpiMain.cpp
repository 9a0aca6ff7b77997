// The entry of the tests that read the window over the accessibility bus: a
// display and session bus of their own before the QApplication, so Qt's
// bridge joins that bus on the xcb platform.
#include <gtest/gtest.h>

#include <QApplication>

#include <clocale>
#include <string_view>

#include "AtSpiBus.h"
#include "app/theme/Lab.h"
#include "app/theme/FocusInView.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/RingedScrollArea.h"
#include "app/theme/WheelRule.h"

QString& atSpiDesktopMissing() {
  static QString why;
  return why;
}

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  atSpiDesktopMissing() = listing ? QStringLiteral("only listed") : apptest::startAccessibilityDesktop();
  if (!atSpiDesktopMissing().isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  int result = 0;
  {
    QApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    app::Lab::installFonts();
    app::installWheelRule();
    app::installFocusInView();
    app::installOneFocusedTextBox();
    app::installReturnPressesButtons();
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  apptest::stopAccessibilityDesktop();
  return result;
}
