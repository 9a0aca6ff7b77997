// The tests' entry: a QApplication on the offscreen platform for the whole
// program, with numbers written as the application writes them.
#include <gtest/gtest.h>

#include <QApplication>

#include <clocale>

#include "FilePanels.h"
#include "app/theme/Lab.h"
#include "app/theme/FocusInView.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/RingedScrollArea.h"
#include "app/theme/WheelRule.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  app::Lab::installFonts();
  app::installWheelRule();
  app::installFocusInView();
  app::installOneFocusedTextBox();
  app::installReturnPressesButtons();
  // A file panel that did not open or close fails the test that answered it.
  apptest::filePanelFailureHandler() = [](const std::string& message) { ADD_FAILURE() << message; };
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
