// The second opinion on the user's examples, through the stand-in Codex
// server: the sample it takes, the prompt it sends (and that it sends
// nothing until asked), the published verdict, the log lines, failures, a
// review overtaken by a reset or a newer request, and ratings.
#include <sys/stat.h>

#include <future>
#include <thread>

#include "ReviewModelSupport.h"
#include "assistant/CriticPrompt.h"
#include "assistant/DataReview.h"

using namespace testsupport;
using namespace assistant;

namespace {

// Row i carries its own index, so a sample can be checked by content alone. Every row, the last
// one too, ends with `eol`, and an `n` of 0 gives an empty string.
std::string lines(int n, const std::string& eol = "\n") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "{\"row\": " + std::to_string(i) + "}" + eol;
  return out;
}

// Builds the rows as sampleRows hands them back, without a line ending. The text must stay the
// same as what lines() writes, or every sample check fails.
std::vector<std::string> rowsAt(const std::vector<int>& indexes) {
  std::vector<std::string> out;
  for (int i : indexes) out.push_back("{\"row\": " + std::to_string(i) + "}");
  return out;
}

// The total of 30 matches the rows that SetUp writes. The figures come back as text in the quality
// prompt, such as "rows: 29 valid of 30; seq_max 128", so changing one here means changing that
// expectation as well.
ValidationReport sampleReport() {
  ValidationReport r;
  r.total = 30;
  r.valid = 29;
  r.seqMax = 128;
  r.maxChars = 400;
  r.overSeqHeuristic = 1;
  r.dropped = {{"empty answer", 1}};
  return r;
}

// The low issue comes first and "High" has a capital on purpose: the log line is expected to put
// near_duplicates/high before too_few_rows/low, so both the sorting by severity and the
// lower-casing are exercised.
const char* const kQuality =
    R"({"verdict": "fix_first", "rows_seen": 20, "fall_flat_risk": "",
        "issues": [{"code": "too_few_rows", "severity": "low", "evidence": "e1", "fix": "f1"},
                   {"code": "near_duplicates", "severity": "High", "evidence": "e2", "fix": "f2"}]})";
// The second problem has neither a row nor a kind. The reply must still be read, and the log line
// then lists only fabricated_field.
const char* const kValidity =
    R"({"ok": false, "checked": 2, "problems": [{"row": 1, "issue": "made up", "kind": "fabricated_field"},
                                               {"issue": "odd", "severity": "low"}]})";

// Declared by the test itself, so forOrigin has to accept an enum type that it cannot name and go
// by the enumerators.
enum class Origin { starter, generatedSeed, generatedFull, uploaded, recovered };

// Gives each test its own 30-row file. A test scripts the server with serve() first, then makes a
// model and runs reviews against it; prompts, log lines and backends made are then counted from
// the start of that test.
class DataReviewModel : public ReviewModelTest {
 protected:
  // The base runs first because the path below is built from `dir`, which this class does not set.
  void SetUp() override {
    ReviewModelTest::SetUp();
    data = dir / "examples" / "data.jsonl";
    writeFile(data, lines(30));
  }
  std::unique_ptr<DataReview> model() { return std::make_unique<DataReview>(backends(), log); }
  // Returns once the completion callback has fired, so the caller can read the final state
  // straight away. The callback is expected after a failure and for an empty path too. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void run(DataReview& review, DataReview::Kind kind, const fs::path& path, const std::string& schema = {},
           std::optional<ValidationReport> report = sampleReport(), std::optional<std::string> task = "receipts") {
    bool ended = false;
    review.review(kind, path.string(), schema, report, task, [&] { ended = true; });
    ASSERT_TRUE(spinUntil([&] { return ended; }));
  }
  fs::path data;
};

}  // namespace

// Pick i of a sample is row i * rows / limit in whole numbers. With 30 rows and a limit of 20,
// picks 0 to 4 are rows 0, 1, 3, 4 and 6.
TEST(DataReviewSample, PicksSpreadEvenlyInFileOrder) {
  app();
  fs::path dir = scratch();
  struct Case {
    int lines;
    size_t limit;
    std::vector<int> expected;
  };
  std::vector<int> every5, first40, all20;
  for (int i = 0; i < 100; i += 5) every5.push_back(i);
  for (int i = 0; i < 40; ++i) first40.push_back(i);
  for (int i = 0; i < 20; ++i) all20.push_back(i);
  // With 41 rows and a limit of 40 the last pick is 39 * 41 / 40 = 39, so the final row is the one
  // left out. A limit at or above the row count takes every row once, and a limit of 0 takes none.
  const std::vector<Case> cases = {
      {100, 20, every5},
      {30, 20, {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19, 21, 22, 24, 25, 27, 28}},
      {41, 40, first40},
      {20, 40, all20},
      {20, 20, all20},
      {20, 0, {}},
  };
  for (const Case& c : cases) {
    writeFile(dir / "rows.jsonl", lines(c.lines));
    EXPECT_EQ(DataReview::sampleRows(dir / "rows.jsonl", c.limit), rowsAt(c.expected))
        << c.lines << " lines, limit " << c.limit;
  }
}

TEST(DataReviewSample, BlankLinesAreSkippedAndCarriageReturnsEndLines) {
  app();
  fs::path dir = scratch();
  writeFile(dir / "a.jsonl", "  one \n\n \t \ntwo\t\n");
  // Only the line ending is removed. Spaces and tabs around a row's text are kept, since the rows
  // are shown as they stand in the file.
  EXPECT_EQ(DataReview::sampleRows(dir / "a.jsonl", 20), (std::vector<std::string>{"  one ", "two\t"}));
  // A file written on another system: one line per row, not one in all.
  writeFile(dir / "crlf.jsonl", "a\r\n \r\nb\r\nc");
  // The space before the second "\r\n" makes a blank line, not a row, and "c" counts although no
  // line ending follows it.
  EXPECT_EQ(DataReview::sampleRows(dir / "crlf.jsonl", 20), (std::vector<std::string>{"a", "b", "c"}));
  writeFile(dir / "blank.jsonl", " \n\t\n\r\n");
  EXPECT_TRUE(DataReview::sampleRows(dir / "blank.jsonl", 20).empty());
  // A missing file gives an empty sample and does not throw, the same result as a file of blank
  // lines.
  EXPECT_TRUE(DataReview::sampleRows(dir / "missing.jsonl", 20).empty());
}

TEST(DataReviewSample, RowsThatAreNotUtf8TextAreLeftOutAndCounted) {
  app();
  fs::path dir = scratch();
  // The byte e9 opens a multi-byte sequence in UTF-8 but a quote follows it, and ff and fe never
  // occur in UTF-8. The blank line between the rows must not be counted with these two.
  writeFile(dir / "mixed.jsonl", "{\"row\": 0}\n{\"row\": \"caf\xe9\"}\n \n{\"row\": 2}\n\xff\xfe\n{\"row\": 4}\n");
  // Starts at a wrong value to show that the count is set by the call and not added to.
  size_t notUtf8 = 99;
  EXPECT_EQ(DataReview::sampleRows(dir / "mixed.jsonl", 20, &notUtf8), rowsAt({0, 2, 4}));
  EXPECT_EQ(notUtf8, 2u);
  // The spread is over the rows that can be sent.
  EXPECT_EQ(DataReview::sampleRows(dir / "mixed.jsonl", 2, &notUtf8), rowsAt({0, 2}));
  writeFile(dir / "fine.jsonl", lines(3));
  EXPECT_EQ(DataReview::sampleRows(dir / "fine.jsonl", 20, &notUtf8), rowsAt({0, 1, 2}));
  // The count was 2 after the previous file, so a clean file has to write 0 and not leave the old
  // value.
  EXPECT_EQ(notUtf8, 0u);
}

TEST(DataReviewSample, OnlyARegularFileIsRead) {
  app();
  fs::path dir = scratch();
  const fs::path fifo = dir / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe with no writer would block a plain reader for good: asked on a
  // thread of its own, so that a reader that hangs fails the test in seconds.
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir}) {
    // Shared with the thread, because a failed wait below ends the test while the thread may still
    // be blocked; a promise on this stack would be gone by the time it was set.
    auto result = std::make_shared<std::promise<std::vector<std::string>>>();
    std::future<std::vector<std::string>> rows = result->get_future();
    // Detached because joining a reader that hangs would hang the test as well. The path is
    // captured by value for the same reason as the promise is shared.
    std::thread([result, path] { result->set_value(DataReview::sampleRows(path, 20)); }).detach();
    // A future taken from a promise does not block when destroyed, unlike one from std::async, so
    // the failure is reported at once. /dev/zero covers a source that never ends and never has a
    // newline.
    ASSERT_EQ(rows.wait_for(std::chrono::seconds(5)), std::future_status::ready) << path << " is still being read";
    EXPECT_TRUE(rows.get().empty()) << path;
  }
}

TEST(DataReviewKind, SeedOnlyForGeneratedSeedExamples) {
  EXPECT_EQ(DataReview::forOrigin(Origin::generatedSeed), DataReview::Kind::seed);
  for (Origin o : {Origin::starter, Origin::generatedFull, Origin::uploaded, Origin::recovered})
    EXPECT_EQ(DataReview::forOrigin(o), DataReview::Kind::full);
}

TEST_F(DataReviewModel, NothingLeavesUntilAskedThenTheQualityPromptIsSent) {
  serve(turnsScript({{kQuality}}));
  LogCapture capture;
  auto review = model();
  EXPECT_EQ(review->state().phase, DataReview::State::Phase::idle);
  EXPECT_EQ(review->kind(), DataReview::Kind::full);
  EXPECT_EQ(review->session().size(), 36u);
  EXPECT_FALSE(review->blocks());
  // Resetting an idle review must not start anything either. The wait that follows gives work
  // queued by mistake a chance to show before the record is checked.
  review->reset();
  spinFor(200);
  // No child started, so not a row of the file has left.
  EXPECT_TRUE(server->record().empty());
  EXPECT_EQ(backendsMade, 0);

  std::vector<DataReview::State::Phase> seen;
  // Notes the phase at the moment of each signal, so the check below proves there were exactly two
  // changes and that `running` was visible before `done`. Connected after the reset, which
  // therefore is not counted.
  QObject::connect(review.get(), &DataReview::stateChanged, [&] { seen.push_back(review->state().phase); });
  run(*review, DataReview::Kind::full, data);
  EXPECT_EQ(seen, (std::vector{DataReview::State::Phase::running, DataReview::State::Phase::done}));

  const std::vector<std::string> sample =
      rowsAt({0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19, 21, 22, 24, 25, 27, 28});
  ASSERT_EQ(prompts().size(), 1u);
  // Comparing with render() ties the prompt to the report, sample and task, but would also pass if
  // render() itself changed. The literal opening below pins the wording. Its numbers are places in
  // the sample, not in the file: [2] holds row 3.
  EXPECT_EQ(prompts()[0], CriticPrompt::render(CriticJob::quality(sampleReport(), sample, "receipts")));
  EXPECT_TRUE(prompts()[0].starts_with(
      "Judge whether this dataset is enough, and enough of the right kind.\n\n## What they are building\nreceipts"
      "\n\n## Validator report\nrows: 29 valid of 30; seq_max 128; longest row 400 chars\n"
      "over seq_max (heuristic): 1\ndropped: empty answer=1\n\n## Sample rows (20 of the dataset, indexed from 0)\n"
      "[0] {\"row\": 0}\n[1] {\"row\": 1}\n[2] {\"row\": 3}\n"));

  ASSERT_EQ(review->state().phase, DataReview::State::Phase::done);
  ASSERT_NE(review->verdict(), nullptr);
  EXPECT_EQ(review->validity(), nullptr);
  // A fix_first verdict blocks. The reply fills only the verdict, because a full review is a
  // quality job and leaves validity() null.
  EXPECT_EQ(review->blocks(), true);
  EXPECT_EQ(review->reviewedPath(), data.string());
  const CriticOutcome& outcome = *review->state().outcome;
  EXPECT_EQ(review->lastLoggedID(), outcome.logID);

  auto calls = logLines();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], outcome.logID);
  EXPECT_EQ(calls[0]["task"], "quality");
  EXPECT_EQ(calls[0]["session"], review->session());
  EXPECT_EQ(calls[0]["input"], prompts()[0]);

  // One line is logged when the review starts and one when it ends. The end line carries the same
  // id as the call log, which is how the two can be matched.
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "checking data.jsonl (quality)",
                "verdict fix_first \u00b7 rows 20 \u00b7 issues [near_duplicates/high too_few_rows/low] \u00b7 risk named"
                " \u00b7 900in/40out \u00b7 " +
                    std::to_string(outcome.latencyMS) + "ms \u00b7 codex:chatgpt " + outcome.promptVersion + "/" +
                    outcome.promptSHA + " \u00b7 id " + outcome.logID}));
}

TEST_F(DataReviewModel, ASeedReviewSendsTheContractAndFortyRows) {
  // The first turn has an empty third value, and its log line shows -1in/-1out where the quality
  // test shows 900in/40out: token counts that were not reported appear as -1, not as 0.
  serve(turnsScript({{kValidity, 0, std::nullopt}, {R"({"ok": true, "problems": []})"}}));
  LogCapture capture;
  writeFile(data, lines(50));
  writeFile(dir / "answer.schema.toml", "[extraction]\nname = \"receipt\"\n");
  auto review = model();
  run(*review, DataReview::Kind::seed, data, (dir / "answer.schema.toml").string(), std::nullopt);
  ASSERT_EQ(prompts().size(), 1u);
  std::vector<int> first40;
  // In spite of its name this is a spread over all 50 rows. Pick 3 is 150 / 40 = 3 and pick 4 is
  // 200 / 40 = 5, so row 4 is skipped and the last pick is row 48.
  for (int i = 0; i < 40; ++i) first40.push_back(i * 50 / 40);
  EXPECT_EQ(prompts()[0], CriticPrompt::render(CriticJob::validity("[extraction]\nname = \"receipt\"\n",
                                                                    rowsAt(first40), std::nullopt)));
  // The contract file goes in word for word, including its final newline, which is why three
  // newlines stand before the next heading. No report was passed, hence "(not run)".
  EXPECT_TRUE(prompts()[0].starts_with("Judge these rows.\n\n## Schema\n[extraction]\nname = \"receipt\"\n"
                                       "\n\n## Validator report\n(not run)\n\n## Rows (40 shown, indexed from 0)\n"));
  EXPECT_EQ(review->kind(), DataReview::Kind::seed);
  ASSERT_NE(review->validity(), nullptr);
  EXPECT_EQ(review->blocks(), true);
  const CriticOutcome& outcome = *review->state().outcome;
  EXPECT_EQ(messages(capture).at(0), "checking data.jsonl (validity)");
  EXPECT_EQ(messages(capture).at(1), "validity problems \u00b7 checked 2 \u00b7 problems [fabricated_field] \u00b7 "
                                     "-1in/-1out \u00b7 " +
                                         std::to_string(outcome.latencyMS) + "ms \u00b7 codex:chatgpt " +
                                         outcome.promptVersion + "/" + outcome.promptSHA + " \u00b7 id " +
                                         outcome.logID);

  // No contract path: the job carries no contract text.
  run(*review, DataReview::Kind::seed, data, "", std::nullopt);
  ASSERT_EQ(prompts().size(), 2u);
  EXPECT_TRUE(prompts()[1].starts_with(
      "Judge these rows.\n\n## Schema\n(none supplied \u2014 judge internal consistency only)\n\n"));
  EXPECT_EQ(review->blocks(), false);
  // Each review of this model logs two lines, so index 3 is the end of the second one. This reply
  // has no `checked` value, which is logged as -1.
  EXPECT_TRUE(messages(capture).at(3).starts_with("validity ok \u00b7 checked -1 \u00b7 no problems \u00b7 "));
}

TEST_F(DataReviewModel, TheSampleIsTakenOffTheGuiThreadAndRowsThatAreNotUtf8AreLeftOut) {
  serve(turnsScript({{kQuality}}));
  LogCapture capture;
  // c3 needs a continuation byte after it and 28 is a plain bracket, so this row is not UTF-8.
  // Five of the six rows remain, in file order.
  writeFile(data, lines(3) + "{\"row\": \"\xc3\x28\"}\n" + lines(2));
  auto review = model();
  bool ended = false;
  review->review(DataReview::Kind::full, data.string(), "", std::nullopt, "receipts", [&] { ended = true; });
  // The file is read on a worker: nothing has been sampled, nor a backend
  // made, by the time the request returns to the window.
  EXPECT_TRUE(review->isRunning());
  EXPECT_EQ(backendsMade, 0);
  ASSERT_TRUE(spinUntil([&] { return ended; }));

  ASSERT_EQ(review->state().phase, DataReview::State::Phase::done) << review->state().message;
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0], CriticPrompt::render(CriticJob::quality(std::nullopt, rowsAt({0, 1, 2, 0, 1}), "receipts")));
  // The note about skipped rows comes between the start line and the verdict, at index 1.
  EXPECT_EQ(messages(capture).at(1), "skipped 1 row that is not UTF-8 text");

  // A review reset before its sample was taken sends nothing.
  ended = false;
  review->review(DataReview::Kind::full, data.string(), "", std::nullopt, "receipts", [&] { ended = true; });
  // Called before the event loop runs again, so the worker's sample comes back to a review that is
  // no longer wanted. The callback must still fire, and the backend count stays at the 1 left by
  // the first review.
  review->reset();
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(review->state().phase, DataReview::State::Phase::idle);
  EXPECT_EQ(backendsMade, 1);
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(DataReviewModel, AnUnreadableReplyIsShownAsSuchAndTryingAgainAsksAgain) {
  serve(turnsScript({{"I cannot judge this."}, {kQuality}}));
  LogCapture capture;
  auto review = model();
  run(*review, DataReview::Kind::full, data);
  // A reply that cannot be read ends as done, not failed: the call took place and was logged, so
  // it has an id. With neither result filled in, it must not block.
  ASSERT_EQ(review->state().phase, DataReview::State::Phase::done);
  EXPECT_EQ(review->verdict(), nullptr);
  EXPECT_EQ(review->validity(), nullptr);
  EXPECT_FALSE(review->blocks());
  // A copy, because the second run replaces the outcome held in the state.
  const CriticOutcome first = *review->state().outcome;
  EXPECT_EQ(review->lastLoggedID(), first.logID);
  EXPECT_EQ(messages(capture).back(), "verdict unreadable (codex:chatgpt, " + first.promptVersion + "/" +
                                          first.promptSHA + ") \u2014 logged as id " + first.logID);
  EXPECT_EQ(logLines().at(0)["parse_ok"], false);

  run(*review, DataReview::Kind::full, data);  // "Try again"
  EXPECT_EQ(prompts().size(), 2u);
  // The same file gives the same sample, so asking again sends an identical prompt.
  EXPECT_EQ(prompts()[0], prompts()[1]);
  ASSERT_NE(review->verdict(), nullptr);
  EXPECT_NE(review->lastLoggedID(), first.logID);
}

TEST_F(DataReviewModel, FailuresShowTheirMessage) {
  serve(turnsScript({}, /*signedIn=*/false));
  LogCapture capture;
  auto review = model();

  // An empty path changes nothing at all.
  run(*review, DataReview::Kind::seed, "");
  EXPECT_EQ(review->state().phase, DataReview::State::Phase::idle);
  EXPECT_EQ(review->kind(), DataReview::Kind::full);
  EXPECT_TRUE(capture.lines.empty());

  // A file of blank lines: nothing to send, so nothing is sent.
  writeFile(dir / "blank.jsonl", "\n  \n");
  run(*review, DataReview::Kind::full, dir / "blank.jsonl");
  EXPECT_EQ(review->state().phase, DataReview::State::Phase::failed);
  EXPECT_EQ(review->state().message, "That file has no readable rows yet.");
  // A file without rows stays named as the reviewed path, whereas the signed-out failure below
  // leaves no path. No backend is made, because the sample is taken first.
  EXPECT_EQ(review->reviewedPath(), (dir / "blank.jsonl").string());
  EXPECT_EQ(backendsMade, 0);
  EXPECT_TRUE(server->record().empty());

  run(*review, DataReview::Kind::full, data);
  EXPECT_EQ(review->state().phase, DataReview::State::Phase::failed);
  const std::string signedOut = "Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first.";
  EXPECT_EQ(review->state().message, signedOut);
  EXPECT_FALSE(review->reviewedPath());
  EXPECT_FALSE(review->lastLoggedID());
  EXPECT_FALSE(review->blocks());
  EXPECT_EQ(messages(capture).back(), "failed: " + signedOut);
  EXPECT_TRUE(prompts().empty());
  // No prompt went out, so there is no call to log and no id to rate.
  EXPECT_TRUE(logLines().empty());

  // A backend that cannot be made fails the same way.
  DataReview broken([]() -> std::shared_ptr<AssistantBackend> { throw std::runtime_error("no backend here"); }, log);
  run(broken, DataReview::Kind::full, data);
  EXPECT_EQ(broken.state().message, "no backend here");
  EXPECT_EQ(messages(capture).back(), "failed: no backend here");
}

TEST_F(DataReviewModel, AReviewOvertakenByAResetOrANewerRequestIsDropped) {
  serve(turnsScript({{kQuality, 400}, {kValidity, 400}, {R"({"ok": true, "problems": []})"}}));
  auto review = model();

  bool ended = false;
  review->review(DataReview::Kind::full, data.string(), "", std::nullopt, std::nullopt, [&] { ended = true; });
  EXPECT_TRUE(review->isRunning());
  // Wait for the backend before resetting: a reset that comes before the sample is ready sends
  // nothing, and then the log line expected below would not exist.
  ASSERT_TRUE(spinUntil([&] { return backendsMade == 1; }));  // its sample is on its way
  review->reset();  // the user chose another file
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(review->state().phase, DataReview::State::Phase::idle);
  EXPECT_FALSE(review->lastLoggedID());
  EXPECT_FALSE(review->blocks());
  EXPECT_EQ(logLines().size(), 1u);  // the call itself is still on record

  // Asked twice: the first answer is not the one shown.
  bool firstEnded = false, secondEnded = false, runningWhenFirstEnded = false;
  review->review(DataReview::Kind::seed, data.string(), "", std::nullopt, std::nullopt, [&] {
    firstEnded = true;
    // Read inside the first callback to show that the end of the overtaken request leaves the
    // newer one running and does not settle the shared state.
    runningWhenFirstEnded = review->isRunning();
  });
  ASSERT_TRUE(spinUntil([&] { return backendsMade == 2; }));
  review->review(DataReview::Kind::seed, data.string(), "", std::nullopt, std::nullopt, [&] { secondEnded = true; });
  ASSERT_TRUE(spinUntil([&] { return firstEnded && secondEnded; }));
  EXPECT_TRUE(runningWhenFirstEnded);
  ASSERT_NE(review->validity(), nullptr);
  // The overtaken request was scripted with `ok` false and the newer one with true, so this tells
  // which of the two answers was published.
  EXPECT_TRUE(review->validity()->ok);
  EXPECT_EQ(review->lastLoggedID(), logLines().back()["id"]);
}

TEST_F(DataReviewModel, RatingsReferToTheLoggedCall) {
  serve(turnsScript({{kQuality}, {kQuality}}));
  LogCapture capture;
  auto review = model();
  // With no logged call there is no id to refer to, so the rating is dropped without a log line.
  review->recordFeedback("good", std::nullopt);  // nothing rated yet
  EXPECT_FALSE(review->feedbackGiven());
  EXPECT_TRUE(capture.lines.empty());

  run(*review, DataReview::Kind::full, data);
  const std::string id = *review->lastLoggedID();
  review->recordFeedback("wrong", "");
  EXPECT_TRUE(review->feedbackGiven());
  EXPECT_EQ(messages(capture).back(), "user marked verdict " + id + " wrong: ");
  // Hides the lines() helper for the rest of this test. A rating is appended as a line of its own
  // that points back through `corrects`; the line of the call stays as it was, which makes two.
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["corrects"], id);
  EXPECT_EQ(lines[1]["rating"], "wrong");
  EXPECT_FALSE(lines[1].contains("note"));

  run(*review, DataReview::Kind::full, data);  // a new review opens the rating again
  EXPECT_FALSE(review->feedbackGiven());
  review->recordFeedback("good", std::nullopt);
  EXPECT_EQ(messages(capture).back(), "user marked verdict " + *review->lastLoggedID() + " good");
  // A second rating of the same review is accepted and logged again, now with a note.
  review->recordFeedback("wrong", "the totals are right");
  EXPECT_EQ(logLines().back()["note"], "the totals are right");

  review->reset();
  EXPECT_FALSE(review->feedbackGiven());
  EXPECT_FALSE(review->lastLoggedID());
  EXPECT_FALSE(review->reviewedPath());
  EXPECT_EQ(review->kind(), DataReview::Kind::full);
}
