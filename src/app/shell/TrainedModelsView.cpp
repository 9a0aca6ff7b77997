#include "app/shell/TrainedModelsView.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QScrollArea>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <limits>

#include "app/theme/SheetLook.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "engine/Engine.h"

namespace app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

TextBlock* line(const QString& text, const QFont& font, const QColor& color) {
  auto* t = new TextBlock(text, font, color);
  t->setWrapping(false);
  t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  return t;
}

QString trainedAtText(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms);
  const QLocale locale = QLocale::system();
  // The locale's short time, shortened to hours and minutes.
  QString time = locale.timeFormat(QLocale::ShortFormat);
  time.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
  return locale.toString(when.date(), QLocale::ShortFormat) + QStringLiteral(", ") + locale.toString(when.time(), time);
}

}  // namespace

TrainedModelsView::TrainedModelsView(WizardModel& wizard, engine::Engine& engine, QWidget* parent)
    : QDialog(parent), wizard_(wizard), engine_(engine) {
  setObjectName(QStringLiteral("trainedModels"));
  setWindowTitle(QStringLiteral("Trained models"));
  QVBoxLayout* column = sheetColumn(this, QSize(780, 540));

  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(24, 24, 24, 24);
  headerRow->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  titles->addWidget(new LabLabel(QStringLiteral("On this computer"), Lab::textLow));
  titles->addWidget(line(QStringLiteral("Trained models"), Lab::display(25, QFont::DemiBold), Lab::ink));
  titles->addWidget(line(QStringLiteral("Test or package an earlier model without repeating its training run."),
                         Lab::system(12.5), Lab::textLow));
  // Says why Test and Package are greyed while a run or an export is in flight.
  unavailable_ = line(QString(), Lab::system(11.5, QFont::Medium), Lab::taupe);
  unavailable_->setObjectName(QStringLiteral("trainedModels.unavailable"));
  unavailable_->hide();
  titles->addWidget(unavailable_);
  // Says why a card's run could not be opened: its folder is gone or in use.
  refused_ = new TextBlock(QString(), Lab::system(11.5, QFont::Medium), Lab::accentHi);
  refused_->setObjectName(QStringLiteral("trainedModels.refused"));
  refused_->hide();
  titles->addWidget(refused_);
  headerRow->addLayout(titles, 1);
  headerRow->addWidget(new GhostButton(QStringLiteral("Close"), QStringLiteral("xmark"), Lab::taupe, std::nullopt,
                                       [this] { reject(); }),
                       0, Qt::AlignVCenter);
  column->addWidget(header);
  column->addWidget(hairlineRule());
  connect(&engine_, &engine::Engine::trainingChanged, this, &TrainedModelsView::updateAvailability);
  connect(&engine_, &engine::Engine::exportingChanged, this, &TrainedModelsView::updateAvailability);
}

void TrainedModelsView::updateAvailability() {
  // The engine will not switch models under a training run or an export in
  // flight, so reopening waits until it has ended.
  const QString reason = engine_.training()    ? QStringLiteral("Available when the training run ends.")
                         : engine_.exporting() ? QStringLiteral("Available when the export ends.")
                                               : QString();
  for (const auto& button : openButtons_) {
    if (!button) continue;
    button->setEnabled(reason.isEmpty());
    button->setToolTip(reason);
    button->setAccessibleDescription(reason);
  }
  unavailable_->setText(reason);
  unavailable_->setAccessibleName(reason);
  unavailable_->setVisible(!reason.isEmpty() && !openButtons_.empty());
}

void TrainedModelsView::showEvent(QShowEvent* e) {
  // Listed afresh every time the sheet is shown; not refreshed while open.
  // The listing reads every run's files, so it is made off the GUI thread
  // and the sheet stays blank, not "empty", until it lands.
  listed_ = false;
  models_.clear();
  rebuild();
  const uint64_t listing = ++listing_;
  QPointer<TrainedModelsView> self(this);
  engine_.listTrainedModels([self, listing](std::vector<engine::TrainedModelRecord> records) {
    if (!self || listing != self->listing_) return;
    self->models_ = std::move(records);
    self->listed_ = true;
    self->rebuild();
  });
  QDialog::showEvent(e);
}

void TrainedModelsView::rebuild() {
  auto* column = static_cast<QVBoxLayout*>(layout());
  if (body_) {
    column->removeWidget(body_);
    delete body_;
  }
  openButtons_.clear();
  if (!listed_) {
    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("trainedModels.listing"));
  } else if (models_.empty()) {
    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("trainedModels.empty"));
    auto* empty = new QVBoxLayout(body_);
    empty->setSpacing(10);
    empty->addStretch(1);
    empty->addWidget(new IconView(QStringLiteral("square.stack.3d.up.slash"), 28, Lab::taupe), 0, Qt::AlignHCenter);
    auto* title = new TextBlock(QStringLiteral("No trained models yet"), Lab::display(18, QFont::DemiBold), Lab::ink);
    empty->addWidget(title, 0, Qt::AlignHCenter);
    auto* sub = new TextBlock(QStringLiteral("Completed training runs will stay here for testing and packaging."),
                              Lab::system(12.5), Lab::textLow);
    empty->addWidget(sub, 0, Qt::AlignHCenter);
    empty->addStretch(1);
  } else {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("trainedModels.list"));
    // The rows' buttons are the Tab stops; the list brings each into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    auto* cards = new QVBoxLayout(list);
    cards->setContentsMargins(20, 20, 20, 20);
    cards->setSpacing(10);
    for (const auto& record : models_) cards->addWidget(card(record));
    cards->addStretch(1);
    scroll->setWidget(list);
    body_ = scroll;
  }
  column->addWidget(body_, 1);
  updateAvailability();
}

QWidget* TrainedModelsView::card(const engine::TrainedModelRecord& record) {
  auto* card = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 14);
    p.fillPath(shape, Lab::surface);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  card->setObjectName(QStringLiteral("trainedModel.") + q(record.name));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(14);

  auto* tile = new PaintedBox([](QPainter& p, const QRectF& r) {
    p.fillPath(Lab::roundedRect(r, 10), Lab::accentSoft);
    const qreal icon = Icons::boxFor(18);
    Icons::paint(p, QStringLiteral("brain.head.profile.fill"),
                 QRectF(r.center().x() - icon / 2, r.center().y() - icon / 2, icon, icon), Lab::accentHi);
  });
  tile->setFixedSize(38, 38);
  row->addWidget(tile);

  auto* text = new QVBoxLayout;
  text->setSpacing(5);
  text->addWidget(line(q(record.name), Lab::mono(12.5, QFont::DemiBold), Lab::ink));
  // The details wrap: a long base model's name would otherwise cut off the
  // steps and the adapter's size beside the row's buttons.
  auto* details = new TextBlock(detailsLine(record), Lab::mono(10.5, QFont::Medium), Lab::textLow);
  details->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  text->addWidget(details);
  text->addWidget(line(trainedAtText(record.trainedAt), Lab::system(10.5), Lab::taupe));
  row->addLayout(text, 1);

  const QString folder = QString::fromStdString(record.runDirectory.string());
  row->addWidget(new GhostButton(QStringLiteral("Show"), QStringLiteral("folder"), Lab::taupe, std::nullopt,
                                 [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }));
  auto* test = new GhostButton(QStringLiteral("Test"), QStringLiteral("wand.and.stars"), Lab::accentHi, std::nullopt,
                               [this, record] { open(record, Step::result); });
  row->addWidget(test);
  auto* package = new GlowButton(QStringLiteral("Package"), QStringLiteral("shippingbox"), true, false, std::nullopt,
                                 [this, record] { open(record, Step::export_); });
  row->addWidget(package);
  openButtons_.push_back(test);
  openButtons_.push_back(package);
  // Every row has the same three buttons: a screen reader hears which run each is for.
  for (auto* b : card->findChildren<QAbstractButton*>())
    if (!b->text().isEmpty()) b->setAccessibleName(b->text() + QStringLiteral(" ") + q(record.name));
  return card;
}

void TrainedModelsView::open(const engine::TrainedModelRecord& record, Step step) {
  // Taking the run's examples and settings while the engine keeps the run (or
  // the export) in flight would pair this run's files with another adapter.
  if (engine_.training() || engine_.exporting()) return;
  // The list is not read again while the sheet is open: the run's folder is.
  if (const auto why = engine::Engine::trainedModelUnavailable(record)) {
    refused_->setText(q(*why));
    refused_->setAccessibleName(refused_->text());
    refused_->show();
    return;
  }
  refused_->hide();
  engine_.selectTrainedModel(record);
  wizard_.setDatasetPath(record.input.datasetPath);
  // The reopened run is the current one for the model and file it was
  // trained on (chosen once the file is, so no check of the file before
  // starts for the run's model).
  wizard_.setSelectedModelID(record.baseModelID);
  // Opened from the welcome screen, the Model step has not fetched the
  // catalogue yet: without it the run's base model is named nowhere and the
  // Train step has no model to train again.
  if (!wizard_.catalog() && !wizard_.loadingCatalog()) wizard_.loadCatalog();
  wizard_.setDatasetOrigin(DatasetOrigin::recovered);
  // The approvals were given to the examples the wizard held before; the
  // reopened run's are checked afresh.
  wizard_.setGeneratedDatasetApproved(false);
  wizard_.setFinalDatasetReviewed(false);
  wizard_.setSchemaPath(record.input.schemaPath.value_or(std::string()));
  wizard_.setTrainConfig(record.input.train);
  // The run's held-out choice comes with it: its own file, or rows held back
  // from its examples. The Score step scores the rows the run kept, and a
  // training run again holds out the same way.
  wizard_.setEvalPath(record.input.evalPath.value_or(std::string()));
  wizard_.setExportName(packageName(record, models_).toStdString());
  wizard_.setOwnsEngineRun(true);
  // The run's examples are ready once their own check passes: checked now,
  // off the GUI thread, so that every step shows the run's file as checked
  // rather than as a choice still to make.
  wizard_.validate();
  wizard_.setStep(step);
  wizard_.setStarted(true);
  accept();
}

QString TrainedModelsView::detailsLine(const engine::TrainedModelRecord& record) {
  // The settings say what a run was asked to do; a stopped run or a file
  // with rows left out did less.
  QStringList parts{q(record.baseModelID)};
  if (record.trainingRows)
    parts << counted(*record.trainingRows, QStringLiteral("example"), QStringLiteral("examples"));
  if (record.trainedSteps) parts << counted(*record.trainedSteps, QStringLiteral("step"), QStringLiteral("steps"));
  if (const std::string stopped = engine::stoppedText(record.record); !stopped.empty()) parts << q(stopped);
  if (record.record.inUse) parts << QStringLiteral("in use by a run now");
  parts << q(record.size);
  return parts.join(QStringLiteral(" \u00B7 "));
}

QString TrainedModelsView::packageName(const engine::TrainedModelRecord& record,
                                       const std::vector<engine::TrainedModelRecord>& runs) {
  if (record.record.shippedName && engine::ExportInput::validName(*record.record.shippedName))
    return q(*record.record.shippedName);
  const QString offered = packageName(q(record.name));
  for (const auto& other : runs) {
    if (other.runDirectory == record.runDirectory) continue;
    const bool taken = other.record.shippedName ? q(*other.record.shippedName) == offered
                                                : packageName(q(other.name)) == offered;
    if (taken) return packageName(q(record.name), std::numeric_limits<size_t>::max());
  }
  return offered;
}

QString TrainedModelsView::packageName(const QString& name) { return packageName(name, 4); }

QString TrainedModelsView::packageName(const QString& name, size_t wordCount) {
  std::vector<QString> words;
  QString word;
  // A word in the package name keeps only plain letters and digits, so that
  // the name becomes a folder and an import line as it stands: an accented
  // letter is folded to its base letter, a letter with no plain form goes.
  auto keep = [&words](const QString& w) {
    QString plain;
    for (QChar c : w.normalized(QString::NormalizationForm_KD))
      if (c.unicode() < 128 && c.isLetterOrNumber()) plain += c;
    if (!plain.isEmpty()) words.push_back(plain);
  };
  // Composed first, so that a letter written with a combining accent stays
  // one letter of its word instead of splitting it.
  for (char32_t c : name.normalized(QString::NormalizationForm_C).toUcs4()) {
    if (QChar::isLetterOrNumber(c) || QChar::isMark(c)) {
      word += QString::fromUcs4(&c, 1);
    } else if (!word.isEmpty()) {
      keep(word);
      word.clear();
    }
  }
  if (!word.isEmpty()) keep(word);
  if (words.empty()) return QStringLiteral("ModelKit");
  QString out;
  for (size_t i = 0; i < words.size() && i < wordCount; ++i) out += words[i].left(1).toUpper() + words[i].mid(1);
  // A package name starts with a letter.
  if (out.at(0).isDigit()) out.prepend(QStringLiteral("Model"));
  out += QStringLiteral("Kit");
  return engine::ExportInput::validName(out.toStdString()) ? out : QStringLiteral("ModelKit");
}

}  // namespace app
