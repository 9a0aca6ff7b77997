/*
 * Shows one training run and keeps the widgets in step with the engine. The constructor builds the
 * fixed widgets, connects the change sources and ends with refresh, so the panel is filled before
 * the first signal. Refresh decides whether the engine's run belongs to the wizard's present
 * choice, fills the texts, bar, chart and pills accordingly, then hands over to refreshMetrics,
 * which a one-second timer also runs. Pills and chips take their state at construction, so a
 * change means new ones; a string describing what is on show tells when that is needed.
 * ProgressTrack eases its drawn fill towards the latest target.
 */
#include "app/steps/train/TrainingPanel.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

#include "app/theme/FlowWrap.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/steps/train/LossChart.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/Reactions.h"
#include "app/theme/TextBlock.h"
#include "app/steps/train/TrainStep.h"
#include "app/shell/WizardModel.h"
#include "engine/Engine.h"

namespace app {

// ---- ProgressTrack -------------------------------------------------------------

ProgressTrack::ProgressTrack(QWidget* parent) : QWidget(parent), ease_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("train.progress"));
  setFixedHeight(5);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("Training progress"));
  ease_->setDuration(400);
  ease_->setEasingCurve(QEasingCurve::OutCubic);
  connect(ease_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    shown_ = v.toDouble();
    update();
  });
}

// Two values are kept apart: target_ is the fraction last asked for, shown_ the one painted now. A
// call that alters neither the fraction nor the sliver leaves a running ease alone, so repeated
// refreshes at the same step do not restart it. A new target eases on from shown_: if 0.3 is drawn
// on the way to 0.4 and 0.5 is asked for, the fill goes on from 0.3 without a jump.
void ProgressTrack::setFill(double fraction, bool sliver, bool error) {
  // Must be compared before target_ is overwritten below, or no change would be seen.
  const bool changed = fraction != target_;
  // The starting sliver comes and goes at once: it is a sign, not progress.
  const bool snap = sliver != sliver_;
  sliver_ = sliver;
  error_ = error;
  target_ = fraction;
  // Read from the target rather than the eased value, so 0.456 is announced as 46% at once.
  setAccessibleDescription(sliver ? QStringLiteral("starting")
                                  : QString::number(int(std::round(fraction * 100))) + QStringLiteral("%"));
  // The ease is stopped first; otherwise its next valueChanged would replace the snapped value
  // with one from the old path.
  if (snap) {
    ease_->stop();
    shown_ = fraction;
  } else if (changed) {
    ease_->stop();
    ease_->setStartValue(shown_);
    ease_->setEndValue(fraction);
    ease_->start();
  }
  update();
}

// Works from target_, so it gives the resting width even in mid-ease. It has no minimum, unlike
// the painted fill: 0.01 of a bar 200 wide is 2 here, while paintEvent draws 5.
qreal ProgressTrack::fillWidth() const { return width() * std::clamp(target_, 0.0, 1.0); }

void ProgressTrack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect());
  const qreal radius = track.height() / 2;
  p.fillPath(Lab::roundedRect(track, radius), Lab::surfaceHi);
  const qreal w = track.width() * std::clamp(shown_, 0.0, 1.0);
  if (w <= 0) return;
  // A fill narrower than the bar is high has no room for its two rounded ends, so it is widened to
  // at least a full circle. A fraction of zero has already returned above and leaves the bare
  // track.
  const QRectF fill(track.left(), track.top(), std::max(w, track.height()), track.height());
  if (sliver_) p.setOpacity(0.55);
  if (error_) p.fillPath(Lab::roundedRect(fill, radius), Lab::accent);
  else p.fillPath(Lab::roundedRect(fill, radius), Lab::signal(fill));
}

// ---- pills and chips ------------------------------------------------------------

namespace {

// One phase of the run: a dot and its label on a rounded pill.
class PhasePill : public QWidget {
 public:
  PhasePill(const QString& label, TrainStep::PillState state, QWidget* parent = nullptr)
      : QWidget(parent), label_(label), state_(state) {
    setObjectName(QStringLiteral("train.phase.") + label);
    setAccessibleName(label);
    // The order is the precedence when several flags are set: an error hides the other two, and a
    // phase in progress is not announced as merely reached.
    setAccessibleDescription(state.error     ? QStringLiteral("failed")
                             : state.active  ? QStringLiteral("in progress")
                             : state.reached ? QStringLiteral("reached")
                                             : QStringLiteral("not reached"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font());
    // Across: left margin 9, dot box 14, gap 6, the label, right margin 9, so a label 40 wide
    // gives 78. The painting below uses the same figures, and the two must change together or the
    // label is cut or off centre.
    return QSizeF(std::ceil(9 + 14 + 6 + fm.horizontalAdvance(label_) + 9), std::ceil(std::max(14.0, fm.height()) + 10))
        .toSize();
  }
  TrainStep::PillState state() const { return state_; }

 protected:
  // The weight follows the state, so a reached pill can need more width than the same one
  // unreached. Measuring and painting both take the font from here, which keeps the text inside
  // the pill.
  QFont font() const { return Lab::mono(10.5, state_.reached ? QFont::DemiBold : QFont::Normal); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen one unit wide straddles its path; the half-unit inset keeps the whole outline inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Lab::roundedRect(r, 8);
    if (state_.active) {
      p.fillPath(shape, withAlpha(Lab::green, 0.1));
      p.strokePath(shape, QPen(withAlpha(Lab::green, 0.3), 1));
    } else {
      p.fillPath(shape, Lab::surface);
      p.strokePath(shape, QPen(Lab::hairline, 1));
    }
    const QRectF dotBox(9, (height() - 14) / 2.0, 14, 14);
    const QColor dot = state_.error ? Lab::accent : state_.reached ? Lab::green : Lab::hairline;
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(dotBox.center(), 3.5, 3.5);
    if (state_.active) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(withAlpha(Lab::green, 0.45), 3));
      p.drawEllipse(dotBox.center(), 5.5, 5.5);
    }
    const QFont f = font();
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(state_.reached && !state_.error ? Lab::textMid : Lab::taupe);
    // The point given to drawText is the baseline, so the line is centred first and then lowered
    // by the ascent: height 24, font height 13 and ascent 10 give 12 - 6.5 + 10 = 15.5.
    p.drawText(QPointF(dotBox.right() + 6, height() / 2.0 - fm.height() / 2 + fm.ascent()), label_);
  }

 private:
  QString label_;
  TrainStep::PillState state_;
};

// One figure of the run: a small label and its value on a dark chip.
class MetricChip : public QWidget {
 public:
  MetricChip(const QString& label, const QString& value, bool warn, QWidget* parent = nullptr)
      : QWidget(parent), label_(label), value_(value), warn_(warn) {
    setObjectName(QStringLiteral("train.metric.") + label);
    setAccessibleName(label + QStringLiteral(" ") + value);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetricsF a(labelFont()), b(valueFont());
    // Margin 8, label, gap 5, value, margin 8: texts 30 and 50 wide give 101. paintEvent places
    // the texts by the same numbers.
    return QSizeF(std::ceil(8 + a.horizontalAdvance(label_) + 5 + b.horizontalAdvance(value_) + 8),
                  std::ceil(std::max(a.height(), b.height()) + 8))
        .toSize();
  }
  const QString& value() const { return value_; }
  bool warn() const { return warn_; }

 protected:
  static QFont labelFont() { return Lab::mono(9.5, QFont::Medium); }
  static QFont valueFont() { return Lab::mono(10.5, QFont::DemiBold); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Lab::roundedRect(r, 7);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(warn_ ? withAlpha(Lab::accent, 0.3) : Lab::hairline, 1));
    const QFontMetricsF a(labelFont()), b(valueFont());
    // Both texts share one baseline, as a row of text does.
    const qreal baseline = height() / 2.0 + std::max(a.ascent(), b.ascent()) / 2 - 1;
    p.setFont(labelFont());
    p.setPen(Lab::taupe);
    p.drawText(QPointF(8, baseline), label_);
    p.setFont(valueFont());
    p.setPen(warn_ ? Lab::accentHi : Lab::textMid);
    p.drawText(QPointF(8 + a.horizontalAdvance(label_) + 5, baseline), value_);
  }

 private:
  QString label_, value_;
  bool warn_;
};

// The block is made without a parent; the layout it is added to gives it one, and with it an
// owner.
TextBlock* text(const QString& s, const QFont& font, const QColor& color, const QString& name) {
  auto* t = new TextBlock(s, font, color);
  t->setObjectName(name);
  t->setAccessibleName(s);
  return t;
}

// Text and accessible name change together, so a screen reader does not go on reading an old
// figure.
void setText(TextBlock* t, const QString& s) {
  t->setText(s);
  t->setAccessibleName(s);
}

// Deletes at once, so old and new children do not share the row. The list from findChildren is
// separate from the widget's own, so deleting does not upset the loop. The layout is no QWidget
// and stays, ready for the next set.
void clearChildren(QWidget* w) {
  for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

}  // namespace

// ---- TrainingPanel ------------------------------------------------------------

TrainingPanel::TrainingPanel(WizardModel& wizard, engine::Engine& engine, QWidget* parent)
    : Panel(QStringLiteral("Live"), parent), wizard_(wizard), engine_(engine) {
  // The memory-stop banner.
  auto* banner = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11);
    p.fillPath(shape, Lab::accentSoft);
    p.strokePath(shape, QPen(withAlpha(Lab::accent, 0.3), 1));
  });
  banner->setObjectName(QStringLiteral("train.memoryBanner"));
  auto* bannerRow = new QHBoxLayout(banner);
  bannerRow->setContentsMargins(12, 10, 12, 10);
  bannerRow->setSpacing(10);
  bannerRow->addWidget(new IconView(QStringLiteral("exclamationmark.octagon.fill"), 14, Lab::accent), 0, Qt::AlignTop);
  auto* bannerTexts = new QVBoxLayout;
  bannerTexts->setSpacing(3);
  bannerTexts->addWidget(text(QStringLiteral("Training stopped \u2014 this computer ran out of memory."),
                              Lab::system(12.5, QFont::DemiBold), Lab::ink, QStringLiteral("train.memoryBanner.title")));
  bannerStatus_ = text({}, Lab::system(11.5), Lab::textMid, QStringLiteral("train.memoryBanner.status"));
  bannerTexts->addWidget(bannerStatus_);
  bannerRow->addLayout(bannerTexts, 1);
  banner_ = banner;
  addWidget(banner_);

  // The headline: the smoothed loss and the step.
  auto* headline = new QHBoxLayout;
  headline->setSpacing(10);
  loss_ = text({}, Lab::display(30, QFont::DemiBold), Lab::ink, QStringLiteral("train.loss"));
  headline->addWidget(loss_, 0, Qt::AlignBottom);
  lossCaption_ = text({}, Lab::mono(11, QFont::Medium), Lab::taupe, QStringLiteral("train.loss.caption"));
  headline->addWidget(lossCaption_, 0, Qt::AlignBottom);
  headline->addStretch(1);
  step_ = text({}, Lab::mono(12, QFont::Medium), Lab::textMid, QStringLiteral("train.step"));
  headline->addWidget(step_, 0, Qt::AlignBottom);
  body()->addLayout(headline);

  auto* bar = new QWidget;
  auto* barColumn = new QVBoxLayout(bar);
  barColumn->setContentsMargins(0, 2, 0, 2);
  progress_ = new ProgressTrack;
  barColumn->addWidget(progress_);
  addWidget(bar);

  chart_ = new LossChart;
  addWidget(chart_);

  auto* rule = new QWidget;
  auto* ruleColumn = new QVBoxLayout(rule);
  ruleColumn->setContentsMargins(0, 2, 0, 2);
  ruleColumn->addWidget(hairlineRule());
  addWidget(rule);

  pills_ = new QWidget;
  pills_->setObjectName(QStringLiteral("train.phases"));
  // Given a parent, a layout installs itself there, so no pointer is kept; refresh reaches it
  // through pills_->layout().
  new FlowWrap(7, pills_);
  addWidget(pills_);

  metrics_ = new QWidget;
  metrics_->setObjectName(QStringLiteral("train.metrics"));
  metricsFlow_ = new FlowWrap(7, metrics_);
  addWidget(metrics_);

  reactToChanges(&engine_, this, [this] { refresh(); });
  // Queued, so refresh runs from the event loop once the code that emitted the signal has
  // returned, and does not read the wizard halfway through a change.
  connect(&wizard_, &WizardModel::trainConfigChanged, this, [this] { refresh(); }, Qt::QueuedConnection);
  connect(&wizard_, &WizardModel::ownsEngineRunChanged, this, [this] { refresh(); }, Qt::QueuedConnection);
  // Elapsed time grows without any change in the engine, so the chips need a clock of their own.
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &TrainingPanel::refreshMetrics);
  tick_.start();
  // Has to come last, as refresh writes to the widgets created above.
  refresh();
}

void TrainingPanel::refresh() {
  const engine::Engine& e = engine_;
  const bool training = e.training();
  // A run of another model or training file is not shown as this one's:
  // the panel reads as before any run, until this choice's run starts.
  const bool ours = training || wizard_.ownsEngineRun();
  // The fields below follow the same pattern: a run that is not ours yields idle, an empty text or
  // no value, so nothing of it leaks into this choice's panel.
  const std::string phaseNow = ours ? e.phase() : std::string("idle");
  const QString status = ours ? QString::fromStdString(e.trainStatus()) : QString();
  // A run reopened from the library has no figures of this session: its
  // own files give its outcome, the steps its adapter holds of those asked.
  const bool reopened = ours && !training && e.recoveredAdapter();
  // Without a job input the steps asked for are unknown, and a reopened run then has no total.
  const std::optional<int64_t> asked =
      e.adapterJobInput() ? std::optional<int64_t>(e.adapterJobInput()->train.steps) : std::nullopt;
  const std::optional<double> finalLoss = !ours ? std::nullopt : reopened ? e.adapterLoss() : e.finalLoss();
  const std::optional<int64_t> currentStep = !ours ? std::nullopt : reopened ? e.trainedSteps() : e.currentStep();
  const std::optional<int64_t> totalSteps = !ours ? std::nullopt : reopened ? asked : e.totalSteps();

  banner_->setVisible(ours && e.stoppedForMemory());
  setText(bannerStatus_, status);

  setText(loss_, finalLoss ? lossFigure(*finalLoss) : QStringLiteral("\u2014"));
  // The headline is the smoothed trend (the green line), not the last step's loss.
  setText(lossCaption_, finalLoss ? QStringLiteral("loss trend") : QString());
  const QString step = TrainStep::stepText(currentStep, totalSteps, training);
  setText(step_, step);
  // The step gets the stronger colour only when both numbers are known and the total is at least
  // 1.
  step_->setColor(currentStep && totalSteps && *totalSteps >= 1 ? Lab::textMid : Lab::textLow);

  const auto fill = TrainStep::progressFill(currentStep, totalSteps, wizard_.trainConfig().steps, training);
  // Tests phaseNow, not the engine's own phase, so the failure of a run that is not ours does not
  // colour this bar.
  progress_->setFill(fill.fraction, fill.sliver, phaseNow == "error");

  const std::vector<engine::LossPoint> none;
  const auto& points = ours ? e.lossPoints() : none;
  chart_->setPoints(points);
  // Its run folder keeps no loss readings to draw.
  chart_->setIdleText(reopened && points.empty()
                          ? QStringLiteral("This run's loss readings are not kept with it: trained for ") +
                                (e.trainedSteps() ? counted(*e.trainedSteps(), QStringLiteral("step"), QStringLiteral("steps"))
                                                  : QStringLiteral("an unknown number of steps")) +
                                QStringLiteral(". Train again to watch it learn.")
                          : QStringLiteral("Start training to watch it learn."));
  chart_->setOverlay(!points.empty(), training, status);

  // Three digits for each phase, reached, active and error: one passed, one in progress and one
  // ahead could read 100110000. Labels need no place in it, since they go with the position in
  // TrainStep::phases.
  QString pills;
  for (const auto& phase : TrainStep::phases) {
    const auto s = TrainStep::pillState(phase.key, phaseNow, training);
    pills += QString::asprintf("%d%d%d", s.reached, s.active, s.error);
  }
  if (pills != shownPills_) {
    shownPills_ = pills;
    clearChildren(pills_);
    for (const auto& phase : TrainStep::phases) {
      auto* pill = new PhasePill(QString::fromUtf8(phase.label), TrainStep::pillState(phase.key, phaseNow, training));
      pills_->layout()->addWidget(pill);
      // A new widget counts as hidden until it is shown, and FlowWrap gives hidden items no room.
      pill->show();
    }
  }
  refreshMetrics();
}

// Collects the chips as plain data first, so that comparing them costs no widgets. A figure the
// engine does not have adds no chip rather than an empty one.
void TrainingPanel::refreshMetrics() {
  const engine::Engine& e = engine_;
  struct Chip {
    QString label, value;
    bool warn;
  };
  std::vector<Chip> chips;
  auto add = [&chips](const QString& label, const QString& value, bool warn) { chips.push_back({label, value, warn}); };
  const bool ours = e.training() || wizard_.ownsEngineRun();
  if (ours && e.itPerSec()) add(QStringLiteral("rate"), QString::asprintf("%.2f it/s", *e.itPerSec()), false);
  // A run that ended shows its length, not the time since it started.
  if (ours && e.startedAt() && (e.training() || e.phase() == "done")) {
    // A finished run without a recorded end is still measured up to now.
    const auto until = !e.training() && e.endedAt() ? *e.endedAt() : std::chrono::system_clock::now();
    add(QStringLiteral("elapsed"), TrainStep::elapsed(*e.startedAt(), until), false);
  }
  if (ours && e.peakRssMB() > 0) add(QStringLiteral("memory"), QString::asprintf("%.0f MB", e.peakRssMB()), false);
  // Not tied to `ours`: this figure shows whichever run the engine holds, or none. The warning
  // begins below 13, so 12 warns and 13 does not.
  if (e.memoryLevel()) add(QStringLiteral("headroom"), QString::number(*e.memoryLevel()), *e.memoryLevel() < 13);
  // The row is rebuilt only when a figure changed, so a chip never blinks.
  QString shown;
  // The warning is part of the key, so a chip whose colour alone changes is still rebuilt. A row
  // might read "rate=1.25 it/s;headroom=9!;".
  for (const Chip& c : chips) shown += c.label + QLatin1Char('=') + c.value + (c.warn ? QStringLiteral("!;") : QStringLiteral(";"));
  if (shown == shownChips_) return;
  shownChips_ = shown;
  clearChildren(metrics_);
  for (const Chip& c : chips) {
    auto* chip = new MetricChip(c.label, c.value, c.warn);
    metricsFlow_->addWidget(chip);
    chip->show();
  }
  // An empty row is hidden so that it takes no space in the panel.
  metrics_->setVisible(!chips.empty());
}

}  // namespace app
