#pragma once
// The Train step's live panel: the memory-stop banner, the headline loss and
// step, the progress bar, the loss chart, the phase pills and the metric
// chips. It only reads the engine (and the rounds setting, the bar's total
// before a run reports its own).
#include <QTimer>
#include <QWidget>

#include "app/theme/LabControls.h"

class QVariantAnimation;

namespace engine {
class Engine;
}

namespace app {

class FlowWrap;
class LossChart;
class TextBlock;
class WizardModel;

// The bar under the headline: a track and a fill from its leading edge.
class ProgressTrack : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressTrack(QWidget* parent = nullptr);
  // Eases to the new fill over 0.4 s.
  void setFill(double fraction, bool sliver, bool error);
  double fraction() const { return target_; }
  bool sliver() const { return sliver_; }
  bool error() const { return error_; }
  // The fill's width at the current width, once the easing has ended.
  qreal fillWidth() const;
  QSize sizeHint() const override { return {100, 5}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double shown_ = 0, target_ = 0;
  bool sliver_ = false, error_ = false;
  QVariantAnimation* ease_;
};

class TrainingPanel : public Panel {
  Q_OBJECT
 public:
  TrainingPanel(WizardModel& wizard, engine::Engine& engine, QWidget* parent = nullptr);

  LossChart* chart() const { return chart_; }
  ProgressTrack* progress() const { return progress_; }

  // Redraws everything from the engine's current state.
  void refresh();
  // The chips only; also runs once a second.
  void refreshMetrics();

 private:
  WizardModel& wizard_;
  engine::Engine& engine_;
  QWidget* banner_;
  TextBlock* bannerStatus_;
  TextBlock* loss_;
  TextBlock* lossCaption_;
  TextBlock* step_;
  ProgressTrack* progress_;
  LossChart* chart_;
  QWidget* pills_;
  QWidget* metrics_;
  FlowWrap* metricsFlow_;
  QString shownPills_, shownChips_;
  QTimer tick_;
};

}  // namespace app
