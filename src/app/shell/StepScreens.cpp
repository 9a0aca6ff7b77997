/*
 * Maps a step to the widget shown for it. makeStepScreen() hands the context to that step's own
 * builder, and falls back to the placeholder from unbuiltStepScreen() for a value outside the
 * enum. The placeholder is returned without a parent, so the caller must give it one or delete it.
 */
#include "app/shell/StepScreens.h"

#include <QVBoxLayout>

#include "app/theme/Lab.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"

namespace app {

QWidget* unbuiltStepScreen(Step step) {
  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("step.") + title(step));
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  // Raw values start at 0 while the header counts from 1: Step::data, raw value 2, reads "Step 3".
  column->addWidget(stepHeader(QStringLiteral("Step ") + QString::number(rawValue(step) + 1), title(step),
                               subtitle(step)));
  auto* line = new TextBlock(QStringLiteral("This screen is not built yet."), Lab::system(13), Lab::textLow);
  line->setObjectName(QStringLiteral("step.unbuilt"));
  column->addWidget(line);
  // The stretch takes the spare height, which keeps the header and the line together at the top.
  column->addStretch(1);
  return screen;
}

QWidget* makeStepScreen(Step step, StepContext& context) {
  switch (step) {
    case Step::goal: return makeTaskStep(context);
    case Step::model: return makeModelStep(context);
    case Step::data: return makeDataStep(context);
    case Step::train: return makeTrainStep(context);
    case Step::score: return makeScoreStep(context);
    case Step::result: return makeResultStep(context);
    case Step::export_: return makeShipStep(context);
  }
  return unbuiltStepScreen(step);
}

}  // namespace app
