#pragma once
// The judged comparison: held-out rows answered by both the base model (arm
// A) and the trained model (arm B) are put before the assistant, which says
// for each answer whether it did what the instruction asked and which of
// the two it prefers. Every pair is judged twice, once with each answer
// shown first, so a preference counts only where the judge is consistent
// and its habit of picking by position is measured, not assumed. The calls
// go one at a time in an order shuffled from a fixed seed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assistant/AssistantBackend.h"
#include "assistant/CriticJob.h"
#include "assistant/CriticVerdict.h"
#include "assistant/KnowledgePacks.h"
#include "inference/ProseScoring.h"

namespace assistant {
class AssistantLog;
}

namespace inference {

// One held-out row answered by both arms, with the trained arm's texts.
struct JudgePair {
  std::string instruction;               // the row's system turn, not tidied
  std::string input;                     // the row's user text, not tidied
  std::optional<std::string> reference;  // the expected answer; none when empty
  std::string armA;                      // the base model's tidied reply
  std::string armB;                      // the trained model's tidied reply
  bool operator==(const JudgePair&) const = default;
};

// Which arm is shown first, as answer one.
enum class JudgeOrder { armAFirst, armBFirst };
inline constexpr JudgeOrder kJudgeOrders[] = {JudgeOrder::armAFirst, JudgeOrder::armBFirst};

// The arm a verdict points at once the display order is undone.
enum class PreferredArm { armA, armB, tie };

// How the two orders' preferences relate: the same arm (or tie) both times;
// different arms, so the same slot twice; one tie and one choice.
enum class PreferenceAgreement { agreed, followedPosition, partial };

struct JudgedPair {
  JudgePair pair;
  // Usable verdicts only (a preference other than unknown).
  std::optional<assistant::AnswerVerdict> armAFirst;
  std::optional<assistant::AnswerVerdict> armBFirst;

  static std::optional<PreferredArm> arm(assistant::AnswerVerdict::Preference preference, JudgeOrder order);

  std::optional<PreferredArm> preferredWhenAFirst() const;
  std::optional<PreferredArm> preferredWhenBFirst() const;
  bool complete() const { return armAFirst && armBFirst; }
  // The arm's answer passed in both orders; none for a tie or an incomplete pair.
  std::optional<bool> followed(PreferredArm arm) const;
  // Either arm's "followed" flag differs between the orders.
  bool followedDisagreed() const;
  std::optional<PreferenceAgreement> agreement() const;
  // The agreed arm; none unless the orders agree.
  std::optional<PreferredArm> preferredArm() const;

  bool operator==(const JudgedPair&) const = default;
};

struct JudgeIdentity {
  std::string backend;
  std::optional<std::string> model;
  std::string promptVersion;
  std::string promptSHA;

  // "m1 · packs 3 · prompt abc"; the backend stands in for a missing model.
  std::string summary() const;
  bool operator==(const JudgeIdentity&) const = default;
};

struct JudgedScorecard {
  int64_t pairs = 0;                  // offered to the judge
  int64_t pairsJudged = 0;            // a usable verdict in both orders
  int64_t callsAttempted = 0;         // 2 x pairs
  int64_t callsUsable = 0;
  int64_t armAFollowed = 0;           // the base answer passed in both orders
  int64_t armBFollowed = 0;           // the trained answer passed in both orders
  int64_t followedDisagreements = 0;
  int64_t preferredArmA = 0;
  int64_t preferredArmB = 0;
  int64_t tied = 0;
  int64_t followedPosition = 0;
  int64_t partialAgreement = 0;
  int64_t decisiveCalls = 0;          // preference one or two
  int64_t slotOnePreferred = 0;       // preference one: the answer shown first
  int64_t identicalReplies = 0;
  int64_t comparedReplies = 0;
  std::optional<std::string> unavailableReason;
  std::optional<JudgeIdentity> judge;

  std::optional<double> armAFollowRate() const;
  std::optional<double> armBFollowRate() const;
  // More than half of the judged pairs picked the same slot twice.
  std::optional<bool> preferenceTracksPosition() const;
  bool preferenceReportable() const;
  std::optional<std::string> preferenceWithheldReason() const;

  bool operator==(const JudgedScorecard&) const = default;
};

struct JudgeRun {
  std::vector<JudgedPair> pairs;           // one per offered pair, in offered order
  std::optional<JudgeIdentity> identity;   // from the first call that got a reply
  bool operator==(const JudgeRun&) const = default;
};

// The published SplitMix64 generator; a seed of 0 stays 0.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next();
  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

namespace ProseJudging {

using Call = std::pair<size_t, JudgeOrder>;  // pair index, order
using Progress = std::function<void(int64_t done, int64_t total)>;

// Rows both arms answered, in the trained arm's order; an input (with its
// instruction) that occurs more than once in either arm is not paired.
std::vector<JudgePair> pairs(const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned);

// The answer review of `pair` with the arm named by `order` as answer one.
assistant::CriticJob job(const JudgePair& pair, JudgeOrder order);

// Uniform in [0, bound) from the generator (Lemire's method); bound > 0.
uint64_t uniformBelow(SplitMix64& generator, uint64_t bound);
// Both orders of every pair, shuffled (forward Fisher-Yates) from `seed`.
std::vector<Call> callOrder(size_t pairCount, uint64_t seed);

// Judges every pair in both orders, one call at a time in callOrder; calls
// that fail or come back unusable leave their slot empty. Never fails.
// `progress` hears (calls finished, calls planned) after every call and
// `done` the run, both on the thread the backend answers on (the GUI
// thread). With no pairs, `done` is called at once and nothing else.
void run(std::vector<JudgePair> pairs, std::shared_ptr<assistant::AssistantBackend> backend,
         assistant::KnowledgePacks packs, uint64_t seed,
         std::vector<assistant::LiveContext::CatalogModel> catalog, std::shared_ptr<const assistant::AssistantLog> log,
         std::optional<std::string> session, Progress progress, std::function<void(JudgeRun)> done);

// The tallies of the judged pairs; `pairsOffered` defaults to their number.
JudgedScorecard summarize(const std::vector<JudgedPair>& judged, std::optional<int64_t> pairsOffered,
                          const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned);
// The same over a run's pairs, carrying the run's judge identity.
JudgedScorecard summarize(const JudgeRun& run, std::optional<int64_t> pairsOffered,
                          const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned);

}  // namespace ProseJudging
}  // namespace inference
