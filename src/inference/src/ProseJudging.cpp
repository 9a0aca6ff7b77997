/*
 * Compares a base and a tuned set of replies by asking a judge about each matched pair in both
 * display orders, so that a liking for one position can be told from a liking for one answer.
 * Matched rows become pairs, the calls are shuffled from a seed, and a shared state object issues
 * them one at a time, each completion starting the next. Verdicts are filed by pair and order and
 * handed over together at the end. The summary then counts agreement across the swap, and the
 * scorecard withholds the preference when position explains more than half of the judged pairs.
 */
#include "inference/ProseJudging.h"

#include <map>

#include "assistant/AssistantLog.h"
#include "assistant/CriticOutcome.h"

namespace inference {
using assistant::AnswerVerdict;
using Preference = assistant::AnswerVerdict::Preference;

// ---------------------------------------------------------------- pairs

std::optional<PreferredArm> JudgedPair::arm(Preference preference, JudgeOrder order) {
  // The judge names a slot, not an arm, so the slot is translated through the order shown: answer
  // two means arm B when A came first, but arm A when B came first. A tie needs no translation,
  // and an unknown preference gives no arm.
  const bool aFirst = order == JudgeOrder::armAFirst;
  switch (preference) {
    case Preference::one: return aFirst ? PreferredArm::armA : PreferredArm::armB;
    case Preference::two: return aFirst ? PreferredArm::armB : PreferredArm::armA;
    case Preference::tie: return PreferredArm::tie;
    case Preference::unknown: break;
  }
  return std::nullopt;
}

std::optional<PreferredArm> JudgedPair::preferredWhenAFirst() const {
  if (!armAFirst) return std::nullopt;
  return arm(armAFirst->preference, JudgeOrder::armAFirst);
}

std::optional<PreferredArm> JudgedPair::preferredWhenBFirst() const {
  if (!armBFirst) return std::nullopt;
  return arm(armBFirst->preference, JudgeOrder::armBFirst);
}

std::optional<bool> JudgedPair::followed(PreferredArm which) const {
  // Both verdicts are dereferenced below, so an incomplete pair has to leave here. A tie names no
  // arm whose answer could be looked up.
  if (!complete() || which == PreferredArm::tie) return std::nullopt;
  // Arm A is answer one when shown first and answer two when shown second.
  if (which == PreferredArm::armA) return armAFirst->one.followed && armBFirst->two.followed;
  // An arm counts as followed only when both orders say so. A yes in one order and a no in the
  // other gives false, not an empty result; followedDisagreed is what reports the split.
  return armAFirst->two.followed && armBFirst->one.followed;
}

bool JudgedPair::followedDisagreed() const {
  if (!complete()) return false;
  return armAFirst->one.followed != armBFirst->two.followed || armAFirst->two.followed != armBFirst->one.followed;
}

std::optional<PreferenceAgreement> JudgedPair::agreement() const {
  // Both values are already arms. A judge that answers "one" both times gives arm A and then arm
  // B, which is followedPosition; "one" and then "two" gives arm A twice, which is agreed. Two
  // ties also agree, while a tie against an arm is partial.
  auto a = preferredWhenAFirst(), b = preferredWhenBFirst();
  if (!a || !b) return std::nullopt;
  if (*a == *b) return PreferenceAgreement::agreed;
  if (*a == PreferredArm::tie || *b == PreferredArm::tie) return PreferenceAgreement::partial;
  return PreferenceAgreement::followedPosition;
}

std::optional<PreferredArm> JudgedPair::preferredArm() const {
  // Empty covers both a missing verdict and a disagreement; an agreed tie is a real result and
  // comes back as tie.
  if (agreement() != PreferenceAgreement::agreed) return std::nullopt;
  return preferredWhenAFirst();
}

std::string JudgeIdentity::summary() const {
  return model.value_or(backend) + " \u00b7 packs " + promptVersion + " \u00b7 prompt " + promptSHA;
}

// ---------------------------------------------------------------- scorecard

std::optional<double> JudgedScorecard::armAFollowRate() const {
  // With nothing judged the rate is empty rather than 0, so it cannot be read as an arm that
  // followed no instruction.
  if (pairsJudged == 0) return std::nullopt;
  return static_cast<double>(armAFollowed) / static_cast<double>(pairsJudged);
}

std::optional<double> JudgedScorecard::armBFollowRate() const {
  if (pairsJudged == 0) return std::nullopt;
  return static_cast<double>(armBFollowed) / static_cast<double>(pairsJudged);
}

std::optional<bool> JudgedScorecard::preferenceTracksPosition() const {
  if (pairsJudged <= 0) return std::nullopt;
  // A strict majority in whole numbers: 5 of 10 gives 10 > 10, which is false, while 6 of 10 gives
  // 12 > 10, which is true.
  return 2 * followedPosition > pairsJudged;
}

bool JudgedScorecard::preferenceReportable() const {
  // The count test is needed on its own, because an empty optional also compares unequal to true
  // and would otherwise pass as reportable.
  return pairsJudged > 0 && preferenceTracksPosition() != true;
}

std::optional<std::string> JudgedScorecard::preferenceWithheldReason() const {
  if (pairsJudged == 0) return unavailableReason.value_or("No pair was judged in both orders.");
  if (preferenceTracksPosition() == true)
    return "On " + std::to_string(followedPosition) + " of " + std::to_string(pairsJudged) +
           " pairs the judge named a different answer once the two were swapped, which means it picked the same "
           "position twice. Its preference is tracking the order the answers were shown in, not the answers. No "
           "preference number is reported from this run.";
  return std::nullopt;
}

// ---------------------------------------------------------------- generator

uint64_t SplitMix64::next() {
  // Unsigned arithmetic wraps modulo 2^64, so a given seed produces the same sequence on every
  // platform; the shuffle relies on that to be repeatable.
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace ProseJudging {

// Arm A is the base reply and arm B the tuned one. The pairs keep the order of the tuned list, and
// an empty expected answer becomes no reference at all instead of a blank one.
std::vector<JudgePair> pairs(const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned) {
  std::vector<JudgePair> out;
  for (const ProseScoring::MatchedResults& m : ProseScoring::matchedResults(base, tuned)) {
    const ProseEvalRow& row = m.tuned->row;
    out.push_back({row.system, row.text, row.expected.empty() ? std::nullopt : std::optional<std::string>(row.expected),
                   m.base->reply, m.tuned->reply});
  }
  return out;
}

assistant::CriticJob job(const JudgePair& pair, JudgeOrder order) {
  const bool aFirst = order == JudgeOrder::armAFirst;
  // The two replies are passed as answer one and answer two, so this choice must stay the mirror
  // of JudgedPair::arm, which translates the slots back.
  return assistant::CriticJob::answer(pair.instruction, pair.input, pair.reference, aFirst ? pair.armA : pair.armB,
                                      aFirst ? pair.armB : pair.armA);
}

// Multiplies a 64-bit draw by the bound and keeps the upper 64 bits, which gives a value from 0 to
// bound - 1 without dividing in the common case.
uint64_t uniformBelow(SplitMix64& generator, uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(generator.next()) * bound;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < bound) {
    // 2^64 is seldom a multiple of the bound, so some results would come up more often than
    // others. For a bound of 6 the threshold is 4, and draws whose low half is 0 to 3 are
    // repeated. The threshold is always smaller than the bound, which is why the division is
    // worked out only when low is below the bound.
    const uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
    while (low < threshold) {
      product = static_cast<unsigned __int128>(generator.next()) * bound;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

// Lists each pair once per order and then shuffles from the front: position p is swapped with one
// of the positions from p to the end. Two pairs in both orders make four calls, with draws below
// 4, 3 and 2. The same count and seed give the same order.
std::vector<Call> callOrder(size_t pairCount, uint64_t seed) {
  std::vector<Call> calls;
  for (size_t i = 0; i < pairCount; ++i)
    for (JudgeOrder order : kJudgeOrders) calls.emplace_back(i, order);
  SplitMix64 generator(seed);
  for (size_t amount = calls.size(), p = 0; amount > 1; --amount, ++p) {
    uint64_t r = uniformBelow(generator, amount);
    if (r) std::swap(calls[p], calls[p + r]);
  }
  return calls;
}

namespace {

// The working state of one run, alive while its calls are under way.
struct Judging : std::enable_shared_from_this<Judging> {
  std::vector<JudgePair> pairs;
  std::shared_ptr<assistant::AssistantBackend> backend;
  assistant::KnowledgePacks packs;
  std::vector<assistant::LiveContext::CatalogModel> catalog;
  std::shared_ptr<const assistant::AssistantLog> log;
  std::optional<std::string> session;
  Progress progress;
  std::function<void(JudgeRun)> done;

  std::vector<Call> calls;
  // Index of the next call to start. settle moves it forward, and pump reads it again on each
  // round.
  size_t next = 0;
  // Keyed by pair index and then by order, because the calls finish in shuffled order and the two
  // halves of a pair can be far apart.
  std::map<size_t, std::map<JudgeOrder, AnswerVerdict>> stored;
  std::optional<JudgeIdentity> identity;
  // True only while critique is still on the stack, which is how the callback tells an immediate
  // answer from a later one. Nothing here is locked, so a later answer must not arrive on another
  // thread while pump is still returning from critique.
  bool starting = false;
  bool answeredInline = false;

  Judging(std::vector<JudgePair> p, std::shared_ptr<assistant::AssistantBackend> b, assistant::KnowledgePacks k)
      : pairs(std::move(p)), backend(std::move(b)), packs(std::move(k)) {}

  // Starts the calls in order; a call that ends before its start returns
  // (a pack that cannot be read) is followed in this loop, not by recursion.
  void pump() {
    while (next < calls.size()) {
      // The callback keeps its own copy of the index, since settle changes next before the
      // callback ends.
      const size_t k = next;
      starting = true;
      answeredInline = false;
      const auto [i, order] = calls[k];
      assistant::critique(job(pairs[i], order), backend, packs, catalog, log, session,
                          [self = shared_from_this(), k](assistant::Result<assistant::CriticOutcome> outcome) {
                            // The result is recorded before anything else starts, because settle
                            // also moves next on. After an inline answer the loop carries on;
                            // otherwise this callback restarts it, and the captured pointer keeps
                            // the state alive until then.
                            self->settle(k, outcome);
                            if (self->starting)
                              self->answeredInline = true;
                            else
                              self->pump();
                          });
      starting = false;
      if (!answeredInline) return;
    }
    // With no pairs this is reached at once, so done can run before run() has returned.
    finish();
  }

  void settle(size_t k, const assistant::Result<assistant::CriticOutcome>& result) {
    // Moves on before looking at the result, so a failed call is neither repeated nor able to
    // stall the run; progress counts it as well.
    next = k + 1;
    const auto [i, order] = calls[k];
    if (progress) progress(static_cast<int64_t>(k + 1), static_cast<int64_t>(calls.size()));
    if (!result.ok()) return;  // no outcome: nothing to keep
    const assistant::CriticOutcome& outcome = result.get();
    // Taken from the first call that brings an outcome, even if its verdict turns out to be
    // missing or unusable.
    if (!identity) identity = JudgeIdentity{outcome.backend, outcome.modelReported, outcome.promptVersion, outcome.promptSHA};
    if (!outcome.verdict) return;
    // An unusable verdict leaves its slot empty, so the pair is later treated as not judged in
    // that order.
    if (const auto* verdict = std::get_if<AnswerVerdict>(&outcome.verdict->value); verdict && verdict->usable())
      stored[i][order] = *verdict;
  }

  void finish() {
    JudgeRun run;
    run.identity = identity;
    // Goes through the pairs in their original order, undoing the shuffle, and also emits those
    // without verdicts so that the result lines up with the input.
    for (size_t i = 0; i < pairs.size(); ++i) {
      JudgedPair judged{pairs[i], std::nullopt, std::nullopt};
      if (auto slot = stored.find(i); slot != stored.end()) {
        if (auto v = slot->second.find(JudgeOrder::armAFirst); v != slot->second.end()) judged.armAFirst = v->second;
        if (auto v = slot->second.find(JudgeOrder::armBFirst); v != slot->second.end()) judged.armBFirst = v->second;
      }
      run.pairs.push_back(std::move(judged));
    }
    // Moving the callback into a local means that what it captured is released when this function
    // returns, even if something still holds the state.
    auto finished = std::move(done);
    if (finished) finished(std::move(run));
  }
};

}  // namespace

void run(std::vector<JudgePair> pairs, std::shared_ptr<assistant::AssistantBackend> backend,
         assistant::KnowledgePacks packs, uint64_t seed, std::vector<assistant::LiveContext::CatalogModel> catalog,
         std::shared_ptr<const assistant::AssistantLog> log, std::optional<std::string> session, Progress progress,
         std::function<void(JudgeRun)> done) {
  auto judging = std::make_shared<Judging>(std::move(pairs), std::move(backend), std::move(packs));
  // Everything must be in place before pump, which can complete the whole run inside that one
  // call.
  judging->catalog = std::move(catalog);
  judging->log = std::move(log);
  judging->session = std::move(session);
  judging->progress = std::move(progress);
  judging->done = std::move(done);
  // The count comes from the state object because the parameter has already been moved from.
  judging->calls = callOrder(judging->pairs.size(), seed);
  judging->pump();
}

JudgedScorecard summarize(const std::vector<JudgedPair>& judged, std::optional<int64_t> pairsOffered,
                          const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned) {
  JudgedScorecard card;
  card.pairs = pairsOffered.value_or(static_cast<int64_t>(judged.size()));
  // Derived from the pairs offered, two calls each, not from calls observed; the gap to
  // callsUsable therefore shows how much was lost.
  card.callsAttempted = 2 * card.pairs;
  const IdenticalReplies identical = ProseScoring::identicalReplies(base, tuned);
  card.identicalReplies = identical.identical;
  card.comparedReplies = identical.compared;

  for (const JudgedPair& pair : judged) {
    // These three counters work per call and include pairs with only one verdict; everything after
    // the completeness test works per pair.
    for (const auto& verdict : {pair.armAFirst, pair.armBFirst}) {
      if (!verdict) continue;
      ++card.callsUsable;
      if (verdict->preference == Preference::one || verdict->preference == Preference::two) ++card.decisiveCalls;
      if (verdict->preference == Preference::one) ++card.slotOnePreferred;
    }
    if (!pair.complete()) continue;
    ++card.pairsJudged;
    if (pair.followed(PreferredArm::armA) == true) ++card.armAFollowed;
    if (pair.followed(PreferredArm::armB) == true) ++card.armBFollowed;
    if (pair.followedDisagreed()) ++card.followedDisagreements;
    // A complete pair can still have no agreement value when one preference is unknown. It then
    // counts in pairsJudged but in none of the outcomes, so those need not add up to pairsJudged.
    if (auto agreement = pair.agreement()) switch (*agreement) {
        case PreferenceAgreement::partial: ++card.partialAgreement; break;
        case PreferenceAgreement::followedPosition: ++card.followedPosition; break;
        case PreferenceAgreement::agreed:
          // In this branch an arm is always present, so the fallback to tie only unwraps the
          // optional.
          switch (pair.preferredArm().value_or(PreferredArm::tie)) {
            case PreferredArm::armA: ++card.preferredArmA; break;
            case PreferredArm::armB: ++card.preferredArmB; break;
            case PreferredArm::tie: ++card.tied; break;
          }
          break;
      }
  }
  // preferenceWithheldReason repeats this text when no pair was judged in both orders.
  if (card.pairsJudged == 0)
    card.unavailableReason =
        card.pairs > 0 ? "None of the " + std::to_string(card.pairs) + " pairs came back from the judge in both orders."
                       : std::string("No held-out row was answered by both arms, so there was nothing to compare.");
  return card;
}

JudgedScorecard summarize(const JudgeRun& run, std::optional<int64_t> pairsOffered,
                          const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned) {
  JudgedScorecard card = summarize(run.pairs, pairsOffered, base, tuned);
  card.judge = run.identity;
  return card;
}

}  // namespace ProseJudging
}  // namespace inference
