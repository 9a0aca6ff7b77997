#pragma once
// The Score step's card with the assistant's second opinion on the scored
// results: whether the trained model is good enough to ship, what got worse
// and better, the next thing to change in plain words, and the user's rating
// of the verdict. It only shows the review model and calls back; the Score
// step decides what "Read my results", "Try again" and "Again" send, through
// `onRun`.
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/theme/LabControls.h"
#include "assistant/ResultsReview.h"

namespace app {

class ResultsPanel : public Panel {
  Q_OBJECT
 public:
  // The model is shared so that it can outlive the screen that shows it.
  ResultsPanel(std::shared_ptr<assistant::ResultsReview> review, std::function<void()> onRun,
               QWidget* parent = nullptr);

  // Plain-language advice for each of the twelve next-lever codes.
  static const std::map<std::string, QString>& leverAdvice();

  const std::shared_ptr<assistant::ResultsReview>& review() const { return review_; }
  const QString& note() const { return note_; }
  bool writingNote() const { return writingNote_; }

 private:
  void rebuild();
  QWidget* idleView();
  QWidget* failedView(const QString& message);
  QWidget* verdictBody(const assistant::ResultsVerdict& verdict);
  QWidget* feedback();

  std::shared_ptr<assistant::ResultsReview> review_;
  std::function<void()> onRun_;
  QString note_;
  bool writingNote_ = false;
  QPointer<QWidget> content_;
};

}  // namespace app
