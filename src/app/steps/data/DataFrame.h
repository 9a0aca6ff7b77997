#pragma once
// The Data step as its panels see it: the wizard and the engine, the models
// the screen holds, its view-local state, its one-line error and the few
// frame operations a panel's action calls. `DataStep` (the frame) is the one
// screen built on it; the panels include this header and never the frame's,
// so the frame can include every panel.
//
// The screen is rebuilt on every visit; what must survive lives in the
// WizardModel. The models below are held in shared ownership so that work
// still running when the screen goes (a suggestion, a generation, a review)
// finishes into a model nobody shows instead of a deleted one; every
// continuation that touches a widget goes through a QPointer.
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/StepScreens.h"
#include "assistant/GuidePlan.h"
#include "base/TrainingSplit.h"
#include "engine/ExamplePairs.h"

namespace assistant {
class ExampleGenerationModel;
class SchemaSuggestionModel;
class DataReview;
}  // namespace assistant

namespace app {

struct ReviewNote;

class DataFrame : public QWidget {
  Q_OBJECT
 public:
  ~DataFrame() override;

  WizardModel& wizard() { return context_.wizard; }
  const WizardModel& wizard() const { return context_.wizard; }
  engine::Engine& engine() { return context_.engine; }

  // Shared models, made with the screen.
  std::shared_ptr<assistant::DataReview> review;
  std::shared_ptr<assistant::ExampleGenerationModel> generator;
  std::shared_ptr<assistant::ExampleGenerationModel> fullGenerator;
  std::shared_ptr<assistant::SchemaSuggestionModel> schemaSuggestion;
  // The note on the review's verdict: the step's, so a review card built
  // again keeps the note being typed.
  std::shared_ptr<ReviewNote> reviewNote;

  // View-local state, reset on every visit.
  int fullExampleCount = 100;
  bool showDetails = false;
  bool editingInstruction = false;
  std::vector<engine::TrainExample> examples;
  int exampleTotal = 0;
  // A suggestion that landed after the contract was confirmed: offered
  // beside the confirmed contract, never taken over on its own. Whoever
  // changes it emits `offeredSchemaChanged`.
  std::optional<assistant::GuidePlan::OutputSchema> offeredSchema;
  bool hasOfferedSchema() const { return offeredSchema.has_value(); }

  // The one-line error of the step's actions. Shown above the contract editor
  // and beside the control whose action set it (`inferErrorSource`: a tag
  // naming that control, its objectName where it has a fixed one, e.g.
  // "contract.approve" for the contract's approval button). Clearing the
  // message clears the tag.
  const std::optional<std::string>& inferError() const { return inferError_; }
  void setInferError(std::optional<std::string> message, QString source = {});
  const QString& inferErrorSource() const { return inferErrorSource_; }

  // Reads the preview of the current examples (the first few and the count)
  // off the GUI thread: counting a file of hundreds of thousands of rows
  // takes seconds. They land with `examplesChanged`, and `then` runs after
  // them, only while the file they were read from is still the current one.
  void loadExamples(std::function<void()> then = {});
  // After every successful approval: the held validation result is cleared
  // and the check the origin calls for starts (also when the path is the same).
  void contractApproved();
  std::string taskDescription() const;
  // The share a run holds back from the training file, said only for the
  // automatic choice: with the user's own test file nothing is held back.
  static constexpr int evalFractionPercent = base::kHeldOutPercent;

 signals:
  void inferErrorChanged();
  void offeredSchemaChanged();
  void examplesChanged();

 protected:
  DataFrame(StepContext& context, QWidget* parent);

  StepContext context_;  // a copy: the root view passes a context that lives only while it builds the screen
  // Set by an approval, taken by the frame's next reaction.
  bool approvedSinceReaction_ = false;

 private:
  std::optional<std::string> inferError_;
  QString inferErrorSource_;
  std::string examplesLoadingFor_;  // the file whose preview is being read
};

}  // namespace app
