#pragma once
// The wizard's one editable state object: which screen shows, the catalogue
// and the chosen base model, the training and export settings, the task and
// its answer contract, where the current examples came from and what their
// validation said. It also runs the two one-shot core-tool commands of the
// early steps and decides which contract the examples are checked against.
//
// Every field is published: a getter and a `...Changed` signal that fires
// only when the value really changes. Lives on the GUI thread. Views that
// react to a change by doing something (starting a check, rebuilding a
// screen) connect with Qt::QueuedConnection, or through `reactToChanges`, so
// that the reaction runs after the action that made the change has finished
// and never sees it half done.
#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/Reactions.h"
#include "app/shell/Step.h"
#include "assistant/GuidePlan.h"
#include "engine/CatalogModels.h"
#include "engine/CoreCLI.h"
#include "engine/JobSpec.h"

namespace engine {
class Engine;
}
namespace inference {
struct Scorecard;
}

namespace app {

using OutputSchema = assistant::GuidePlan::OutputSchema;

// The core-tool commands the wizard runs, off the GUI thread. Both throw on
// failure; what() is the text the user is shown.
struct WizardCommands {
  std::function<engine::CatalogResponse(const engine::CoreCLI&)> catalog;
  std::function<engine::ValidateResponse(const engine::CoreCLI&, const std::string& dataset,
                                         const std::optional<std::string>& schema, int seqMax)>
      validate;
  // The real core tool.
  static WizardCommands coreTool();
};

class WizardModel : public QObject {
  Q_OBJECT
 public:
  explicit WizardModel(QObject* parent = nullptr);
  WizardModel(engine::CoreCLI cli, WizardCommands commands, QObject* parent = nullptr);
  ~WizardModel() override;

  const engine::CoreCLI& cli() const { return cli_; }

  bool started() const { return started_; }
  void setStarted(bool v);
  bool showingModels() const { return showingModels_; }
  void setShowingModels(bool v);
  Step step() const { return step_; }
  void setStep(Step v);
  DataStepPart dataStepPart() const { return dataStepPart_; }
  void setDataStepPart(DataStepPart v);

  const std::optional<engine::CatalogResponse>& catalog() const { return catalog_; }
  const std::optional<std::string>& selectedModelID() const { return selectedModelID_; }
  void setSelectedModelID(std::optional<std::string> v);
  bool loadingCatalog() const { return loadingCatalog_; }
  const std::optional<std::string>& catalogError() const { return catalogError_; }

  const std::string& evalPath() const { return evalPath_; }
  void setEvalPath(std::string v);
  const engine::TrainSettings& trainConfig() const { return trainConfig_; }
  // Settings written here are the user's (or a reopened model's) own: from
  // then on choosing another model no longer replaces them.
  void setTrainConfig(engine::TrainSettings v);
  // The rounds alone (a preset, the slider, the stepper): the user's from
  // then on, as every setting; the sequence length is still the one the
  // check settles.
  void setRounds(int steps);
  // True while the training settings are the wizard's defaults for the
  // chosen model, which follow the model as it changes.
  bool trainConfigFollowsModel() const { return trainConfigFollowsModel_; }
  // Said once, on the Train step, when choosing a model lowered a layer count
  // the user had set to the layers that model has ("Layers (K) lowered from
  // 4 to 2, the layers of bugtriage-L1."); empty otherwise.
  const std::string& layersLoweredNote() const { return layersLoweredNote_; }
  void clearLayersLoweredNote() { layersLoweredNote_.clear(); }
  const std::string& exportName() const { return exportName_; }
  void setExportName(std::string v);
  const std::string& exportTarget() const { return exportTarget_; }
  void setExportTarget(std::string v);
  bool bundleWeights() const { return bundleWeights_; }
  void setBundleWeights(bool v);
  const std::string& baseURL() const { return baseURL_; }
  void setBaseURL(std::string v);
  bool verifyExport() const { return verifyExport_; }
  void setVerifyExport(bool v);

  const std::string& baselineInput() const { return baselineInput_; }
  void setBaselineInput(std::string v);
  const std::string& suggestedBaselineInput() const { return suggestedBaselineInput_; }
  void setSuggestedBaselineInput(std::string v);
  const std::string& baselineInstruction() const { return baselineInstruction_; }
  void setBaselineInstruction(std::string v);
  const std::string& goalDescription() const { return goalDescription_; }
  void setGoalDescription(std::string v);
  const std::optional<std::string>& goalPlanKind() const { return goalPlanKind_; }
  void setGoalPlanKind(std::optional<std::string> v);
  const std::optional<OutputSchema>& outputSchema() const { return outputSchema_; }
  void setOutputSchema(std::optional<OutputSchema> v);
  // Changes the contract in place (one field at a time, as an editor does)
  // and publishes it as one change; does nothing while there is no contract.
  void updateOutputSchema(const std::function<void(OutputSchema&)>& edit);
  bool outputSchemaApproved() const { return outputSchemaApproved_; }
  void setOutputSchemaApproved(bool v);
  const std::string& systemPrompt() const { return systemPrompt_; }
  void setSystemPrompt(std::string v);

  bool generatedDatasetApproved() const { return generatedDatasetApproved_; }
  void setGeneratedDatasetApproved(bool v);
  bool finalDatasetReviewed() const { return finalDatasetReviewed_; }
  void setFinalDatasetReviewed(bool v);
  // The engine's run and what came of it (scores, answer, package) are this
  // wizard's work: a run its Train step started or a trained model it
  // reopened, since its task last began, and for the base model and training
  // file chosen now. Once either changes the run is no longer the current
  // one (it stays in the library); choosing them back makes it so again. A
  // run adopted at launch is not this wizard's. Setting it to true ties the
  // run to the model and file chosen at that moment.
  bool ownsEngineRun() const;
  void setOwnsEngineRun(bool v);
  // Whether the engine's adapter may stand for the chosen model in the
  // Score, Result and Ship steps: one trained from the chosen base model
  // (any, while none is chosen), and once this wizard has a run, only while
  // that run is the current one. Never another model's adapter, whichever
  // way the adapter was made.
  bool adapterUsable(const engine::Engine& engine) const;
  // The engine's figures of its adapter, as views may show them: only while
  // adapterUsable holds, none otherwise. The footer, the rail and the Score
  // step's review read them here, never straight from the engine.
  const inference::Scorecard* currentScores(const engine::Engine& engine) const;
  const std::optional<std::string>& currentPackage(const engine::Engine& engine) const;
  // The folder of the run behind the engine's adapter, its held-back and
  // trained rows with it, as views may read it: "" while adapterUsable does
  // not hold.
  std::string currentRunDir(const engine::Engine& engine) const;
  DatasetOrigin datasetOrigin() const { return datasetOrigin_; }
  void setDatasetOrigin(DatasetOrigin v);
  const std::string& datasetPath() const { return datasetPath_; }
  void setDatasetPath(std::string v);
  // The training file as the steps name it: its own name, and for a run
  // reopened from the library the copy kept with that run, named with the
  // run's folder (the user never picked a file of that name).
  std::string datasetName() const;
  const std::string& schemaPath() const { return schemaPath_; }
  void setSchemaPath(std::string v);
  // The sequence length of validation and held-out loss: the one training
  // will use, so that the check sees every answer the trainer would cut.
  int seqMax() const { return trainConfig_.seqMax; }

  bool validating() const { return validating_; }
  const std::optional<engine::ValidateResponse>& validation() const { return validation_; }
  // A new dataset or contract path clears the report (and a dataset path
  // the failure); the Data step also clears it when the file at the same
  // path changes.
  void setValidation(std::optional<engine::ValidateResponse> v);
  const std::optional<std::string>& validateError() const { return validateError_; }
  void clearValidateError();
  // Looks at the training file again (its size and modification time), as
  // every step change does; the window calls it when the user comes back to
  // it. A file whose contents changed since the check that is held is no
  // longer the one that check read: the check is dropped and the file read
  // again, off the GUI thread.
  void lookAtDatasetAgain();
  // True from the moment the training file is found changed since its last
  // check, through the check that reads it again, until a check finds it
  // as the one before it did or another file is chosen.
  bool datasetChangedSinceCheck() const { return datasetChangedSinceCheck_; }
  const std::string& inferredSchemaPath() const { return inferredSchemaPath_; }

  // Reads a user's file for a step off the GUI thread: `read` runs on a
  // worker and the function it returns on the GUI thread, dropped once this
  // model is gone (the step guards its own end in what it returns).
  void readOffMain(std::function<std::function<void()>()> read) const;

  // ---- derived answers ----
  // The catalogue entry of the selected id; none when either is unset or
  // nothing matches.
  const engine::ModelEntry* selectedModel() const;
  // Its folder, or "" without one: the model rows are measured and judged with.
  std::string chosenModelFolder() const;
  bool modelDone() const;
  std::string shippedSchemaPath() const;
  ContractSource contractSource() const;
  // The contract file for validation, training and export ("" for none).
  std::string contractPath() const;
  // The chosen held-out file as the Score step reads it, read off the GUI
  // thread each time the choice changes: how many of its rows will be scored
  // (engine::heldOutCountText), whether none will, and whether it is still
  // being read (the note is empty then, and for no file).
  const std::string& heldOutNote() const { return heldOutNote_; }
  bool heldOutUnusable() const { return heldOutUnusable_; }
  bool readingHeldOut() const { return readingHeldOut_; }
  bool dataDone() const;
  bool dataReadyForTraining() const;

  // ---- operations ----
  // Back to the welcome screen; every other value stays.
  void restart();
  // Fetches the catalogue; on success preselects a ready model when none is
  // selected yet. Never fails to its caller: failures land in catalogError.
  void loadCatalog();
  // Validates the current examples against the current contract. A check
  // that ends after the examples or the contract changed is not stored: the
  // current pair is checked instead, and only the newest check's result
  // lands and clears `validating`.
  void validate();
  // Writes jobs/velkor/inferred.schema.toml from the examples when the
  // decision is `inferred`. Reading a large file takes seconds, so the
  // decision and the contract are made off the GUI thread and published back
  // on it (`inferredSchemaPath`), in the order asked for; a build for
  // examples or a contract choice that are no longer current is not
  // published. `then` runs on the GUI thread afterwards, with whether the
  // build was for the current choice and the failure's text when the
  // contract could not be written.
  using ContractBuilt = std::function<void(bool current, std::optional<std::string> failure)>;
  void ensureInferredContract(ContractBuilt then = {});

 signals:
  void startedChanged();
  void showingModelsChanged();
  void stepChanged();
  void dataStepPartChanged();
  void catalogChanged();
  void selectedModelIDChanged();
  void loadingCatalogChanged();
  void catalogErrorChanged();
  void evalPathChanged();
  void heldOutNoteChanged();
  void trainConfigChanged();
  void exportNameChanged();
  void exportTargetChanged();
  void bundleWeightsChanged();
  void baseURLChanged();
  void verifyExportChanged();
  void baselineInputChanged();
  void suggestedBaselineInputChanged();
  void baselineInstructionChanged();
  void goalDescriptionChanged();
  void goalPlanKindChanged();
  void outputSchemaChanged();
  void outputSchemaApprovedChanged();
  void systemPromptChanged();
  void generatedDatasetApprovedChanged();
  void finalDatasetReviewedChanged();
  void ownsEngineRunChanged();
  void datasetOriginChanged();
  void datasetPathChanged();
  void schemaPathChanged();
  void validatingChanged();
  void validationChanged();
  void validateErrorChanged();
  void datasetChangedSinceCheckChanged();
  void inferredSchemaPathChanged();

 private:
  template <class T>
  void assign(T& field, T value, void (WizardModel::*changed)());
  void finishCatalog(std::optional<engine::CatalogResponse> response, std::optional<std::string> error);
  // A file's size and modification time.
  using FileStamp = std::pair<uintmax_t, int64_t>;
  static std::optional<FileStamp> stampOf(const std::string& path);
  struct ValidationTag {
    uint64_t sequence;
    std::string dataset;
    std::string contract;
    int seqMax = 0;
    std::string model;  // the chosen model's folder
    std::optional<FileStamp> stamp;  // the dataset as the check set out to read it
  };
  void finishValidation(const ValidationTag& tag, std::optional<engine::ValidateResponse> report,
                        std::optional<std::string> error);
  void setValidating(bool v);
  // The selected model's defaults while the settings follow the model.
  void followModel();
  // Where the checked rows would be cut but fit the model's context, a
  // sequence length that holds them, while the settings are still the
  // wizard's own; once for each file, contract and model.
  void fitSequenceLength(const ValidationTag& tag, const engine::ValidateResponse& report);
  void setValidateError(std::optional<std::string> v);
  void setInferredSchemaPath(std::string v);
  // The rest of a check, once the contract it is made against is there.
  void runValidation(uint64_t sequence);

  // What decides the contract, taken on the GUI thread for the work off it.
  struct ContractInputs {
    std::string dataset;
    DatasetOrigin origin = DatasetOrigin::starter;
    bool approved = false;
    std::string schema;
    std::string shipped;
    bool operator==(const ContractInputs&) const = default;
  };
  ContractInputs contractInputs() const;
  struct ContractWork;
  struct ContractOutcome;
  void finishContract(const ContractInputs& inputs, const ContractOutcome& outcome, const ContractBuilt& then);
  // Whether the examples' answers are records, as last read off the GUI
  // thread for this file (path, size and modification time); none when the
  // file has changed since or was never read.
  struct AnswerShape {
    std::string path;
    uintmax_t size = 0;
    int64_t modified = 0;
    bool records = false;
  };
  static std::optional<AnswerShape> answerShapeNow(const std::string& path);
  bool answersAreRecords() const;

  // Hands a command's result back to this object, or drops it once the
  // object is gone.
  struct ResultDrop;
  template <class F>
  void runOffMain(F&& command, QThreadPool* pool = nullptr) const;

  const engine::CoreCLI cli_;
  WizardCommands commands_;
  std::shared_ptr<ResultDrop> drop_;
  QThreadPool* pool_;
  // One thread: contracts are built in the order asked for, so the file
  // left on disk is the newest choice's.
  QThreadPool* contractPool_;
  std::shared_ptr<ContractWork> contractWork_;
  int contractsBuilding_ = 0;
  std::string contractBuildingFor_;  // the examples of the newest build under way
  mutable std::optional<AnswerShape> answerShape_;
  uint64_t validationSequence_ = 0;

  bool started_ = false;
  bool showingModels_ = false;
  Step step_ = Step::goal;
  DataStepPart dataStepPart_ = DataStepPart::understand;
  std::optional<engine::CatalogResponse> catalog_;
  std::optional<std::string> selectedModelID_;
  bool loadingCatalog_ = false;
  std::optional<std::string> catalogError_;
  std::string evalPath_;
  std::string heldOutNote_;
  bool heldOutUnusable_ = false;
  bool readingHeldOut_ = false;
  uint64_t heldOutSerial_ = 0;
  void readHeldOut();
  engine::TrainSettings trainConfig_;
  bool trainConfigFollowsModel_ = true;
  std::string layersLoweredNote_;
  // True while the sequence length is the wizard's own, which a check that
  // finds cut answers may lengthen: until a setting other than the rounds
  // is written.
  bool lengthFollowsCheck_ = true;
  std::string sequenceFittedFor_;  // the file, contract and model the wizard chose a length for
  std::string exportName_ = "RuvodivIza";
  std::string exportTarget_ = "staticlib";
  bool bundleWeights_ = true;
  std::string baseURL_;
  bool verifyExport_ = true;
  std::string baselineInput_;
  std::string suggestedBaselineInput_;
  std::string baselineInstruction_;
  std::string goalDescription_;
  std::optional<std::string> goalPlanKind_;
  std::optional<OutputSchema> outputSchema_;
  bool outputSchemaApproved_ = false;
  std::string systemPrompt_;
  bool generatedDatasetApproved_ = false;
  bool finalDatasetReviewed_ = false;
  // The model and training file the wizard's run was made from: the file as
  // it stood then (its size and modification time), for a file edited in
  // place is no longer the one the run trained on.
  struct RunChoices {
    std::string modelID;
    std::string datasetPath;
    std::optional<FileStamp> datasetStamp;
    bool operator==(const RunChoices&) const = default;
  };
  RunChoices choicesNow() const;
  // The training file's size and modification time, read when ownership is
  // published: the one reading every ownsEngineRun answer compares.
  std::optional<FileStamp> datasetStamp_;
  void readDatasetStamp();
  // The file the last check that landed read, as it stood then; kept when
  // the report is cleared, so the next check can tell whether it changed.
  struct CheckedFile {
    std::string path;
    std::optional<FileStamp> stamp;
  };
  std::optional<CheckedFile> lastChecked_;
  // The held report is that check's (not one handed in from outside).
  bool validationIsLastCheck_ = false;
  bool datasetChangedSinceCheck_ = false;
  void setDatasetChangedSinceCheck(bool v);
  // Drops a held check of contents the file no longer has and reads it again.
  void dropACheckOfOldContents();
  std::optional<RunChoices> ownedRun_;
  bool ownedRunCurrent_ = false;  // as last published by ownsEngineRunChanged
  void publishOwnership();
  DatasetOrigin datasetOrigin_ = DatasetOrigin::starter;
  std::string datasetPath_;
  std::string schemaPath_;
  bool validating_ = false;
  std::optional<engine::ValidateResponse> validation_;
  std::optional<std::string> validateError_;
  std::string inferredSchemaPath_;
};

}  // namespace app
