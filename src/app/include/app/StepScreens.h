#pragma once
// Where the step screens plug into the root view's detail area. The root view
// asks for a fresh screen each time a step is shown; the screen owns its
// view-local state and the models it makes, which go with it.
#include <QWidget>

#include "app/Step.h"

namespace engine {
class Engine;
}

namespace app {

class WizardModel;
class PlanModel;

struct StepContext {
  WizardModel& wizard;
  engine::Engine& engine;
  PlanModel& plan;  // the Task step's planning model, kept by the root view
};

QWidget* makeStepScreen(Step step, StepContext& context);

// What a step shows until its screen is built: its header and one line.
QWidget* unbuiltStepScreen(Step step);

}  // namespace app
