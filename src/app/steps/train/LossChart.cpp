#include "app/steps/train/LossChart.h"

#include <QAccessibleWidget>
#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QGridLayout>
#include <QLineSeries>
#include <QPainter>
#include <QValueAxis>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "app/theme/BusyRow.h"
#include "app/theme/Lab.h"
#include "app/theme/RingedScrollArea.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"

namespace app {

namespace {

// A small turning arc, for the wait before a run's first step.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr) : QWidget(parent), turn_(new QVariantAnimation(this)) {
    setFixedSize(18, 18);
    setAccessibleName(QStringLiteral("Working"));
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(900);
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      angle_ = v.toReal();
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { turn_->start(); }
  void hideEvent(QHideEvent*) override { turn_->stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintBusyRing(p, QRectF(rect()).adjusted(2, 2, -2, -2), angle_);
  }

 private:
  QVariantAnimation* turn_;
  qreal angle_ = 0;
};

// The chart's view, with the ring of the keyboard focus over the plot.
class RingedChartView : public QChartView {
 public:
  explicit RingedChartView(QChart* chart) : QChartView(chart) {
    static const bool installed = [] {
      QAccessible::installFactory(chartFactory);
      return true;
    }();
    (void)installed;
    focusOnTheAreaOnly(this);
  }

  // Read as a chart (a graphics view reads as a filler), its viewport a
  // part of it rather than a second focused object.
  static QAccessibleInterface* chartFactory(const QString&, QObject* object) {
    if (auto* view = dynamic_cast<RingedChartView*>(object)) return new QAccessibleWidget(view, QAccessible::Chart);
    return nullptr;
  }

 protected:
  void focusInEvent(QFocusEvent* e) override {
    QChartView::focusInEvent(e);
    viewport()->update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    QChartView::focusOutEvent(e);
    viewport()->update();
  }
  void drawForeground(QPainter* p, const QRectF& exposed) override {
    QChartView::drawForeground(p, exposed);
    if (!hasFocus()) return;
    p->save();
    p->resetTransform();
    Lab::paintFocusRing(*p, QRectF(viewport()->rect()), 10);
    p->restore();
  }
};

QValueAxis* gridOnlyAxis(const QColor& grid) {
  auto* axis = new QValueAxis;
  axis->setLabelsVisible(false);
  axis->setLineVisible(false);
  axis->setTitleVisible(false);
  axis->setMinorGridLineVisible(false);
  axis->setGridLineColor(grid);
  axis->setGridLinePen(QPen(grid, 1));
  return axis;
}

}  // namespace

LossChart::LossChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("train.lossChart"));
  setFixedHeight(172);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* stack = new QGridLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);

  chart_ = new QChart;
  chart_->legend()->hide();
  chart_->setBackgroundVisible(false);
  chart_->setPlotAreaBackgroundVisible(false);
  chart_->setMargins(QMargins(0, 0, 0, 0));
  chart_->setBackgroundRoundness(0);
  chart_->layout()->setContentsMargins(0, 0, 0, 0);
  chart_->setAnimationOptions(QChart::NoAnimation);

  raw_ = new QLineSeries;
  raw_->setName(QStringLiteral("raw"));
  raw_->setPen(QPen(withAlpha(Lab::accent, 0.35), 1.5));
  trend_ = new QLineSeries;
  trend_->setName(QStringLiteral("trend"));
  trend_->setPen(QPen(Lab::green, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Added after "raw", so the trend is drawn on top.
  chart_->addSeries(raw_);
  chart_->addSeries(trend_);
  x_ = gridOnlyAxis(Lab::hairline);
  y_ = gridOnlyAxis(Lab::bgDeep);
  chart_->addAxis(x_, Qt::AlignBottom);
  chart_->addAxis(y_, Qt::AlignLeft);
  for (QLineSeries* s : {raw_, trend_}) {
    s->attachAxis(x_);
    s->attachAxis(y_);
  }
  fitAxes();

  view_ = new RingedChartView(chart_);
  view_->setObjectName(QStringLiteral("train.lossChart.view"));
  view_->setRenderHint(QPainter::Antialiasing);
  // The chart's items mark only parts of the view for repainting, and on a
  // real display a refit of the axes left pieces of earlier frames standing
  // (grid marks, a strip of the old trend line). The view is one small
  // picture, so it is painted whole each time.
  view_->setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setStyleSheet(QStringLiteral("background: transparent"));
  view_->setAccessibleName(QStringLiteral("Loss chart"));
  view_->viewport()->setAccessibleName(QStringLiteral("Loss chart"));
  stack->addWidget(view_, 0, 0);

  starting_ = new QWidget;
  starting_->setObjectName(QStringLiteral("train.lossChart.starting"));
  starting_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(starting_);
  column->setContentsMargins(16, 0, 16, 0);
  column->setSpacing(7);
  column->addStretch(1);
  column->addWidget(new Spinner, 0, Qt::AlignHCenter);
  status_ = new TextBlock({}, Lab::system(12), Lab::textLow);
  status_->setObjectName(QStringLiteral("train.lossChart.status"));
  status_->setAlignment(Qt::AlignHCenter);
  column->addWidget(status_);
  const QString loadHint = QStringLiteral("The first step takes a moment \u2014 the model has to load.");
  auto* hint = new TextBlock(loadHint, Lab::system(11), Lab::taupe);
  hint->setAccessibleName(loadHint);
  hint->setAlignment(Qt::AlignHCenter);
  column->addWidget(hint);
  column->addStretch(1);
  stack->addWidget(starting_, 0, 0);

  const QString startHint = QStringLiteral("Start training to watch it learn.");
  idle_ = new TextBlock(startHint, Lab::system(12), Lab::taupe);
  idle_->setObjectName(QStringLiteral("train.lossChart.idle"));
  idle_->setAccessibleName(startHint);
  idle_->setAlignment(Qt::AlignHCenter);
  stack->addWidget(idle_, 0, 0, Qt::AlignCenter);
  setOverlay(false, false, {});
}

void LossChart::setPoints(const std::vector<engine::LossPoint>& points) {
  // The engine only ever appends, or starts a new list for a new run.
  bool extends = points.size() >= ids_.size();
  for (size_t i = 0; extends && i < ids_.size(); ++i) extends = points[i].id == ids_[i];
  if (!extends) {
    raw_->clear();
    trend_->clear();
    ids_.clear();
  }
  if (points.size() == ids_.size() && extends) return;
  QList<QPointF> raw, trend;
  for (size_t i = ids_.size(); i < points.size(); ++i) {
    raw.append(QPointF(double(points[i].step), points[i].loss));
    trend.append(QPointF(double(points[i].step), points[i].ema));
    ids_.push_back(points[i].id);
  }
  raw_->append(raw);
  trend_->append(trend);
  fitAxes();
  const QString text = description(points);
  view_->setAccessibleDescription(text);
  view_->viewport()->setAccessibleDescription(text);
}

QString LossChart::description(const std::vector<engine::LossPoint>& points) {
  if (points.empty()) return QStringLiteral("No loss reported yet");
  const engine::LossPoint& last = points.back();
  return counted(int64_t(points.size()), QStringLiteral("loss reading"), QStringLiteral("loss readings")) +
         QStringLiteral(" up to step ") + QString::number(last.step + 1) +
         QStringLiteral(", last reading ") + lossFigure(last.loss) + QStringLiteral(", loss trend ") + lossFigure(last.ema);
}

// Qt Charts keeps its ranges when points are added; the chart's automatic
// choice is made here: the data's extent, widened to round marks.
void LossChart::fitAxes() {
  const QList<QPointF> a = raw_->points(), b = trend_->points();
  if (a.isEmpty()) {
    for (QValueAxis* axis : {x_, y_}) {
      axis->setRange(0, 1);
      axis->setTickCount(5);
    }
    return;
  }
  // Every step counts for the x range, only finite losses for the y range:
  // a step that diverged (NaN or infinity) would make the range unusable.
  double xMin = a.front().x(), xMax = xMin;
  std::optional<double> low, high;
  for (const QList<QPointF>* list : {&a, &b})
    for (const QPointF& p : *list) {
      xMin = std::min(xMin, p.x());
      xMax = std::max(xMax, p.x());
      if (!std::isfinite(p.y())) continue;
      low = std::min(low.value_or(p.y()), p.y());
      high = std::max(high.value_or(p.y()), p.y());
    }
  double yMin = low.value_or(0), yMax = high.value_or(1);
  if (xMax <= xMin) xMax = xMin + 1;
  if (yMax <= yMin) {
    const double pad = std::max(std::fabs(yMin) * 0.05, 0.01);
    yMin -= pad;
    yMax += pad;
  }
  // applyNiceNumbers picks its step from the axis's current tick count and
  // then changes that count, so each fit starts from the same count: the
  // frame then follows the points alone, not the order they came in.
  for (auto [axis, low, high] : {std::tuple{x_, xMin, xMax}, std::tuple{y_, yMin, yMax}}) {
    axis->setTickCount(5);
    axis->setRange(low, high);
    axis->applyNiceNumbers();
  }
}

void LossChart::setIdleText(const QString& text) {
  if (idle_->text() == text) return;
  idle_->setText(text);
  idle_->setAccessibleName(text);
}

void LossChart::setOverlay(bool hasPoints, bool training, const QString& status) {
  starting_->setVisible(!hasPoints && training);
  idle_->setVisible(!hasPoints && !training);
  const QString shown = status.isEmpty() ? QStringLiteral("Getting ready\u2026") : status;
  status_->setText(shown);
  status_->setAccessibleName(shown);
}

}  // namespace app
