/*
 * Returns the shared not-yet-built placeholder, titled for the goal step.
 */
#include "app/StepScreens.h"

namespace app {

QWidget* makeTaskStep(StepContext&) { return unbuiltStepScreen(Step::goal); }

}  // namespace app
