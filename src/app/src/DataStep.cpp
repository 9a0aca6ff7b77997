/*
 * Fills the Data step's widget with a single screen and keeps the step's error message paired with
 * its source.
 */
#include "DataStep.h"

#include "app/WizardModel.h"
#include "assistant/ExampleGenerationModel.h"
#include "assistant/SchemaSuggestionModel.h"

namespace app {

DataStep::DataStep(StepContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("step.") + title(Step::data));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(unbuiltStepScreen(Step::data));
}

DataStep::~DataStep() = default;

void DataStep::setInferError(std::optional<std::string> message, QString source) {
  // Message and source must both match to skip the signal; the same message from another source
  // still notifies.
  if (inferError_ == message && inferErrorSource_ == source) return;
  // Both fields are stored before the signal, so slots read the new pair.
  inferError_ = std::move(message);
  inferErrorSource_ = std::move(source);
  emit inferErrorChanged();
}

QWidget* makeDataStep(StepContext& context) { return new DataStep(context); }

}  // namespace app
