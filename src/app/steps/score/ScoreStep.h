#pragma once
// The Score step: which held-out file is scored and what kind of answers it
// holds, the sample size and the base-model choice, the scoring and held-out
// loss runs (through the engine), their progress, and the result panels.
// Everything it shows of a run is the engine's published state.
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "inference/ProseScoring.h"
#include "inference/Scoring.h"

namespace assistant {
class ResultsReview;
}

class QCheckBox;
class QVBoxLayout;

namespace engine {
class Engine;
}

namespace app {

class WizardModel;
class TextBlock;
class PMStepper;
class GlowButton;
class GhostButton;
class Panel;

class ScoreStep : public QWidget {
  Q_OBJECT
 public:
  // `review`: the assistant's review of the structured results; a fresh one
  // when none is given.
  ScoreStep(WizardModel& wizard, engine::Engine& engine, std::shared_ptr<assistant::ResultsReview> review = nullptr,
            QWidget* parent = nullptr);

  struct ResolvedEvalPath {
    std::string path;
    QString provenance;
    QString fileName;  // the file the rows came from, when not the path's own name
  };
  ResolvedEvalPath resolvedEvalPath() const;
  void loadRows();
  int loadedCount() const;
  // "25 examples, none of them in your training data.", or how many are;
  // "Reading eval.jsonl…" while the rows are read.
  QString countText() const;
  // The rows are being read, off the GUI thread; none are loaded meanwhile.
  bool readingRows() const { return readingRows_; }

  bool answersAreProse() const { return answersAreProse_; }
  const std::vector<inference::EvalRow>& rows() const { return rows_; }
  const std::vector<inference::ProseEvalRow>& proseRows() const { return proseRows_; }
  int sampleSize() const { return sampleSize_; }
  void setSampleSize(int size);
  bool includeBase() const { return includeBase_; }
  void setIncludeBase(bool on);
  const QString& provenance() const { return provenance_; }
  // The figure beside the stepper: how many rows a press of Score it sends.
  int sampleFigure() const;

  // Score it: scores the sample and queues the held-out loss measurement.
  void score();
  // Whether Score it can be pressed now.
  bool canScore() const;

  // The assistant's review of structured results; `automatic` skips numbers
  // it has already reviewed.
  void runJudge(const inference::Scorecard& adapted, bool automatic);
  const std::shared_ptr<assistant::ResultsReview>& review() const { return review_; }

  // The last scoring run was stopped before its end.
  bool scoringStopped() const;

 private:
  QWidget* buildControls();
  QWidget* buildRunningPanel();
  void refresh();
  void rebuildResults();
  void reviewTrigger();
  void pickDifferentFile();

  WizardModel& wizard_;
  engine::Engine& engine_;

  std::vector<inference::EvalRow> rows_;
  std::vector<inference::ProseEvalRow> proseRows_;
  bool answersAreProse_ = false;
  bool readingRows_ = false;
  uint64_t loadSerial_ = 0;
  bool judgeWhenLoaded_ = true;
  int64_t alsoTrained_ = 0;  // loaded rows whose input the scored model was trained on
  int sampleSize_ = 25;
  bool includeBase_ = true;
  QString provenance_;
  // The held-out file stands there: with no row loaded from it, it is a file
  // of no scorable row, not a missing one.
  bool evalFileThere_ = false;
  QString evalFileName_;
  std::optional<int64_t> fieldsCorrectSeen_;
  std::shared_ptr<assistant::ResultsReview> review_;

  TextBlock* countLine_ = nullptr;
  TextBlock* proseNote_ = nullptr;
  TextBlock* provenanceLine_ = nullptr;
  TextBlock* figure_ = nullptr;
  PMStepper* stepper_ = nullptr;
  QCheckBox* includeBox_ = nullptr;
  TextBlock* includeLabel_ = nullptr;
  GlowButton* scoreButton_ = nullptr;
  GhostButton* stopButton_ = nullptr;
  TextBlock* noAdapterHint_ = nullptr;
  Panel* runningPanel_ = nullptr;
  TextBlock* runningPhase_ = nullptr;
  TextBlock* runningCount_ = nullptr;
  QWidget* runningBar_ = nullptr;
  QWidget* errorHolder_ = nullptr;
  QVBoxLayout* errorLayout_ = nullptr;
  QWidget* resultsHolder_ = nullptr;
  QVBoxLayout* resultsLayout_ = nullptr;
  QWidget* reviewHolder_ = nullptr;
};

}  // namespace app
