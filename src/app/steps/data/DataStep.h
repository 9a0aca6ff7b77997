#pragma once
// The Data step's screen: the frame that shows one sub-part's panels at a
// time (DataStep.cpp: header, the sub-part's content, the reactions that
// clear and start checks when the examples or the contract they are checked
// against change). The panels are built by their own files over what they
// see of the step (DataFrame.h):
//   DataContractEditor   the answer contract editor (sub-part understand)
//   DataSeedPanel        the seed examples panel
//   DataUploadPanel      the uploaded examples panel and its status
//   DataCheckPanel       the validation report, the full set, the held-out choice
//   StandingInstruction  the standing instruction's editor
//   GenerationNotes      dropped-rows and thin-field notes, the failure panel
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>
#include <string>

#include "app/shell/Step.h"
#include "app/shell/StepScreens.h"
#include "app/steps/data/DataFrame.h"
#include "engine/CatalogModels.h"

namespace app {

class DataStep : public DataFrame {
  Q_OBJECT
 public:
  explicit DataStep(StepContext& context, QWidget* parent = nullptr);
  ~DataStep() override;

  // Frame operations.
  void checkDataIfNeeded();
  void validateUploadedDatasetIfNeeded();
  bool showsHeldOutPicker() const;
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

 private:
  // What decides which panels the content shows.
  struct Shown {
    DataStepPart part;
    DatasetOrigin origin;
    std::string datasetPath;
    bool validating;
    std::optional<std::string> validateError;
    std::optional<engine::ValidateResponse> validation;
    bool datasetChanged = false;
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

  QPointer<QVBoxLayout> content_;
  QPointer<QVBoxLayout> headerSlot_;
  QPointer<QWidget> header_;
  QPointer<QWidget> shownContent_;
  QLabel* partMarker_ = nullptr;
  std::optional<Shown> shown_;

  // The values the change reactions compare against: those the step was
  // shown with, then those of the last reaction.
  DataStepPart seenPart_;
  // Whether the shown header was made for an approved contract.
  bool headerApproved_ = false;
  std::string seenDataset_;
  std::string seenContract_;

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

}  // namespace app
