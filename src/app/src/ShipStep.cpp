/*
 * Returns the shared not-yet-built placeholder, titled for the export step.
 */
#include "app/StepScreens.h"

namespace app {

QWidget* makeShipStep(StepContext&) { return unbuiltStepScreen(Step::export_); }

}  // namespace app
