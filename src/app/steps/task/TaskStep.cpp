#include "app/steps/task/TaskStep.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <system_error>

#include "app/steps/task/GoalPanel.h"
#include "app/shell/StepScreens.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/WizardModel.h"
#include "assistant/PlanModel.h"
#include "assistant/Text.h"
#include "engine/AnswerContract.h"
#include "engine/Workspace.h"
#include "inference/Scoring.h"

namespace app {

namespace {
const char* const kSkippedTask = "Transform each input into the structured answer defined below.";

bool hasText(const std::optional<std::string>& s) { return s && !assistant::text::trimmed(*s).empty(); }
}  // namespace

std::filesystem::path plannedContractPath() { return engine::Workspace::root() / "jobs" / "velkor" / "answer.schema.toml"; }

void continueToModel(WizardModel& wizard, const assistant::PlanModel& model) {
  std::optional<OutputSchema> written;  // the contract now in the job's contract file
  if (const auto& plan = model.plan()) {
    // The plan's own restatement of the task, else the user's words; an
    // empty restatement would hand over no task at all.
    wizard.setGoalDescription(hasText(plan->task) ? *plan->task : model.userDescription());
    wizard.setGoalPlanKind(plan->taskKind);
    const std::optional<OutputSchema> proposed = plan->proposedOutputSchema();
    wizard.setOutputSchema(proposed ? *proposed : OutputSchema::blankStarter());
    const auto preview = plan->previewExamples();
    wizard.setSuggestedBaselineInput(preview.empty() ? std::string() : preview.front().input);
    if (!proposed) {
      wizard.setOutputSchemaApproved(false);
      wizard.setDataStepPart(DataStepPart::understand);
    } else {
      const std::filesystem::path path = plannedContractPath();
      try {
        engine::ApprovedOutputSchema::write(*proposed, path);
        written = proposed;
      } catch (...) {
        // Not shown: the Data step opens on the contract, where approving it writes it.
      }
      if (written) {
        wizard.setSchemaPath(path.string());
        wizard.setOutputSchemaApproved(true);
        wizard.setDataStepPart(DataStepPart::add);
      } else {
        // Neither the earlier path nor the earlier task's contract file may
        // stand in for the contract that could not be written.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        wizard.setSchemaPath({});
        wizard.setOutputSchemaApproved(false);
        wizard.setDataStepPart(DataStepPart::understand);
      }
    }
  } else {
    const std::string goal = assistant::text::trimmed(model.goal());
    wizard.setGoalDescription(goal.empty() ? kSkippedTask : goal);
    wizard.setGoalPlanKind(std::nullopt);
    wizard.setOutputSchema(OutputSchema::blankStarter());
    wizard.setSuggestedBaselineInput({});
    wizard.setOutputSchemaApproved(false);
    wizard.setDataStepPart(DataStepPart::understand);
  }
  wizard.setGeneratedDatasetApproved(false);
  wizard.setFinalDatasetReviewed(false);
  wizard.setDatasetOrigin(DatasetOrigin::starter);
  wizard.setBaselineInstruction(written ? inference::TaskPrompt::fromContract(*written) : std::string());
  wizard.setBaselineInput({});
  // A new task: what the engine holds was made for the one before.
  wizard.setOwnsEngineRun(false);
  wizard.setStep(Step::model);
}

QWidget* makeTaskStep(StepContext& context) {
  WizardModel& wizard = context.wizard;
  PlanModel& model = context.plan;
  // A description handed over earlier comes back into the goal editor.
  if (model.goal().empty() && !wizard.goalDescription().empty()) model.setGoal(wizard.goalDescription());

  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("taskStep"));
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(stepHeader(QStringLiteral("Step 1"), QStringLiteral("Define the task"),
                               QStringLiteral("Describe what should come in and the answer your app should receive.")));
  column->addSpacing(20);
  // At most 720 wide, against the leading edge.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new GoalPanel(model, [&wizard, &model] { continueToModel(wizard, model); }), 1);
  row->addStretch(0);
  column->addLayout(row);
  column->addStretch(1);
  return screen;
}

}  // namespace app
