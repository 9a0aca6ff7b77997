#include "assistant/PlanModel.h"

#include <QPointer>

#include <utility>

#include "assistant/Host.h"
#include "assistant/JsonText.h"
#include "assistant/PlanningConversation.h"
#include "assistant/RemoteCritic.h"
#include "assistant/Text.h"

namespace assistant {

namespace {

const char* const kTag = "assistant";

std::string summaryLine(const GuidePlan& plan, const CriticOutcome& outcome) {
  const std::string dot = " \u00b7 ";
  std::string line = std::string("plan ") + GuidePlan::verdictText(plan.verdict);
  line += dot + (plan.taskKind ? *plan.taskKind : std::string("no kind"));
  line += dot + std::to_string(plan.collect ? plan.collect->size() : 0) + " collect items";
  line += dot + std::to_string(outcome.tokensOut ? *outcome.tokensOut : -1) + "out" + dot +
          std::to_string(outcome.latencyMS) + "ms";
  line += dot + outcome.backend + " " + outcome.promptVersion + "/" + outcome.promptSHA;
  line += dot + "id " + outcome.logID;
  return line;
}

}  // namespace

PlanModel::PlanModel(std::shared_ptr<AssistantBackend> backend, std::shared_ptr<AssistantLog> log, QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      log_(log ? std::move(log) : AssistantLog::defaultLog()),
      session_(newLogID()) {}

const std::optional<GuidePlan>& PlanModel::plan() const {
  static const std::optional<GuidePlan> none;
  return state_.kind == State::Kind::done ? state_.plan : none;
}

void PlanModel::setGoal(std::string goal) {
  if (goal == goal_) return;
  goal_ = std::move(goal);
  emit goalChanged();
}

void PlanModel::setDraftReply(std::string reply) {
  if (reply == draftReply_) return;
  draftReply_ = std::move(reply);
  emit draftReplyChanged();
}

std::string PlanModel::userDescription() const {
  std::string out;
  bool any = false;
  for (const Turn& turn : turns_) {
    if (turn.speaker != Turn::Speaker::user) continue;
    if (any) out += "\n";
    out += turn.text;
    any = true;
  }
  return any ? out : goal_;
}

bool PlanModel::hasFollowUp() const {
  if (answeredUnclear_) return true;
  for (const Turn& turn : turns_)
    if (turn.speaker == Turn::Speaker::tavi) return true;
  return false;
}

void PlanModel::ask() {
  // Once Tavi has asked its question the goal is the conversation's first
  // turn: the way on is a reply, and the goal is never sent a second time.
  if (hasFollowUp()) return;
  sentReply_.reset();
  send(text::trimmed(goal_));
}

void PlanModel::reply() {
  const std::string text = text::trimmed(draftReply_);
  if (text.empty()) return;
  // A reply too short to send stays in the editor, so nothing typed is lost.
  if (text::characterCount(text) < kShortestText) return fail(kTooShort);
  setDraftReply({});
  sentReply_ = text;
  send(text);
}

void PlanModel::reset() {
  ++exchange_;
  sentReply_.reset();
  answeredUnclear_ = false;
  setState({});
  setFeedbackGiven(false);
  lastLoggedID_.reset();
  if (!turns_.empty()) {
    turns_.clear();
    emit turnsChanged();
  }
  setDraftReply({});
}

void PlanModel::recordFeedback(const std::string& rating, const std::optional<std::string>& note) {
  if (!lastLoggedID_) return;
  log_->recordCorrection(*lastLoggedID_, rating, std::nullopt, note);
  appLog(kTag, "user marked plan " + *lastLoggedID_ + " " + rating);
  setFeedbackGiven(true);
}

void PlanModel::send(const std::string& text) {
  if (text::characterCount(text) < kShortestText) return fail(kTooShort);
  // Sending again what a failed exchange sent is a retry of that exchange:
  // its turn is already the last one.
  const bool retry = state_.kind == State::Kind::failed && !turns_.empty() &&
                     turns_.back().speaker == Turn::Speaker::user && turns_.back().text == text;
  if (!retry) addTurn(Turn::Speaker::user, text);
  setState({State::Kind::running, {}, std::nullopt, std::nullopt});
  setFeedbackGiven(false);

  PlanningConversation conversation;
  size_t userTurns = 0;
  for (const Turn& turn : turns_) {
    conversation.turns.push_back({turn.speaker == Turn::Speaker::user ? PlanningConversation::Turn::Speaker::user
                                                                       : PlanningConversation::Turn::Speaker::tavi,
                                  turn.text});
    if (turn.speaker == Turn::Speaker::user) ++userTurns;
  }
  appLog(kTag, "plan requested (" + std::to_string(userTurns) + " user turns)");

  const uint64_t exchange = ++exchange_;
  QPointer<PlanModel> self(this);
  auto done = [self, exchange](Result<CriticOutcome> outcome) {
    if (self) self->finish(exchange, std::move(outcome));
  };
  std::optional<RemoteCritic> critic;
  try {
    // Made afresh for every exchange, so the knowledge packs are looked up anew.
    critic.emplace(backend_ ? backend_ : std::make_shared<CodexBackend>());
  } catch (...) {
    return done(Result<CriticOutcome>::failure(std::current_exception()));
  }
  critic->plan(conversation, session_, log_, std::move(done));
}

void PlanModel::finish(uint64_t exchange, Result<CriticOutcome> result) {
  if (exchange != exchange_) return;  // the conversation was started over meanwhile
  // A reply whose exchange failed goes back into the reply editor, so that
  // sending it again is one press (and a retry, not a second turn).
  std::optional<std::string> reply = std::exchange(sentReply_, std::nullopt);
  auto keepReply = [this, &reply] {
    if (reply && draftReply_.empty()) setDraftReply(*reply);
  };
  if (!result.ok()) {
    const std::string message = describe(result.error());
    appLog(kTag, "plan failed: " + message);
    keepReply();
    return fail(message);
  }
  const CriticOutcome& outcome = result.get();
  if (jsontext::nestsDeeperThan(outcome.raw)) {
    const std::string message = jsontext::tooDeepMessage("the plan it wrote for this task");
    appLog(kTag, message + " \u2014 id " + outcome.logID);
    keepReply();
    return fail(message);
  }
  std::optional<GuidePlan> plan = outcome.plan();
  if (!plan) {
    keepReply();
    setState({State::Kind::failed, kUnreadable, std::nullopt, std::nullopt});
    appLog(kTag, "plan unreadable \u2014 id " + outcome.logID);
    return;
  }
  // An unclear verdict asks for more whether or not it came with a question:
  // from here on the goal is the conversation's first turn, and a reply
  // carries it on.
  if (plan->verdict == GuidePlan::Verdict::unclear) answeredUnclear_ = true;
  if (plan->verdict == GuidePlan::Verdict::unclear && plan->why && !plan->why->empty())
    addTurn(Turn::Speaker::tavi, *plan->why);
  lastLoggedID_ = outcome.logID;
  const std::string summary = summaryLine(*plan, outcome);
  setState({State::Kind::done, {}, std::move(plan), outcome});
  appLog(kTag, summary);
}

void PlanModel::fail(std::string message) {
  setState({State::Kind::failed, std::move(message), std::nullopt, std::nullopt});
}

void PlanModel::setState(State state) {
  // A plan is always news; without one, only a new kind or message is.
  const bool same = state.kind == state_.kind && state.message == state_.message && !state.plan && !state_.plan;
  state_ = std::move(state);
  if (!same) emit stateChanged();
}

void PlanModel::setFeedbackGiven(bool given) {
  if (given == feedbackGiven_) return;
  feedbackGiven_ = given;
  emit feedbackGivenChanged();
}

void PlanModel::addTurn(Turn::Speaker speaker, std::string text) {
  turns_.push_back({newLogID(), speaker, std::move(text)});
  emit turnsChanged();
}

}  // namespace assistant
