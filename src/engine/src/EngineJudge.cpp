// The judged comparison: the base model's and the trained model's answers to
// the same held-out inputs put before the assistant, each pair twice, and
// the tallies published. The judge is driven by the assistant link's
// completions on the GUI thread, never on the engine queue, so it runs
// beside scoring and generation; the link lets one assistant turn run at a
// time.
#include <QPointer>

#include "assistant/AssistantLog.h"
#include "assistant/RemoteCritic.h"
#include "engine/Engine.h"

namespace engine {

namespace {
const char* const kNoBaseArm =
    "Score the base model alongside yours first \u2014 the judge compares two answers, and only one arm has "
    "answered.";
const char* const kNothingInCommon = "No held-out row was answered by both arms, so there is nothing to compare.";
}  // namespace

void Engine::clearJudgedComparison() {
  setJudged(std::nullopt);
  setJudgedPairs({});
  setJudgeError(std::nullopt);
}

void Engine::runProseJudge(const std::optional<std::string>& session) {
  std::optional<assistant::RemoteCritic> critic;
  try {
    critic.emplace(std::make_shared<assistant::CodexBackend>());
  } catch (const std::exception& e) {
    return setJudgeError(std::string(e.what()));
  }
  auto log = assistant::AssistantLog::defaultLog();

  // The scorecard is summarised from these same lists, so a prose run that
  // ends while the judge works cannot mix its results into this comparison.
  std::vector<inference::ProseRowResult> base = proseBaseResults_, tuned = proseResults_;
  std::vector<inference::JudgePair> pairs = inference::ProseJudging::pairs(base, tuned);
  if (pairs.empty()) return setJudgeError(std::string(base.empty() ? kNoBaseArm : kNothingInCommon));

  const uint64_t serial = ++judgeSerial_;
  ++judgesRunning_;
  const int64_t offered = static_cast<int64_t>(pairs.size());
  setJudgeRunning(true);
  setJudgeError(std::nullopt);
  setJudged(std::nullopt);
  setJudgedPairs({});
  setJudgeDone(0);
  setJudgeTotal(static_cast<int>(2 * offered));

  QPointer<Engine> self(this);
  auto progress = [self, serial](int64_t done, int64_t) {
    if (self && serial == self->judgeSerial_) self->setJudgeDone(static_cast<int>(done));
  };
  auto finished = [self, serial, offered, base = std::move(base), tuned = std::move(tuned)](inference::JudgeRun run) {
    if (!self) return;
    --self->judgesRunning_;
    if (serial == self->judgeSerial_) {
      inference::JudgedScorecard card = inference::ProseJudging::summarize(run, offered, base, tuned);
      self->setJudgedPairs(std::move(run.pairs));
      self->setJudged(std::move(card));
    }
    if (self->judgesRunning_ == 0) self->setJudgeRunning(false);
  };
  inference::ProseJudging::run(std::move(pairs), critic->backend(), critic->packs(), kJudgeSeed, {}, std::move(log),
                               session, std::move(progress), std::move(finished));
}

}  // namespace engine
