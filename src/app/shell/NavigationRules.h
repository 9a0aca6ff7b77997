#pragma once
// The rules by which the root view ticks steps and Data sub-parts, enables
// its forward button, moves the wizard forward and back, and words the
// footer's status line. They read the wizard and a snapshot of the engine's
// published run state, and write only `started`, `step` and `dataStepPart`.
#include <QString>
#include <optional>
#include <string>

#include "app/shell/Step.h"

namespace app {

class WizardModel;

// What the rules read of the engine's published state.
struct EngineState {
  std::string phase = "idle";
  std::string output;
  std::string trainStatus;
  std::optional<double> finalLoss;
  // The trained model's structured scorecard (its accuracy), when there is one.
  std::optional<double> evalAccuracy;
  std::optional<std::string> exportedPackage;
  // An adapter of the chosen model is there to use (WizardModel::adapterUsable):
  // trained in this session or opened from the library.
  bool hasTrainedModel = false;
  bool busy = false;
  bool generating = false;
  bool training = false;
};

class NavigationRules {
 public:
  NavigationRules(WizardModel& wizard, const EngineState& engine) : wizard_(wizard), engine_(engine) {}

  bool isDone(Step step) const;
  bool dataPartDone(DataStepPart part) const;
  bool canAdvance() const;
  // "Done" on the Ship step, "Next" elsewhere; none on the Task step.
  std::optional<QString> forwardTitle() const;
  QString footerStatus() const;

  // Reached only through an enabled forward button: checks nothing itself.
  void goNext();
  void goBack();
  // Done on the Ship step goes back to the welcome screen; Next elsewhere.
  void forward();

 private:
  WizardModel& wizard_;
  const EngineState& engine_;
};

}  // namespace app
