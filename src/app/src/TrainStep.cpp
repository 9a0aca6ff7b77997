/*
 * Builds the train step's screen from the shared not-yet-built placeholder.
 */
#include "app/StepScreens.h"

namespace app {

QWidget* makeTrainStep(StepContext&) { return unbuiltStepScreen(Step::train); }

}  // namespace app
