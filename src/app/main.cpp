// The desktop wizard's entry: the application object, then Corvane's own.
#include <QApplication>

#include <clocale>

#include "app/CorvaneApp.h"
#include "app/Lab.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Qt takes the process locale from the environment; numbers written into
  // files must not follow it.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setDesktopFileName(QStringLiteral("corvane"));
  app::Lab::installFonts();
  app::CorvaneApp corvane;
  corvane.launch();
  return application.exec();
}
