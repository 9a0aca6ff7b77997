// The second opinion on scored results, through the stand-in Codex server:
// the texts that describe the scorecards and the settings, the key of a pair
// of scorecards, the prompt it sends, the published verdict, the log lines,
// unreadable replies, failures, the automatic entry and ratings.
#include "ReviewModelSupport.h"
#include "assistant/CriticPrompt.h"
#include "assistant/ResultsReview.h"

using namespace testsupport;
using namespace assistant;

namespace {

using Scores = ResultsReview::Scores;

// Counts each row as valid JSON and leaves perKind and invalidDates at their defaults, so
// describe() prints no line for those two. Pass opportunities above 0 to get a fabrication
// percentage; with 0 the "no chances" sentence takes its place.
Scores card(int64_t rows, std::map<std::string, Scores::Count> perField, int64_t fabricated = 0,
            int64_t opportunities = 0) {
  Scores s;
  s.rows = rows;
  s.jsonValid = rows;
  s.perField = std::move(perField);
  s.fabricated = fabricated;
  s.fabricationOpportunities = opportunities;
  return s;
}

// Any record with the scorecard's members converts.
struct LikeScorecard {
  // A type of its own, not Scores::Count, so Scores::of() has to convert the map entries one by
  // one instead of copying the maps.
  struct FieldCount {
    int64_t correct, total;
  };
  int64_t rows = 10, jsonValid = 9;
  std::map<std::string, FieldCount> perField = {{"total", {7, 10}}};
  int64_t fabricated = 1, fabricationOpportunities = 4, invalidDates = 2;
  std::map<std::string, FieldCount> perKind = {{"blank", {1, 4}}};
};

const char* const kIterate =
    R"({"verdict": "iterate", "headline": "Better, not there yet.", "next_lever": "more_rows",
        "what_regressed": [{"metric": "vendor", "from": "90%", "to": "80%"}, {"metric": "date", "from": "1", "to": "0"}]})";

class ResultsReviewModel : public ReviewModelTest {
 protected:
  std::unique_ptr<ResultsReview> model() { return std::make_unique<ResultsReview>(backends(), log); }
  // Starts one request and waits for its callback, which also runs when the automatic entry
  // decides to skip. The key reaches just the explicit entry, since reviewIfNeeded() takes none.
  void run(ResultsReview& review, const std::optional<Scores>& base, const Scores& adapted,
           std::optional<std::string> key = std::nullopt, bool automatic = false) {
    bool ended = false;
    if (automatic)
      review.reviewIfNeeded(base, adapted, {}, 240, std::nullopt, [&] { ended = true; });
    else
      review.review(base, adapted, {}, 240, std::nullopt, key, [&] { ended = true; });
    ASSERT_TRUE(spinUntil([&] { return ended; }));
  }
  // Summed over both fields, the base gets 2+4 = 6 of 16 right (37.5%) and the adapted card 6+7 =
  // 13 of 16. Fabrications drop from 3 to 1 of 4 chances.
  Scores base = card(8, {{"total", {2, 8}}, {"vendor", {4, 8}}}, 3, 4);
  Scores adapted = card(8, {{"total", {6, 8}}, {"vendor", {7, 8}}}, 1, 4);
};

}  // namespace

TEST(ResultsReviewText, DescribesAScorecard) {
  Scores full = Scores::of(LikeScorecard{});
  EXPECT_EQ(ResultsReview::describe(full),
            "rows scored: 10\n"
            "field accuracy: 70.0% (7 of 10 fields)\n"
            "valid JSON: 90.0% (9 of 10)\n"
            "made something up where the right answer was nothing: 25.0% (1 of 4 chances)\n"
            "impossible dates: 2\n"
            "by field \u2014 total 70%\n"
            "by kind of case \u2014 blank 25%");

  // With no rows the denominators are 0, and the ratios must print as 0.0% instead of dividing by
  // them. The by-field and by-kind lines drop out when their maps are empty.
  Scores empty;
  EXPECT_EQ(ResultsReview::describe(empty),
            "rows scored: 0\nfield accuracy: 0.0% (0 of 0 fields)\nvalid JSON: 0.0% (0 of 0)\n"
            "no chances to make something up in this eval \u2014 nothing tests whether it can say 'I don't know'");

  // Fields are given out of order and come back sorted by name. Percentages are whole numbers
  // here: 1/3 gives 33%, 2/3 gives 67%, and total with 0 of 0 gives 0%.
  Scores named = card(3, {{"vendor", {2, 3}}, {"total", {0, 0}}, {"currency", {1, 3}}, {"category", {3, 3}},
                          {"date", {1, 2}}, {"payment_last4", {2, 3}}},
                      0, 4);
  const std::string text = ResultsReview::describe(named);
  EXPECT_NE(text.find("made something up where the right answer was nothing: 0.0% (0 of 4 chances)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "by field \u2014 category 100%, currency 33%, date 50%, payment_last4 67%, total 0%, vendor 67%"));
  EXPECT_EQ(text.find("impossible dates"), std::string::npos);
  EXPECT_EQ(named.fieldsCorrect(), 9);
  EXPECT_EQ(named.fieldsTotal(), 14);
}

TEST(ResultsReviewText, DescribesTheSettings) {
  ResultsReview::Settings defaults;
  EXPECT_EQ(ResultsReview::describe(defaults, 240, std::nullopt),
            "training rows: 240\n"
            "rounds: 15, layers adapted: 4, rank: 8, scale: 2.0, learning rate: 0.0001, max length: 128\n"
            "NOTE: this was a short run (15 rounds) \u2014 a quick check that the pipeline works, not a real training "
            "run.\n"
            "eval set: a slice held back from their own training data, never trained on");

  struct Case {
    int steps;
    float scale, lr;
    std::optional<std::string> provenance;
    std::string second, last;
    bool note;
  };
  // Rounds 99 and 100 sit on either side of the short-run limit: 99 still gets the note, 100 does
  // not. The rates cover exponent form (1e-05) and plain form (0.0003, 0.002). An empty provenance
  // is kept as empty text, while nullopt falls back to the held-back sentence.
  const std::vector<Case> cases = {
      {99, 2.0f, 1e-5f, "hand-written", "rounds: 99, layers adapted: 4, rank: 8, scale: 2.0, learning rate: 1e-05, max length: 128",
       "eval set: hand-written", true},
      {100, 0.5f, 3e-4f, "", "rounds: 100, layers adapted: 4, rank: 8, scale: 0.5, learning rate: 0.0003, max length: 128",
       "eval set: ", false},
      {400, 16.0f, 0.002f, std::nullopt,
       "rounds: 400, layers adapted: 4, rank: 8, scale: 16.0, learning rate: 0.002, max length: 128",
       "eval set: a slice held back from their own training data, never trained on", false},
  };
  for (const Case& c : cases) {
    ResultsReview::Settings s;
    s.steps = c.steps;
    s.scale = c.scale;
    s.lr = c.lr;
    const std::string text = ResultsReview::describe(s, 7, c.provenance);
    EXPECT_NE(text.find("\n" + c.second + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n" + c.last)) << text;
    EXPECT_EQ(text.find("NOTE: ") != std::string::npos, c.note) << text;
  }
}

TEST(ResultsReviewText, FingerprintAndTrainingRows) {
  Scores adapted = card(8, {{"total", {6, 8}}}, 1);
  // Each side reads correct/total-fabricated, and the adapted side has one more number at the end.
  // A missing base has -1 in all three places, so it cannot be mistaken for a measured base with
  // real counts, such as "2/8-3".
  EXPECT_EQ(ResultsReview::fingerprint(std::nullopt, adapted), "-1/-1--1|6/8-1-8");
  EXPECT_EQ(ResultsReview::fingerprint(card(8, {{"total", {2, 8}}}, 3), adapted), "2/8-3|6/8-1-8");

  app();
  fs::path run = scratch("run");
  EXPECT_EQ(ResultsReview::trainingRows(run), 0);
  // A CRLF ending, a blank line and a last line without a newline: the blank one is not counted
  // and the unterminated one is, which gives 3.
  writeFile(run / "data" / "train.jsonl", "{\"a\":1}\r\n{\"a\":2}\n\n{\"a\":3}");
  EXPECT_EQ(ResultsReview::trainingRows(run), 3);
}

TEST_F(ResultsReviewModel, SendsTheResultsAndShowsTheVerdict) {
  serve(turnsScript({{kIterate}}));
  LogCapture capture;
  auto review = model();
  EXPECT_EQ(review->state().phase, ResultsReview::State::Phase::idle);
  run(*review, base, adapted);

  ASSERT_EQ(prompts().size(), 1u);
  const std::string config = ResultsReview::describe(ResultsReview::Settings{}, 240, std::nullopt);
  // The expected prompt comes from the same describe() and render() calls, so this checks which
  // texts go in and where. The literal opening below pins the wording, which a comparison with
  // render() alone would let change unnoticed.
  EXPECT_EQ(prompts()[0], CriticPrompt::render(CriticJob::results(ResultsReview::describe(base),
                                                                   ResultsReview::describe(adapted), config,
                                                                   std::nullopt)));
  EXPECT_TRUE(prompts()[0].starts_with(
      "Judge whether this run is actually good.\n\n## Eval set verdict\n(the eval set has not been judged \u2014 set "
      "eval_trustworthy to null)\n\n## Base scores (no adapter)\nrows scored: 8\nfield accuracy: 37.5% (6 of 16 fields)"));
  EXPECT_TRUE(prompts()[0].ends_with("\n\n## Training configuration\n" + config));

  ASSERT_EQ(review->state().phase, ResultsReview::State::Phase::done);
  ASSERT_TRUE(review->state().verdict);
  EXPECT_EQ(review->state().verdict->verdict, ResultsVerdict::Verdict::iterate);
  const CriticOutcome& outcome = *review->state().outcome;
  EXPECT_EQ(review->lastLoggedID(), outcome.logID);
  // No key was passed, so the review stores the fingerprint of the two cards as what it judged.
  EXPECT_EQ(review->judged(), ResultsReview::fingerprint(base, adapted));
  auto calls = logLines();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["task"], "results");
  EXPECT_EQ(calls[0]["session"], review->session());
  // 40out is the output token count the script reports by default. Latency and id differ from run
  // to run, so they are taken from the outcome.
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"judging results (8 rows scored)",
                                      "results iterate \u00b7 lever more_rows \u00b7 2 regressions \u00b7 40out \u00b7 " +
                                          std::to_string(outcome.latencyMS) + "ms \u00b7 id " + outcome.logID}));
}

TEST_F(ResultsReviewModel, WithoutABaseCardAndWithAKey) {
  // Without a usage notification the output count is unknown and logged as -1out. The reply also
  // leaves out next_lever and what_regressed, which must read as "lever none" and "0 regressions"
  // and not make the verdict unreadable.
  serve(turnsScript({{R"({"verdict": "dont_ship", "headline": "Worse."})", 0, std::nullopt}}));
  LogCapture capture;
  auto review = model();
  run(*review, std::nullopt, adapted, "my-key");
  EXPECT_NE(prompts().at(0).find("## Base scores (no adapter)\n(not measured \u2014 the base model wasn't scored)\n\n"),
            std::string::npos);
  EXPECT_EQ(review->judged(), "my-key");
  EXPECT_EQ(review->state().verdict->verdict, ResultsVerdict::Verdict::dontShip);
  EXPECT_TRUE(messages(capture).back().starts_with("results dontShip \u00b7 lever none \u00b7 0 regressions \u00b7 -1out \u00b7 "));
}

TEST_F(ResultsReviewModel, UnreadableRepliesAndErrors) {
  // The first reply has no headline, which a results verdict needs, so it parses as JSON but not
  // as a verdict.
  serve(turnsScript({{R"({"verdict": "ship"})"}, {kIterate}}));
  LogCapture capture;
  auto review = model();
  run(*review, base, adapted);
  EXPECT_EQ(review->state().phase, ResultsReview::State::Phase::failed);
  EXPECT_EQ(review->state().message, "The verdict came back in a shape we couldn't read. It's been logged.");
  const std::string id = logLines().at(0)["id"];
  EXPECT_EQ(review->lastLoggedID(), id);
  EXPECT_EQ(messages(capture).back(), "results verdict unreadable \u2014 id " + id);
  // The same numbers are not sent again by themselves, only when asked.
  run(*review, base, adapted, std::nullopt, /*automatic=*/true);
  EXPECT_EQ(prompts().size(), 1u);
  run(*review, base, adapted);  // "Try again"
  EXPECT_EQ(prompts().size(), 2u);
  EXPECT_EQ(review->state().phase, ResultsReview::State::Phase::done);

  // The factory throws before a backend exists. The exception has to be caught and its text become
  // the message, and judged() stays empty, so the same cards remain open to the automatic entry.
  ResultsReview broken([]() -> std::shared_ptr<AssistantBackend> { throw std::runtime_error("no backend here"); }, log);
  run(broken, base, adapted);
  EXPECT_EQ(broken.state().message, "no backend here");
  EXPECT_FALSE(broken.judged());
  EXPECT_EQ(messages(capture).back(), "results judgement failed: no backend here");
}

TEST_F(ResultsReviewModel, TheAutomaticEntryRunsOncePerResultsAndAgainAfterAnError) {
  serve(turnsScript({}, /*signedIn=*/false));
  LogCapture capture;
  auto review = model();
  run(*review, base, adapted, std::nullopt, true);
  EXPECT_EQ(review->state().message, "Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first.");
  EXPECT_FALSE(review->judged());
  EXPECT_EQ(backendsMade, 1);
  run(*review, base, adapted, std::nullopt, true);
  EXPECT_EQ(backendsMade, 2);  // an error does not count as judged

  // serve() replaces the server before the link, so the old link is dropped first; otherwise it
  // would outlive the server it was started against.
  link.reset();
  serve(turnsScript({{kIterate}, {kIterate}}));
  run(*review, base, adapted, std::nullopt, true);
  EXPECT_EQ(review->state().phase, ResultsReview::State::Phase::done);
  run(*review, base, adapted, std::nullopt, true);
  EXPECT_EQ(prompts().size(), 1u);
  Scores better = adapted;
  // One changed count is enough for a new fingerprint: the adapted sum goes from 13 to 15 of 16,
  // so the automatic entry asks again.
  better.perField["total"].correct = 8;
  run(*review, base, better, std::nullopt, true);
  EXPECT_EQ(prompts().size(), 2u);
}

TEST_F(ResultsReviewModel, OnlyTheLatestRequestIsShown) {
  serve(turnsScript({{R"({"verdict": "ship", "headline": "first"})", 300}, {R"({"verdict": "iterate", "headline": "second"})"}}));
  auto review = model();
  bool firstEnded = false, secondEnded = false, runningWhenFirstEnded = false;
  // A replaced request still has its callback run. isRunning() is read inside it to see that this
  // end does not mark the newer request as finished.
  review->review(base, adapted, {}, 1, std::nullopt, "a", [&] {
    firstEnded = true;
    runningWhenFirstEnded = review->isRunning();
  });
  review->review(base, adapted, {}, 1, std::nullopt, "b", [&] { secondEnded = true; });
  // While one runs, the automatic entry does nothing.
  bool skipped = false;
  review->reviewIfNeeded(base, adapted, {}, 1, std::nullopt, [&] { skipped = true; });
  // Read right after the call, without spinning: a skipped request must run its callback before
  // reviewIfNeeded() returns.
  EXPECT_TRUE(skipped);
  ASSERT_TRUE(spinUntil([&] { return firstEnded && secondEnded; }));
  EXPECT_TRUE(runningWhenFirstEnded);
  EXPECT_EQ(review->state().verdict->headline, "second");
  EXPECT_EQ(review->judged(), "b");
  EXPECT_EQ(review->lastLoggedID(), logLines().back()["id"]);
}

TEST_F(ResultsReviewModel, RatingsKeepTheNoteOutOfTheApplicationLog) {
  serve(turnsScript({{kIterate}, {kIterate}}));
  LogCapture capture;
  auto review = model();
  // Nothing has been judged, so there is no id to attach a rating to: the call sets no flag and
  // writes no line.
  review->recordFeedback("good", std::nullopt);
  EXPECT_FALSE(review->feedbackGiven());
  EXPECT_TRUE(capture.lines.empty());

  run(*review, base, adapted);
  const std::string id = *review->lastLoggedID();
  review->recordFeedback("wrong", "");
  EXPECT_TRUE(review->feedbackGiven());
  EXPECT_EQ(messages(capture).back(), "user marked results verdict " + id + " wrong");
  auto lines = logLines();
  EXPECT_EQ(lines.back()["corrects"], id);
  EXPECT_EQ(lines.back()["rating"], "wrong");
  EXPECT_EQ(lines.back()["note"], "");

  run(*review, base, adapted);
  // A new verdict clears the rating state; otherwise the earlier "wrong" would pass for a rating
  // of this one.
  EXPECT_FALSE(review->feedbackGiven());
  review->recordFeedback("wrong", "private words");
  // The message is compared whole, so a note that leaked into it would fail here; the note belongs
  // in the assistant log alone.
  EXPECT_EQ(messages(capture).back(), "user marked results verdict " + *review->lastLoggedID() + " wrong");
  EXPECT_EQ(logLines().back()["note"], "private words");
}
