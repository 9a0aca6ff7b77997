/*
 * Builds the score step's screen from the shared not-yet-built placeholder.
 */
#include "app/StepScreens.h"

namespace app {

QWidget* makeScoreStep(StepContext&) { return unbuiltStepScreen(Step::score); }

}  // namespace app
