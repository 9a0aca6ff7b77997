// The pairwise prose judge: the seeded call order, pairing of the two arms'
// results, the verdicts' agreement, the scorecard, and a run through a
// backend that answers by the prompt it is sent.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "assistant/AssistantLog.h"
#include "assistant/CriticPrompt.h"
#include "inference/ProseJudging.h"

using namespace inference;
using assistant::AnswerVerdict;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The instance is a function-local static, built on the first call and kept for the whole process,
// because Qt allows a single application object. argc and argv are static too, since Qt holds on
// to them for as long as the application lives.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "prose-judging-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Pumps the event loop until the condition holds, so callbacks queued by timers can run inside a
// synchronous test. The condition is checked before the first wait, so a run that has already
// finished returns at once. After 30 seconds it gives up with false, which turns a lost callback
// into a failed expectation rather than a hang.
bool spinUntil(const std::function<bool()>& done) {
  app();
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 30000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// The folder is named after the running test, so two tests don't share files. It is emptied on
// entry, not on exit: leftovers from an earlier run can't leak in, and the last run's files stay
// for inspection. It must be called from inside a test, because current_test_info() is null
// elsewhere.
fs::path scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() / "corvane-prose-judging" / (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Writes the three packs that the run test assembles into its expected system prompt, and a
// VERSION of 3 that comes back as "3" in the judge's identity. Each stream is a temporary, closed
// at the end of its statement, so the files are complete before anyone reads them.
fs::path writePacks(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "VERSION") << "3\n";
  for (const char* pack : {"core-brief", "role-critic", "job-answer"}) std::ofstream(folder / (std::string(pack) + ".md")) << "# " << pack << "\n";
  return folder;
}

// Each row gets a fresh random id, so rows of the two arms can be matched here by their texts
// alone, not by id.
ProseRowResult result(const std::string& system, const std::string& text, const std::string& reply,
                      const std::string& expected = "ref") {
  return ProseScoring::score({QUuid::createUuid(), system, text, expected}, reply);
}

// The two flags belong to the answer slots, not to the arms; which arm sits in slot one depends on
// the order of the call. The preference is passed through unchecked, which lets a test send a word
// the judge shouldn't use.
std::string verdict(const std::string& preference, bool oneFollowed = true, bool twoFollowed = true) {
  return json{{"one", {{"followed", oneFollowed}}}, {"two", {{"followed", twoFollowed}}}, {"preference", preference}}.dump();
}

AnswerVerdict answer(const std::string& preference, bool oneFollowed = true, bool twoFollowed = true) {
  return AnswerVerdict::fromJson(json::parse(verdict(preference, oneFollowed, twoFollowed)));
}

// Pair 0 with arm A shown first becomes "0A". Plain strings make an order easy to compare, and to
// sort when only the set of calls matters.
std::string orderName(const ProseJudging::Call& call) {
  return std::to_string(call.first) + (call.second == JudgeOrder::armAFirst ? "A" : "B");
}

// Answers each request by a rule over its user prompt, later from the event
// loop as the real link does; keeps every request in arrival order.
class RuledBackend : public assistant::AssistantBackend {
 public:
  // none: the call fails.
  std::function<std::optional<std::string>(const std::string& user)> rule;
  std::vector<assistant::AssistantRequest> requests;
  std::string id() const override { return "test:ruled"; }
  void complete(const assistant::AssistantRequest& request,
                assistant::Callback<assistant::AssistantRawResponse> done) override {
    // Stored before the reply is numbered, so the first request is answered as "judge-1".
    requests.push_back(request);
    std::optional<std::string> text = rule(request.user);
    // The rule has already run by now; only its result waits for the event loop. The closure takes
    // the text, the count and the callback by value, because the request reference may be gone and
    // more requests may have arrived by the time it fires.
    QTimer::singleShot(0, &app(), [text, n = requests.size(), done = std::move(done)] {
      if (!text)
        return done(assistant::Result<assistant::AssistantRawResponse>::failure(
            std::make_exception_ptr(std::runtime_error("Codex is not signed in."))));
      assistant::AssistantRawResponse raw;
      raw.text = *text;
      raw.modelReported = "judge-" + std::to_string(n);
      raw.latencyMS = 5;
      done(assistant::Result<assistant::AssistantRawResponse>::success(raw));
    });
  }
};

// The run stays empty until the completion callback delivers it, which is what judge() waits for.
struct Finished {
  std::optional<JudgeRun> run;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

// Runs a whole judging pass to its end with a fixed seed and session name, which the tests below
// repeat in their expectations. The result lives behind a shared pointer that both callbacks copy,
// so a callback arriving after a timeout still writes to live memory.
Finished judge(const std::vector<JudgePair>& pairs, std::shared_ptr<assistant::AssistantBackend> backend,
               const assistant::KnowledgePacks& packs, std::shared_ptr<const assistant::AssistantLog> log = nullptr,
               std::vector<assistant::LiveContext::CatalogModel> catalog = {}) {
  auto out = std::make_shared<Finished>();
  ProseJudging::run(
      pairs, std::move(backend), packs, 0x5EED, std::move(catalog), std::move(log), "judge-session",
      [out](int64_t done, int64_t total) { out->progress.emplace_back(done, total); },
      [out](JudgeRun run) { out->run = std::move(run); });
  EXPECT_TRUE(spinUntil([&] { return out->run.has_value(); }));
  return *out;
}

// The index goes into the input and both replies, so each pair and order renders to a different
// prompt. The ruled backend depends on this to tell which call it is answering.
std::vector<JudgePair> pairsOf(int n) {
  std::vector<JudgePair> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"Be brief.", "input " + std::to_string(i), std::nullopt, "base " + std::to_string(i),
                   "tuned " + std::to_string(i)});
  return out;
}

}  // namespace

// Fixes the generator's exact outputs: the call order is drawn from a seed, so any change in these
// numbers would reorder the calls of a run repeated with the same seed.
TEST(SplitMix64Generator, PublishedOutputs) {
  SplitMix64 zero(0);
  EXPECT_EQ(zero.state(), 0u);
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ull);
  SplitMix64 seeded(0x5EED);
  EXPECT_EQ(seeded.next(), 0x09F1FD9D03F0A9B4ull);
  EXPECT_EQ(seeded.next(), 0x553274161BBF8475ull);
}

// Every pair yields two calls, one per order. Three pairs is the smallest case here where the seed
// visibly mixes them: pair 0 is asked A-first at the start and B-first as the fifth call, so the
// two verdicts on a pair needn't be neighbours.
TEST(ProseJudgingOrder, TheSeedFixesTheOrderOfCalls) {
  auto names = [](size_t pairs, uint64_t seed = 0x5EED) {
    std::vector<std::string> out;
    for (const auto& call : ProseJudging::callOrder(pairs, seed)) out.push_back(orderName(call));
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(0), Names{});
  EXPECT_EQ(names(1), (Names{"0A", "0B"}));
  EXPECT_EQ(names(2), (Names{"0A", "0B", "1A", "1B"}));
  EXPECT_EQ(names(3), (Names{"0A", "1A", "1B", "2A", "0B", "2B"}));
  EXPECT_EQ(names(7), names(7));
  Names many = names(40), other = names(40, 1);
  EXPECT_NE(many, other);
  // Sorting discards the order, so the two seeds must have produced the same 80 calls even though
  // their sequences differ.
  std::sort(many.begin(), many.end());
  std::sort(other.begin(), other.end());
  EXPECT_EQ(many, other) << "every pair in both orders, once";
  SplitMix64 g(9);
  // Zero is the one value below 1, so a bound of one must give it on every draw.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ProseJudging::uniformBelow(g, 1), 0u);
}

// Rows match on input and instruction after white space is tidied, and a key that occurs twice in
// either arm is dropped, since there is no telling which replies belong together. "twice in base"
// is lost that way although the tuned arm has it once. The result follows the tuned arm's order:
// "three" is fifth in base but comes out first.
TEST(ProseJudgingPairs, OnlyRowsBothArmsAnsweredOnce) {
  std::vector<ProseRowResult> base = {
      result("Be brief.", "Receipt  one", "  base   one "),
      result("", "twice in base", "b1"),
      result("", "twice in base", "b2"),
      result("", "only base", "b"),
      result("Be brief.", "three", "base three"),
      result("", "twice in tuned", "b"),
  };
  std::vector<ProseRowResult> tuned = {
      result("", "twice in tuned", "t1"),
      result("Be brief.", "three", "tuned three", ""),
      result(" Be   brief. ", "Receipt one", "tuned one"),
      result("", "twice in base", "t"),
      result("", "twice in tuned", "t2"),
      result("", "only tuned", "t"),
  };
  auto pairs = ProseJudging::pairs(base, tuned);
  ASSERT_EQ(pairs.size(), 2u);
  // The reference also comes from the tuned row: it is empty there, so the pair carries none, even
  // though the base row has "ref".
  EXPECT_EQ(pairs[0], (JudgePair{"Be brief.", "three", std::nullopt, "base three", "tuned three"}));
  EXPECT_EQ(pairs[1], (JudgePair{" Be   brief. ", "Receipt one", "ref", "base one", "tuned one"}))
      << "the trained arm's texts, the tidied replies";
  EXPECT_TRUE(ProseJudging::pairs(base, {}).empty());
  EXPECT_TRUE(ProseJudging::pairs({}, tuned).empty());
}

// The order swaps nothing but the two answers; instruction and reference stay put. Reading a
// verdict back relies on this, because "one" means arm A in the first job and arm B in the second.
// std::get throws if the payload holds another kind of job.
TEST(ProseJudgingPairs, JobsShowTheArmNamedFirstAsAnswerOne) {
  JudgePair pair{"Be brief.", "in", "ref", "base", "tuned"};
  auto aFirst = std::get<assistant::CriticJob::Answer>(ProseJudging::job(pair, JudgeOrder::armAFirst).payload);
  auto bFirst = std::get<assistant::CriticJob::Answer>(ProseJudging::job(pair, JudgeOrder::armBFirst).payload);
  EXPECT_EQ(std::make_pair(aFirst.one, aFirst.two), std::make_pair(std::string("base"), std::string("tuned")));
  EXPECT_EQ(std::make_pair(bFirst.one, bFirst.two), std::make_pair(std::string("tuned"), std::string("base")));
  EXPECT_EQ(bFirst.instruction, "Be brief.");
  EXPECT_EQ(bFirst.reference, "ref");
  EXPECT_EQ(ProseJudging::job(pair, JudgeOrder::armAFirst).name(), "answer");
}

// Verdicts name slots, so the same word in both orders means different arms. "one" then "two" is
// arm A both times and counts as agreement, while "one" then "one" is A and then B, a judge
// following the position. A tie in just one order is partial and gives no preferred arm.
TEST(JudgedPairs, AgreementBetweenTheOrders) {
  struct Case {
    const char* aFirst;
    const char* bFirst;
    std::optional<PreferenceAgreement> agreement;
    std::optional<PreferredArm> preferred;
  } cases[] = {
      {"tie", "tie", PreferenceAgreement::agreed, PreferredArm::tie},
      {"tie", "one", PreferenceAgreement::partial, std::nullopt},
      {"two", "tie", PreferenceAgreement::partial, std::nullopt},
      {"one", "one", PreferenceAgreement::followedPosition, std::nullopt},  // the first slot both times
      {"two", "two", PreferenceAgreement::followedPosition, std::nullopt},
      {"one", "two", PreferenceAgreement::agreed, PreferredArm::armA},
      {"two", "one", PreferenceAgreement::agreed, PreferredArm::armB},
  };
  for (const Case& c : cases) {
    JudgedPair pair{{}, answer(c.aFirst), answer(c.bFirst)};
    EXPECT_EQ(pair.agreement(), c.agreement) << c.aFirst << "/" << c.bFirst;
    EXPECT_EQ(pair.preferredArm(), c.preferred) << c.aFirst << "/" << c.bFirst;
  }
  // With one verdict missing, the preference of the single call can still be read, but whatever
  // needs both orders is empty rather than guessed.
  JudgedPair half{{}, answer("one"), std::nullopt};
  EXPECT_FALSE(half.complete());
  EXPECT_EQ(half.agreement(), std::nullopt);
  EXPECT_EQ(half.preferredWhenAFirst(), PreferredArm::armA);
  EXPECT_EQ(half.followed(PreferredArm::armA), std::nullopt);

  // Arm A is answer one of the A-first call and answer two of the B-first call.
  JudgedPair followed{{}, answer("one", true, false), answer("two", false, true)};
  // An arm counts as following the instruction when it passed in both orders. Arm A reads one=true
  // from the first call and two=true from the second; arm B reads false from both.
  EXPECT_EQ(followed.followed(PreferredArm::armA), true);
  EXPECT_EQ(followed.followed(PreferredArm::armB), false);
  EXPECT_FALSE(followed.followedDisagreed());
  JudgedPair flipped{{}, answer("one", true, true), answer("two", true, false)};
  // A change of verdict on one arm is enough. Arm A passes in the first call and fails in the
  // second, while arm B passes in both.
  EXPECT_TRUE(flipped.followedDisagreed());
  EXPECT_EQ(flipped.followed(PreferredArm::armA), false);  // passed when shown first only
  EXPECT_EQ(flipped.followed(PreferredArm::armB), true);
}

// Two pairs make four attempted calls, three of them usable. The half-judged pair adds to the
// usable calls but not to pairsJudged or the follow counts. The two decisive calls are "one" and
// "two" from the first pair; the tie is not decisive, and just one of the two named slot one.
TEST(JudgedScorecards, TheWorkedScorecard) {
  std::vector<JudgedPair> judged = {
      {{}, answer("one", true, false), answer("two", false, true)},
      {{}, answer("tie"), std::nullopt},
  };
  JudgedScorecard card = ProseJudging::summarize(judged, 2, {}, {});
  JudgedScorecard expected;
  expected.pairs = 2;
  expected.pairsJudged = 1;
  expected.callsAttempted = 4;
  expected.callsUsable = 3;
  expected.armAFollowed = 1;
  expected.preferredArmA = 1;
  expected.decisiveCalls = 2;
  expected.slotOnePreferred = 1;
  // Fields not set above keep their defaults, so this also checks that no other count moved.
  EXPECT_EQ(card, expected);
  EXPECT_EQ(card.preferenceWithheldReason(), std::nullopt);
  EXPECT_EQ(card.armAFollowRate(), 1.0);
  EXPECT_EQ(card.armBFollowRate(), 0.0);
}

TEST(JudgedScorecards, CountsReasonsAndWithholding) {
  // Position tracking: 2 of 4 pairs may be reported, 3 of 4 may not.
  auto cardWith = [](int followedPosition) {
    // The first followedPosition pairs name slot one in both orders; the rest name arm A in both
    // orders and so agree.
    std::vector<JudgedPair> judged;
    for (int i = 0; i < 4; ++i)
      judged.push_back(i < followedPosition ? JudgedPair{{}, answer("one"), answer("one")}
                                            : JudgedPair{{}, answer("one"), answer("two")});
    return ProseJudging::summarize(judged, std::nullopt, {}, {});
  };
  EXPECT_EQ(cardWith(2).followedPosition, 2);
  EXPECT_TRUE(cardWith(2).preferenceReportable());
  EXPECT_EQ(cardWith(2).preferenceWithheldReason(), std::nullopt);
  EXPECT_FALSE(cardWith(3).preferenceReportable());
  EXPECT_EQ(cardWith(3).preferenceWithheldReason(),
            "On 3 of 4 pairs the judge named a different answer once the two were swapped, which means it picked the "
            "same position twice. Its preference is tracking the order the answers were shown in, not the answers. "
            "No preference number is reported from this run.");
  EXPECT_EQ(cardWith(3).pairs, 4) << "pairs offered default to the pairs given";
  // Two calls for each of the four pairs.
  EXPECT_EQ(cardWith(3).callsAttempted, 8);

  // The number of pairs offered takes precedence over the length of the list: two blank pairs with
  // 5 offered give 10 attempted calls, and the message speaks of 5.
  JudgedScorecard none = ProseJudging::summarize(std::vector<JudgedPair>{{}, {}}, 5, {}, {});
  EXPECT_EQ(none.callsAttempted, 10);
  EXPECT_EQ(none.unavailableReason, "None of the 5 pairs came back from the judge in both orders.");
  // With nothing judged, the reason for withholding the preference is the same sentence, and the
  // rates are empty rather than zero, which would read as a measured result.
  EXPECT_EQ(none.preferenceWithheldReason(), none.unavailableReason);
  EXPECT_EQ(none.preferenceTracksPosition(), std::nullopt);
  EXPECT_EQ(none.armAFollowRate(), std::nullopt);
  // Nothing offered gets a different sentence from nothing returned, so an empty comparison isn't
  // blamed on the judge.
  JudgedScorecard empty = ProseJudging::summarize(std::vector<JudgedPair>{}, 0, {}, {});
  EXPECT_EQ(empty.unavailableReason, "No held-out row was answered by both arms, so there was nothing to compare.");

  // These counts come from the reply rows, not the verdicts. "a" matches, "b" differs and "c" has
  // no base row, which gives 1 identical of 2 compared.
  std::vector<ProseRowResult> base = {result("", "a", "same"), result("", "b", "x")};
  std::vector<ProseRowResult> tuned = {result("", "a", "same"), result("", "b", "y"), result("", "c", "z")};
  JudgedScorecard replies = ProseJudging::summarize(std::vector<JudgedPair>{}, 2, base, tuned);
  EXPECT_EQ(std::make_pair(replies.identicalReplies, replies.comparedReplies), std::make_pair(int64_t(1), int64_t(2)));

  // The model name reported with the reply leads the summary; without one, the backend's id takes
  // its place.
  EXPECT_EQ((JudgeIdentity{"codex:chatgpt", "m1", "3", "abc"}.summary()), "m1 \u00b7 packs 3 \u00b7 prompt abc");
  EXPECT_EQ((JudgeIdentity{"codex:chatgpt", std::nullopt, "3", "abc"}.summary()),
            "codex:chatgpt \u00b7 packs 3 \u00b7 prompt abc");
}

TEST(ProseJudgingRun, CallsInTheSeededOrderAndKeepsOnlyUsableVerdicts) {
  fs::path dir = scratch();
  assistant::KnowledgePacks packs(writePacks(dir / "packs"));
  auto log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
  auto pairs = pairsOf(3);
  // Pair 0: both orders prefer the base answer. Pair 1: the B-first call
  // fails, the A-first one prefers the trained answer. Pair 2: the A-first
  // reply is unreadable, the B-first one states no preference.
  auto backend = std::make_shared<RuledBackend>();
  // Recognises a call by rendering the prompt of each pair and order and comparing the whole text.
  // A prompt that matches none of the six fails the call, so a change in rendering shows up as
  // missing verdicts.
  backend->rule = [&](const std::string& user) -> std::optional<std::string> {
    for (int i = 0; i < 3; ++i)
      for (JudgeOrder order : kJudgeOrders) {
        if (user != assistant::CriticPrompt::render(ProseJudging::job(pairs[i], order))) continue;
        bool aFirst = order == JudgeOrder::armAFirst;
        // The JSON is wrapped in a code fence, and the verdict must still be read. "one" with A
        // first and "two" with B first both mean the base answer.
        if (i == 0) return "```json\n" + verdict(aFirst ? "one" : "two") + "\n```";
        if (i == 1) return aFirst ? std::optional<std::string>(verdict("two")) : std::nullopt;
        // The capitalised "Tie" is readable JSON but not an accepted preference, so the verdict is
        // dropped like the unreadable one.
        return aFirst ? std::string("no idea") : verdict("Tie");
      }
    return std::nullopt;
  };
  Finished finished = judge(pairs, backend, packs, log);

  // The order of the calls is the seeded one, each with the job's prompt.
  auto order = ProseJudging::callOrder(3, 0x5EED);
  ASSERT_EQ(backend->requests.size(), 6u);
  // The live facts are built from an empty catalogue because judge() passes none by default; a
  // catalogue would change this text and its hash.
  auto expectedSystem = packs.assemble({"core-brief", "role-critic", "job-answer"}, assistant::reviewLiveFacts({}));
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(backend->requests[k].user,
              assistant::CriticPrompt::render(ProseJudging::job(pairs[order[k].first], order[k].second)))
        << "call " << k;
    EXPECT_EQ(backend->requests[k].system, expectedSystem.text);
    EXPECT_TRUE(backend->requests[k].wantsJSON);
    EXPECT_FALSE(backend->requests[k].temperature || backend->requests[k].maxTokens ||
                 backend->requests[k].outputSchemaJSON);
  }
  // Progress counts finished calls, whether or not they gave a verdict: the failed and the
  // unreadable ones advance it too.
  EXPECT_EQ(finished.progress,
            (std::vector<std::pair<int64_t, int64_t>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));

  const JudgeRun& run = *finished.run;
  // Results come back in the order the pairs were given, not the order the calls were made.
  ASSERT_EQ(run.pairs.size(), 3u);
  EXPECT_EQ(run.pairs[0].pair, pairs[0]);
  EXPECT_TRUE(run.pairs[0].complete());
  EXPECT_EQ(run.pairs[0].preferredArm(), PreferredArm::armA);
  // A failed call costs its own order only; the other verdict on the pair is kept.
  EXPECT_TRUE(run.pairs[1].armAFirst && !run.pairs[1].armBFirst);
  EXPECT_FALSE(run.pairs[2].armAFirst || run.pairs[2].armBFirst);
  // The first call in call order (0, A-first) answered first.
  ASSERT_TRUE(run.identity);
  EXPECT_EQ(*run.identity, (JudgeIdentity{"test:ruled", "judge-1", "3", expectedSystem.sha}));

  // Five outcomes logged (the failed call has none), with the run's session.
  log->waitForPendingWrites();
  // The log holds one JSON object per line and is written behind the calls, hence the wait before
  // reading it.
  std::ifstream in(log->url());
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 5u);
  int unreadable = 0;
  for (const json& line : lines) {
    EXPECT_EQ(line["task"], "answer");
    EXPECT_EQ(line["session"], "judge-session");
    // This is the "no idea" reply. The "Tie" reply did parse, so it isn't counted here although
    // its verdict was rejected.
    if (line["parse_ok"] == false) ++unreadable;
  }
  EXPECT_EQ(unreadable, 1);

  JudgedScorecard card = ProseJudging::summarize(run, 3, {}, {});
  EXPECT_EQ(card.pairsJudged, 1);
  // Two verdicts from pair 0 and one from pair 1. Only pair 0 has both orders, so it is the single
  // judged pair.
  EXPECT_EQ(card.callsUsable, 3);
  EXPECT_EQ(card.preferredArmA, 1);
  EXPECT_EQ(card.judge, run.identity);
}

TEST(ProseJudgingRun, NoPairsNoCallsAndUnreadablePacksNoOutcomes) {
  fs::path dir = scratch();
  assistant::KnowledgePacks packs(writePacks(dir / "packs"));
  auto backend = std::make_shared<RuledBackend>();
  // This rule would answer any request, so the empty request list below shows that none was sent,
  // not that one failed.
  backend->rule = [](const std::string&) { return verdict("one"); };
  Finished empty = judge({}, backend, packs);
  EXPECT_TRUE(empty.run->pairs.empty());
  EXPECT_FALSE(empty.run->identity);
  EXPECT_TRUE(empty.progress.empty());
  EXPECT_TRUE(backend->requests.empty());

  // Every call fails before it is sent: the run still goes through all of
  // them (without recursing per call) and ends with nothing judged.
  fs::remove(dir / "packs" / "job-answer.md");
  auto log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
  // The packs object was built while the file still existed, so this also shows that a pack is
  // read when a prompt is assembled, not when the object is created.
  Finished failed = judge(pairsOf(200), backend, packs, log);
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(failed.progress.size(), 400u);
  EXPECT_EQ(failed.progress.back(), std::make_pair(int64_t(400), int64_t(400)));
  EXPECT_FALSE(failed.run->identity);
  JudgedScorecard card = ProseJudging::summarize(*failed.run, 200, {}, {});
  EXPECT_EQ(card.unavailableReason, "None of the 200 pairs came back from the judge in both orders.");
  log->waitForPendingWrites();
  // Failed calls leave no outcome, and the log doesn't create its file until there is something to
  // write.
  EXPECT_FALSE(fs::exists(log->url()));
}

TEST(ProseJudgingRun, ACatalogueGoesIntoTheLiveFacts) {
  fs::path dir = scratch();
  assistant::KnowledgePacks packs(writePacks(dir / "packs"));
  auto backend = std::make_shared<RuledBackend>();
  backend->rule = [](const std::string&) { return verdict("tie"); };
  assistant::LiveContext::CatalogModel model{"stories260K", "Stories", "260K", "f32", "llama", "tiny", 512, true, "ready"};
  // Runs without a log, which is optional. One pair is enough, since the catalogue goes into the
  // system prompt and not into the pair's own text.
  judge(pairsOf(1), backend, packs, nullptr, {model});
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_NE(backend->requests[0].system.find("- `stories260K` \u2014 Stories, 260K f32, llama, class tiny, context 512 [on disk now]"),
            std::string::npos)
      << backend->requests[0].system;
}
