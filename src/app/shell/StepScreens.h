#pragma once
// Where the step screens plug into the root view's detail area. The root view
// asks for a fresh screen each time a step is shown; the screen owns its
// view-local state and the models it makes, which go with it.
#include <QWidget>

#include "app/shell/Step.h"

namespace engine {
class Engine;
}

namespace assistant {
class PlanModel;
}

namespace app {

class WizardModel;
using assistant::PlanModel;

struct StepContext {
  WizardModel& wizard;
  engine::Engine& engine;
  PlanModel& plan;  // the Task step's planning model, kept by the root view
};

QWidget* makeStepScreen(Step step, StepContext& context);

// Each step's screen, one file each (TaskStep.cpp, ModelStep.cpp, ...).
QWidget* makeTaskStep(StepContext& context);
QWidget* makeModelStep(StepContext& context);
QWidget* makeDataStep(StepContext& context);
QWidget* makeTrainStep(StepContext& context);
QWidget* makeScoreStep(StepContext& context);
QWidget* makeResultStep(StepContext& context);
QWidget* makeShipStep(StepContext& context);

// What a step shows until its screen is built: its header and one line.
QWidget* unbuiltStepScreen(Step step);

}  // namespace app
