/*
 * Runs the structured and prose evaluation drivers against a scripted generator and checks what
 * they ask, in which order they report it and how they end. A Recorder stands on both sides of the
 * driver: its generator stores each request and returns a numbered text, and its event callbacks
 * append to one shared log. Comparing the requests with the log therefore shows which call
 * produced which reported answer, and when an arm ended. Cancellation and failures are injected
 * from inside a generator call, so they strike while a row is being answered.
 */
#include "engine/EvaluationDriver.h"

#include <gtest/gtest.h>

#include "engine/DatasetSystemTurns.h"
#include "inference/MLXInferenceRuntime.h"

using namespace engine::evaluation;

namespace {

struct Recorder {
  // One request as the driver made it, not the reply; an absent adapter means the plain base model
  // was asked.
  struct Answer {
    lm::Conversation earlier;
    std::string prompt;
    std::optional<std::string> adapter;
    std::string system;
    int maxTokens;
  };
  std::vector<Answer> asked;
  std::vector<std::string> log;  // "answered base 0", "progress", "end trained"
  // Runs after the request is stored and before its text is returned, with the count starting at
  // 1. It may cancel or throw, and the request still counts.
  std::function<void(size_t)> onAsk;

  // The returned function holds `this`, as the event callbacks do, so the Recorder must outlive
  // the run.
  Generate generate() {
    return [this](const lm::Conversation& e, const std::string& p, const std::optional<std::string>& a,
                  const std::string& s, int n) {
      asked.push_back({e, p, a, s, n});
      if (onAsk) onAsk(asked.size());
      // The number runs on across both arms: with two structured rows, the trained arm starts at
      // answer3.
      return "answer" + std::to_string(asked.size());
    };
  }
  static const char* name(Arm arm) { return arm == Arm::base ? "base" : "trained"; }
  StructuredEvents structured() {
    return {[this](Arm a, size_t i, const inference::Answer& raw) {
              log.push_back(std::string("answered ") + name(a) + " " + std::to_string(i) + " " + raw.text);
            },
            [this] { log.push_back("progress"); },
            [this](Arm a) { log.push_back(std::string("end ") + name(a)); }};
  }
  // `bare` is the answer to the same input without its system turn; "-" in the log means the row
  // has none.
  ProseEvents prose() {
    return {[this](Arm a, size_t i, const inference::Answer& raw, const std::optional<std::string>& bare) {
              log.push_back(std::string("answered ") + name(a) + " " + std::to_string(i) + " " + raw.text + " / " +
                            bare.value_or("-"));
            },
            [this] { log.push_back("progress"); },
            [this](Arm a) { log.push_back(std::string("end ") + name(a)); }};
  }
  int progress() const { return static_cast<int>(std::count(log.begin(), log.end(), "progress")); }
};

// Reduces each run of blanks to one space and drops those at the ends: " Tell  me " becomes "Tell
// me".
std::string tidy(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      // A gap is only remembered here and written before the next character, so a trailing one
      // never appears; with `out` still empty a leading one is forgotten.
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

}  // namespace

TEST(StructuredEval, BaseArmGetsTheInstructionTrainedArmTheBareInputUnderItsTurn) {
  Recorder r;
  engine::CancelToken cancel;
  StructuredPlan plan{{"r1", "r2"}, "Return JSON.", true, "/run/adapter", [] { return std::string("Extract."); }};
  EXPECT_EQ(runStructured(plan, r.generate(), cancel, r.structured()), Outcome::done);
  ASSERT_EQ(r.asked.size(), 4u);
  EXPECT_EQ(r.asked[0].prompt, "Return JSON.\n\nr1");
  EXPECT_FALSE(r.asked[0].adapter);
  EXPECT_EQ(r.asked[0].system, "");
  EXPECT_EQ(r.asked[0].maxTokens, 200);
  EXPECT_EQ(r.asked[2].prompt, "r1");
  EXPECT_EQ(r.asked[2].adapter, "/run/adapter");
  EXPECT_EQ(r.asked[2].system, "Extract.");
  EXPECT_EQ(r.log, (std::vector<std::string>{"answered base 0 answer1", "progress", "answered base 1 answer2", "progress",
                                             "end base", "answered trained 0 answer3", "progress",
                                             "answered trained 1 answer4", "progress", "end trained"}));
  // Without an instruction the row stands alone, with no blank lines in front.
  EXPECT_EQ(basePrompt("", "r"), "r");
}

TEST(StructuredEval, WithoutAnAdapterOnlyTheBaseArmRuns) {
  Recorder r;
  engine::CancelToken cancel;
  // The system turn function is null, so the run must finish without calling it.
  StructuredPlan plan{{"r1"}, "", true, "", nullptr};
  EXPECT_EQ(runStructured(plan, r.generate(), cancel, r.structured()), Outcome::noAdapter);
  EXPECT_EQ(r.log.back(), "end base");
  plan.includeBase = false;
  Recorder none;
  EXPECT_EQ(runStructured(plan, none.generate(), cancel, none.structured()), Outcome::noAdapter);
  EXPECT_TRUE(none.log.empty());
}

TEST(StructuredEval, StopDuringTheBaseArmEndsBothArmsWithWhatTheyHave) {
  Recorder r;
  engine::CancelToken cancel;
  // The Stop arrives inside the second request, whose answer is still returned and counted as
  // progress.
  r.onAsk = [&](size_t n) {
    if (n == 2) cancel.cancel();
  };
  StructuredPlan plan{{"r1", "r2", "r3"}, "", true, "/a", [] { return std::string(); }};
  EXPECT_EQ(runStructured(plan, r.generate(), cancel, r.structured()), Outcome::stopped);
  EXPECT_EQ(r.asked.size(), 2u) << "the row being answered finishes, no row starts after the Stop";
  EXPECT_EQ(r.log.back(), "end trained") << "the trained arm ends before its first row";
  EXPECT_EQ(r.progress(), 2);
}

// The base arm's instruction can make a prompt longer than a small model
// reads: that row has no answer, and the rest of the run goes on. Any other
// failure still ends it.
TEST(StructuredEval, ARowTooLongForTheModelHasNoAnswerAndTheRunGoesOn) {
  using RuntimeError = inference::MLXInferenceRuntime::RuntimeError;
  Recorder r;
  engine::CancelToken cancel;
  r.onAsk = [](size_t n) {
    if (n == 1) throw RuntimeError::promptTooLong("the prompt is 642 tokens, longer than the 512 this model reads");
  };
  StructuredPlan plan{{"r1", "r2"}, "Return JSON.", true, "/a", [] { return std::string(); }};
  EXPECT_EQ(runStructured(plan, r.generate(), cancel, r.structured()), Outcome::done);
  // Row 0 is reported with empty text and still counts as progress. The failed request used number
  // 1, so the next text is answer2.
  EXPECT_EQ(r.log, (std::vector<std::string>{"answered base 0 ", "progress", "answered base 1 answer2", "progress",
                                             "end base", "answered trained 0 answer3", "progress",
                                             "answered trained 1 answer4", "progress", "end trained"}));
  Recorder failing;
  // The same exception type as above, so the driver has to tell the two failures apart by more
  // than the type.
  failing.onAsk = [](size_t) { throw RuntimeError::failed("MLX generation failed: out of memory"); };
  EXPECT_THROW(runStructured(plan, failing.generate(), cancel, failing.structured()), RuntimeError);
}

TEST(StructuredEval, ASystemTurnFailureEndsTheRunAfterTheBaseArm) {
  Recorder r;
  engine::CancelToken cancel;
  // Throws only when called; the log ending in "end base" shows the turn is fetched after the base
  // arm.
  StructuredPlan plan{{"r1"}, "", true, "/a", []() -> std::string {
                        throw engine::DatasetSystemTurns::Failure::notInTrainingRows("x", {"A"});
                      }};
  EXPECT_THROW(runStructured(plan, r.generate(), cancel, r.structured()), engine::DatasetSystemTurns::Failure);
  EXPECT_EQ(r.log.back(), "end base");
}

TEST(ProseEval, InputsRepeatedUnderDifferentTurnsAreAnsweredOnceWithoutATurnPerArm) {
  Recorder r;
  engine::CancelToken cancel;
  ProsePlan plan;
  plan.rows = {{"Be brief.", "Tell  me"}, {"Be kind.", " Tell me "}, {"", "Other"}};
  plan.includeBase = true;
  plan.adapterDir = "/a";
  plan.tidy = tidy;
  // Per arm, three rows plus one answer without a turn: the first two inputs both tidy to "Tell
  // me", and "Other" has no turn to leave out. Two arms make 8.
  EXPECT_EQ(plannedProseAnswers(plan), (3 + 1) * 2);
  EXPECT_EQ(runProse(plan, r.generate(), cancel, r.prose()), Outcome::done);
  EXPECT_EQ(r.progress(), plannedProseAnswers(plan)) << "progress reaches the planned total exactly";
  ASSERT_EQ(r.asked.size(), 8u);
  EXPECT_EQ(r.asked[0].system, "Be brief.");
  EXPECT_FALSE(r.asked[0].adapter);
  EXPECT_EQ(r.asked[1].system, "") << "the same input without a turn";
  // Both answers exist before the row is reported, so one progress entry precedes this one.
  EXPECT_EQ(r.log[1], "answered base 0 answer1 / answer2");
  EXPECT_EQ(r.log[3], "answered base 1 answer3 / answer2") << "shared by rows of equal tidied input";
  EXPECT_EQ(r.log[5], "answered base 2 answer4 / -") << "a row without a turn gets no second answer";
  // The base arm used requests 0 to 3, so 4 opens the trained arm.
  EXPECT_EQ(r.asked[4].adapter, "/a");
  // Tidying only decides which inputs are equal; the model gets the first row's text with its
  // double space.
  EXPECT_EQ(r.asked[5].prompt, "Tell  me");
}

TEST(ProseEval, TurnsTheTrainingRowsDidNotCarryFailBeforeAnythingIsGenerated) {
  Recorder r;
  engine::CancelToken cancel;
  ProsePlan plan;
  plan.rows = {{"A", "x"}, {"", "y"}};
  plan.adapterDir = "/a";
  plan.tidy = tidy;
  // Row 0 passes with "A"; row 1 has an empty turn, which is not in the set.
  plan.knownTurns = {"A"};
  try {
    runProse(plan, r.generate(), cancel, r.prose());
    FAIL();
  } catch (const engine::DatasetSystemTurns::Failure& f) {
    EXPECT_EQ(f.kind(), engine::DatasetSystemTurns::Failure::Kind::notInTrainingRows);
    EXPECT_EQ(f.sent(), "") << "an empty turn fails when the rows carry turns";
  }
  EXPECT_TRUE(r.asked.empty());
  plan.knownTurns.clear();
  EXPECT_EQ(runProse(plan, r.generate(), cancel, r.prose()), Outcome::done) << "nothing known, nothing checked";
}
