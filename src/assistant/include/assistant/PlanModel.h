#pragma once
// The Task step's planning conversation: the user describes the job, the
// whole conversation goes to the assistant (Tavi), which answers with a plan
// or with one follow-up question that becomes Tavi's next turn; the user's
// reply starts the next exchange. Also records the user's rating of a plan.
// One instance lives as long as the window's root view. GUI thread only;
// every published member is a getter with a `...Changed` signal that fires
// only on a real change.
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/AssistantBackend.h"
#include "assistant/AssistantLog.h"
#include "assistant/CriticOutcome.h"
#include "assistant/GuidePlan.h"

namespace assistant {

class PlanModel : public QObject {
  Q_OBJECT
 public:
  struct State {
    enum class Kind { idle, running, failed, done };
    Kind kind = Kind::idle;
    std::string message;                  // failed
    std::optional<GuidePlan> plan;        // done
    std::optional<CriticOutcome> outcome;  // done
  };

  struct Turn {
    enum class Speaker { user, tavi };
    std::string id;  // made when the turn is added
    Speaker speaker = Speaker::user;
    std::string text;
  };

  // The shortest description or reply worth sending, in user-perceived characters.
  static constexpr long long kShortestText = 9;
  static constexpr const char* kTooShort = "Tell it a little more about what you want the AI to do.";
  static constexpr const char* kUnreadable = "The advice came back in a shape we couldn't read. It's been logged.";

  // `backend` none means a new CodexBackend for every exchange; `log` none
  // means the workspace's assistant log.
  explicit PlanModel(std::shared_ptr<AssistantBackend> backend = nullptr, std::shared_ptr<AssistantLog> log = nullptr,
                     QObject* parent = nullptr);

  const State& state() const { return state_; }
  bool isRunning() const { return state_.kind == State::Kind::running; }
  // The plan of the done state; none otherwise.
  const std::optional<GuidePlan>& plan() const;

  const std::string& goal() const { return goal_; }
  void setGoal(std::string goal);  // kept as typed, never trimmed
  const std::string& draftReply() const { return draftReply_; }
  void setDraftReply(std::string reply);
  const std::vector<Turn>& turns() const { return turns_; }
  bool feedbackGiven() const { return feedbackGiven_; }

  // The user's turns joined by line breaks; the goal when there is none.
  std::string userDescription() const;
  const std::string& session() const { return session_; }
  const std::optional<std::string>& lastLoggedID() const { return lastLoggedID_; }
  const std::shared_ptr<AssistantLog>& log() const { return log_; }

  // Whether Tavi has asked for more in this conversation: a follow-up
  // question, or an unclear verdict without one. Either way the goal has
  // been sent and the way on is a reply.
  bool hasFollowUp() const;

  // Sends the trimmed goal as the next user turn; nothing once Tavi has asked
  // a follow-up question (the goal is the first turn, a reply the way on).
  // Neither this nor reply() checks for a call in flight; the goal panel
  // offers them only when none is. Sending again the text of a failed
  // exchange retries it without adding its turn a second time.
  void ask();
  // Sends the trimmed reply; nothing at all when it is empty. A reply long
  // enough to send empties the reply editor (and comes back into it when its
  // exchange fails); a shorter one stays in it.
  void reply();
  // Back to idle with no conversation; the goal stays.
  void reset();
  // Rates the plan of the last logged planning call ("good", or "wrong" with
  // the user's note); nothing when no call was logged.
  void recordFeedback(const std::string& rating, const std::optional<std::string>& note);

 signals:
  void stateChanged();
  void goalChanged();
  void draftReplyChanged();
  void turnsChanged();
  void feedbackGivenChanged();

 private:
  void send(const std::string& text);
  void finish(uint64_t exchange, Result<CriticOutcome> outcome);
  void fail(std::string message);
  void setState(State state);
  void setFeedbackGiven(bool given);
  void addTurn(Turn::Speaker speaker, std::string text);

  std::shared_ptr<AssistantBackend> backend_;
  std::shared_ptr<AssistantLog> log_;
  std::string session_;
  State state_;
  std::string goal_;
  std::string draftReply_;
  std::vector<Turn> turns_;
  std::optional<std::string> lastLoggedID_;
  // The reply the exchange in flight sent, if it was one.
  std::optional<std::string> sentReply_;
  // An exchange of this conversation ended with the unclear verdict.
  bool answeredUnclear_ = false;
  bool feedbackGiven_ = false;
  // Counts exchanges and resets, so an answer to a conversation that was
  // started over is dropped instead of landing in the new one.
  uint64_t exchange_ = 0;
};

}  // namespace assistant
