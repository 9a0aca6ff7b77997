#pragma once
// The body of the Task step: the question, the ask box, the conversation
// with Tavi, the thinking line, a failure with the way on, the box for
// answering Tavi's follow-up question, and the plan card with its rating
// row. Everything shown comes from the planning model; every action calls
// one of its operations or `onStart`, the hand-over to the Model step.
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace assistant {
class PlanModel;
}

namespace app {

class GlowButton;

class GoalPanel : public QWidget {
  Q_OBJECT
 public:
  GoalPanel(assistant::PlanModel& model, std::function<void()> onStart, QWidget* parent = nullptr);

  // The note on a wrong plan and whether its editor is open (view-local).
  const QString& note() const { return note_; }
  bool writingNote() const { return writingNote_; }

  // Brings the panel in line with the model now (normally done from the
  // event loop after each burst of changes).
  void rebuild();

 private:
  void scheduleRebuild();
  void syncEditors();
  QWidget* askBox(bool withStartOver);
  QWidget* conversation();
  QWidget* thinking();
  QWidget* problem(const QString& message);
  QWidget* clarification();
  QWidget* answer();
  QWidget* feedback();

  assistant::PlanModel& model_;
  std::function<void()> onStart_;
  QString note_;
  bool writingNote_ = false;
  bool rebuildPending_ = false;
  QVBoxLayout* column_ = nullptr;
  QWidget* body_ = nullptr;
  // The editors and the buttons that follow what is typed, while shown.
  QPointer<QPlainTextEdit> goalEditor_, replyEditor_;
  QPointer<GlowButton> getAdvice_, sendReply_;
};

}  // namespace app
