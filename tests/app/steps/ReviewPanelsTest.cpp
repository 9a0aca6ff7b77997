// The two second-opinion cards on the offscreen platform: what each shows
// in every state of its review model, which verdict parts appear when, that
// their buttons ask for a review only through the step's callback (so no
// example is sent before the user presses one), and the rating block.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <deque>
#include <utility>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/steps/data/DataReviewPanel.h"
#include "app/steps/score/ResultsPanel.h"
#include "app/theme/LabControls.h"
#include "app/theme/TextBlock.h"
#include "assistant/AssistantLog.h"
#include "assistant/Host.h"

// Readable failures: texts rather than bytes.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace app;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The directory is named after the running test, as in "ReviewPanels.DataCardRatings", and is
// emptied first. Without that, lines left in the log by an earlier run would upset the tests that
// count or index them.
fs::path scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(APP_TEST_SCRATCH) / (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The condition is tested before the clock, so one that already holds returns true even after a
// slow start. A false return means more than guardMs passed, and callers assert on it so that a
// hang becomes a test failure.
bool spinUntil(const std::function<bool()>& done, int guardMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > guardMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // processEvents leaves deleteLater requests pending when no event loop is running, as in a test
  // body. Sending them here destroys discarded widgets, which a later findChildren could otherwise
  // still list.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

// Answers each request with the next scripted text, from the event loop.
struct Backend : assistant::AssistantBackend {
  std::deque<std::string> replies;
  // The requests in arrival order. A held request is counted while it waits and still counts once
  // after release(), because its entry is taken out before complete() adds it again.
  std::vector<assistant::AssistantRequest> requests;
  // While set, requests wait for release().
  bool hold = false;
  std::vector<std::function<void()>> held;
  // The list is moved out before the loop, so an answer that leads to another request cannot
  // change the vector being walked. Clearing hold first lets the replayed complete() go on to the
  // reply instead of queuing itself again.
  void release() {
    hold = false;
    for (auto& answer : std::exchange(held, {})) answer();
  }
  std::string id() const override { return "test:panel"; }
  void complete(const assistant::AssistantRequest& r,
                assistant::Callback<assistant::AssistantRawResponse> done) override {
    requests.push_back(r);
    if (hold) {
      // The request and its callback are captured by value, since the reference passed to
      // complete() may be gone by the time release() runs.
      held.push_back([this, r, done] {
        hold = false;
        requests.pop_back();
        complete(r, done);
      });
      return;
    }
    // The reply is taken when the request goes through, not when the timer fires, so scripted
    // texts match requests in order. An empty queue leaves it unset, which turns the answer into a
    // failure.
    std::optional<std::string> reply;
    if (!replies.empty()) reply = replies.front(), replies.pop_front();
    // A zero timer delivers the answer after complete() has returned, so the review model is not
    // called back from inside its own request.
    QTimer::singleShot(0, [reply, done] {
      // The text of this exception is what the cards print, so the failure tests compare against
      // the same words.
      if (!reply) return done(assistant::Result<assistant::AssistantRawResponse>::failure(
                         std::make_exception_ptr(std::runtime_error("Codex is not signed in."))));
      assistant::AssistantRawResponse raw;
      raw.text = *reply;
      done(assistant::Result<assistant::AssistantRawResponse>::success(raw));
    });
  }
};

// What a person sees in the card: the texts of visible labels, text blocks
// and buttons, in widget order.
QStringList shown(QWidget* root) {
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // The panels in these tests are not put on screen, so isVisible() would be false throughout.
    // isVisibleTo asks instead whether the widget would show if the root did.
    if (!w->isVisibleTo(root)) continue;
    // The LabLabel test sits inside the QLabel branch because it is the narrower type; such a
    // caption is compared by its source text rather than by what text() returns.
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (auto* caption = qobject_cast<LabLabel*>(w))
        out << caption->sourceText();
      else
        out << l->text();
    } else if (auto* t = qobject_cast<TextBlock*>(w)) {
      out << t->text();
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      out << b->text();
    }
  }
  return out;
}

QList<QAbstractButton*> buttons(QWidget* root) {
  QList<QAbstractButton*> out;
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root)) out << b;
  return out;
}

// Matches the whole title or the object name, so "Again" does not find "Check again". Object names
// tell apart the two retry buttons, which both read "Try again". The first match in child order
// wins, and null means no visible button fits.
QAbstractButton* button(QWidget* root, const QString& titleOrId) {
  for (auto* b : buttons(root))
    if (b->text() == titleOrId || b->objectName() == titleOrId) return b;
  return nullptr;
}

int visibleNamed(QWidget* root, const QString& name) {
  int n = 0;
  for (QWidget* w : root->findChildren<QWidget*>(name))
    if (w->isVisibleTo(root)) ++n;
  return n;
}

// A failed assertion here leaves press() but not the test that called it; the failure is recorded
// and the caller goes on.
void press(QWidget* root, const QString& titleOrId) {
  QAbstractButton* b = button(root, titleOrId);
  ASSERT_NE(b, nullptr) << titleOrId.toStdString() << " in " << shown(root).join(" | ").toStdString();
  // The click runs its handlers before returning, and the events sent afterwards may destroy the
  // button, so b is not touched again. Those events can also deliver a scripted reply, which is
  // why tests of the reading state set hold first.
  b->click();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Waits for the log's pending writes before opening the file, or the newest entry could be
// missing. There is one JSON object per line, and json::parse throws on a line that is not whole.
std::vector<json> logLines(const assistant::AssistantLog& log) {
  log.waitForPendingWrites();
  std::vector<json> out;
  std::ifstream in(log.url());
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class ReviewPanels : public ::testing::Test {
 protected:
  // The review models receive a function that returns the backend, not the backend itself, and
  // both write to the same log file in the test's own directory. The two rows of data.jsonl are
  // what the data review reads.
  void SetUp() override {
    dir = scratch();
    assistant::host().resources = fs::path(CORVANE_RESOURCES);
    log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
    std::ofstream(dir / "data.jsonl") << "{\"messages\": 1}\n{\"messages\": 2}\n";
    data = std::make_shared<assistant::DataReview>([this] { return backend; }, log);
    results = std::make_shared<assistant::ResultsReview>([this] { return backend; }, log);
  }
  // The host settings live outside the fixture, so the path set in SetUp would otherwise stay in
  // place for later tests.
  void TearDown() override { assistant::host().resources.reset(); }

  // The Data step's run action: the current file, reviewed at once.
  CriticPanel* dataPanel(assistant::DataReview::Kind kind = assistant::DataReview::Kind::full) {
    auto* panel = new CriticPanel(data, [this, kind] {
      ++runs;
      data->review(kind, (dir / "data.jsonl").string(), "", std::nullopt, std::nullopt);
    });
    panel->resize(640, 900);
    // The fixture owns one panel at a time: making another destroys the one before, and pointers
    // to it must not be used after that.
    owned.reset(panel);
    return panel;
  }
  ResultsPanel* resultsPanel() {
    auto* panel = new ResultsPanel(results, [this] {
      ++runs;
      assistant::ResultsReview::Scores adapted;
      adapted.rows = 3;
      // The scores are fixed because these tests check how a reply is shown; what the card prints
      // comes from the scripted reply.
      results->review(std::nullopt, adapted, {}, 12, std::nullopt, std::nullopt);
    });
    panel->resize(640, 900);
    owned.reset(panel);
    return panel;
  }
  // Presses a run button with `reply` scripted and waits for the verdict.
  void answer(QWidget* panel, const QString& runButton, const std::string& reply) {
    backend->replies.push_back(reply);
    press(panel, runButton);
    ASSERT_TRUE(spinUntil([&] { return !data->isRunning() && !results->isRunning(); }));
  }

  fs::path dir;
  std::shared_ptr<assistant::AssistantLog> log;
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  std::shared_ptr<assistant::DataReview> data;
  std::shared_ptr<assistant::ResultsReview> results;
  // Declared after the models and the log, so it is destroyed before them, and the panel is gone
  // while what its run action uses still exists.
  std::unique_ptr<QWidget> owned;
  int runs = 0;
};

// The idle texts for a full review and a seed review share their first sentence and differ in the
// second, so a test that compares them whole can tell which kind the card speaks of.
const QString kFullIdle =
    "The checks above tell you the file loads. This reads the examples themselves and tells you whether there are "
    "enough of the right kind \u2014 and how they'd let you down once real inputs arrive.";
const QString kSeedIdle =
    "The checks above tell you the file loads. This reads each example and tells you whether the answer is actually "
    "right for the input it is paired with.";

}  // namespace

// ---- the data review card

TEST_F(ReviewPanels, DataCardSendsNothingUntilAskedAndShowsWhileItReads) {
  CriticPanel* panel = dataPanel();
  EXPECT_EQ(shown(panel), (QStringList{"A second opinion on your examples", kFullIdle, "Read my examples",
                                       "Sends a sample through your signed-in ChatGPT Codex account."}));
  spinUntil([] { return true; });
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(runs, 0);

  backend->replies.push_back(R"({"verdict": "train", "issues": []})");
  // With the reply held back, the card stays in its reading state for the checks below; otherwise
  // press() could return with the verdict already in.
  backend->hold = true;
  press(panel, "Read my examples");
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(data->isRunning());
  EXPECT_EQ(shown(panel), (QStringList{"A second opinion on your examples", "Reading your examples\u2026"}));
  // With no button on the card while it reads, a second review cannot be started from it.
  EXPECT_TRUE(buttons(panel).isEmpty());
  backend->release();
  ASSERT_TRUE(spinUntil([&] { return !data->isRunning(); }));
  ASSERT_EQ(backend->requests.size(), 1u);
  // Rows are numbered from 0 in the request, so the second line of data.jsonl appears as [1].
  EXPECT_NE(backend->requests[0].user.find("[1] {\"messages\": 2}"), std::string::npos);
  EXPECT_EQ(shown(panel), (QStringList{"A second opinion on your examples", "Good enough to train on", "Check again",
                                       "Was this right?", "Yes", "No"}));

  // A reset for a new file brings the offer back, in the words of the last kind.
  data->reset();
  EXPECT_EQ(shown(panel).at(1), kFullIdle);
  // This also destroys the first card. The idle words follow the kind last reviewed, so the seed
  // text is expected after a seed review has run and been reset.
  CriticPanel* seed = dataPanel(assistant::DataReview::Kind::seed);
  answer(seed, "Read my examples", R"({"ok": true, "problems": []})");
  data->reset();
  EXPECT_EQ(shown(seed).at(1), kSeedIdle);
}

TEST_F(ReviewPanels, QualityVerdictParts) {
  struct Case {
    std::string reply;
    QStringList expected;
  };
  // The first case has an unfamiliar verdict word, which falls back to "Worth fixing first", a
  // singular "1 example", and empty parts that show nothing. In the second, the issues arrive as
  // low, "weird", high and are shown as high, "weird", low, so an unknown severity sorts between
  // the two. A rows_seen of 0 still gives a count.
  const std::vector<Case> cases = {
      {R"({"verdict": "unknown", "rows_seen": 1, "issues": [], "fall_flat_risk": "", "strengths": []})",
       {"Worth fixing first", "read 1 example", "Check again", "Was this right?", "Yes", "No"}},
      {R"({"verdict": "fix_first", "rows_seen": 0, "fall_flat_risk": "It will guess totals.",
           "issues": [{"code": "too_few_rows", "severity": "low", "evidence": "Only 2 rows.", "fix": "Add more."},
                      {"code": "x", "severity": "weird", "evidence": "Odd one.", "fix": "Look."},
                      {"code": "near_duplicates", "severity": "high", "evidence": "Rows repeat.", "fix": "Vary."}],
           "strengths": ["Clean JSON.", "Real receipts."]})",
       {"Worth fixing first", "read 0 examples", "Check again", "It will guess totals.", "Rows repeat.", "Vary.",
        "Odd one.", "Look.", "Only 2 rows.", "Add more.", "Clean JSON.", "Real receipts.", "Was this right?", "Yes",
        "No"}},
  };
  CriticPanel* panel = dataPanel();
  for (const Case& c : cases) {
    // The button reads "Read my examples" before the first verdict and "Check again" after it, so
    // the title to press depends on the model's phase.
    answer(panel, data->state().phase == assistant::DataReview::State::Phase::idle ? "Read my examples" : "Check again",
           c.reply);
    EXPECT_EQ(shown(panel).mid(1), c.expected) << c.reply;
  }
  EXPECT_EQ(visibleNamed(panel, "review.risk"), 1);
  // A screen reader reads every painted text block.
  for (auto* block : panel->findChildren<TextBlock*>())
    if (block->isVisibleTo(panel)) EXPECT_EQ(block->accessibleName(), block->text());

  // Twelve issues, e0 to e11, must all be listed. This reply has no rows_seen and no strengths, so
  // those parts have to vanish, unlike the rows_seen of 0 above, which is shown.
  std::string many = R"({"verdict": "fix_first", "issues": [)";
  for (int i = 0; i < 12; ++i)
    many += std::string(i ? "," : "") + R"({"code": "label_noise", "severity": "medium", "evidence": "e)" +
            std::to_string(i) + R"(", "fix": "f"})";
  answer(panel, "Check again", many + "]}");
  EXPECT_EQ(visibleNamed(panel, "review.issue"), 12);
  EXPECT_EQ(visibleNamed(panel, "review.readCount"), 0);
  EXPECT_EQ(visibleNamed(panel, "review.strengths"), 0);
}

TEST_F(ReviewPanels, ValidityVerdictDetailLines) {
  CriticPanel* panel = dataPanel(assistant::DataReview::Kind::seed);
  // Problem rows count from 0 and are shown from 1, so row 0 reads "example 1" and row 4 "example
  // 5". A problem with neither row nor field gets no detail line, while an empty field name still
  // gives "field ". The closing "Nothing to fix" line follows ok, even with problems listed.
  answer(panel, "Read my examples",
         R"({"ok": true, "checked": 4, "note": "Mostly fine.", "problems": [
              {"row": 0, "field": "total", "issue": "a", "severity": "high"},
              {"field": "total", "issue": "b"},
              {"row": 4, "issue": "c"},
              {"issue": "d"},
              {"field": "", "issue": "e"}]})");
  EXPECT_EQ(shown(panel).mid(1),
            (QStringList{"Every example checks out", "read 4 examples", "Check again", "Mostly fine.", "a",
                         "example 1 \u00b7 field total", "b", "field total", "c", "example 5", "d", "e", "field ",
                         "Nothing to fix. The next step expands this pattern into the full training set.",
                         "Was this right?", "Yes", "No"}));
  answer(panel, "Check again", R"({"ok": false, "problems": [{"issue": "wrong total", "row": 1}]})");
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"Some examples need fixing", "Check again", "wrong total", "example 2",
                                              "Was this right?", "Yes", "No"}));
}

TEST_F(ReviewPanels, DataCardFailuresOfferTryAgain) {
  CriticPanel* panel = dataPanel();
  press(panel, "Read my examples");  // nothing scripted: the backend fails
  ASSERT_TRUE(spinUntil([&] { return !data->isRunning(); }));
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"Codex is not signed in.", "Try again"}));
  ASSERT_NE(button(panel, "review.retry"), nullptr);

  // A reply that is not JSON leads to a different state from a failed request: its retry button
  // has another object name, and no rating is offered because there is no verdict to rate.
  answer(panel, "review.retry", "no JSON here");
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"The reply came back in a shape we couldn't read. It's been logged.",
                                              "Try again"}));
  EXPECT_EQ(visibleNamed(panel, "review.rating"), 0);
  answer(panel, "review.retryUnparsed", R"({"verdict": "train", "issues": []})");
  EXPECT_EQ(shown(panel).at(1), "Good enough to train on");
  // Three presses, three runs: the first reading and the two kinds of retry all go through the
  // same run action.
  EXPECT_EQ(runs, 3);
}

TEST_F(ReviewPanels, DataCardRatings) {
  CriticPanel* panel = dataPanel();
  answer(panel, "Read my examples", R"({"verdict": "train", "issues": []})");
  press(panel, "Yes");
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"Good enough to train on", "Check again", "Thanks \u2014 noted."}));
  auto lines = logLines(*log);
  // The review's answer writes the first line and the rating the second, so the rating is an entry
  // of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["rating"], "good");

  answer(panel, "Check again", R"({"verdict": "train", "issues": []})");
  press(panel, "No");
  EXPECT_TRUE(panel->writingNote());
  // The title, the verdict and "Check again" come first, so the rating block starts at index 3.
  EXPECT_EQ(shown(panel).mid(3), (QStringList{"What should it have said?", "Save", "Cancel"}));
  auto* editor = panel->findChild<QPlainTextEdit*>("review.note");
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, "too kind");
  // Cancelling drops the typed words, so pressing "No" again opens an empty editor.
  press(panel, "Cancel");
  EXPECT_EQ(panel->note(), "");
  press(panel, "No");
  // Looked up afresh, because the earlier editor may have been destroyed when the note was
  // cancelled.
  editor = panel->findChild<QPlainTextEdit*>("review.note");
  EXPECT_EQ(editor->toPlainText(), "");
  QTest::keyClicks(editor, "too kind");
  press(panel, "Save");
  EXPECT_EQ(shown(panel).back(), "Thanks \u2014 noted.");
  EXPECT_EQ(logLines(*log).back()["note"], "too kind");
  EXPECT_EQ(panel->note(), "too kind");

  // The next verdict can be rated again, and the note is still there.
  answer(panel, "Check again", R"({"verdict": "train", "issues": []})");
  press(panel, "No");
  EXPECT_EQ(panel->findChild<QPlainTextEdit*>("review.note")->toPlainText(), "too kind");
}

// ---- the results card

TEST_F(ReviewPanels, ResultsCardStates) {
  ResultsPanel* panel = resultsPanel();
  EXPECT_EQ(shown(panel),
            (QStringList{"Is this good enough to ship?",
                         "The numbers above say what happened. This says what they mean \u2014 including whether "
                         "anything got worse while the headline went up.",
                         "Read my results"}));
  EXPECT_TRUE(backend->requests.empty());

  backend->replies.push_back(R"({"verdict": "ship", "headline": "Ship it."})");
  backend->hold = true;
  press(panel, "Read my results");
  EXPECT_EQ(shown(panel), (QStringList{"Is this good enough to ship?", "Reading your results\u2026"}));
  EXPECT_TRUE(buttons(panel).isEmpty());
  backend->release();
  ASSERT_TRUE(spinUntil([&] { return !results->isRunning(); }));
  // The least a verdict shows: header, headline, rating.
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"Good to ship", "Again", "Ship it.", "Was this right?", "Yes", "No"}));

  // Valid JSON without a verdict is treated as unreadable, even though a headline is present.
  answer(panel, "Again", R"({"headline": "no verdict word"})");
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"The verdict came back in a shape we couldn't read. It's been logged.",
                                              "Try again"}));
  // Nothing is scripted for this press, so the backend fails and the card moves from the
  // unreadable state to the failure text.
  press(panel, "Try again");
  ASSERT_TRUE(spinUntil([&] { return !results->isRunning(); }));
  EXPECT_EQ(shown(panel).mid(1), (QStringList{"Codex is not signed in.", "Try again"}));
  EXPECT_EQ(runs, 3);
}

TEST_F(ReviewPanels, ResultsVerdictParts) {
  ResultsPanel* panel = resultsPanel();
  answer(panel, "Read my results",
         R"({"verdict": "dont_ship", "headline": "Worse where it matters.", "gain_within_noise": true,
             "what_improved": [{"metric": "valid JSON", "from": "50%", "to": "100%"}],
             "what_regressed": [{"metric": "total", "from": "90%", "to": "80%"}, {"metric": "total", "from": "1", "to": "0"}],
             "why": "Totals slipped.", "next_lever": "none_ship_it", "eval_trustworthy": false})");
  // What got worse is listed before what got better, though the reply gives them the other way
  // round. Two regressions of the same metric stay separate entries.
  EXPECT_EQ(shown(panel).mid(1),
            (QStringList{"Don't ship this yet", "difference is within the noise", "Again", "Worse where it matters.",
                         "WHAT GOT WORSE", "total", "90% \u2192 80%", "total", "1 \u2192 0", "WHAT GOT BETTER",
                         "valid JSON", "50% \u2192 100%", "Totals slipped.", "Nothing to change \u2014 this is ready.",
                         "Worth knowing: the set these numbers came from may flatter the model. Numbers from data "
                         "that looks like the training data usually do.",
                         "Was this right?", "Yes", "No"}));

  struct Case {
    std::string verdict;
    QString chip;
  };
  // Verdict words are matched by case: "ship" gives "Good to ship", while "Ship" falls to "Had a
  // look". The lever "shrug" has no advice, so no line appears for it, nor for the empty list and
  // the empty why.
  for (const Case& c : std::vector<Case>{{"ship", "Good to ship"},
                                         {"iterate", "Nearly \u2014 worth another pass"},
                                         {"Ship", "Had a look"}}) {
    answer(panel, "Again",
           R"({"verdict": ")" + c.verdict +
               R"(", "headline": "h", "what_regressed": [], "gain_within_noise": false, "next_lever": "shrug",
                   "eval_trustworthy": true, "why": ""})");
    EXPECT_EQ(shown(panel).mid(1), (QStringList{c.chip, "Again", "h", "Was this right?", "Yes", "No"}));
  }
  // Checks that the levers the assistant may name all have advice text, so a lever added without
  // its advice fails here.
  EXPECT_EQ(ResultsPanel::leverAdvice().size(), 12u);
  for (const std::string& lever : assistant::IssueCode::levers())
    EXPECT_EQ(ResultsPanel::leverAdvice().count(lever), 1u) << lever;
}

TEST_F(ReviewPanels, ResultsCardRatings) {
  ResultsPanel* panel = resultsPanel();
  answer(panel, "Read my results", R"({"verdict": "iterate", "headline": "h"})");
  press(panel, "No");
  // This card also shows a headline, so its rating block starts at index 4, one later than on the
  // data card.
  EXPECT_EQ(shown(panel).mid(4), (QStringList{"What should it have said?", "Save", "Cancel"}));
  press(panel, "Save");  // an empty note is still a note
  EXPECT_EQ(shown(panel).back(), "Thanks \u2014 noted.");
  auto line = logLines(*log).back();
  // "No" is stored as "wrong" and "Yes" as "good".
  EXPECT_EQ(line["rating"], "wrong");
  EXPECT_EQ(line["note"], "");

  answer(panel, "Again", R"({"verdict": "iterate", "headline": "h"})");
  press(panel, "No");
  QTest::keyClicks(panel->findChild<QPlainTextEdit*>("review.note"), "wrong lever");
  press(panel, "Cancel");
  EXPECT_EQ(panel->note(), "");
  // A cancelled note leaves the verdict unrated, so "Yes" can still be pressed and becomes the
  // last line of the log.
  press(panel, "Yes");
  EXPECT_EQ(logLines(*log).back()["rating"], "good");
  EXPECT_EQ(shown(panel).back(), "Thanks \u2014 noted.");
}
