// Pictures of the two second-opinion cards in each of their states, on the
// window background at the width a step gives them.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <deque>
#include <fstream>

#include "app/steps/data/DataReviewPanel.h"
#include "app/steps/score/ResultsPanel.h"
#include "AppTestSupport.h"
#include "Shots.h"
#include "app/theme/LabControls.h"
#include "assistant/AssistantLog.h"
#include "assistant/Host.h"

namespace {

namespace fs = std::filesystem;
using namespace app;

// Answers with the next scripted text; with none left, never answers, so
// the card stays in its running state.
struct Backend : assistant::AssistantBackend {
  // The pictures below set this just before a click. The text "!fail" is a marker: it is turned
  // into a failed result instead of being handed on as an answer.
  std::deque<std::string> replies;
  std::string id() const override { return "shots"; }
  // With an empty queue `done` is dropped without being called, so no result reaches the review
  // until something else ends it or starts it anew.
  void complete(const assistant::AssistantRequest&, assistant::Callback<assistant::AssistantRawResponse> done) override {
    if (replies.empty()) return;
    std::string reply = replies.front();
    replies.pop_front();
    // The zero timer delivers the answer from the event loop, after this call has returned, as a
    // real backend would. `reply` and `done` are captured by value because the locals are gone by
    // then.
    QTimer::singleShot(0, [reply, done] {
      if (reply == "!fail")
        return done(assistant::Result<assistant::AssistantRawResponse>::failure(std::make_exception_ptr(
            std::runtime_error("Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first."))));
      assistant::AssistantRawResponse raw;
      raw.text = reply;
      done(assistant::Result<assistant::AssistantRawResponse>::success(raw));
    });
  }
};

// Runs the event loop while `busy` holds, for ten seconds at most. A timeout is not reported: the
// next picture then simply shows the card as it stands.
void waitWhile(const std::function<bool()>& busy) {
  QElapsedTimer clock;
  clock.start();
  while (busy() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // processEvents() does not by itself deliver deferred deletes posted from here, so widgets given
  // to deleteLater() would still be children of the card, to be found by click() and drawn.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Adding the card to the layout makes the background its parent, so deleting the returned page
// deletes the card too. The stretch below keeps the card at its own height, which fit() relies on
// to find where it ends.
QWidget* page(QWidget* card) {
  auto* background = new LabBackground;
  auto* column = new QVBoxLayout(background);
  column->setContentsMargins(28, 28, 28, 28);
  column->addWidget(card);
  column->addStretch(1);
  background->resize(700, 560);
  // Shown (offscreen), so that its layout follows each change of the card.
  background->show();
  return background;
}

// Finds a button by its text, not its object name, and presses the first match visible within
// `root`. Without a match nothing is pressed and nothing is said, so a changed label shows up as a
// picture of the previous state.
void click(QWidget* root, const QString& title) {
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root) && b->text() == title) {
      // A click can rebuild the card and delete buttons that are still in the list, so the loop
      // ends before it touches another pointer from it.
      b->click();
      break;
    }
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Sizes the page to its card before the picture: laid out tall first, so
// the card takes the height its wrapped texts need, then cut below it.
void fit(QWidget* page) {
  page->resize(700, 2000);
  // Each level of nested layout settles in its own round of posted events.
  for (int i = 0; i < 12; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  int bottom = 0;
  // Direct children only, because their geometry is in the page's own coordinates; that of deeper
  // widgets is relative to their parents.
  for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child->isVisible() || child->isVisibleTo(page)) bottom = std::max(bottom, child->geometry().bottom());
  // bottom() is the last pixel row inside the card, so 29 is that one row plus the 28 pixel
  // margin. A card at y 28 that is 300 high has bottom 327, and the page becomes 356 high: 28 +
  // 300 + 28.
  page->resize(700, bottom + 29);
}

// Holds one issue of each severity. JSON allows no raw line break inside a string, so the lines of
// these raw literals break between members and not within a sentence.
const char* const kQuality = R"({"verdict": "fix_first", "rows_seen": 20,
  "fall_flat_risk": "Every receipt here is clean and typed. Real ones arrive crumpled and photographed, and the model has never seen a total it had to hunt for.",
  "issues": [
    {"code": "no_abstention_examples", "severity": "high", "evidence": "No row has a blank field: every receipt names a vendor, a date and a total.", "fix": "Add receipts with a field missing and leave that answer blank."},
    {"code": "templated_phrasing", "severity": "medium", "evidence": "Rows 2, 5 and 9 share the same layout, word for word.", "fix": "Write some receipts the way other shops print them."},
    {"code": "too_few_rows", "severity": "low", "evidence": "30 rows is thin for five fields.", "fix": "Aim for a hundred or more."}],
  "strengths": ["Answers match the contract exactly.", "Totals are written the same way throughout."]})";

// The last problem has no row, field or kind, so the picture also covers an entry about the set as
// a whole.
const char* const kValidity = R"({"ok": false, "checked": 40, "note": "Most answers are right; two were made up.",
  "problems": [
    {"row": 3, "field": "total", "issue": "The total says 41.20 but the receipt shows 14.20.", "kind": "contradicts_input", "severity": "high"},
    {"row": 11, "field": "vendor", "issue": "The vendor is not named anywhere in the input.", "kind": "fabricated_field", "severity": "medium"},
    {"issue": "Dates mix two formats across the set.", "severity": "low"}]})";

// The percentages fit the eight rows the text speaks of: 37.5% is 3 of 8, 75% is 6 of 8 and 62.5%
// is 5 of 8. The headline rounds the first to 38%.
const char* const kResults = R"({"verdict": "iterate", "headline": "Field accuracy rose from 38% to 75%, but it now fills in totals that aren't there.",
  "gain_within_noise": true,
  "what_regressed": [{"metric": "made something up where the answer was blank", "from": "25%", "to": "50%"}],
  "what_improved": [{"metric": "field accuracy", "from": "37.5%", "to": "75.0%"}, {"metric": "valid JSON", "from": "62.5%", "to": "100%"}],
  "why": "Eight held-out rows is too few to tell a real gain from luck, and the one regression is the kind users notice.",
  "next_lever": "add_abstention_examples", "eval_trustworthy": false})";

}  // namespace

// Each picture starts from the state the one before it left, so the steps cannot be reordered
// freely: "Try again" needs a failure first, and "Save" needs the note opened by "No".
CORVANE_SHOTS(review) {
  QTemporaryDir scratch;
  const fs::path dir = scratch.path().toStdString();
  assistant::host().resources = fs::path(CORVANE_RESOURCES);
  auto log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
  // One backend serves both cards. Whichever review asks next takes the front reply, so the queue
  // is set for one request at a time.
  auto backend = std::make_shared<Backend>();
  {
    std::ofstream rows(dir / "data.jsonl");
    // The rows are not real conversations. They need not be, as the opinions come from the
    // scripted replies and not from what the file says.
    for (int i = 0; i < 30; ++i) rows << "{\"messages\": [" << i << "]}\n";
  }

  // ---- the data review card
  auto data = std::make_shared<assistant::DataReview>([backend] { return backend; }, log);
  // Shared, because the panel's callback keeps a copy of the pointer and reads the kind anew at
  // each request. Changing `*kind` further down therefore turns the same card from a full review
  // into a seed check.
  auto kind = std::make_shared<assistant::DataReview::Kind>(assistant::DataReview::Kind::full);
  auto* dataCard = new CriticPanel(data, [data, kind, dir] {
    data->review(*kind, (dir / "data.jsonl").string(), "", std::nullopt, std::nullopt);
  });
  std::unique_ptr<QWidget> dataPage(page(dataCard));
  auto shoot = [&](QWidget* w, const QString& name) {
    fit(w);
    shots.save(w, name);
  };
  shoot(dataPage.get(), "data-idle");
  click(dataCard, "Read my examples");  // nothing scripted: stays running
  shoot(dataPage.get(), "data-running");
  // The running request will not be answered, so the review is reset by hand; the next click looks
  // for the first button, "Read my examples", again.
  data->reset();
  backend->replies = {"!fail"};
  click(dataCard, "Read my examples");
  waitWhile([&] { return data->isRunning(); });
  shoot(dataPage.get(), "data-failed");
  // Plain prose, which the backend delivers as a success. The failure pictured here therefore
  // comes from reading the answer, unlike the one before it, which came from the backend.
  backend->replies = {"I looked, but I would rather not say."};
  click(dataCard, "Try again");
  waitWhile([&] { return data->isRunning(); });
  shoot(dataPage.get(), "data-unreadable");
  backend->replies = {kQuality};
  click(dataCard, "Try again");
  waitWhile([&] { return data->isRunning(); });
  shoot(dataPage.get(), "data-quality");
  click(dataCard, "No");
  if (auto* editor = dataCard->findChild<QPlainTextEdit*>("review.note"))
    editor->setPlainText("The dates are fine; the real problem is the totals.");
  shoot(dataPage.get(), "data-note");
  click(dataCard, "Save");
  shoot(dataPage.get(), "data-thanks");
  *kind = assistant::DataReview::Kind::seed;
  backend->replies = {kValidity};
  click(dataCard, "Check again");
  waitWhile([&] { return data->isRunning(); });
  shoot(dataPage.get(), "data-validity");
  backend->replies = {R"({"ok": true, "checked": 1, "problems": []})"};
  click(dataCard, "Check again");
  waitWhile([&] { return data->isRunning(); });
  shoot(dataPage.get(), "data-validity-ok");
  data->reset();
  shoot(dataPage.get(), "data-idle-seed");

  // ---- the results card
  auto results = std::make_shared<assistant::ResultsReview>([backend] { return backend; }, log);
  auto* resultsCard = new ResultsPanel(results, [results] {
    assistant::ResultsReview::Scores adapted;
    adapted.rows = 8;
    results->review(std::nullopt, adapted, {}, 30, std::nullopt, std::nullopt);
  });
  std::unique_ptr<QWidget> resultsPage(page(resultsCard));
  shoot(resultsPage.get(), "results-idle");
  backend->replies.clear();
  click(resultsCard, "Read my results");  // stays running
  shoot(resultsPage.get(), "results-running");
  backend->replies = {"!fail"};
  // Starts a review straight on the model while the unanswered one is still open, with no reset
  // between them as on the data card. It bypasses the panel's callback, so the scores here are
  // default ones and not the eight rows set there.
  results->review(std::nullopt, {}, {}, 30, std::nullopt, std::nullopt);
  waitWhile([&] { return results->isRunning(); });
  shoot(resultsPage.get(), "results-failed");
  backend->replies = {kResults};
  click(resultsCard, "Try again");
  waitWhile([&] { return results->isRunning(); });
  shoot(resultsPage.get(), "results-verdict");
  click(resultsCard, "No");
  shoot(resultsPage.get(), "results-note");
  click(resultsCard, "Save");
  shoot(resultsPage.get(), "results-thanks");
  // Leaves out the lists and the reason that kResults has, and the reply after it has just a
  // verdict and a headline, so the card is also pictured with little to show.
  backend->replies = {R"({"verdict": "ship", "headline": "Ready: every field is right on all eight held-out receipts.", "next_lever": "none_ship_it"})"};
  click(resultsCard, "Again");
  waitWhile([&] { return results->isRunning(); });
  shoot(resultsPage.get(), "results-ship");
  backend->replies = {R"({"verdict": "dont_ship", "headline": "Worse than the base model on totals."})"};
  click(resultsCard, "Again");
  waitWhile([&] { return results->isRunning(); });
  shoot(resultsPage.get(), "results-dont-ship");
  // host() outlives this function, so the path is taken back and does not carry over to whatever
  // runs next in the same process.
  assistant::host().resources.reset();
}
