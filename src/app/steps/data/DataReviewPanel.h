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
#include <optional>

#include "app/theme/LabControls.h"
#include "assistant/DataReview.h"

class QPlainTextEdit;

namespace app {

// The note on a wrong verdict and whether its editor is open. A screen that
// builds its card again (after a re-check, say) hands the new card the note
// of the old one, so what is being typed is never lost.
struct ReviewNote {
  QString text;
  bool writing = false;
};

class CriticPanel : public Panel {
  Q_OBJECT
 public:
  // The model is shared so that it can outlive the screen that shows it;
  // `note` none gives the card a note of its own. `offers` is the kind of
  // review "Read my examples" starts, for the offer's explanation; none: the
  // kind of the review last started.
  CriticPanel(std::shared_ptr<assistant::DataReview> review, std::function<void()> onRun,
              std::shared_ptr<ReviewNote> note = nullptr,
              std::optional<assistant::DataReview::Kind> offers = std::nullopt, QWidget* parent = nullptr);

  const std::shared_ptr<assistant::DataReview>& review() const { return review_; }
  // The note on a wrong verdict and whether its editor is open, kept across
  // reviews.
  const QString& note() const { return note_->text; }
  bool writingNote() const { return note_->writing; }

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
  std::shared_ptr<ReviewNote> note_;
  std::optional<assistant::DataReview::Kind> offers_;
  QPointer<QWidget> content_;
};

}  // namespace app
