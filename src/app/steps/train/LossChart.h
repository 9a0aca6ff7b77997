#pragma once
// The live loss chart: the raw loss and its trend over the run's steps, grid
// lines only, with a note over it while there is nothing to draw.
#include <QWidget>

#include <vector>

#include "engine/Engine.h"

class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;

namespace app {

class TextBlock;

class LossChart : public QWidget {
  Q_OBJECT
 public:
  explicit LossChart(QWidget* parent = nullptr);

  // Follows the engine's points: new ones are appended, a new run's list
  // replaces the old one. The axes are fitted to the points after each change.
  void setPoints(const std::vector<engine::LossPoint>& points);
  // Over an empty chart: the spinner, the status and the load hint while a
  // run starts, else the start hint.
  void setOverlay(bool hasPoints, bool training, const QString& status);
  // What the empty chart says when no run is under way.
  void setIdleText(const QString& text);
  // What a screen reader hears of the chart. The trainer reports a point
  // every few steps on a long run, so the points are counted as readings
  // and the step they reach is named apart.
  static QString description(const std::vector<engine::LossPoint>& points);

  QLineSeries* raw() const { return raw_; }
  QLineSeries* trend() const { return trend_; }
  QValueAxis* xAxis() const { return x_; }
  QValueAxis* yAxis() const { return y_; }
  QChart* chart() const { return chart_; }

 private:
  void fitAxes();

  QChartView* view_;
  QChart* chart_;
  QLineSeries* raw_;
  QLineSeries* trend_;
  QValueAxis* x_;
  QValueAxis* y_;
  std::vector<QUuid> ids_;
  QWidget* starting_;
  TextBlock* status_;
  TextBlock* idle_;
};

}  // namespace app
