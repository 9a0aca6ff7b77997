// The desktop wizard's entry: the application object, then Corvane's own.
#include <QApplication>

#include <clocale>

#include "app/shell/CorvaneApp.h"
#include "app/theme/Lab.h"
#include "app/theme/FocusInView.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/RingedScrollArea.h"
#include "app/theme/WheelRule.h"
#include "engine/Engine.h"
#include "engine/MLXInferenceBackend.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Qt takes the process locale from the environment; numbers written into
  // files must not follow it.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setDesktopFileName(QStringLiteral("corvane"));
  app::Lab::installFonts();
  app::installWheelRule();
  app::installFocusInView();
  app::installOneFocusedTextBox();
  app::installReturnPressesButtons();
  // The engine answers try-it readings and scoring rows with the in-process
  // runtime; the program links it, the wizard's library stays free of the
  // tensor library.
  app::CorvaneApp corvane(engine::EngineOptions{.inference = engine::makeMLXInferenceBackend()});
  corvane.launch();
  return application.exec();
}
