/*
 * Creates the helper models the Data step works with and keeps its example pairs, inference error
 * and task wording. Examples are read on a pool thread, then handed back to the main thread, which
 * alone changes the frame and emits the signal. A result is kept only if the frame still exists
 * and the wizard still points at the same file.
 */
#include "app/steps/data/DataFrame.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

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
  // No message means no source either, so clearing twice compares equal below and emits nothing.
  if (!message) source.clear();
  if (inferError_ == message && inferErrorSource_ == source) return;
  inferError_ = std::move(message);
  inferErrorSource_ = std::move(source);
  emit inferErrorChanged();
}

void DataFrame::loadExamples(std::function<void()> then) {
  const std::string& path = wizard().datasetPath();
  // The read under way for this file lands for this call too.
  if (!then && examplesLoadingFor_ == path) return;
  examplesLoadingFor_ = path;
  QPointer<DataFrame> self(this);
  // Captures a copy of the path, since the wizard's own string may change during the read.
  QThreadPool::globalInstance()->start([self, path, then = std::move(then)]() mutable {
    engine::ExamplePairs pairs = engine::loadExamplePairs(path, 4);
    // Posted to the application object, not the frame, which may be gone by then; `self` is tested
    // on arrival.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, path, pairs = std::move(pairs), then = std::move(then)] {
          if (!self) return;
          // A newer load of another file keeps its marker.
          if (self->examplesLoadingFor_ == path) self->examplesLoadingFor_.clear();
          // The screen shows another file by now.
          if (self->wizard().datasetPath() != path) return;
          self->examples = pairs.examples;
          self->exampleTotal = pairs.total;
          emit self->examplesChanged();
          // Runs after the signal, and not at all when the result was dropped.
          if (then) then();
        },
        Qt::QueuedConnection);
  });
}

void DataFrame::contractApproved() {
  wizard().setValidation(std::nullopt);
  approvedSinceReaction_ = true;
}

// The first non-empty text wins: goal, baseline instruction, then a sentence naming only the
// schema's file, so `/a/out.json` appears as `out.json`.
std::string DataFrame::taskDescription() const {
  const WizardModel& w = wizard();
  if (!w.goalDescription().empty()) return w.goalDescription();
  if (!w.baselineInstruction().empty()) return w.baselineInstruction();
  return "Turn a messy input into the fields described by " +
         std::filesystem::path(w.schemaPath()).filename().string() + ", on-device.";
}

}  // namespace app
