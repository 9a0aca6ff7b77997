// The Train step: which model and examples are trained, the rounds with
// their advice, the advanced settings, Start and Stop, and the live panel.
// The screen owns no run: it edits the wizard's training settings, starts and
// stops through the engine and redraws from what the engine publishes.
#include "app/steps/train/TrainStep.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QCoreApplication>
#include <QPointer>
#include <QSignalBlocker>
#include <QSlider>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>

#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/Reactions.h"
#include "app/shell/StepScreens.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/steps/train/TrainingPanel.h"
#include "app/shell/WizardModel.h"
#include "base/TrainingSplit.h"
#include "engine/DatasetShape.h"
#include "engine/Engine.h"
#include "engine/ExamplePairs.h"
#include "engine/TrainDefaults.h"

namespace app {

// ---- the rules -----------------------------------------------------------------

namespace TrainStep {

// Negative row counts become zero before the cast, because a negative int turned into size_t would
// wrap to a huge count. The cap on rows and the held-back share both come from splitTrainingRows,
// the same split heldBackText uses, so the two figures on screen agree.
int trainedExamples(int rows, int maxRows, bool holdBack) {
  return int(base::splitTrainingRows(size_t(std::max(rows, 0)), maxRows, holdBack).trained);
}

// Two sources, in order of trust: a finished check knows row by row what the run can use, so its
// count is exact and marked checked. Without one, the plain row count of the file is split
// instead, and checked stays false so that examplesText says "up to".
TrainedCount trainedCount(const WizardModel& wizard, int fileRows) {
  // A run scored on a held-out file of its own trains on every usable row.
  const bool holdBack = wizard.evalPath().empty();
  const int maxRows = wizard.trainConfig().maxRows;
  if (const auto& check = wizard.validation()) {
    // The examples the trainer loads, by the check's word on each row.
    const int64_t trained = check->runRows(maxRows, holdBack).trained;
    // runRows counts in 64 bits while the rounds advice takes an int, so the figure is clamped
    // into the int range instead of being cut off by the conversion.
    return {int(std::clamp<int64_t>(trained, 0, std::numeric_limits<int>::max())), true};
  }
  // Rows the trainer would leave out are not known yet, so this figure counts them too and can be
  // higher than what the run really trains.
  return {trainedExamples(fileRows, maxRows, holdBack), false};
}

int recommendedRounds(int n, bool prose, const engine::ModelEntry* model) {
  return engine::recommendedRounds(n, prose, model);
}

// The last two presets follow the recommendation and the first is fixed. With a recommendation of
// 300 the chips offer 20, 300 and 600 rounds. The labels are the same for all inputs, which lets
// refreshChips keep the existing chips and move only their numbers.
std::vector<Preset> presetRounds(int n, bool prose, const engine::ModelEntry* model) {
  // The call is qualified on purpose: the ModelEntry argument makes an unqualified call look in
  // the engine namespace as well, where a function of the same name lives, and the two could be
  // ambiguous.
  const int recommended = TrainStep::recommendedRounds(n, prose, model);
  return {{QStringLiteral("Smoke test"), 20}, {QStringLiteral("Train it"), recommended},
          {QStringLiteral("Longer"), 2 * recommended}};
}

// The slider reaches at least 200 and otherwise stretches to the largest preset, so each chip's
// value lies on it. A recommendation of 80 gives presets up to 160 and the end stays at 200; a
// recommendation of 300 moves it to 600.
int roundsSliderUpperBound(int n, bool prose, const engine::ModelEntry* model) {
  int upper = 200;
  for (const Preset& p : TrainStep::presetRounds(n, prose, model)) upper = std::max(upper, p.rounds);
  return upper;
}

// The stepper may go well past the slider: up to 5000, or to the slider's end when that is higher.
// With a recommendation of 3000 the longest preset is 6000 and the stepper ends there too.
int roundsStepperUpperBound(int n, bool prose, const engine::ModelEntry* model) {
  return std::max(5000, TrainStep::roundsSliderUpperBound(n, prose, model));
}

int minimumUsefulRounds(int n, bool prose, const engine::ModelEntry* model) {
  return engine::minimumUsefulRounds(n, prose, model);
}

QString roundsHint(bool prose) {
  return prose ? QStringLiteral("Each round shows the model one example. For free-text answers it only needs a "
                                "fraction of a pass \u2014 past about one pass it starts replacing what it knew "
                                "with the wording of your examples.")
               : QStringLiteral("Each round shows the model one example. It needs to see your examples several "
                                "times over before it picks up the pattern.");
}

// The advice differs by kind of answer: prose is about taking on a voice without inventing,
// records about the format sticking. Both quote the figure from recommendedRounds, so the warning
// and the "Train it" chip name the same number.
QString tooShortDetail(int n, bool prose, const engine::ModelEntry* model) {
  const QString count = counted(n, QStringLiteral("example"), QStringLiteral("examples"));
  const QString recommended = QString::number(TrainStep::recommendedRounds(n, prose, model));
  if (prose)
    return QStringLiteral("The run will work, but the model will barely change. With ") + count +
           QStringLiteral(", around ") + recommended +
           QStringLiteral(" is where the voice takes hold without the model starting to invent.");
  return QStringLiteral("The run will work, but the model will still answer in its own way. With ") + count +
         QStringLiteral(", around ") + recommended + QStringLiteral(" is where the format starts to stick.");
}

// Rounds more coarsely as the time grows, since the estimate is rough: 42 seconds reads "About 40
// seconds", 70 reads "About a minute", 150 reads "About 3 minutes". Without a usable estimate the
// text is empty, and refresh() hides the line.
QString durationText(std::optional<double> seconds) {
  // Written as a negated comparison so that NaN is turned away along with negative times; a plain
  // "less than zero" test would let NaN through to the rounding below.
  if (!seconds || !(*seconds >= 0)) return {};
  const double s = *seconds;
  QString amount;
  if (s < 15) return QStringLiteral("A few seconds on this computer");
  else if (s < 55) amount = QString::number(int(std::round(s / 5) * 5)) + QStringLiteral(" seconds");
  else if (s < 90) amount = QStringLiteral("a minute");
  else if (s < 3600) amount = QString::number(int(std::round(s / 60))) + QStringLiteral(" minutes");
  else {
    // Reached from 3600 seconds up, so the result is at least 1. Halves round up: 5000 seconds is
    // "an hour", 5400 seconds is 1.5 and becomes "2 hours".
    const int hours = int(std::round(s / 3600));
    amount = hours == 1 ? QStringLiteral("an hour") : QString::number(hours) + QStringLiteral(" hours");
  }
  return QStringLiteral("About ") + amount + QStringLiteral(" on this computer");
}

QString tooShortTitle(int rounds) {
  return counted(rounds, QStringLiteral("round"), QStringLiteral("rounds")) + QStringLiteral(" won't teach this task.");
}

// Finds the stop nearest to the given rate by plain distance. The comparison is strict, so a rate
// exactly between two stops keeps the earlier one. A rate that is not itself a stop, as from kept
// settings, still gets an index the stepper can move from.
int lrIndex(float lr) {
  int best = 0;
  for (int i = 1; i < int(lrStops.size()); ++i)
    if (std::fabs(lrStops[size_t(i)] - lr) < std::fabs(lrStops[size_t(best)] - lr)) best = i;
  return best;
}

// One significant digit in scientific form, so 0.0002 reads "2e-04". A rate with more digits is
// rounded for display only; the setting keeps its value.
QString lrText(float lr) { return QString::asprintf("%.0e", double(lr)); }

// Plain seconds up to 59, then minutes and two-digit seconds: 42 gives "42s", 75 gives "1:15".
// Minutes are not folded into hours, so 3725 seconds gives "62:05".
QString elapsed(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  if (s > 59) return QString::asprintf("%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return QString::number(s) + QStringLiteral("s");
}

// The share of the run that is done, as a part of 1, and whether the fill is only a placeholder.
// The total the run reports wins over the chosen rounds: with no total, step 30 of 120 rounds
// gives 0.25. The divisor is at least 1, so a total of zero cannot divide by zero.
ProgressFill progressFill(std::optional<int64_t> current, std::optional<int64_t> total, int rounds, bool training) {
  const double divisor = double(std::max<int64_t>(total.value_or(rounds), 1));
  double fraction = double(current.value_or(0)) / divisor;
  // A run that has not reported a step yet shows a 12 percent stub, flagged as such, so that the
  // bar does not look empty while the model loads. Once training is false, zero progress is drawn
  // as zero.
  if (training && fraction == 0) return {0.12, true};
  if (!(fraction > 0)) fraction = 0;
  // A run may report more steps than its total; the fill stays on its track.
  return {std::min(fraction, 1.0), false};
}

// Compares positions in the phases list: a pill counts as reached when the current phase stands at
// or after it, and as active when it is exactly the current one during a run. The third value
// reports the error phase and is the same for each pill.
PillState pillState(const std::string& key, const std::string& phase, bool training) {
  auto position = [](const std::string& k) {
    for (size_t i = 0; i < phases.size(); ++i)
      if (k == phases[i].key) return int(i);
    // A phase that is not in the list gets -1, which lies before the first pill, so no pill is
    // marked as reached or active.
    return -1;
  };
  const int current = position(phase);
  int pill = position(key);
  // A key that is not in the list must not share the -1 of an unlisted phase, or the two would
  // match and the pill would light up. 99 puts it beyond the phases instead, as long as the list
  // is shorter than that.
  if (pill < 0) pill = 99;
  return {current >= pill, pill == current && training, phase == "error"};
}

QString examplesText(int64_t count) {
  return QStringLiteral("Training on ") + counted(count, QStringLiteral("example"), QStringLiteral("examples"));
}

// The wording carries the certainty of the count: "Training on 80 examples" after a check,
// "Training on up to 80 examples" while the figure comes from the bare row count.
QString examplesText(const TrainedCount& count) {
  if (count.checked) return examplesText(count.examples);
  return QStringLiteral("Training on up to ") +
         counted(count.examples, QStringLiteral("example"), QStringLiteral("examples"));
}

QString cutAnswersText(const WizardModel& wizard) {
  const auto& check = wizard.validation();
  // Only those the run trains: a held-back row is scored, not trained.
  const int64_t cut = check ? check->runRows(wizard.trainConfig().maxRows, wizard.evalPath().empty()).cut : 0;
  if (cut <= 0) return {};
  // The check can be dereferenced here: without one the count above is zero and the function has
  // already returned.
  const QString length = QString::number(check->seqMax);
  return cut == 1 ? QStringLiteral("1 of them is longer than ") + length +
                        QStringLiteral(" tokens: the run trains it with its answer cut short.")
                  : QString::number(cut) + QStringLiteral(" of them are longer than ") + length +
                        QStringLiteral(" tokens: the run trains them with their answers cut short.");
}

// Three cases in order. A held-out file of its own means nothing is taken from the training
// examples. Without a check only the general percentage can be named. With a check the split is
// worked out on the rows it read, and a file too small to spare a row says so.
QString heldBackText(const WizardModel& wizard) {
  if (!wizard.evalPath().empty())
    return QStringLiteral("Scored on ") + QString::fromStdString(std::filesystem::path(wizard.evalPath()).filename().string()) +
           QStringLiteral(": none of them held back.");
  const auto& check = wizard.validation();
  if (!check) return QString::number(base::kHeldOutPercent) + QStringLiteral("% more are held back for scoring, never trained on.");
  // Holding back is passed as true outright, because the case of a separate held-out file has
  // returned above. The row count is kept from going negative before it becomes a size_t.
  const size_t held = base::splitTrainingRows(size_t(std::max<int64_t>(check->rowsRead(), 0)), wizard.trainConfig().maxRows, true).heldOut;
  if (held == 0) return QStringLiteral("None held back for scoring.");
  return held == 1 ? QStringLiteral("1 more is held back for scoring, never trained on.")
                   : QString::number(held) + QStringLiteral(" more are held back for scoring, never trained on.");
}

// Sums up the rows a run would skip and groups them by the check's reason. A single reason reads
// as one sentence, "3 more rows are left out: they are shorter than 4 tokens."; several are listed
// with a count each, "2 because ..., 1 because ...". It is empty when there is no check or nothing
// is left out.
QString leftOutText(const WizardModel& wizard) {
  const auto& check = wizard.validation();
  if (!check) return {};
  // Only the rows of the part a run trains: a held-back row is scored, not trained.
  const engine::ValidateResponse::RunRows rows =
      check->runRows(wizard.trainConfig().maxRows, wizard.evalPath().empty());
  const int64_t all = rows.leftOutCount();
  if (all <= 0) return {};
  // The length rows are cut at: the sequence length, or the model's context when that is shorter.
  const int64_t limit = check->ctxMax && *check->ctxMax < check->seqMax ? *check->ctxMax : check->seqMax;
  // The context may be unknown even after a check; the sentence then speaks of what the model
  // reads without giving a number.
  const QString context = check->ctxMax ? QStringLiteral("the ") + QString::number(*check->ctxMax) +
                                              QStringLiteral(" tokens the model reads")
                                        : QStringLiteral("the model reads");
  // Why, as the check says it of one row, for `n` of them.
  auto why = [&](const std::string& reason, int64_t n) {
    const bool one = n == 1;
    if (reason == "answer_past_limit")
      return (one ? QStringLiteral("its answer would start") : QStringLiteral("their answers would start")) +
             QStringLiteral(" past token ") + QString::number(limit);
    if (reason == "past_context")
      return (one ? QStringLiteral("it is") : QStringLiteral("they are")) + QStringLiteral(" longer than ") + context;
    if (reason == "too_short")
      return (one ? QStringLiteral("it is") : QStringLiteral("they are")) + QStringLiteral(" shorter than 4 tokens");
    if (reason == "template_error")
      return QStringLiteral("the model's chat template cannot render ") +
             (one ? QStringLiteral("it") : QStringLiteral("them"));
    if (reason == "no_answer_tokens")
      return (one ? QStringLiteral("it has") : QStringLiteral("they have")) +
             QStringLiteral(" no assistant tokens to train on");
    // A reason this list does not know still yields a full sentence, so a new reason from the
    // check cannot leave a gap in the text.
    return one ? QStringLiteral("the trainer cannot use it") : QStringLiteral("the trainer cannot use them");
  };
  QString text = all == 1 ? QStringLiteral("1 more row is left out: ")
                          : QString::number(all) + QStringLiteral(" more rows are left out: ");
  // With one reason its count equals the total already named at the start, so repeating it would
  // only add noise.
  if (rows.leftOut.size() == 1) return text + why(rows.leftOut.begin()->first, all) + QStringLiteral(".");
  QStringList parts;
  for (const auto& [reason, n] : rows.leftOut)
    parts << QString::number(n) + QStringLiteral(" because ") + why(reason, n);
  return text + parts.join(QStringLiteral(", ")) + QStringLiteral(".");
}

// Both numbers and a total of at least 1 are needed for "step 30 / 120". Until then a running job
// says that it is starting, and an idle one says nothing.
QString stepText(std::optional<int64_t> current, std::optional<int64_t> total, bool training) {
  if (current && total && *total >= 1)
    return QString::asprintf("step %lld / %lld", static_cast<long long>(*current), static_cast<long long>(*total));
  if (training) return QStringLiteral("starting\u2026");
  return {};
}

// Gathers what a run needs from the wizard as it stands at the moment of the call. Only a missing
// model prevents a job; the model's folder is passed on even when unset, and it is refresh() that
// keeps Start disabled without one.
std::optional<engine::JobSpecInput> jobInput(const WizardModel& wizard) {
  const engine::ModelEntry* model = wizard.selectedModel();
  if (!model) return std::nullopt;
  engine::JobSpecInput input;
  input.jobName = "velkor";
  input.baseModelID = model->id;
  input.baseModelPath = model->localPath;
  input.datasetPath = wizard.datasetPath();
  // The held-out file and the contract are optional in the job: an empty path leaves the field
  // unset instead of handing the engine an empty path as if it were a file.
  if (!wizard.evalPath().empty()) input.evalPath = wizard.evalPath();
  const std::string contract = wizard.contractPath();
  if (!contract.empty()) input.schemaPath = contract;
  input.train = wizard.trainConfig();
  return input;
}

}  // namespace TrainStep

// ---- the screen ------------------------------------------------------------------

namespace {

using engine::TrainSettings;

// Builds a text that a screen reader hears as it is written. The accessible name is set just once
// here, so code that changes the text later has to set the name again, as refresh() does after its
// setText calls.
TextBlock* text(const QString& s, const QFont& font, const QColor& color, const QString& name = {}) {
  auto* t = new TextBlock(s, font, color);
  t->setAccessibleName(s);
  if (!name.isEmpty()) t->setObjectName(name);
  return t;
}

// A rule with a little air above and below.
QWidget* spacedRule(int air) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, air, 0, air);
  l->addWidget(hairlineRule());
  return w;
}

// A folder path on at most two lines; a longer one loses its middle, so both
// where it starts and the folder's own name stay readable.
class TwoLinePath : public TextBlock {
 public:
  TwoLinePath() : TextBlock({}, Lab::mono(10.5, QFont::Medium), Lab::textLow) { setMaxLines(2); }
  void setPath(const QString& path) {
    path_ = path;
    fit();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    TextBlock::resizeEvent(e);
    fit();
  }

 private:
  // Allows twice the width less three average characters, since a line break rarely falls at the
  // very edge. At a width of 230 and characters 6 wide that leaves 442. Called for a new path and
  // for each resize, because the room depends on the current width.
  void fit() {
    const QFontMetricsF fm(font());
    // Two lines' worth, less a little for where the lines break.
    const qreal room = std::max<qreal>(width(), 1) * 2 - fm.averageCharWidth() * 3;
    setText(fm.horizontalAdvance(path_) <= room ? path_ : fm.elidedText(path_, Qt::ElideMiddle, room));
    setAccessibleName(path_);  // the whole path, whatever fits on screen
  }
  // The full path is kept apart from the shown text: once the middle has been elided it could not
  // be recovered when the widget grows wider.
  QString path_;
};

// One preset of rounds: a small pressable chip, filled when it is the
// current number of rounds.
class PresetChip : public LabButton {
 public:
  PresetChip(const QString& label, int rounds, QWidget* parent = nullptr) : LabButton(parent) {
    setText(label);
    setAccessibleName(label);
    setRounds(rounds);
    setObjectName(QStringLiteral("train.preset.") + label);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  int rounds() const { return rounds_; }
  // The number is not drawn on the chip, so it goes into the accessible description. refreshChips
  // calls this on living chips when the recommendation moves, and compares the new number with the
  // current rounds afterwards.
  void setRounds(int rounds) {
    rounds_ = rounds;
    setAccessibleDescription(counted(rounds, QStringLiteral("round"), QStringLiteral("rounds")));
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font11());
    return QSizeF(std::ceil(fm.horizontalAdvance(text()) + 20), std::ceil(fm.height() + 10)).toSize();
  }

 protected:
  void paintFace(QPainter& p) override {
    const QRectF r = QRectF(rect());
    const bool selected = isChecked();
    if (selected) {
      p.fillPath(Lab::roundedRect(r, 8), Lab::signal(r));
    } else {
      // The outline is drawn half a pixel inside the edge with the radius reduced to match,
      // because a pen one pixel wide is centred on its path and would otherwise be cut off by the
      // widget's border.
      p.fillPath(Lab::roundedRect(r, 8), Lab::surfaceHi);
      p.strokePath(Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7.5), QPen(Lab::hairline, 1));
    }
    p.setFont(font11());
    p.setPen(selected ? Lab::onAccent : Lab::textMid);
    p.drawText(r, Qt::AlignCenter, text());
  }

 private:
  static QFont font11() { return Lab::system(11, QFont::DemiBold); }
  int rounds_;
};

// A notice box: an icon beside a column of texts, on a rounded card.
struct Notice {
  PaintedBox* box;
  QVBoxLayout* texts;
};
// Returns the box together with the column its texts go into, so the caller fills it and decides
// on its name and visibility. The box has no parent yet; it gets one when the caller adds it to a
// layout.
Notice notice(const QString& icon, const QColor& iconColor, qreal radius, const QColor& fill, const QColor& rim,
              int padding) {
  // Captures by value, because the box repaints long after this function and its reference
  // parameters are gone.
  auto* box = new PaintedBox([=](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius);
    p.fillPath(shape, fill);
    p.strokePath(shape, QPen(rim, 1));
  });
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(padding, padding, padding, padding);
  row->setSpacing(8);
  row->addWidget(new IconView(icon, 12, iconColor), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  row->addLayout(texts, 1);
  return {box, texts};
}

// Data runs in one circle: the controls write to the wizard's settings, the wizard's and the
// engine's signals come back through one coalescer, and refresh() redraws everything from them.
// Two things happen out of step with that circle: the background reading of the file in
// readExamples(), and a Start that waits for the check of the examples.
class TrainStepScreen : public QWidget {
 public:
  TrainStepScreen(WizardModel& wizard, engine::Engine& engine) : wizard_(wizard), engine_(engine) {
    setObjectName(QStringLiteral("step.") + title(Step::train));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(stepHeader(
        QStringLiteral("Step 4"), QStringLiteral("Train it"),
        QStringLiteral("This runs on this computer \u2014 your examples never leave it. More rounds means more "
                       "learning and more time; start short, then run longer once you've seen it work.")));
    column->addSpacing(18);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    // Building the left column creates the widgets that refresh() fills in without testing for
    // null, so it has to come before the first refresh at the end of the constructor.
    row->addWidget(leftColumn(), 0, Qt::AlignTop);
    auto* live = new TrainingPanel(wizard_, engine_);
    row->addWidget(live, 1, Qt::AlignTop);
    column->addLayout(row);
    column->addStretch(1);

    readExamples();
    // One coalescer serves the wizard's changes and the three engine signals connected below, so a
    // burst of them leads to a shared redraw instead of one for each signal.
    auto* settings = reactToChanges(&wizard_, this, [this] { refresh(); });
    connect(&engine_, &engine::Engine::trainingChanged, settings, &ChangeCoalescer::poke);
    connect(&engine_, &engine::Engine::phaseChanged, settings, &ChangeCoalescer::poke);
    connect(&engine_, &engine::Engine::trainStatusChanged, settings, &ChangeCoalescer::poke);
    connect(&wizard_, &WizardModel::datasetPathChanged, this, [this] { readExamples(); });
    // The signal comes when a check begins as well as when it ends, so the handler acts only once
    // validating is over and a Start is waiting. The flag is dropped before launching, so a later
    // check cannot start a second run.
    connect(&wizard_, &WizardModel::validatingChanged, this, [this] {
      if (!startAfterCheck_ || wizard_.validating()) return;
      startAfterCheck_ = false;
      launch();
    });
    refresh();
  }

 private:
  // ---- building
  QWidget* leftColumn() {
    auto* left = new QWidget;
    left->setObjectName(QStringLiteral("train.leftColumn"));
    left->setFixedWidth(262);
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* personalizing = new Panel(QStringLiteral("Personalizing"));
    modelName_ = text({}, Lab::system(14, QFont::DemiBold), Lab::ink, QStringLiteral("train.modelName"));
    personalizing->addWidget(modelName_);
    modelFolder_ = new TwoLinePath;
    modelFolder_->setObjectName(QStringLiteral("train.modelFolder"));
    personalizing->addWidget(modelFolder_);
    personalizing->addWidget(spacedRule(2));
    personalizing->addWidget(roundsControl());
    // The advanced controls are built by a callback when the section needs them, while the open
    // state lives in this screen. Their widgets can therefore come and go, which is why
    // refreshAdvanced tests its pointers.
    advanced_ = new DisclosureRow(
        QStringLiteral("Advanced settings"),
        Binding<bool>{[this] { return showAdvanced_; }, [this](bool v) { showAdvanced_ = v; }}, Lab::accentHi,
        [this] { return advancedControls(); });
    advanced_->setObjectName(QStringLiteral("train.advanced"));
    personalizing->addWidget(advanced_);
    column->addWidget(personalizing);

    auto* examples = new QWidget;
    auto* examplesRow = new QHBoxLayout(examples);
    examplesRow->setContentsMargins(0, 0, 0, 0);
    examplesRow->setSpacing(6);
    examplesRow->addWidget(new IconView(QStringLiteral("doc.text"), 10.5, Lab::taupe), 0, Qt::AlignTop);
    // The count and its word stay whole; the file's name has a line of its
    // own in the narrow column and only it gives way.
    auto* examplesLines = new QVBoxLayout;
    examplesLines->setSpacing(2);
    examples_ = text({}, Lab::mono(11, QFont::Medium), Lab::textLow, QStringLiteral("train.examples"));
    examples_->setWrapping(false);
    examplesLines->addWidget(examples_);
    examplesFile_ = text({}, Lab::mono(11, QFont::Medium), Lab::taupe, QStringLiteral("train.examples.file"));
    examplesFile_->setWrapping(false);
    examplesFile_->setElideMode(Qt::ElideMiddle);
    // Ignoring the width hint lets the column decide the width of this line; a long file name is
    // then elided in the middle instead of pushing the layout wider.
    examplesFile_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    examplesLines->addWidget(examplesFile_);
    heldBack_ = text({}, Lab::system(10.5), Lab::taupe, QStringLiteral("train.examples.heldBack"));
    examplesLines->addWidget(heldBack_);
    examplesNote_ = text(QStringLiteral("not checked yet"), Lab::system(10.5), Lab::taupe, QStringLiteral("train.examples.note"));
    examplesLines->addWidget(examplesNote_);
    cutNote_ = text({}, Lab::system(10.5), Lab::accentHi, QStringLiteral("train.examples.cut"));
    examplesLines->addWidget(cutNote_);
    heldOutNote_ = text({}, Lab::system(10.5), Lab::accentHi, QStringLiteral("train.heldOut.unusable"));
    examplesLines->addWidget(heldOutNote_);
    examplesRow->addLayout(examplesLines, 1);
    column->addWidget(examples);

    auto caution = notice(QStringLiteral("info.circle.fill"), Lab::taupe, 12, Lab::surfaceHi, Lab::hairline, 11);
    caution.box->setObjectName(QStringLiteral("train.longRunCaution"));
    auto* cautionText = text(QStringLiteral("A run this long will keep this computer busy for a while. If memory "
                                            "gets tight we stop the run and keep the last checkpoint, rather than "
                                            "letting the system kill it."),
                             Lab::system(11.5), Lab::textMid);
    caution.texts->addWidget(cautionText);
    airCaution_ = caution.box;
    column->addWidget(airCaution_);

    // Why the last run failed, whole: the footer's line has room for its start only.
    failure_ = text({}, Lab::system(11.5), Lab::accentHi, QStringLiteral("train.failure"));
    column->addWidget(failure_);
    // Settings kept from another model may adapt more layers than this one has.
    layersNote_ = text({}, Lab::system(11.5), Lab::accentHi, QStringLiteral("train.layersNote"));
    column->addWidget(layersNote_);
    // Said on this visit only: the wizard forgets it once it is shown.
    layersLowered_ = text(QString::fromStdString(wizard_.layersLoweredNote()), Lab::system(11.5), Lab::textMid,
                          QStringLiteral("train.layersLowered"));
    layersLowered_->setAccessibleName(layersLowered_->text());
    layersLowered_->setVisible(!layersLowered_->text().isEmpty());
    column->addWidget(layersLowered_);
    // Cleared only after the text has been copied into the label above; the other way round the
    // note would be lost before anyone could read it.
    wizard_.clearLayersLoweredNote();

    auto* buttons = new QHBoxLayout;
    buttons_ = buttons;
    buttons->setSpacing(10);
    start_ = new GlowButton(QStringLiteral("Start training"), QStringLiteral("play.fill"), true, true, std::nullopt,
                            [this] { start(); });
    buttons->addWidget(start_);
    stop_ = new GhostButton(QStringLiteral("Stop"), QStringLiteral("stop.fill"), Lab::accentHi, std::nullopt,
                            [this] { engine_.cancelTraining(); });
    buttons->addWidget(stop_);
    buttons->addStretch(0);
    column->addLayout(buttons);
    return left;
  }

  QWidget* roundsControl() {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("train.rounds"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* head = new QHBoxLayout;
    head->addWidget(text(QStringLiteral("Rounds"), Lab::system(13, QFont::DemiBold), Lab::textHi), 0,
                    Qt::AlignVCenter);
    head->addStretch(1);
    // The limits are worked out at each press and not when the control is built, since the upper
    // end follows the chosen model and the count of examples, and both can change while the screen
    // is open.
    roundsStepper_ = new PMStepper(
        false, false, [this] { setRounds(PMStepper::steppedDown(rounds(), 1, 10)); },
        [this] { setRounds(PMStepper::steppedUp(rounds(), roundsStepperTop(), 10)); });
    roundsStepper_->setObjectName(QStringLiteral("train.rounds.stepper"));
    roundsStepper_->setButtonNames(QStringLiteral("Fewer rounds"), QStringLiteral("More rounds"));
    head->addWidget(roundsStepper_);
    column->addLayout(head);

    slider_ = new LabSlider(Qt::Horizontal);
    slider_->setObjectName(QStringLiteral("train.rounds.slider"));
    slider_->setAccessibleName(QStringLiteral("Rounds"));
    slider_->setSingleStep(1);
    QPalette pal = slider_->palette();
    pal.setColor(QPalette::Highlight, Lab::accent);
    slider_->setPalette(pal);
    // Only a user's move writes back; syncing from the settings happens with
    // the signals blocked, so rounds above the slider's end are kept.
    connect(slider_, &QSlider::valueChanged, this, [this](int v) { setRounds(v); });
    column->addWidget(slider_);

    chipsRow_ = new QHBoxLayout;
    chipsRow_->setSpacing(6);
    // The stretch goes in first and refreshChips inserts the chips in front of it from index 0,
    // which keeps them together at the leading edge.
    chipsRow_->addStretch(1);
    column->addLayout(chipsRow_);

    hint_ = text({}, Lab::system(11), Lab::taupe, QStringLiteral("train.rounds.hint"));
    column->addWidget(hint_);
    duration_ = text({}, Lab::system(11, QFont::Medium), Lab::textMid, QStringLiteral("train.rounds.duration"));
    column->addWidget(duration_);

    auto warning = notice(QStringLiteral("exclamationmark.triangle.fill"), Lab::accentHi, 10, Lab::accentSoft,
                          withAlpha(Lab::accent, 0.25), 10);
    warning.box->setObjectName(QStringLiteral("train.tooShort"));
    tooShortTitle_ = text({}, Lab::system(11.5, QFont::DemiBold), Lab::ink, QStringLiteral("train.tooShort.title"));
    tooShortDetail_ = text({}, Lab::system(11), Lab::textLow, QStringLiteral("train.tooShort.detail"));
    warning.texts->addWidget(tooShortTitle_);
    warning.texts->addWidget(tooShortDetail_);
    tooShort_ = warning.box;
    column->addWidget(tooShort_);
    return w;
  }

  // One advanced setting: its title, value and stepper on a line, the caption below.
  struct SettingRow {
    QPointer<TextBlock> value;
    QPointer<PMStepper> stepper;
    // Each row carries its own way to show its value and to tell whether it can go down or up, so
    // refreshAdvanced can update all rows in one loop without knowing which setting each one
    // stands for.
    std::function<QString(const TrainSettings&)> show;
    std::function<std::pair<bool, bool>(const TrainSettings&)> can;
  };

  QWidget* settingRow(const QString& key, const QString& title, const QString& caption,
                      std::function<QString(const TrainSettings&)> show,
                      std::function<std::pair<bool, bool>(const TrainSettings&)> can,
                      std::function<void(TrainSettings&)> down, std::function<void(TrainSettings&)> up) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("train.setting.") + key);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* line = new QHBoxLayout;
    line->setSpacing(0);
    line->addWidget(text(title, Lab::system(12.5, QFont::Medium), Lab::textMid), 0, Qt::AlignVCenter);
    line->addStretch(1);
    line->addSpacing(8);
    auto* value = text({}, Lab::mono(12.5, QFont::Medium), Lab::ink, QStringLiteral("train.setting.") + key + ".value");
    line->addWidget(value, 0, Qt::AlignVCenter);
    line->addSpacing(8);
    // Changes a copy of the whole settings and hands it back, so the other fields keep their
    // values and the wizard hears of the change. The new figure is not written to the label here;
    // it arrives with the refresh that follows. The lambda is copied into the stepper's callbacks,
    // as it would not outlive this function otherwise.
    auto edit = [this](const std::function<void(TrainSettings&)>& change) {
      TrainSettings cfg = wizard_.trainConfig();
      change(cfg);
      wizard_.setTrainConfig(cfg);
    };
    auto* stepper = new PMStepper(false, false, [edit, down] { edit(down); }, [edit, up] { edit(up); });
    stepper->setObjectName(QStringLiteral("train.setting.") + key + ".stepper");
    stepper->setButtonNames(QStringLiteral("Decrease ") + title, QStringLiteral("Increase ") + title);
    line->addWidget(stepper, 0, Qt::AlignVCenter);
    column->addLayout(line);
    auto* captionText = text(caption, Lab::system(10.5), Lab::taupe);
    column->addWidget(captionText);
    settingRows_.push_back({value, stepper, std::move(show), std::move(can)});
    return w;
  }

  // Covers the whole-number settings by a pointer to the field. The limits serve twice, for
  // switching the buttons and for bounding the step: rank runs from 2 to 32 by 2, so at 32 only
  // the way down is open. A kept value above the upper limit can likewise only go down.
  QWidget* intSetting(const QString& key, const QString& title, const QString& caption, int TrainSettings::*field,
                      int lower, int upper, int step) {
    return settingRow(
        key, title, caption, [field](const TrainSettings& c) { return QString::number(c.*field); },
        [field, lower, upper](const TrainSettings& c) { return std::pair{c.*field > lower, c.*field < upper}; },
        [field, lower, step](TrainSettings& c) { c.*field = PMStepper::steppedDown(c.*field, lower, step); },
        [field, upper, step](TrainSettings& c) { c.*field = PMStepper::steppedUp(c.*field, upper, step); });
  }

  QWidget* advancedControls() {
    // The section builds a new set of rows each time this runs, so the entries of an earlier set
    // are dropped first; otherwise they would pile up with empty pointers.
    settingRows_.clear();
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("train.advancedControls"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(12);
    const int last = int(TrainStep::lrStops.size()) - 1;
    column->addWidget(settingRow(
        QStringLiteral("lr"), QStringLiteral("learning rate"), QStringLiteral("how big each adjustment is"),
        [](const TrainSettings& c) { return TrainStep::lrText(c.lr); },
        [last](const TrainSettings& c) {
          const int i = TrainStep::lrIndex(c.lr);
          return std::pair{i > 0, i < last};
        },
        [](TrainSettings& c) { c.lr = TrainStep::lrStops[size_t(std::max(TrainStep::lrIndex(c.lr) - 1, 0))]; },
        [last](TrainSettings& c) {
          c.lr = TrainStep::lrStops[size_t(std::min(TrainStep::lrIndex(c.lr) + 1, last))];
        }));
    column->addWidget(intSetting(QStringLiteral("rank"), QStringLiteral("rank"),
                                 QStringLiteral("how much capacity you add"), &TrainSettings::rank, 2, 32, 2));
    // As many layers as the chosen model has, 16 at most.
    column->addWidget(settingRow(
        QStringLiteral("K"), QStringLiteral("layers (K)"), QStringLiteral("how many layers get tuned"),
        [](const TrainSettings& c) { return QString::number(c.K); },
        [this](const TrainSettings& c) {
          // The model is asked for at each call, so the limit follows a change of model while the
          // section is open. If the new model has 12 layers and K is still 14, up is closed, down
          // stays open, and Start stays disabled until K is 12 or less.
          return std::pair{c.K > 1, c.K < engine::mostAdaptedLayers(wizard_.selectedModel())};
        },
        [](TrainSettings& c) { c.K = PMStepper::steppedDown(c.K, 1, 1); },
        [this](TrainSettings& c) {
          c.K = PMStepper::steppedUp(c.K, engine::mostAdaptedLayers(wizard_.selectedModel()), 1);
        }));
    column->addWidget(intSetting(QStringLiteral("seqMax"), QStringLiteral("sequence length"),
                                 QStringLiteral("max tokens per example"), &TrainSettings::seqMax, 32, 512, 32));
    column->addWidget(intSetting(QStringLiteral("maxRows"), QStringLiteral("max examples"),
                                 QStringLiteral("cap on rows used"), &TrainSettings::maxRows, 20, 2000, 20));
    // The values are still blank at this point, and opening the section changes nothing in the
    // wizard, so no refresh would come by itself to fill them in.
    refreshAdvanced();
    return w;
  }

  // ---- state
  int rounds() const { return wizard_.trainConfig().steps; }
  int roundsStepperTop() const {
    const int n = TrainStep::trainedCount(wizard_, exampleCount_).examples;
    return TrainStep::roundsStepperUpperBound(n, answersAreProse(), wizard_.selectedModel());
  }
  void setRounds(int v) { wizard_.setRounds(v); }
  // Counting the rows and telling prose from records reads the whole file:
  // off the GUI thread, the newest file's answer kept, the screen's own
  // drop of it once the screen is gone.
  void readExamples() {
    const std::string path = wizard_.datasetPath();
    // Taken on the GUI thread for each reading. If the file changes twice in quick succession, the
    // answer with serial 1 finds the counter at 2 and is dropped, even when it arrives last.
    const uint64_t serial = ++readSerial_;
    reading_ = true;
    QPointer<TrainStepScreen> self(this);
    // The worker handles only its copies of the path and the serial and never looks into the
    // screen, which may be destroyed in the meantime on the GUI thread.
    QThreadPool::globalInstance()->start([self, path, serial] {
      const int rows = engine::loadExamplePairs(path, 0).total;
      const bool prose = !engine::DatasetShape::answersAreStructured(path);
      // The result is posted to the application object, which lives on the GUI thread, and not to
      // the screen itself. The pointer to the screen is then tested and used on the same thread
      // that deletes it, so it cannot vanish between the two.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, serial, rows, prose] {
            if (!self || serial != self->readSerial_) return;
            self->exampleCount_ = rows;
            self->prose_ = prose;
            self->reading_ = false;
            self->refresh();
          },
          Qt::QueuedConnection);
    });
  }
  bool answersAreProse() const { return prose_; }

  // A run trains at the sequence length the check of the examples settles,
  // as on the Data step: a file and model not checked yet are checked first,
  // and the run starts once the check lands.
  void start() {
    // Start stays enabled while the examples are being checked, so a second press has to be
    // ignored here; the first one is already waiting for the result.
    if (startAfterCheck_) return;
    // A check of contents the file no longer has does not settle this run.
    wizard_.lookAtDatasetAgain();
    // A check that is already running is waited for rather than started again, and an existing
    // result is reused. If no check is under way after this, the run is launched at once.
    if (!wizard_.validating() && !wizard_.validation()) wizard_.validate();
    if (wizard_.validating()) {
      startAfterCheck_ = true;
      refresh();
      return;
    }
    launch();
  }
  void launch() {
    // The job is put together only now, so a run that waited for the check uses the settings as
    // they are when the check lands, not as they were when Start was pressed.
    if (auto input = TrainStep::jobInput(wizard_)) {
      engine_.runJob(wizard_.cli(), *input, true);
      // Marks the engine's state as belonging to this task. refresh() relies on it after the run
      // has ended, to decide whether an error or "Train again" may be shown here.
      wizard_.setOwnsEngineRun(true);
    }
  }

  // ---- drawing
  void refresh() {
    // Reads everything afresh from the wizard and the engine and keeps no earlier state to compare
    // with, so it can run at any time and as often as needed. It must not write to the settings:
    // that would set off the next refresh, which is why the slider and the chips are updated with
    // their signals blocked.
    const engine::ModelEntry* model = wizard_.selectedModel();
    const bool hasFolder = model && model->localPath && !model->localPath->empty();
    modelName_->setText(model ? QString::fromStdString(model->displayName) : QStringLiteral("\u2014"));
    modelFolder_->setPath(hasFolder ? QString::fromStdString(*model->localPath) : QStringLiteral("no model selected"));
    modelName_->setAccessibleName(modelName_->text());

    const TrainStep::TrainedCount trained = TrainStep::trainedCount(wizard_, exampleCount_);
    const int n = trained.examples;
    const bool prose = answersAreProse();
    const int r = rounds();
    roundsStepper_->setCan(r > 1, r < roundsStepperTop());
    {
      // Rounds set past the slider's usual end (a reopened run's, the
      // stepper's) stretch it, so the slider's value is the rounds it says.
      const QSignalBlocker quiet(slider_);
      // The range has to be set before the value, because a slider clamps its value into the range
      // it has. With 900 rounds and a usual end of 600 the range becomes 1 to 900, and the slider
      // can show 900.
      slider_->setRange(1, std::max(r, TrainStep::roundsSliderUpperBound(n, prose, model)));
      slider_->setValue(r);
    }
    slider_->setAccessibleDescription(counted(r, QStringLiteral("round"), QStringLiteral("rounds")));
    refreshChips(TrainStep::presetRounds(n, prose, model), r);
    hint_->setText(TrainStep::roundsHint(prose));
    hint_->setAccessibleName(hint_->text());
    // The pace of this computer's last run of the same model, else the catalogue's.
    std::optional<double> pace;
    // The measured pace counts only when the engine's job was for the model chosen now; the speed
    // of another model says nothing about this one. Without it the pace stays empty and
    // trainingSeconds estimates from the model alone.
    if (model && engine_.itPerSec() && engine_.adapterJobInput() && engine_.adapterJobInput()->baseModelID == model->id)
      pace = engine_.itPerSec();
    duration_->setText(TrainStep::durationText(engine::trainingSeconds(r, model, pace)));
    duration_->setAccessibleName(duration_->text());
    duration_->setVisible(!duration_->text().isEmpty());
    tooShort_->setVisible(r < TrainStep::minimumUsefulRounds(n, prose, model));
    tooShortTitle_->setText(TrainStep::tooShortTitle(r));
    tooShortDetail_->setText(TrainStep::tooShortDetail(n, prose, model));
    tooShortTitle_->setAccessibleName(tooShortTitle_->text());
    tooShortDetail_->setAccessibleName(tooShortDetail_->text());
    refreshAdvanced();

    // The file Start trains: the wizard's, checked or not yet.
    const QString file = QString::fromStdString(wizard_.datasetName());
    // Three states of the count: checked and exact, still being read or checked, and read but
    // unchecked. While counting, the old number may belong to the previous file, so a waiting text
    // is shown in its place.
    const bool counting = !trained.checked && (reading_ || wizard_.validating());
    const bool unchecked = !trained.checked && !counting;
    examples_->setText(counting ? QStringLiteral("Reading the examples") : TrainStep::examplesText(trained));
    examples_->setAccessibleName(examples_->text() + QStringLiteral(" \u00B7 ") + file +
                                 (unchecked ? QStringLiteral(" \u00B7 not checked yet") : QString()));
    examplesFile_->setText(file);
    examplesFile_->setAccessibleName(file);
    examplesNote_->setVisible(unchecked);
    heldBack_->setText(TrainStep::heldBackText(wizard_));
    heldBack_->setAccessibleName(heldBack_->text());
    const QString cut = TrainStep::cutAnswersText(wizard_), leftOut = TrainStep::leftOutText(wizard_);
    // A space is put in only when both sentences are there; otherwise the plain concatenation
    // yields the one that exists, or an empty text that hides the line.
    cutNote_->setText(cut.isEmpty() || leftOut.isEmpty() ? cut + leftOut : cut + QLatin1Char(' ') + leftOut);
    cutNote_->setAccessibleName(cutNote_->text());
    cutNote_->setVisible(!cutNote_->text().isEmpty());
    // The wizard's reading of the held-out file, as the Data step says it.
    heldOutNote_->setText(wizard_.heldOutUnusable() ? QString::fromStdString(wizard_.heldOutNote()) : QString());
    heldOutNote_->setAccessibleName(heldOutNote_->text());
    heldOutNote_->setVisible(!heldOutNote_->text().isEmpty());
    airCaution_->setVisible(r > TrainStep::heavyRounds);

    const bool training = engine_.training();
    // What the engine says of a run of another model or file is not this step's.
    const bool ours = training || wizard_.ownsEngineRun();
    // An error is shown only for a run of this task that has ended. The status text serves as the
    // reason, so during a run, when it reports progress, it must not appear as a failure.
    const bool failed = ours && !training && engine_.phase() == "error";
    failure_->setText(failed ? QString::fromStdString(engine_.trainStatus()) : QString());
    failure_->setAccessibleName(failure_->text());
    failure_->setVisible(failed && !failure_->text().isEmpty());
    start_->setTitle(startAfterCheck_                              ? QStringLiteral("Checking your examples\u2026")
                     : ours && engine_.phase() == "done" ? QStringLiteral("Train again")
                                                         : QStringLiteral("Start training"));
    const int mostLayers = engine::mostAdaptedLayers(model);
    const bool tooManyLayers = wizard_.trainConfig().K > mostLayers;
    layersNote_->setVisible(tooManyLayers);
    if (tooManyLayers) {
      layersNote_->setText(QStringLiteral("layers (K) is ") + QString::number(wizard_.trainConfig().K) +
                           QStringLiteral(", more than the ") +
                           counted(mostLayers, QStringLiteral("layer"), QStringLiteral("layers")) +
                           QStringLiteral(" of ") +
                           (model ? QString::fromStdString(model->displayName) : QStringLiteral("the model")) +
                           QStringLiteral(": set it to at most ") + QString::number(mostLayers) +
                           QStringLiteral(" under Advanced settings."));
      layersNote_->setAccessibleName(layersNote_->text());
    }
    // Start needs a model with a folder, no run under way and no more layers than the model has.
    // In the last case layersNote_ tells the user what to lower, so the button is not disabled
    // without a word.
    start_->setEnabled(hasFolder && !training && !tooManyLayers);
    // During a run both buttons keep their own width side by side; without one, Stop is hidden and
    // Start fills the row. The size policy and the stretch factor have to change together for
    // that.
    start_->setSizePolicy(training ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons_->setStretchFactor(start_, training ? 0 : 1);
    // Stop goes when the run has ended: Start, which stands in its place, takes the keyboard at once.
    if (!training && stop_->hasFocus() && start_->isEnabled()) start_->setFocus(Qt::TabFocusReason);
    // Hidden only after the focus has been handed over: Qt moves the focus away from a widget as
    // it hides, and the test above would then no longer find it on Stop.
    stop_->setVisible(training);
  }

  void refreshChips(const std::vector<TrainStep::Preset>& presets, int r) {
    // The preset labels are fixed, so this comparison fails on the first call, when there are no
    // chips yet, and holds afterwards. Building the chips anew is thus the path of the first
    // refresh.
    bool sameLabels = presets.size() == chips_.size();
    for (size_t i = 0; sameLabels && i < presets.size(); ++i) sameLabels = chips_[i]->text() == presets[i].label;
    if (sameLabels) {
      // Only the rounds moved (the examples were counted again): the chips
      // stay, so the one a keyboard user is on keeps the focus.
      for (size_t i = 0; i < presets.size(); ++i) chips_[i]->setRounds(presets[i].rounds);
    } else {
      // The position of the focused chip is noted before the chips are deleted, since afterwards
      // there is nothing left to ask.
      int focused = -1;
      for (size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i]->hasFocus()) focused = int(i);
      for (PresetChip* c : chips_) delete c;
      chips_.clear();
      int at = 0;
      for (const auto& p : presets) {
        auto* chip = new PresetChip(p.label, p.rounds);
        // Checked by a click, a key or the accessible toggle alike; the
        // chip of the current rounds stays checked.
        connect(chip, &QAbstractButton::toggled, this, [this, chip](bool on) {
          if (on) {
            // Only the wizard is told; the chip that was checked before is cleared by the refresh
            // that follows.
            setRounds(chip->rounds());
          } else if (rounds() == chip->rounds()) {
            // A click on the chip of the current rounds would uncheck it, so it is checked again,
            // with the signals blocked to keep this handler from running a second time for the
            // same change.
            const QSignalBlocker quiet(chip);
            chip->setChecked(true);
          }
        });
        chipsRow_->insertWidget(at++, chip);
        chips_.push_back(chip);
      }
      // A chip that went takes the keyboard to the one now in its place.
      if (focused >= 0 && !chips_.empty())
        chips_[std::min<size_t>(size_t(focused), chips_.size() - 1)]->setFocus(Qt::OtherFocusReason);
    }
    for (PresetChip* c : chips_) {
      const QSignalBlocker quiet(c);
      // Checked by value and not by which chip was pressed: reaching 20 with the slider lights the
      // "Smoke test" chip, and a number that matches no preset leaves all chips unfilled.
      c->setChecked(c->rounds() == r);
    }
  }

  void refreshAdvanced() {
    const TrainSettings cfg = wizard_.trainConfig();
    for (const SettingRow& row : settingRows_) {
      if (!row.value || !row.stepper) continue;  // the rows went when the section closed
      row.value->setText(row.show(cfg));
      row.value->setAccessibleName(row.value->text());
      const auto [down, up] = row.can(cfg);
      row.stepper->setCan(down, up);
    }
  }

  WizardModel& wizard_;
  engine::Engine& engine_;
  // Belongs to this view alone, so a newly made screen opens with the section closed.
  bool showAdvanced_ = false;
  // The rows of the dataset file and the kind of its answers, as last read.
  int exampleCount_ = 0;
  // Taken as prose until the first reading lands, so the hint and the recommended rounds may
  // change once the file is known.
  bool prose_ = true;
  // What a run does with a held-out file of no usable row, read with the examples.
  bool reading_ = false;
  uint64_t readSerial_ = 0;
  // Start was pressed while the examples were being checked.
  bool startAfterCheck_ = false;

  TextBlock* modelName_ = nullptr;
  TwoLinePath* modelFolder_ = nullptr;
  PMStepper* roundsStepper_ = nullptr;
  QSlider* slider_ = nullptr;
  QHBoxLayout* chipsRow_ = nullptr;
  // Plain pointers to widgets owned by the Qt parent; refreshChips deletes the chips and empties
  // this list together, so no entry outlives its chip.
  std::vector<PresetChip*> chips_;
  TextBlock* hint_ = nullptr;
  TextBlock* duration_ = nullptr;
  QWidget* tooShort_ = nullptr;
  TextBlock* tooShortTitle_ = nullptr;
  TextBlock* tooShortDetail_ = nullptr;
  DisclosureRow* advanced_ = nullptr;
  std::vector<SettingRow> settingRows_;
  TextBlock* examples_ = nullptr;
  TextBlock* heldBack_ = nullptr;
  TextBlock* cutNote_ = nullptr;
  TextBlock* heldOutNote_ = nullptr;
  TextBlock* examplesFile_ = nullptr;
  TextBlock* examplesNote_ = nullptr;
  TextBlock* failure_ = nullptr;
  QWidget* airCaution_ = nullptr;
  // Kept so that refresh() can change how much of the row the Start button takes.
  QHBoxLayout* buttons_ = nullptr;
  GlowButton* start_ = nullptr;
  TextBlock* layersNote_ = nullptr;
  TextBlock* layersLowered_ = nullptr;
  GhostButton* stop_ = nullptr;
};

}  // namespace

// The screen comes back without a parent, for the caller to place. It keeps references to the
// wizard and the engine, so both have to outlive it.
QWidget* makeTrainStep(StepContext& context) { return new TrainStepScreen(context.wizard, context.engine); }

}  // namespace app
