#pragma once
// The Data step's card with the assistant's second opinion on the user's
// examples: the offer to read them, the running line, the verdict (quality
// or validity) and the user's rating of it. It only shows the review model
// and calls back; the Data step decides what "Read my examples", "Try
// again" and "Check again" send, through `onRun`.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "app/LabControls.h"
#include "assistant/DataReview.h"

class QPlainTextEdit;

namespace app {

class CriticPanel : public Panel {
  Q_OBJECT
 public:
  // The model is shared so that it can outlive the screen that shows it.
  CriticPanel(std::shared_ptr<assistant::DataReview> review, std::function<void()> onRun,
              QWidget* parent = nullptr);

  const std::shared_ptr<assistant::DataReview>& review() const { return review_; }
  // The note on a wrong verdict and whether its editor is open: the panel's
  // own, kept across reviews.
  const QString& note() const { return note_; }
  bool writingNote() const { return writingNote_; }

 private:
  void rebuild();
  QWidget* idleView();
  QWidget* failedView(const QString& message);
  QWidget* unreadableView();
  QWidget* verdictBody(const assistant::DataQualityVerdict& verdict);
  QWidget* validityBody(const assistant::DataValidityVerdict& verdict);
  QWidget* headerRow(QWidget* chip, std::optional<int64_t> read);
  QWidget* feedback();

  std::shared_ptr<assistant::DataReview> review_;
  std::function<void()> onRun_;
  QString note_;
  bool writingNote_ = false;
  QPointer<QWidget> content_;
};

}  // namespace app
