#pragma once
// The Data step's screen, shared by the files that build its panels:
//   DataStep.cpp             the frame: header, sub-part content, reactions,
//                            preview of the current examples, standing instruction
//   DataContractEditor.cpp   the answer contract editor (sub-part understand)
//   DataSeedPanel.cpp        the seed examples panel
//   DataUploadPanel.cpp      the uploaded examples panel, its status and review
//   DataCheckPanel.cpp       the validation report, the full set, the held-out choice
//   GenerationNotes.cpp      dropped-rows and thin-field notes, the failure panel
// The screen is rebuilt on every visit; what must survive lives in the
// WizardModel. The models below are held in shared ownership so that work
// still running when the screen goes (a suggestion, a generation, a review)
// finishes into a model nobody shows instead of a deleted one; every
// continuation that touches a widget goes through a QPointer.
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/theme/LabControls.h"
#include "app/shell/Step.h"
#include "app/shell/StepScreens.h"
#include "assistant/GuidePlan.h"
#include "engine/CatalogModels.h"
#include "engine/ExamplePairs.h"

namespace assistant {
class ExampleGenerationModel;
class SchemaSuggestionModel;
class DataReview;
}  // namespace assistant

namespace app {

struct ReviewNote;

class DataStep : public QWidget {
  Q_OBJECT
 public:
  explicit DataStep(StepContext& context, QWidget* parent = nullptr);
  ~DataStep() override;

  WizardModel& wizard() { return context_.wizard; }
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

  // The one-line error of the step's actions. Shown above the contract editor
  // and beside the control whose action set it (`inferErrorSource`: a tag
  // naming that control, its objectName where it has a fixed one, e.g.
  // "contract.approve" for the contract's approval button). Clearing the
  // message clears the tag.
  const std::optional<std::string>& inferError() const { return inferError_; }
  void setInferError(std::optional<std::string> message, QString source = {});
  const QString& inferErrorSource() const { return inferErrorSource_; }

  // Frame operations.
  void loadExamples();
  void checkDataIfNeeded();
  void validateUploadedDatasetIfNeeded();
  std::string taskDescription() const;
  bool showsHeldOutPicker() const;
  QWidget* systemPromptEditor();
  static QWidget* guidedStepHeading(int number, const QString& title, const QString& subtitle);
  // Rebuilds the sub-part's content from the current state (after a state
  // change that changes which panels show). Safe from a panel's own click
  // handler: the old content is hidden and deleted later. The frame calls it
  // itself when the sub-part, the dataset (path, origin, approvals), the
  // validation state or `inferError` change on the add and check sub-parts;
  // the contract editor and the standing-instruction editor follow their
  // values in place and are never rebuilt while being typed into.
  void refresh();
  // The contract file the examples are checked against ("" for none), as the
  // wizard decides it; remembered until one of the things it depends on
  // changes (the dataset file's size and time included).
  std::string effectiveContractPath();
  // The divider between the upload panel and the seed panel.
  static QWidget* orCreateExamplesDivider();

  // Panels, each built fresh by refresh().
  QWidget* outputContractEditor();   // DataContractEditor.cpp
  QWidget* outputFieldCard(int position);  // DataContractEditor.cpp

  // The contract editor's bindings onto the wizard's `outputSchema`; every
  // write sets `outputSchemaApproved` false. Writes aimed at a field that is
  // no longer there are dropped.
  enum class FieldText { name, type, description };
  Binding<std::string> schemaNameBinding();
  Binding<std::string> schemaDescriptionBinding();
  Binding<std::string> fieldBinding(int position, FieldText property);
  // The allowed values as one text, joined by ", "; a write splits at
  // commas, trims spaces and tabs and drops empty pieces.
  Binding<std::string> enumValuesBinding(int position);
  std::optional<std::string> fieldType(int position) const;
  QWidget* seedGenerationPanel();    // DataSeedPanel.cpp
  // The second opinion on the accepted seed set, read only on request.
  QWidget* seedReviewPanel();        // DataSeedPanel.cpp
  QWidget* customDatasetPanel();     // DataUploadPanel.cpp
  QWidget* uploadedDatasetStatus();  // DataUploadPanel.cpp
  QWidget* report(const engine::ValidateResponse& response);  // DataCheckPanel.cpp
  QWidget* expansionPanel();         // DataCheckPanel.cpp
  QWidget* heldOutPanel();           // DataCheckPanel.cpp

  // Actions of the panels.
  void approveOutputSchema();                      // DataContractEditor.cpp
  // After every successful approval: the held validation result is cleared
  // and the check the origin calls for starts (also when the path is the same).
  void contractApproved();
  void suggestSchema();                            // DataContractEditor.cpp
  // A suggestion that landed after the contract was confirmed: offered
  // beside the confirmed contract, never taken over on its own.
  bool hasOfferedSchema() const { return offeredSchema_.has_value(); }
  void takeOfferedSchema();                        // DataContractEditor.cpp
  void dismissOfferedSchema();                     // DataContractEditor.cpp
  void acceptSeedExamples();                       // DataSeedPanel.cpp
  void adoptExamples(const std::string& path);     // DataUploadPanel.cpp
  void useGeneratedExamples();                     // DataUploadPanel.cpp
  void runReview(bool automatic);                  // DataUploadPanel.cpp
  void generateFullDataset();                      // DataCheckPanel.cpp
  // From an accepted full set that failed its check: the approvals are
  // withdrawn and the full set is generated again.
  void regenerateFullDataset();                    // DataCheckPanel.cpp
  void acceptFullDataset();                        // DataCheckPanel.cpp
  static constexpr int evalFractionPercent = 20;

 signals:
  void inferErrorChanged();
  void offeredSchemaChanged();
  void examplesChanged();

 private:
  // What decides which panels the content shows.
  struct Shown {
    DataStepPart part;
    DatasetOrigin origin;
    std::string datasetPath;
    bool validating;
    std::optional<std::string> validateError;
    std::optional<engine::ValidateResponse> validation;
    bool generatedApproved, finalReviewed, contractApproved;
    std::optional<std::string> inferError;
    QString inferErrorSource;
    int exampleTotal;
    bool operator==(const Shown&) const = default;
  };
  Shown shownNow() const;
  void react();
  void checkForOrigin();
  void rebuildHeader();

  StepContext context_;  // a copy: the root view passes a context that lives only while it builds the screen
  std::optional<std::string> inferError_;
  std::optional<assistant::GuidePlan::OutputSchema> offeredSchema_;
  QString inferErrorSource_;
  QPointer<QVBoxLayout> content_;
  QPointer<QVBoxLayout> headerSlot_;
  QPointer<QWidget> header_;
  QPointer<QWidget> shownContent_;
  QLabel* partMarker_ = nullptr;
  std::optional<Shown> shown_;

  // The values the change reactions compare against: those the step was
  // shown with, then those of the last reaction.
  DataStepPart seenPart_;
  std::string seenDataset_;
  std::string seenContract_;
  bool approvedSinceReaction_ = false;

  struct ContractKey {
    std::string datasetPath;
    int64_t size = -1;
    int64_t mtime = 0;
    DatasetOrigin origin;
    bool approved;
    std::string schemaPath;
    std::string inferredPath;
    bool operator==(const ContractKey&) const = default;
  };
  std::optional<ContractKey> contractKey_;
  std::string contractPath_;
};

// Notes under a generation (GenerationNotes.cpp).
QWidget* droppedRowsNote(const assistant::ExampleGenerationModel& model);
QWidget* thinFieldsNote(const assistant::ExampleGenerationModel& model);
QWidget* generationFailure(const QString& message, const assistant::ExampleGenerationModel& model,
                           std::function<void()> retry);

}  // namespace app
