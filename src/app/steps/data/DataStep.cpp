/*
 * Runs the Data screen: it lays out a header and one content area, then rebuilds them as the
 * wizard's state changes. Signals from the wizard and the step lead to react(), which compares the
 * current sub-part, dataset path and contract path with the values it last saw, drops a stale
 * validation result, starts a new check where one is due, and calls refresh() if what is shown has
 * changed. refresh() throws the old content away and builds the panels for the current sub-part
 * from scratch. The constructor must record the seen values and build the first content before it
 * connects the signals, because react() treats a difference from those values as a change.
 */
#include "app/steps/data/DataStep.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "app/steps/data/DataCheckPanel.h"
#include "app/steps/data/DataContractEditor.h"
#include "app/steps/data/DataPanels.h"
#include "app/steps/data/DataSeedPanel.h"
#include "app/steps/data/DataUploadPanel.h"
#include "app/theme/BusyRow.h"
#include "app/theme/Lab.h"
#include "app/shell/Reactions.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/WizardModel.h"
#include "assistant/DataReview.h"

namespace app {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The marker label carries this text for automation, so changing a string changes what automation
// reads.
QString partName(DataStepPart part) {
  switch (part) {
    case DataStepPart::understand: return QStringLiteral("understand");
    case DataStepPart::add: return QStringLiteral("add");
    case DataStepPart::check: return QStringLiteral("check");
  }
  return {};
}

// The approval flag alters the wording for the add sub-part alone, which is why react() also
// rebuilds the header when approval changes while the sub-part stays the same.
QWidget* partHeader(DataStepPart part, bool contractApproved) {
  switch (part) {
    case DataStepPart::understand:
      return stepHeader(QStringLiteral("Data \u00B7 1"), QStringLiteral("Define the answer"),
                        QStringLiteral("Before creating examples, confirm exactly what the model should return. "
                                       "This contract controls generation, checking, training, and your exported "
                                       "API."));
    case DataStepPart::add:
      return stepHeader(QStringLiteral("Data \u00B7 2"), QStringLiteral("Add examples"),
                        contractApproved
                            ? QStringLiteral("Upload your own paired dataset, or create examples from the contract "
                                             "you approved.")
                            : QStringLiteral("Upload your own paired dataset, or approve an answer contract to create "
                                             "examples from it."));
    case DataStepPart::check:
      return stepHeader(QStringLiteral("Data \u00B7 3"), QStringLiteral("Review and approve"),
                        QStringLiteral("Check the seed examples, then expand them into the full training set."));
  }
  return nullptr;
}

}  // namespace

DataStep::DataStep(StepContext& context, QWidget* parent) : DataFrame(context, parent) {
  setObjectName(QStringLiteral("step.") + title(Step::data));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  headerSlot_ = new QVBoxLayout;
  headerSlot_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(headerSlot_);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(0, 20, 0, 0);
  body->setSpacing(0);
  // Invisible, zero-sized, but present for automation: the current sub-part.
  partMarker_ = new QLabel;
  partMarker_->setObjectName(QStringLiteral("data.currentPart"));
  partMarker_->setTextFormat(Qt::PlainText);
  partMarker_->setFixedSize(0, 0);
  body->addWidget(partMarker_);
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(0);
  body->addLayout(content_);
  column->addLayout(body);
  // The stretch takes up spare height, so header and content stay at the top when a sub-part is
  // short.
  column->addStretch(1);

  WizardModel& w = wizard();
  // These are the starting values for react(). Left empty, they would make the first reaction see
  // an existing dataset as new and clear a validation result the wizard already holds.
  seenPart_ = w.dataStepPart();
  seenDataset_ = w.datasetPath();
  rebuildHeader();

  // The step on screen: the preview, then the check the origin calls for.
  loadExamples();
  // A check under way (one a reopened run started) is the one shown.
  if (w.datasetOrigin() == DatasetOrigin::uploaded) validateUploadedDatasetIfNeeded();
  else if (w.dataStepPart() == DataStepPart::check && !w.validating()) checkDataIfNeeded();
  // After the check: starting one may write the contract built from an
  // uploaded file, which is not a change to react to.
  seenContract_ = effectiveContractPath();
  refresh();

  reactToChanges(&w, this, [this] { react(); });
  // Queued, so the reaction runs from the event loop and not inside the code that emitted the
  // signal, which may still be using widgets that refresh() replaces.
  connect(this, &DataStep::inferErrorChanged, this, [this] { react(); }, Qt::QueuedConnection);
  connect(this, &DataStep::examplesChanged, this, [this] { react(); }, Qt::QueuedConnection);
}

DataStep::~DataStep() = default;

// ---- reactions ----------------------------------------------------------------

void DataStep::react() {
  WizardModel& w = wizard();
  const DataStepPart part = w.dataStepPart();
  const bool partChanged = part != seenPart_;
  const bool datasetChanged = w.datasetPath() != seenDataset_;
  const std::string contract = effectiveContractPath();
  // Any change of the file the examples are checked against counts, not only
  // a new contract path text: an approval of the same path, or a decision
  // that moved to another contract, also makes a held result stale.
  const bool contractChanged = contract != seenContract_ || approvedSinceReaction_;
  // The new values are stored before any of the work below, so a further reaction set off by that
  // work compares against the current state and doesn't handle the same change twice.
  seenPart_ = part;
  seenDataset_ = w.datasetPath();
  seenContract_ = contract;
  approvedSinceReaction_ = false;

  // Approval is compared separately because it can change without a move to another sub-part:
  // approving on the add sub-part has to switch the header text.
  if (partChanged || headerApproved_ != w.outputSchemaApproved()) rebuildHeader();
  if (datasetChanged) {
    // The preview and the review both belong to the previous file, so both are renewed along with
    // the dataset path.
    loadExamples();
    if (review) review->reset();
  }
  if (datasetChanged || contractChanged) {
    // The old result has to go first: both check starters return without doing anything while a
    // validation result is held.
    w.setValidation(std::nullopt);
    checkForOrigin();
  } else if (partChanged && part == DataStepPart::check && !w.validating()) {
    // Reached when the user arrives at the check sub-part with the same dataset and contract. A
    // result that is already held is kept, and a check starts only if there is none.
    checkDataIfNeeded();
  }
  // A check started here may have written the contract built from an
  // uploaded file; that is the contract it checks against, not a new one.
  seenContract_ = effectiveContractPath();
  // Rebuilding discards the panels and their widget state, so it is skipped when the snapshot is
  // equal to the one last built from.
  if (!shown_ || !(*shown_ == shownNow())) refresh();
}

// An uploaded file is checked whichever sub-part is showing, while other origins wait until the
// check sub-part is open.
void DataStep::checkForOrigin() {
  if (wizard().datasetOrigin() == DatasetOrigin::uploaded) validateUploadedDatasetIfNeeded();
  else if (wizard().dataStepPart() == DataStepPart::check) checkDataIfNeeded();
}

std::string DataStep::effectiveContractPath() {
  WizardModel& w = wizard();
  // The key gathers what the answer depends on, so contractPath() is asked again only when one of
  // these differs. Size -1 and time 0 stand for a file that can't be read: a missing file gives -1
  // and an empty one gives 0, so the file's appearance alone changes the key.
  ContractKey key{w.datasetPath(), -1, 0, w.datasetOrigin(), w.outputSchemaApproved(), w.schemaPath(),
                  w.inferredSchemaPath()};
  std::error_code ec;
  // The error_code overloads report a missing or unreadable file through ec instead of throwing,
  // so an empty dataset path is harmless here.
  const auto size = fs::file_size(w.datasetPath(), ec);
  if (!ec) key.size = int64_t(size);
  const auto time = fs::last_write_time(w.datasetPath(), ec);
  if (!ec) key.mtime = int64_t(time.time_since_epoch().count());
  if (!contractKey_ || !(*contractKey_ == key)) {
    contractKey_ = key;
    contractPath_ = w.contractPath();
  }
  return contractPath_;
}

// ---- frame operations ---------------------------------------------------------

void DataStep::checkDataIfNeeded() {
  const DatasetOrigin origin = wizard().datasetOrigin();
  // A reopened run's examples are ready once their own check passes, so
  // they are checked here like generated ones.
  const bool checked = origin == DatasetOrigin::generatedSeed || origin == DatasetOrigin::generatedFull ||
                       origin == DatasetOrigin::recovered;
  if (checked && !wizard().validation()) wizard().validate();
}

void DataStep::validateUploadedDatasetIfNeeded() {
  WizardModel& w = wizard();
  // A held result or a running check ends the call here, before a follow-up is set up, so repeated
  // calls don't queue further reviews for the same result.
  if (w.datasetOrigin() != DatasetOrigin::uploaded || w.validation() || w.validating()) return;
  w.validate();
  // The automatic review follows the check, once it has ended; the step may
  // be gone by then, and so is its review.
  QPointer<DataStep> self(this);
  auto followUp = [self] {
    if (self) runReview(*self, true);
  };
  // If no check is running once validate() returns, there may be no later change signal to wait
  // for, so the follow-up is posted to the event loop directly.
  if (!w.validating()) {
    QTimer::singleShot(0, this, followUp);
    return;
  }
  // The handle lives on the heap and is shared with the slot, because the slot needs it to
  // disconnect itself and it is only filled in once connect() has returned.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(
      &w, &WizardModel::validatingChanged, this,
      [self, connection, followUp] {
        // A change signal can also mean that a check is running, in which case the connection
        // stays and waits for the next one.
        if (!self || self->wizard().validating()) return;
        QObject::disconnect(*connection);
        followUp();
      },
      Qt::QueuedConnection);
}

// The origin decides which sub-part holds the picker, so refresh() asks this in both the add and
// check branches.
bool DataStep::showsHeldOutPicker() const {
  return context_.wizard.dataStepPart() == heldOutPickerPart(context_.wizard.datasetOrigin());
}

QWidget* DataStep::orCreateExamplesDivider() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("data.orCreate"));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  QFont font = Lab::mono(9, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
  // Both rules have stretch 1 and the label 0, so the rules share the spare width equally and the
  // label stays centred.
  row->addWidget(hairlineRule(), 1, Qt::AlignVCenter);
  row->addWidget(plainLabel(QStringLiteral("OR CREATE EXAMPLES"), font, Lab::taupe), 0, Qt::AlignVCenter);
  row->addWidget(hairlineRule(), 1, Qt::AlignVCenter);
  return w;
}

// ---- layout --------------------------------------------------------------------

void DataStep::rebuildHeader() {
  if (header_) {
    // deleteLater() acts only when control is back in the event loop, so the old header is hidden
    // now to keep it from showing beside the new one.
    header_->hide();
    header_->deleteLater();
  }
  header_ = partHeader(wizard().dataStepPart(), wizard().outputSchemaApproved());
  headerApproved_ = wizard().outputSchemaApproved();
  headerSlot_->addWidget(header_);
  partMarker_->setText(partName(wizard().dataStepPart()));
}

DataStep::Shown DataStep::shownNow() const {
  const WizardModel& w = context_.wizard;
  // The values follow the field order of Shown, so a field added or moved there has to be matched
  // here. On the understand sub-part only the part and origin are filled in, so a finished check,
  // for example, leaves the snapshot equal and the editor is not rebuilt.
  Shown s{w.dataStepPart(), w.datasetOrigin(), {}, false, {}, {}, false, false, false, false, {}, {}, 0};
  // The contract editor follows its own values; the other sub-parts are built
  // from these.
  if (s.part == DataStepPart::understand) return s;
  s.datasetPath = w.datasetPath();
  s.validating = w.validating();
  s.validateError = w.validateError();
  s.validation = w.validation();
  s.datasetChanged = w.datasetChangedSinceCheck();
  s.generatedApproved = w.generatedDatasetApproved();
  s.finalReviewed = w.finalDatasetReviewed();
  s.contractApproved = w.outputSchemaApproved();
  s.inferError = inferError();
  s.inferErrorSource = inferErrorSource();
  s.exampleTotal = exampleTotal;
  return s;
}

void DataStep::refresh() {
  if (!content_) return;
  // Recorded before building, so a direct call from a panel also counts and the next react()
  // doesn't rebuild the same content again.
  shown_ = shownNow();
  if (shownContent_) {
    shownContent_->hide();
    shownContent_->deleteLater();
  }
  WizardModel& w = wizard();
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("data.content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // Panel builders may return null when they have nothing to show, and those are skipped.
  auto add = [column](QWidget* panel) {
    if (panel) column->addWidget(panel);
  };
  switch (w.dataStepPart()) {
    case DataStepPart::understand: add(outputContractEditor(*this)); break;
    case DataStepPart::add:
      add(customDatasetPanel(*this));
      // An uploaded dataset shows its status in place of the seed panel, while any other origin is
      // offered both ways of getting examples.
      if (w.datasetOrigin() == DatasetOrigin::uploaded) {
        add(uploadedDatasetStatus(*this));
        if (showsHeldOutPicker()) {
          auto* panel = new Panel(QStringLiteral("Examples to test against"));
          if (QWidget* choice = heldOutPanel(*this)) panel->addWidget(choice);
          add(panel);
        }
      } else {
        add(orCreateExamplesDivider());
        add(seedGenerationPanel(*this));
      }
      break;
    case DataStepPart::check:
      if (w.validating()) {
        const QString changed = datasetChangedText(w, true);
        QWidget* busy = busyRow(changed.isEmpty() ? QStringLiteral("Checking your examples\u2026") : changed);
        busy->setObjectName(QStringLiteral("data.checking"));
        add(busy);
      }
      if (w.validateError()) add(errorBox(QStringLiteral("Couldn\u2019t check the file. ") + q(*w.validateError())));
      if (w.validation()) {
        auto* panel = new Panel;
        if (QWidget* r = report(*this, *w.validation())) panel->addWidget(r);
        add(panel);
        // The reviewer the seed panel promised, before the full set is made.
        if (w.datasetOrigin() == DatasetOrigin::generatedSeed && w.validation()->passes()) add(seedReviewPanel(*this));
      }
      if (showsHeldOutPicker()) {
        auto* panel = new Panel(QStringLiteral("Examples to test against"));
        if (QWidget* choice = heldOutPanel(*this)) panel->addWidget(choice);
        add(panel);
      }
      add(expansionPanel(*this));
      break;
  }
  content_->addWidget(content);
  shownContent_ = content;
}

// Made without a parent, so the caller has to place the widget in a parent or delete it.
QWidget* makeDataStep(StepContext& context) { return new DataStep(context); }

}  // namespace app
