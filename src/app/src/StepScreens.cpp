#include "app/StepScreens.h"

#include <QVBoxLayout>

#include "app/Lab.h"
#include "app/StepWidgets.h"
#include "app/TextBlock.h"

namespace app {

QWidget* unbuiltStepScreen(Step step) {
  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("step.") + title(step));
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(stepHeader(QStringLiteral("Step ") + QString::number(rawValue(step) + 1), title(step),
                               subtitle(step)));
  auto* line = new TextBlock(QStringLiteral("This screen is not built yet."), Lab::system(13), Lab::textLow);
  line->setObjectName(QStringLiteral("step.unbuilt"));
  column->addWidget(line);
  column->addStretch(1);
  return screen;
}

// Each step's screen takes its case here as it lands; until then the step
// shows that it is not built.
QWidget* makeStepScreen(Step step, StepContext&) {
  switch (step) {
    case Step::goal:
    case Step::model:
    case Step::data:
    case Step::train:
    case Step::score:
    case Step::result:
    case Step::export_: return unbuiltStepScreen(step);
  }
  return unbuiltStepScreen(step);
}

}  // namespace app
