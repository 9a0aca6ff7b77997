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

#include "app/StepScreens.h"
#include "engine/CatalogModels.h"
#include "engine/ExamplePairs.h"

namespace assistant {
class ExampleGenerationModel;
class SchemaSuggestionModel;
class DataReview;
}  // namespace assistant

namespace app {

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

  // View-local state, reset on every visit.
  int fullExampleCount = 100;
  bool showDetails = false;
  bool editingInstruction = false;
  std::vector<engine::TrainExample> examples;
  int exampleTotal = 0;

  // The one-line error of the step's actions. Shown above the contract editor
  // and beside the control whose action set it (`inferErrorSource`).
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
  // change that changes which panels show).
  void refresh();

  // Panels, each built fresh by refresh().
  QWidget* outputContractEditor();   // DataContractEditor.cpp
  QWidget* seedGenerationPanel();    // DataSeedPanel.cpp
  QWidget* customDatasetPanel();     // DataUploadPanel.cpp
  QWidget* uploadedDatasetStatus();  // DataUploadPanel.cpp
  QWidget* report(const engine::ValidateResponse& response);  // DataCheckPanel.cpp
  QWidget* expansionPanel();         // DataCheckPanel.cpp
  QWidget* heldOutPanel();           // DataCheckPanel.cpp

  // Actions of the panels.
  void approveOutputSchema();                      // DataContractEditor.cpp
  void suggestSchema();                            // DataContractEditor.cpp
  void acceptSeedExamples();                       // DataSeedPanel.cpp
  void adoptExamples(const std::string& path);     // DataUploadPanel.cpp
  void useGeneratedExamples();                     // DataUploadPanel.cpp
  void runReview(bool automatic);                  // DataUploadPanel.cpp
  void generateFullDataset();                      // DataCheckPanel.cpp
  void acceptFullDataset();                        // DataCheckPanel.cpp
  static constexpr int evalFractionPercent = 20;

 signals:
  void inferErrorChanged();
  void examplesChanged();

 private:
  StepContext& context_;
  std::optional<std::string> inferError_;
  QString inferErrorSource_;
  QPointer<QVBoxLayout> content_;
};

// Notes under a generation (GenerationNotes.cpp).
QWidget* droppedRowsNote(const assistant::ExampleGenerationModel& model);
QWidget* thinFieldsNote(const assistant::ExampleGenerationModel& model);
QWidget* generationFailure(const QString& message, const assistant::ExampleGenerationModel& model,
                           std::function<void()> retry);

}  // namespace app
