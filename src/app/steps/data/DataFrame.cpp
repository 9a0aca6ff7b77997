#include "app/steps/data/DataFrame.h"

#include <filesystem>

#include "app/shell/WizardModel.h"
#include "app/steps/data/DataReviewPanel.h"
#include "assistant/DataReview.h"
#include "assistant/ExampleGenerationModel.h"
#include "assistant/SchemaSuggestionModel.h"

namespace app {

DataFrame::DataFrame(StepContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  generator = std::make_shared<assistant::ExampleGenerationModel>();
  fullGenerator = std::make_shared<assistant::ExampleGenerationModel>();
  schemaSuggestion = std::make_shared<assistant::SchemaSuggestionModel>();
  review = std::make_shared<assistant::DataReview>();
  reviewNote = std::make_shared<ReviewNote>();
}

DataFrame::~DataFrame() = default;

void DataFrame::setInferError(std::optional<std::string> message, QString source) {
  if (!message) source.clear();
  if (inferError_ == message && inferErrorSource_ == source) return;
  inferError_ = std::move(message);
  inferErrorSource_ = std::move(source);
  emit inferErrorChanged();
}

void DataFrame::loadExamples() {
  const engine::ExamplePairs pairs = engine::loadExamplePairs(wizard().datasetPath(), 4);
  examples = pairs.examples;
  exampleTotal = pairs.total;
  emit examplesChanged();
}

void DataFrame::contractApproved() {
  wizard().setValidation(std::nullopt);
  approvedSinceReaction_ = true;
}

std::string DataFrame::taskDescription() const {
  const WizardModel& w = wizard();
  if (!w.goalDescription().empty()) return w.goalDescription();
  if (!w.baselineInstruction().empty()) return w.baselineInstruction();
  return "Turn a messy input into the fields described by " +
         std::filesystem::path(w.schemaPath()).filename().string() + ", on-device.";
}

}  // namespace app
