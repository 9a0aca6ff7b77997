/*
 * Builds the result step's screen from the shared not-yet-built placeholder.
 */
#include "app/StepScreens.h"

namespace app {

QWidget* makeResultStep(StepContext&) { return unbuiltStepScreen(Step::result); }

}  // namespace app
