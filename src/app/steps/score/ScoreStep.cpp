#include "app/steps/score/ScoreStep.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/steps/score/ScorePanels.h"
#if __has_include("ResultsPanel.h")
#include "app/steps/score/ResultsPanel.h"
#define CORVANE_HAS_RESULTS_PANEL 1
#endif
#include "app/theme/ScoreWidgets.h"
#include "app/shell/FeatureFlags.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/PickFile.h"
#include "app/shell/Reactions.h"
#include "app/shell/StepScreens.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/ResultsReview.h"
#include "engine/HeldOutSet.h"
#include "engine/ExamplePairs.h"
#include "engine/Engine.h"

namespace app {

namespace fs = std::filesystem;

namespace {

const char* const kNothingToScore = "Train a model first — there's nothing to score yet.";

// The checkbox's label: wraps within the column and toggles the box when
// clicked, as a checkbox's own text would.
class BoxLabel : public TextBlock {
 public:
  BoxLabel(QCheckBox* box) : TextBlock(QString(), Lab::system(11.5), Lab::textLow), box_(box) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    if (box_->isEnabled()) box_->toggle();
  }

 private:
  QCheckBox* box_;
};

}  // namespace

ScoreStep::ScoreStep(WizardModel& wizard, engine::Engine& engine, std::shared_ptr<assistant::ResultsReview> review,
                     QWidget* parent)
    : QWidget(parent),
      wizard_(wizard),
      engine_(engine),
      review_(review ? std::move(review) : std::make_shared<assistant::ResultsReview>()) {
  setObjectName(QStringLiteral("step.Score it"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(stepHeader(QStringLiteral("Step 5"), QStringLiteral("Score it"),
                               QStringLiteral("Run your model over held-out examples — ones it never trained on — and "
                                              "count what it gets right. This is the only number here worth quoting.")));
  column->addSpacing(18);
  column->addWidget(buildControls());
  column->addWidget(buildRunningPanel());
  errorHolder_ = new QWidget;
  errorLayout_ = new QVBoxLayout(errorHolder_);
  errorLayout_->setContentsMargins(0, 14, 0, 0);
  column->addWidget(errorHolder_);
  resultsHolder_ = new QWidget;
  resultsHolder_->setObjectName(QStringLiteral("score.results"));
  resultsLayout_ = new QVBoxLayout(resultsHolder_);
  resultsLayout_->setContentsMargins(0, 14, 0, 0);
  resultsLayout_->setSpacing(14);
  column->addWidget(resultsHolder_);
  // The results card keeps its own note while the panels above are redrawn.
  reviewHolder_ = new QWidget;
  auto* reviewColumn = new QVBoxLayout(reviewHolder_);
  reviewColumn->setContentsMargins(0, 14, 0, 0);
#ifdef CORVANE_HAS_RESULTS_PANEL
  reviewColumn->addWidget(new ResultsPanel(review_, [this] {
    if (const auto* scores = wizard_.currentScores(engine_)) runJudge(*scores, false);
  }));
#endif
  column->addWidget(reviewHolder_);
  column->addStretch(1);

  // The show action: the file is loaded afresh and a structured card on
  // hand gets its automatic review.
  loadRows();
  const auto* scores = wizard_.currentScores(engine_);
  fieldsCorrectSeen_ = scores ? std::optional<int64_t>(scores->fieldsCorrect()) : std::nullopt;
  connect(&wizard_, &WizardModel::evalPathChanged, this, [this] { loadRows(); }, Qt::QueuedConnection);
  // The rows scored are those the chosen base model can read.
  connect(&wizard_, &WizardModel::selectedModelIDChanged, this, [this] { loadRows(); }, Qt::QueuedConnection);
  connect(&engine_, &engine::Engine::adapterRunDirChanged, this, [this] { loadRows(); }, Qt::QueuedConnection);
  connect(&engine_, &engine::Engine::adapterRecordChanged, this, [this] { loadRows(); }, Qt::QueuedConnection);
  // The run stops or starts being the current one (a file edited in place).
  connect(&wizard_, &WizardModel::ownsEngineRunChanged, this, [this] { loadRows(); }, Qt::QueuedConnection);
  // The run's held-back rows are written while it runs: look again once its
  // adapter has arrived.
  connect(&engine_, &engine::Engine::lastAdapterDirChanged, this, [this] { loadRows(); }, Qt::QueuedConnection);
  reactToChanges(&engine_, this, [this] {
    reviewTrigger();
    refresh();
  });
  refresh();
}

ScoreStep::ResolvedEvalPath ScoreStep::resolvedEvalPath() const {
  // The current model's own run keeps the rows it held out: its copy of the
  // user's held-out file, or the rows held back from its examples. They are
  // the rows scored while the held-out choice is the run's, or none is made;
  // a run that failed later, or is not the current one, decides nothing here.
  if (const std::string run = wizard_.currentRunDir(engine_); !run.empty()) {
    const engine::RunRecord& record = engine_.adapterRecord();
    const auto& job = engine_.adapterJobInput();
    const std::string runsChoice = job && job->evalPath ? *job->evalPath : std::string();
    std::error_code ec;
    if (!record.heldOutRows.empty() && fs::is_regular_file(record.heldOutRows, ec) &&
        (wizard_.evalPath().empty() || wizard_.evalPath() == runsChoice)) {
      if (record.heldOutFrom.empty())
        return {record.heldOutRows.string(), QStringLiteral("held back from your examples — never trained on"), {}};
      const QString from = QString::fromStdString(record.heldOutFrom);
      return {record.heldOutRows.string(), QStringLiteral("your test file ") + from, from};
    }
  }
  if (!wizard_.evalPath().empty()) return {wizard_.evalPath(), QStringLiteral("your test file"), {}};
  return {wizard_.cli().defaultEvalSet(), QStringLiteral("the built-in receipt test set"), {}};
}

void ScoreStep::loadRows() {
  const ResolvedEvalPath resolved = resolvedEvalPath();
  provenance_ = resolved.provenance;
  evalFileName_ = !resolved.fileName.isEmpty() ? resolved.fileName
                                               : QString::fromStdString(fs::path(resolved.path).filename().string());
  // Compared with the rows the scored model's run trained on; before any
  // run, with the file the next one trains on.
  const std::string run = wizard_.currentRunDir(engine_);
  fs::path trained = run.empty() ? fs::path() : fs::path(run) / "data" / "train.jsonl";
  const fs::path dataset = wizard_.datasetPath();
  // Read off the GUI thread; a newer load (another file, a new run) drops
  // what an older one read.
  const uint64_t serial = ++loadSerial_;
  readingRows_ = true;
  rows_.clear();
  proseRows_.clear();
  if (countLine_) refresh();
  QPointer<ScoreStep> self(this);
  wizard_.readOffMain([self, serial, path = resolved.path, trained, dataset,
                       model = wizard_.chosenModelFolder()]() -> std::function<void()> {
    std::error_code ec;
    const bool there = !path.empty() && fs::is_regular_file(path, ec);
    auto set = std::make_shared<engine::HeldOutSet>(engine::HeldOutSet::read(path, model));
    fs::path against = trained;
    if (against.empty() || !fs::is_regular_file(against, ec)) against = dataset;
    const int64_t alsoTrained = set->alsoTrained(against);
    return [self, serial, set, there, alsoTrained] {
      if (!self || serial != self->loadSerial_) return;
      self->evalFileThere_ = there;
      self->answersAreProse_ = set->prose;
      self->rows_ = std::move(set->rows);
      self->proseRows_ = std::move(set->proseRows);
      self->alsoTrained_ = alsoTrained;
      self->readingRows_ = false;
      // Numbers scored before this screen opened go to the assistant once
      // the rows say whether they are records.
      const auto* scores = self->wizard_.currentScores(self->engine_);
      if (std::exchange(self->judgeWhenLoaded_, false) && !self->answersAreProse_ && scores && !self->scoringStopped())
        self->runJudge(*scores, true);
      self->sampleSize_ = std::min(self->sampleSize_, std::max(self->loadedCount(), 5));
      if (self->countLine_) self->refresh();
    };
  });
}

int ScoreStep::loadedCount() const {
  return static_cast<int>(answersAreProse_ ? proseRows_.size() : rows_.size());
}

void ScoreStep::setSampleSize(int size) {
  sampleSize_ = size;
  refresh();
}

void ScoreStep::setIncludeBase(bool on) {
  includeBase_ = on;
  refresh();
}

int ScoreStep::sampleFigure() const { return std::min(sampleSize_, std::max(loadedCount(), 1)); }

bool ScoreStep::canScore() const {
  // A held-out loss measurement or a judge run still going would publish
  // its result beside the new run's: one at a time.
  return !readingRows_ && loadedCount() >= 1 && !engine_.evalRunning() && wizard_.adapterUsable(engine_) &&
         !engine_.heldOutLossRunning() && !engine_.judgeRunning();
}

bool ScoreStep::scoringStopped() const { return !engine_.evalRunning() && engine_.evalPhase() == "Stopped."; }

void ScoreStep::score() {
  if (!canScore()) return;
  if (answersAreProse_) {
    std::vector<inference::ProseEvalRow> picked =
        sampleSize_ < static_cast<int>(proseRows_.size()) ? inference::ProseSampling::wholePairs(proseRows_, sampleSize_)
                                                          : proseRows_;
    engine_.runProseEval(picked, includeBase_, "");
  } else {
    std::vector<inference::EvalRow> picked(rows_.begin(),
                                           rows_.begin() + std::min<size_t>(std::max(sampleSize_, 0), rows_.size()));
    engine_.runEval(picked, wizard_.baselineInstruction(), includeBase_, "");
  }
  // Measured at the length the scored model was trained at: an edit of the
  // setting made since changes the next run, not this model's figure.
  const int seqMax = engine_.adapterJobInput() ? engine_.adapterJobInput()->train.seqMax : wizard_.seqMax();
  engine_.runHeldOutLoss(wizard_.cli(), resolvedEvalPath().path, seqMax);
  refresh();
}

void ScoreStep::runJudge(const inference::Scorecard& adapted, bool automatic) {
  using assistant::ResultsReview;
  std::optional<ResultsReview::Scores> base;
  if (engine_.evalBase()) base = ResultsReview::Scores::of(*engine_.evalBase());
  const ResultsReview::Scores scores = ResultsReview::Scores::of(adapted);
  // The scored model's own run: the Train step's settings may have been
  // edited since, or belong to no run at all after a relaunch.
  const std::optional<engine::JobSpecInput>& scored = engine_.adapterJobInput();
  if (!scored) return;
  ResultsReview::Settings config = ResultsReview::Settings::of(scored->train);
  // A stopped run's adapter holds the steps of its last checkpoint, not the
  // rounds that run asked for.
  if (engine_.trainedSteps()) config.steps = static_cast<int>(*engine_.trainedSteps());
  // The review states the rows the model was trained on.
  const auto& trained = engine_.adapterRecord().trainedRows;
  const int64_t rows = trained ? *trained : ResultsReview::trainingRows(engine_.adapterRunDir());
  const QString trimmed = provenance_.trimmed();
  const std::optional<std::string> described =
      trimmed.isEmpty() ? std::nullopt : std::optional<std::string>(trimmed.toStdString());
  if (automatic)
    review_->reviewIfNeeded(base, scores, config, rows, described);
  else
    review_->review(base, scores, config, rows, described, std::nullopt);
}

void ScoreStep::reviewTrigger() {
  // Only the current run's scores are reviewed: another model's are not
  // this model's to judge.
  const auto* scores = wizard_.currentScores(engine_);
  const std::optional<int64_t> correct = scores ? std::optional<int64_t>(scores->fieldsCorrect()) : std::nullopt;
  if (correct == fieldsCorrectSeen_) return;
  fieldsCorrectSeen_ = correct;
  // A stopped run's numbers cover part of the sample: not worth a verdict.
  if (!answersAreProse_ && scores && !scoringStopped()) runJudge(*scores, true);
}

void ScoreStep::pickDifferentFile() {
  if (std::optional<std::string> path = pickFile({"jsonl", "json"}, this)) {
    // A new file is read once, when the wizard says the path changed; the
    // same file picked again is read afresh here.
    if (*path == wizard_.evalPath()) loadRows();
    else wizard_.setEvalPath(*path);
  }
}

QWidget* ScoreStep::buildControls() {
  auto* panel = new Panel(QStringLiteral("The held-out set"));
  auto* top = new QWidget;
  auto* row1 = new QHBoxLayout(top);
  row1->setContentsMargins(0, 0, 0, 0);
  row1->setSpacing(14);

  auto* left = new QWidget;
  auto* l = new QVBoxLayout(left);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(5);
  countLine_ = textLine({}, Lab::system(12.5), Lab::textMid, QStringLiteral("score.count"));
  l->addWidget(countLine_);
  proseNote_ = textLine(QStringLiteral("These answers are sentences, so there are no fields to count. The question "
                                       "instead is whether the instruction changed the answer."),
                        Lab::system(11.5), Lab::accentHi, QStringLiteral("score.proseNote"));
  l->addWidget(proseNote_);
  provenanceLine_ = textLine({}, Lab::mono(10.5, QFont::Medium), Lab::taupe, QStringLiteral("score.provenance"));
  provenanceLine_->setMaxLines(2);
  l->addWidget(provenanceLine_);
  // In the accent, as the Data step's file choices: a paler grey than a
  // disabled button's reads as one.
  l->addWidget(new GhostButton(QStringLiteral("Use a different file"), QStringLiteral("folder"), Lab::accentHi,
                               std::nullopt, [this] { pickDifferentFile(); }),
               0, Qt::AlignLeft);
  row1->addWidget(left, 1, Qt::AlignTop);

  auto* right = new QWidget;
  right->setFixedWidth(280);
  auto* r = new QVBoxLayout(right);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(8);
  auto* howMany = new QWidget;
  auto* h = new QHBoxLayout(howMany);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto* label = textLine(QStringLiteral("How many"), Lab::system(12), Lab::textMid);
  keepOnOneLine(label);
  h->addWidget(label, 0, Qt::AlignVCenter);
  h->addStretch(1);
  h->addSpacing(10);
  figure_ = textLine({}, Lab::mono(12.5, QFont::Medium), Lab::ink, QStringLiteral("score.sampleFigure"));
  keepOnOneLine(figure_);
  h->addWidget(figure_, 0, Qt::AlignVCenter);
  stepper_ = new PMStepper(
      false, false,
      [this] { setSampleSize(PMStepper::steppedDown(sampleSize_, 5, 5)); },
      [this] { setSampleSize(PMStepper::steppedUp(sampleSize_, std::max(loadedCount(), 5), 5)); });
  stepper_->setObjectName(QStringLiteral("score.sampleStepper"));
  stepper_->setButtonNames(QStringLiteral("Fewer examples"), QStringLiteral("More examples"));
  h->addWidget(stepper_, 0, Qt::AlignVCenter);
  r->addWidget(howMany);
  auto* hint = textLine(QStringLiteral("Each example takes a second or two. Start small; run the whole set when the "
                                       "number matters."),
                        Lab::system(10.5), Lab::taupe);
  hint->setMaxTextWidth(250);
  r->addWidget(hint);
  auto* include = new QWidget;
  auto* ib = new QHBoxLayout(include);
  ib->setContentsMargins(0, 0, 0, 0);
  ib->setSpacing(6);
  includeBox_ = new QCheckBox;
  includeBox_->setObjectName(QStringLiteral("score.includeBase"));
  includeBox_->setChecked(includeBase_);
  connect(includeBox_, &QCheckBox::toggled, this, [this](bool on) { setIncludeBase(on); });
  ib->addWidget(includeBox_, 0, Qt::AlignTop);
  includeLabel_ = new BoxLabel(includeBox_);
  includeLabel_->setObjectName(QStringLiteral("score.includeBase.label"));
  ib->addWidget(includeLabel_, 1);
  r->addWidget(include);
  row1->addWidget(right, 0, Qt::AlignTop);
  panel->addWidget(top);

  auto* bottom = new QWidget;
  auto* row2 = new QHBoxLayout(bottom);
  row2->setContentsMargins(0, 0, 0, 0);
  row2->setSpacing(10);
  scoreButton_ = new GlowButton(QStringLiteral("Score it"), QStringLiteral("checklist"), false, false, std::nullopt,
                                [this] { score(); });
  row2->addWidget(scoreButton_, 0, Qt::AlignVCenter);
  stopButton_ = new GhostButton(QStringLiteral("Stop"), QStringLiteral("stop.fill"), Lab::accentHi, std::nullopt,
                                [this] { engine_.cancelEval(); });
  row2->addWidget(stopButton_, 0, Qt::AlignVCenter);
  noAdapterHint_ = textLine(QString::fromUtf8(kNothingToScore), Lab::system(11.5), Lab::taupe,
                            QStringLiteral("score.noAdapter"));
  keepOnOneLine(noAdapterHint_);
  row2->addWidget(noAdapterHint_, 0, Qt::AlignVCenter);
  row2->addStretch(1);
  panel->addWidget(bottom);
  return panel;
}

QWidget* ScoreStep::buildRunningPanel() {
  auto* holder = new QWidget;
  auto* v = new QVBoxLayout(holder);
  v->setContentsMargins(0, 14, 0, 0);
  runningPanel_ = new Panel;
  runningPanel_->setObjectName(QStringLiteral("score.running"));
  auto* line = new QWidget;
  auto* h = new QHBoxLayout(line);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  h->addWidget(new SmallSpinner, 0, Qt::AlignVCenter);
  runningPhase_ = textLine({}, Lab::system(12.5), Lab::textMid, QStringLiteral("score.phase"));
  keepOnOneLine(runningPhase_);
  h->addWidget(runningPhase_, 0, Qt::AlignVCenter);
  h->addStretch(1);
  runningCount_ = textLine({}, Lab::mono(12, QFont::Medium), Lab::textLow, QStringLiteral("score.progress"));
  keepOnOneLine(runningCount_);
  h->addWidget(runningCount_, 0, Qt::AlignVCenter);
  runningPanel_->addWidget(line);
  engine::Engine* e = &engine_;
  runningBar_ = new PaintedBox([e](QPainter& p, const QRectF& r) {
    const QRectF track(r.left(), r.center().y() - 2, r.width(), 4);
    p.setPen(Qt::NoPen);
    p.setBrush(Lab::surfaceHi);
    p.drawRoundedRect(track, 2, 2);
    const double fraction = std::clamp(double(e->evalDone()) / double(std::max(e->evalTotal(), 1)), 0.0, 1.0);
    p.setBrush(Lab::accent);
    p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fraction, track.height()), 2, 2);
  });
  runningBar_->setFixedHeight(8);
  runningBar_->setObjectName(QStringLiteral("score.progressBar"));
  runningPanel_->addWidget(runningBar_);
  v->addWidget(runningPanel_);
  holder->setObjectName(QStringLiteral("score.runningHolder"));
  return holder;
}

QString ScoreStep::countText() const {
  if (readingRows_) return QStringLiteral("Reading ") + evalFileName_ + QStringLiteral("\u2026");
  const int count = loadedCount();
  if (count == 0)
    return evalFileThere_ ? QStringLiteral("No row of ") + evalFileName_ +
                                QStringLiteral(" can be scored: none holds an input and an answer written as text.")
                          : QStringLiteral("No eval file found.");
  const QString examples = counted(count, QStringLiteral("example"), QStringLiteral("examples"));
  if (alsoTrained_ == 0)
    return examples + (count == 1 ? QStringLiteral(", not in your training data.")
                                  : QStringLiteral(", none of them in your training data."));
  // Rows held back were never trained on; only their inputs repeat, and the
  // line says that much rather than calling the rows themselves trained on.
  if (count == 1) return examples + QStringLiteral(", whose input also appears among the training rows.");
  if (alsoTrained_ >= count)
    return examples + QStringLiteral(", all with inputs that also appear among the training rows.");
  return examples + QStringLiteral(", ") + QString::number(alsoTrained_) +
         QStringLiteral(" with inputs that also appear among the training rows.");
}

void ScoreStep::refresh() {
  const int count = loadedCount();
  const QString countText = this->countText();
  countLine_->setText(countText);
  countLine_->setAccessibleName(countText);
  // A file of no row the scoring reads shows no kind of answer.
  proseNote_->setVisible(!readingRows_ && answersAreProse_ && !(count == 0 && evalFileThere_));
  provenanceLine_->setText(provenance_);
  provenanceLine_->setAccessibleName(provenance_);
  figure_->setText(QString::number(sampleFigure()));
  figure_->setAccessibleName(QStringLiteral("Sample of ") + QString::number(sampleFigure()));
  // Until the rows are read there is no count to step within.
  stepper_->setCan(!readingRows_ && sampleSize_ > 5, !readingRows_ && sampleSize_ < std::max(count, 5));
  const QString includeText = answersAreProse_ ? QStringLiteral("Also score the untrained model, given the same instruction")
                                               : QStringLiteral("Also score the untrained model, with your prompt");
  includeLabel_->setText(includeText);
  includeLabel_->setAccessibleName(includeText);
  includeBox_->setAccessibleName(includeText);
  {
    const QSignalBlocker block(includeBox_);
    includeBox_->setChecked(includeBase_);
  }
  scoreButton_->setEnabled(canScore());
  // The held-out loss measurement can hang on its trainer: Stop ends it too.
  stopButton_->setVisible(engine_.evalRunning() || engine_.heldOutLossRunning());
  noAdapterHint_->setVisible(!wizard_.adapterUsable(engine_));

  runningPanel_->parentWidget()->setVisible(engine_.evalRunning());
  const QString phase = QString::fromStdString(engine_.evalPhase());
  runningPhase_->setText(phase);
  runningPhase_->setAccessibleName(phase);
  const QString progress = QString::asprintf("%lld / %lld", static_cast<long long>(engine_.evalDone()),
                                             static_cast<long long>(engine_.evalTotal()));
  runningCount_->setText(progress);
  runningCount_->setAccessibleName(progress);
  runningBar_->setAccessibleName(progress);
  runningBar_->update();

  while (QLayoutItem* item = errorLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (engine_.evalError()) errorLayout_->addWidget(errorBox(QString::fromStdString(*engine_.evalError())));
  errorHolder_->setVisible(engine_.evalError().has_value());
  rebuildResults();
}

void ScoreStep::rebuildResults() {
  while (QLayoutItem* item = resultsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  QWidget* results = nullptr;
  int64_t scoredRows = 0;
  // Scores of another model's adapter are not this model's.
  if (!wizard_.adapterUsable(engine_)) {
  } else if (answersAreProse_) {
    if (engine_.proseAdapted()) {
      results = ScorePanels::proseResults(engine_, *engine_.proseAdapted(), FeatureFlags::judgedPanel());
      scoredRows = engine_.proseAdapted()->rows;
    }
  } else if (const auto* scores = wizard_.currentScores(engine_)) {
    results = ScorePanels::structuredResults(engine_, *scores);
    scoredRows = scores->rows;
  }
  const bool stoppedRun = results && scoringStopped();
  // A run stopped before its first answer has figures of nothing: it says
  // it was stopped and shows no scores.
  const bool nothingScored = stoppedRun && scoredRows == 0;
  if (nothingScored) {
    delete results;
    results = nullptr;
  }
  if (stoppedRun) {
    auto* stopped = new QWidget;
    stopped->setObjectName(QStringLiteral("score.stopped"));
    auto* h = new QHBoxLayout(stopped);
    h->setContentsMargins(2, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(new IconView(QStringLiteral("stop.fill"), 11, Lab::accentHi), 0, Qt::AlignTop);
    const QString text =
        nothingScored
            ? QStringLiteral("Stopped before your model answered any example, so it has no scores yet. Press Score "
                             "it to score the sample.")
            : QStringLiteral("Stopped before the end. These results cover only the ") + QString::number(scoredRows) +
                  (scoredRows == 1 ? QStringLiteral(" row") : QStringLiteral(" rows")) +
                  QStringLiteral(" your model answered before the stop; score again for the whole sample.");
    h->addWidget(textLine(text, Lab::system(12, QFont::DemiBold), Lab::accentHi, QStringLiteral("score.stopped.text")), 1);
    stopped->setAccessibleName(text);
    resultsLayout_->addWidget(stopped);
  }
  if (results) resultsLayout_->addWidget(results);
  resultsHolder_->setVisible(results != nullptr || nothingScored);
  // A verdict describes a whole run; beside a stopped run's part it would
  // read as a verdict on these numbers.
  reviewHolder_->setVisible(!answersAreProse_ && wizard_.currentScores(engine_) && !scoringStopped());
}

QWidget* makeScoreStep(StepContext& context) { return new ScoreStep(context.wizard, context.engine); }

}  // namespace app
