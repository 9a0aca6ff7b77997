#pragma once
// The Task step's hand-over: whatever the planning conversation produced
// (a plan, or nothing when the user skipped) becomes the wizard's task
// description and answer contract; a planned contract is written to the
// job's contract file; everything downstream that belonged to an earlier
// task is reset; and the wizard moves on to the Model step.
#include <filesystem>

namespace assistant {
class PlanModel;
}

namespace app {

class WizardModel;

// The job's contract file: jobs/velkor/answer.schema.toml in the workspace.
std::filesystem::path plannedContractPath();

// Never fails; the planning model is left as it is.
void continueToModel(WizardModel& wizard, const assistant::PlanModel& plan);

}  // namespace app
