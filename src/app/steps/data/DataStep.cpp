#include "app/steps/data/DataStep.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "app/theme/BusyRow.h"
#include "app/steps/data/DataReviewPanel.h"
#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/Reactions.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/ExampleGenerationModel.h"
#include "assistant/DataReview.h"
#include "assistant/SchemaSuggestionModel.h"

namespace app {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QString partName(DataStepPart part) {
  switch (part) {
    case DataStepPart::understand: return QStringLiteral("understand");
    case DataStepPart::add: return QStringLiteral("add");
    case DataStepPart::check: return QStringLiteral("check");
  }
  return {};
}

QWidget* partHeader(DataStepPart part) {
  switch (part) {
    case DataStepPart::understand:
      return stepHeader(QStringLiteral("Data \u00B7 1"), QStringLiteral("Define the answer"),
                        QStringLiteral("Before creating examples, confirm exactly what the model should return. "
                                       "This contract controls generation, checking, training, and your exported "
                                       "API."));
    case DataStepPart::add:
      return stepHeader(QStringLiteral("Data \u00B7 2"), QStringLiteral("Add examples"),
                        QStringLiteral("Upload your own paired dataset, or create examples from the contract you "
                                       "approved."));
    case DataStepPart::check:
      return stepHeader(QStringLiteral("Data \u00B7 3"), QStringLiteral("Review and approve"),
                        QStringLiteral("Check the seed examples, then expand them into the full training set."));
  }
  return nullptr;
}

// The editor of the standing instruction: plain text, no markup, growing a
// little with its text.
class InstructionEdit : public QPlainTextEdit {
 public:
  InstructionEdit() {
    setObjectName(QStringLiteral("data.systemPrompt"));
    setAccessibleName(QStringLiteral("Standing instruction"));
    setFrameShape(QFrame::NoFrame);
    setFont(Lab::mono(11.5, QFont::Medium));
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setTabChangesFocus(true);
    document()->setDocumentMargin(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Lab::ink);
    setPalette(pal);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumHeight(54 - 16);
  }
  QSize sizeHint() const override {
    const int lines = std::clamp(document()->lineCount(), 3, 8);
    return {200, lines * fontMetrics().lineSpacing() + 4};
  }
};

}  // namespace

DataStep::DataStep(StepContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("step.") + title(Step::data));
  generator = std::make_shared<assistant::ExampleGenerationModel>();
  fullGenerator = std::make_shared<assistant::ExampleGenerationModel>();
  schemaSuggestion = std::make_shared<assistant::SchemaSuggestionModel>();
  review = std::make_shared<assistant::DataReview>();
  reviewNote = std::make_shared<ReviewNote>();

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
  column->addStretch(1);

  WizardModel& w = wizard();
  seenPart_ = w.dataStepPart();
  seenDataset_ = w.datasetPath();
  rebuildHeader();

  // The step on screen: the preview, then the check the origin calls for.
  loadExamples();
  if (w.datasetOrigin() == DatasetOrigin::uploaded) validateUploadedDatasetIfNeeded();
  else if (w.dataStepPart() == DataStepPart::check) checkDataIfNeeded();
  // After the check: starting one may write the contract built from an
  // uploaded file, which is not a change to react to.
  seenContract_ = effectiveContractPath();
  refresh();

  reactToChanges(&w, this, [this] { react(); });
  connect(this, &DataStep::inferErrorChanged, this, [this] { react(); }, Qt::QueuedConnection);
  connect(this, &DataStep::examplesChanged, this, [this] { react(); }, Qt::QueuedConnection);
}

DataStep::~DataStep() = default;

void DataStep::setInferError(std::optional<std::string> message, QString source) {
  if (!message) source.clear();
  if (inferError_ == message && inferErrorSource_ == source) return;
  inferError_ = std::move(message);
  inferErrorSource_ = std::move(source);
  emit inferErrorChanged();
}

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
  seenPart_ = part;
  seenDataset_ = w.datasetPath();
  seenContract_ = contract;
  approvedSinceReaction_ = false;

  if (partChanged) rebuildHeader();
  if (datasetChanged) {
    loadExamples();
    if (review) review->reset();
  }
  if (datasetChanged || contractChanged) {
    w.setValidation(std::nullopt);
    checkForOrigin();
  } else if (partChanged && part == DataStepPart::check) {
    checkDataIfNeeded();
  }
  // A check started here may have written the contract built from an
  // uploaded file; that is the contract it checks against, not a new one.
  seenContract_ = effectiveContractPath();
  if (!shown_ || !(*shown_ == shownNow())) refresh();
}

void DataStep::checkForOrigin() {
  if (wizard().datasetOrigin() == DatasetOrigin::uploaded) validateUploadedDatasetIfNeeded();
  else if (wizard().dataStepPart() == DataStepPart::check) checkDataIfNeeded();
}

void DataStep::contractApproved() {
  wizard().setValidation(std::nullopt);
  approvedSinceReaction_ = true;
}

std::string DataStep::effectiveContractPath() {
  WizardModel& w = wizard();
  ContractKey key{w.datasetPath(), -1, 0, w.datasetOrigin(), w.outputSchemaApproved(), w.schemaPath(),
                  w.inferredSchemaPath()};
  std::error_code ec;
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

void DataStep::loadExamples() {
  const engine::ExamplePairs pairs = engine::loadExamplePairs(wizard().datasetPath(), 4);
  examples = pairs.examples;
  exampleTotal = pairs.total;
  emit examplesChanged();
}

void DataStep::checkDataIfNeeded() {
  const DatasetOrigin origin = wizard().datasetOrigin();
  if ((origin == DatasetOrigin::generatedSeed || origin == DatasetOrigin::generatedFull) && !wizard().validation())
    wizard().validate();
}

void DataStep::validateUploadedDatasetIfNeeded() {
  WizardModel& w = wizard();
  if (w.datasetOrigin() != DatasetOrigin::uploaded || w.validation() || w.validating()) return;
  w.validate();
  // The automatic review follows the check, once it has ended; the step may
  // be gone by then, and so is its review.
  QPointer<DataStep> self(this);
  auto followUp = [self] {
    if (self) self->runReview(true);
  };
  if (!w.validating()) {
    QTimer::singleShot(0, this, followUp);
    return;
  }
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(
      &w, &WizardModel::validatingChanged, this,
      [self, connection, followUp] {
        if (!self || self->wizard().validating()) return;
        QObject::disconnect(*connection);
        followUp();
      },
      Qt::QueuedConnection);
}

std::string DataStep::taskDescription() const {
  const WizardModel& w = context_.wizard;
  if (!w.goalDescription().empty()) return w.goalDescription();
  if (!w.baselineInstruction().empty()) return w.baselineInstruction();
  return "Turn a messy input into the fields described by " + fs::path(w.schemaPath()).filename().string() +
         ", on-device.";
}

bool DataStep::showsHeldOutPicker() const {
  return context_.wizard.dataStepPart() == heldOutPickerPart(context_.wizard.datasetOrigin());
}

QWidget* DataStep::guidedStepHeading(int number, const QString& title, const QString& subtitle) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("guidedStep.") + QString::number(number));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* badge = new PaintedBox([number](QPainter& p, const QRectF& r) {
    p.setPen(Qt::NoPen);
    p.setBrush(Lab::accent);
    p.drawEllipse(r);
    p.setFont(Lab::mono(11, QFont::DemiBold));
    p.setPen(Lab::onAccent);
    p.drawText(r, Qt::AlignCenter, QString::number(number));
  });
  badge->setFixedSize(24, 24);
  badge->setAccessibleName(QString::number(number));
  row->addWidget(badge, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  auto* titleText = new TextBlock(title, Lab::display(15, QFont::DemiBold), Lab::ink);
  titleText->setObjectName(QStringLiteral("guidedStep.title"));
  column->addWidget(titleText);
  auto* sub = new TextBlock(subtitle, Lab::system(11.5), Lab::textLow);
  sub->setObjectName(QStringLiteral("guidedStep.subtitle"));
  column->addWidget(sub);
  row->addLayout(column, 1);
  return w;
}

QWidget* DataStep::orCreateExamplesDivider() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("data.orCreate"));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  QFont font = Lab::mono(9, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
  row->addWidget(hairlineRule(), 1, Qt::AlignVCenter);
  row->addWidget(plainLabel(QStringLiteral("OR CREATE EXAMPLES"), font, Lab::taupe), 0, Qt::AlignVCenter);
  row->addWidget(hairlineRule(), 1, Qt::AlignVCenter);
  return w;
}

QWidget* DataStep::systemPromptEditor() {
  auto* panel = new Panel(QStringLiteral("Standing instruction (optional)"));
  auto* hint = new TextBlock(
      QStringLiteral("Leave this empty unless the instruction is part of what you are training. Fill it in when the "
                     "model's behaviour should be set by an instruction \u2014 a fixed persona, a required format, a "
                     "policy on what to refuse."),
      Lab::system(11.5), Lab::textLow);
  hint->setLineSpacing(3);
  panel->addWidget(hint);

  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  box->setMinimumHeight(54);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(10, 8, 10, 8);
  auto* edit = new InstructionEdit;
  edit->setPlainText(q(wizard().systemPrompt()));
  boxLayout->addWidget(edit);
  panel->addWidget(box);

  auto* note = new TextBlock(QString(), Lab::system(11), Lab::taupe);
  note->setObjectName(QStringLiteral("data.systemPrompt.note"));
  panel->addWidget(note);

  QPointer<QPlainTextEdit> editor(edit);
  QPointer<TextBlock> noteText(note);
  auto sync = [this, editor, noteText] {
    const std::string& prompt = wizard().systemPrompt();
    // Never refilled under the user's hands.
    if (editor && !editor->hasFocus() && editor->toPlainText().toStdString() != prompt)
      editor->setPlainText(q(prompt));
    if (!noteText) return;
    if (prompt.empty()) {
      noteText->setText(QStringLiteral("Nothing will be added. Your model will answer the input on its own, which "
                                       "is what an extraction model should do."));
      noteText->setColor(Lab::taupe);
    } else {
      noteText->setText(QStringLiteral("This goes on every row, and Corvane sends the same words every time your "
                                       "model runs. Change it after generating and you have to make the examples "
                                       "again."));
      noteText->setColor(Lab::accentHi);
    }
  };
  connect(edit, &QPlainTextEdit::textChanged, edit, [this, edit, sync] {
    wizard().setSystemPrompt(edit->toPlainText().toStdString());
    sync();
    edit->updateGeometry();
  });
  connect(&wizard(), &WizardModel::systemPromptChanged, panel, sync, Qt::QueuedConnection);
  sync();
  return panel;
}

// ---- layout --------------------------------------------------------------------

void DataStep::rebuildHeader() {
  if (header_) {
    header_->hide();
    header_->deleteLater();
  }
  header_ = partHeader(wizard().dataStepPart());
  headerSlot_->addWidget(header_);
  partMarker_->setText(partName(wizard().dataStepPart()));
}

DataStep::Shown DataStep::shownNow() const {
  const WizardModel& w = context_.wizard;
  Shown s{w.dataStepPart(), w.datasetOrigin(), {}, false, {}, {}, false, false, false, {}, {}, 0};
  // The contract editor follows its own values; the other sub-parts are built
  // from these.
  if (s.part == DataStepPart::understand) return s;
  s.datasetPath = w.datasetPath();
  s.validating = w.validating();
  s.validateError = w.validateError();
  s.validation = w.validation();
  s.generatedApproved = w.generatedDatasetApproved();
  s.finalReviewed = w.finalDatasetReviewed();
  s.contractApproved = w.outputSchemaApproved();
  s.inferError = inferError_;
  s.inferErrorSource = inferErrorSource_;
  s.exampleTotal = exampleTotal;
  return s;
}

void DataStep::refresh() {
  if (!content_) return;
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
  auto add = [column](QWidget* panel) {
    if (panel) column->addWidget(panel);
  };
  switch (w.dataStepPart()) {
    case DataStepPart::understand: add(outputContractEditor()); break;
    case DataStepPart::add:
      add(customDatasetPanel());
      if (w.datasetOrigin() == DatasetOrigin::uploaded) {
        add(uploadedDatasetStatus());
        if (showsHeldOutPicker()) {
          auto* panel = new Panel(QStringLiteral("Examples to test against"));
          if (QWidget* choice = heldOutPanel()) panel->addWidget(choice);
          add(panel);
        }
      } else {
        add(orCreateExamplesDivider());
        add(seedGenerationPanel());
      }
      break;
    case DataStepPart::check:
      if (w.validating()) {
        QWidget* busy = busyRow(QStringLiteral("Checking your examples\u2026"));
        busy->setObjectName(QStringLiteral("data.checking"));
        add(busy);
      }
      if (w.validateError()) add(errorBox(QStringLiteral("Couldn\u2019t check the file. ") + q(*w.validateError())));
      if (w.validation()) {
        auto* panel = new Panel;
        if (QWidget* r = report(*w.validation())) panel->addWidget(r);
        add(panel);
        // The reviewer the seed panel promised, before the full set is made.
        if (w.datasetOrigin() == DatasetOrigin::generatedSeed && w.validation()->passes()) add(seedReviewPanel());
      }
      if (showsHeldOutPicker()) {
        auto* panel = new Panel(QStringLiteral("Examples to test against"));
        if (QWidget* choice = heldOutPanel()) panel->addWidget(choice);
        add(panel);
      }
      add(expansionPanel());
      break;
  }
  content_->addWidget(content);
  shownContent_ = content;
}

QWidget* makeDataStep(StepContext& context) { return new DataStep(context); }

}  // namespace app
