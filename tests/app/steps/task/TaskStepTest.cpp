// The Task step on screen (offscreen platform) over the stand-in Codex app
// server: the ask box, the conversation with Tavi, the follow-up question,
// the plan card and its rating row, a failure that leaves a way on, and the
// hand-over to the Model step with the contract file written.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

#include <fstream>

#include "AccessibleHands.h"
#include "AppTestSupport.h"
#include "ScratchFolder.h"
#include "TaskFixtures.h"
#include "app/shell/ContentView.h"
#include "app/shell/CorvaneApp.h"
#include "app/steps/task/GoalPanel.h"
#include "app/theme/Icons.h"
#include "app/shell/MainWindow.h"
#include "app/shell/StepScreens.h"
#include "app/steps/task/TaskStep.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/AssistantLog.h"
#include "assistant/Host.h"
#include "assistant/PlanModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "inference/Scoring.h"

using namespace app;
using namespace taskfixtures;
using apptest::scratchFolder;
using assistant::PlanModel;
using Kind = PlanModel::State::Kind;

namespace {

// The lookups below match widgets by object name, so this text, dash included, has to equal the
// button's object name character for character.
const char* const kSkipTitle = "Skip \u2014 I know what I'm doing";

// Reads a log with one JSON document to a line. A file that can't be opened gives an empty vector,
// so callers assert the size before they index. A line that isn't JSON makes json::parse throw,
// which fails the test.
std::vector<json> lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// The Task step of a wizard over a planning model whose replies come from a
// stand-in server of its own, in a window of its own.
class TaskStepTest : public ::testing::Test {
 protected:
  // The host is shared by the whole process, so its resources folder and log hook are set here,
  // before start() builds a model that logs through it.
  void SetUp() override {
    dir = scratchFolder();
    assistant::host().resources = fs::path(CORVANE_RESOURCES);
    // The other tags are dropped so that tests can index appLines and compare its size without
    // lines from elsewhere shifting them. The hook captures this fixture, which is why TearDown
    // has to clear it.
    assistant::host().log = [this](std::string_view tag, std::string_view message) {
      if (tag == "assistant") appLines.emplace_back(message);
    };
    wizard = std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands());
  }
  // The order matters. The window holds a step built over *model and *wizard, so it goes first,
  // then the model, then the test's own handle on the link. The host is reset last of these
  // because its log hook points into this fixture and would dangle once the fixture is gone.
  void TearDown() override {
    window.reset();
    model.reset();
    link.reset();
    assistant::host() = {};
    commands.releaseAll();
  }

  // A fresh model and link for these replies, and the step shown.
  void start(const std::vector<json>& turns, std::optional<json> account = json{{"email", "ana@example.com"}}) {
    // The replies are given out in the order listed. An empty list suits tests that never reach
    // the planner, and an account of nullopt makes the server answer as signed out.
    useScript(dir / "fake", serverScript(turns, account));
    link = fakeLink();
    log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
    // The model shares the link and the log with the fixture. The test keeps its own handle on the
    // log to wait for its writes and to find its file.
    model = std::make_unique<PlanModel>(std::make_shared<LinkBackend>(link), log);
    show();
  }
  // Can be called again in the middle of a test to act as leaving the step and coming back: the
  // widgets are new, while the wizard and the model keep their state. Assigning the new window
  // destroys the old one, and the old step with it, before the next step is made.
  void show() {
    window = std::make_unique<QWidget>();
    window->resize(900, 1500);
    auto* column = new QVBoxLayout(window.get());
    StepContext context{*wizard, engine, *model};
    column->addWidget(makeTaskStep(context));
    column->addStretch(1);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // A widget reports keyboard focus only while its window is the active one, and several tests
    // check hasFocus().
    window->activateWindow();
    apptest::settle();
  }

  // Returns the first visible widget of type T with this object name, at any depth. A null result
  // means either that no such widget exists or that it is hidden, so a check against nullptr says
  // the user can't see it, not that it was never built.
  template <class T = QWidget>
  T* find(const QString& name) {
    if (!window) return nullptr;
    for (T* w : window->findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  QAbstractButton* button(const QString& title) { return find<QAbstractButton>(title); }
  // An ASSERT leaves just this helper, not the test that called it. The enabled check is there
  // because a mouse click on a disabled button is silently ignored, and the test would then fail
  // much later with a less telling message.
  void click(const QString& title) {
    QAbstractButton* b = button(title);
    ASSERT_NE(b, nullptr) << title.toStdString();
    ASSERT_TRUE(b->isEnabled()) << title.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  // Replaces the whole content in one change instead of sending keys, so a second call doesn't
  // append to the first.
  void type(const QString& editor, const QString& text) {
    auto* e = find<QPlainTextEdit>(editor);
    ASSERT_NE(e, nullptr) << editor.toStdString();
    e->setPlainText(text);
    apptest::settle();
  }
  // Asks for advice on `goal` and waits for the exchange to end.
  void askFor(const QString& goal) {
    type("goal.input", goal);
    click("Get advice");
    // Also right for a goal the model refuses at once: nothing is running then, so the wait ends
    // on its first look and the caller can check the message.
    ASSERT_TRUE(apptest::waitUntil([&] { return !model->isRunning(); }, 30000));
    apptest::settle();
  }
  // Gives an empty string when the block is missing or hidden, so comparing it with expected words
  // fails cleanly instead of dereferencing null. To prove that a block is absent, use find().
  QString text(const QString& name) {
    auto* t = find<TextBlock>(name);
    return t ? t->text() : QString();
  }
  // Collects the visible blocks that share a name, in the order findChildren gives them. The
  // conversation checks rely on that order matching the order of the turns.
  QStringList texts(const QString& name) {
    QStringList out;
    for (auto* t : window->findChildren<TextBlock*>(name))
      if (t->isVisible()) out << t->text();
    return out;
  }

  // Members are destroyed in reverse order, so the workspace and the scripted commands, declared
  // ahead of the wizard that is built from them, outlive it.
  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  engine::Engine engine;
  fs::path dir;
  // Filled by the host's log hook with the messages of the "assistant" tag, in the order they were
  // logged.
  std::vector<std::string> appLines;
  std::unique_ptr<WizardModel> wizard;
  std::shared_ptr<assistant::CodexAppServer> link;
  std::shared_ptr<assistant::AssistantLog> log;
  std::unique_ptr<PlanModel> model;
  std::unique_ptr<QWidget> window;
};

// Adds the verdict "fine_tune" when the members name none and keeps a given one: {"task":
// "Receipts to totals"} gains the verdict, while {"verdict": "rag"} stays as it is.
json plan(json members) {
  members["verdict"] = members.value("verdict", "fine_tune");
  return members;
}

}  // namespace

TEST_F(TaskStepTest, TheAskBoxWaitsForNineCharactersAndKeepsTheEditorAsTyped) {
  start({});
  ASSERT_NE(find("goal.question"), nullptr);
  EXPECT_EQ(text("stepHeader.title"), "Define the task");
  auto* goal = find<QPlainTextEdit>("goal.input");
  ASSERT_NE(goal, nullptr);
  EXPECT_EQ(goal->accessibleName(), "What do you want the AI in your app to do");
  EXPECT_TRUE(goal->placeholderText().startsWith("e.g. read the vet's messy visit notes"));
  EXPECT_TRUE(goal->hasFocus()) << "the ask box takes the keyboard focus";
  EXPECT_FALSE(button("Get advice")->isEnabled());
  ASSERT_NE(button(kSkipTitle), nullptr);
  EXPECT_EQ(button("Start over"), nullptr) << "nothing to start over yet";

  // Eight characters are one short. The same text with a trailing space makes nine and enables the
  // button, so the box counts the raw text; the model applies a stricter, trimmed check of its own
  // when the goal is sent.
  type("goal.input", "12345678");
  EXPECT_FALSE(button("Get advice")->isEnabled());
  type("goal.input", "12345678 ");
  EXPECT_TRUE(button("Get advice")->isEnabled()) << "white space counts";
  EXPECT_EQ(model->goal(), "12345678 ");

  // What the user is typing is never replaced under the cursor.
  goal->setFocus();
  // The model takes the new goal while the editor has the focus, and the editor must not follow.
  // Once the focus is gone, the next change of the model's goal does reach the editor.
  model->setGoal("from elsewhere");
  EXPECT_EQ(goal->toPlainText(), "12345678 ");
  goal->clearFocus();
  model->setGoal("from elsewhere, again");
  apptest::settle();
  EXPECT_EQ(goal->toPlainText(), "from elsewhere, again");
}

// Item 9: Tab into a filled task box selects its text, as Tab into every
// other box of the window does, so the next key replaces it.
TEST_F(TaskStepTest, TabIntoAFilledTaskBoxSelectsItsText) {
  start({});
  auto* goal = find<QPlainTextEdit>("goal.input");
  ASSERT_NE(goal, nullptr);
  const QString words = QStringLiteral("Read receipts into records");
  ASSERT_TRUE(apptest::writeAccessibly(goal, words));
  ASSERT_TRUE(goal->hasFocus());
  // The focus has to leave the box and come back by keyboard, because writing into it already gave
  // it the focus without a Tab. Keys go to whatever holds the focus at that moment, so the second
  // pass starts from the widget the first one landed on.
  for (const Qt::KeyboardModifier shift : {Qt::NoModifier, Qt::ShiftModifier}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, shift);
    apptest::settle();
  }
  ASSERT_TRUE(goal->hasFocus()) << "Tab then Shift+Tab comes back to the task box";
  QAccessibleTextInterface* read = QAccessible::queryAccessibleInterface(goal)->textInterface();
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->selectionCount(), 1) << "caret at " << read->cursorPosition();
  int from = -1, to = -1;
  // The selection must run from 0 to the text's full length, here 0 to 26.
  read->selection(0, &from, &to);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(to, int(words.size()));
}

// Walks the longest path through the step: goal, thinking, Tavi's question, reply, plan card. The
// first scripted reply is "unclear" and opens the question; the second carries the full plan.
TEST_F(TaskStepTest, AFollowUpQuestionIsAnsweredAndThePlanCardShowsThePlan) {
  start({turnAnswering(R"({"verdict": "unclear", "why": "Which values should come back from each receipt?"})", 400),
         turnAnswering(fullPlan().dump())});
  type("goal.input", "Read my shop receipts");
  click("Get advice");
  // The thinking row is a passing state, so it is polled for straight after the click. While it
  // shows, the conversation holds just the user's goal and the ask box is gone.
  EXPECT_TRUE(apptest::waitUntil([&] { return find("goal.thinking") != nullptr; }));
  EXPECT_EQ(texts("goal.turn.text"), QStringList{"Read my shop receipts"});
  EXPECT_EQ(find("goal.input"), nullptr) << "nothing to press while Tavi thinks";
  ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.clarification") != nullptr; }, 30000));

  EXPECT_NE(find("goal.turn.user"), nullptr);
  EXPECT_NE(find("goal.turn.tavi"), nullptr);
  EXPECT_EQ(texts("goal.turn.text"),
            (QStringList{"Read my shop receipts", "Which values should come back from each receipt?"}));
  ASSERT_NE(find<QPlainTextEdit>("goal.reply"), nullptr);
  // Unlike the ask box, the reply is measured without its outer white space: "  ok \n" is six
  // characters long but trims to two and stays disabled, while the three of "yes" are enough.
  type("goal.reply", "  ok \n");
  EXPECT_FALSE(button("Send reply")->isEnabled());
  type("goal.reply", "yes");
  EXPECT_TRUE(button("Send reply")->isEnabled());
  EXPECT_NE(button("Continue anyway"), nullptr);
  EXPECT_NE(button("Start over"), nullptr);
  type("goal.reply", "The vendor, the total and the card's last four digits");
  click("Send reply");
  ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.plan") != nullptr; }, 30000));

  // The goal, Tavi's question and the reply make three turns. The plan is shown as a card and
  // doesn't count as a turn.
  EXPECT_EQ(model->turns().size(), 3u);
  EXPECT_EQ(find<IconView>("goal.plan.icon")->name(), "checkmark.circle.fill");
  EXPECT_EQ(text("goal.plan.headline"), "Yes \u2014 this is a job for a trained model.");
  EXPECT_TRUE(text("goal.plan.task").startsWith("Read a shop receipt"));
  EXPECT_TRUE(text("goal.plan.why").startsWith("The answer has a fixed shape"));
  EXPECT_EQ(find("goal.plan.instead"), nullptr);
  // This counts hidden widgets too, so it proves that the surplus examples aren't built at all,
  // not merely hidden.
  EXPECT_EQ(window->findChildren<QWidget*>("goal.example").size(), 3) << "five examples, three shown";
  // The first example's output is shown as compact JSON with its keys in alphabetical order. The
  // field chips below follow the same order.
  EXPECT_EQ(find<QTextEdit>("goal.example.output")->toPlainText(),
            R"({"currency":"EUR","payment_last4":"4471","total":14.2,"vendor":"Corner Market"})");
  EXPECT_EQ(text("goal.answerShape.record"), "TaskOutput");
  QStringList chips;
  for (auto* chip : find("goal.answerShape.fields")->findChildren<QLabel*>()) chips << chip->text();
  EXPECT_EQ(chips, (QStringList{"currency \u00b7 string", "payment_last4 \u00b7 string", "total \u00b7 number",
                                "vendor \u00b7 string"}));
  QStringList numbers;
  // The numbering runs on from 1 to 7 over the whole collect list, in step with the seven items
  // and with the count in the log line.
  for (auto* n : find("goal.collect")->findChildren<QLabel*>("goal.collect.number")) numbers << n->text();
  EXPECT_EQ(numbers, (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(texts("goal.collect.item").size(), 7);
  EXPECT_TRUE(text("goal.collect.howMany").startsWith("About 300"));
  EXPECT_NE(find("goal.collect.watchOutFor"), nullptr);
  EXPECT_NE(button("Use this task and examples"), nullptr);
  EXPECT_NE(button("Yes"), nullptr);

  // Two exchanges log two lines each, a request and then its outcome. The count in the request
  // covers the user's turns alone, so it goes from 1 to 2 although Tavi's question lies between
  // them. The outcome lines are matched by their beginning because more text follows.
  ASSERT_EQ(appLines.size(), 4u);
  EXPECT_EQ(appLines[0], "plan requested (1 user turns)");
  EXPECT_TRUE(appLines[1].starts_with("plan unclear \u00b7 no kind \u00b7 0 collect items"));
  EXPECT_EQ(appLines[2], "plan requested (2 user turns)");
  EXPECT_TRUE(appLines[3].starts_with("plan fine_tune \u00b7 extraction \u00b7 7 collect items"));
  EXPECT_TRUE(appLines[3].find(" \u00b7 codex:chatgpt ") != std::string::npos) << appLines[3];
}

TEST_F(TaskStepTest, AFailureShowsItsMessageAndLeavesAWayOn) {
  start({}, std::nullopt);  // signed out
  askFor("Read my shop receipts");
  ASSERT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(text("goal.problem"), "Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first.");
  EXPECT_EQ(texts("goal.turn.text"), QStringList{"Read my shop receipts"});
  ASSERT_NE(find<QPlainTextEdit>("goal.input"), nullptr);
  // The goal stays in the ask box after the failure, so the user can send it again without
  // retyping it. The skip button is the other way on.
  EXPECT_EQ(find<QPlainTextEdit>("goal.input")->toPlainText(), "Read my shop receipts");
  EXPECT_TRUE(button("Get advice")->isEnabled());
  EXPECT_NE(button(kSkipTitle), nullptr);
  EXPECT_EQ(appLines.back(), "plan failed: Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first.");

  // Starting over drops the conversation and the failure, but not the goal in the editor.
  click("Start over");
  EXPECT_EQ(model->state().kind, Kind::idle);
  EXPECT_EQ(find("goal.conversation"), nullptr);
  EXPECT_EQ(find<QPlainTextEdit>("goal.input")->toPlainText(), "Read my shop receipts") << "the goal stays";

  // Eleven raw characters enable the button, but the trimmed "receipt" has seven and the model
  // refuses it. Nothing enters the conversation, so there is no "Start over", and skipping still
  // hands over the trimmed word.
  askFor("   receipt ");
  EXPECT_EQ(text("goal.problem"), "Tell it a little more about what you want the AI to do.");
  EXPECT_EQ(button("Start over"), nullptr) << "no conversation to start over";
  click(kSkipTitle);
  EXPECT_EQ(wizard->step(), Step::model);
  EXPECT_EQ(wizard->goalDescription(), "receipt");
}

TEST_F(TaskStepTest, AfterAFollowUpAFailureKeepsTheReplyBoxAndNeverSendsTheGoalAgain) {
  // The second reply is plain prose where the model expects JSON, which gives the
  // unreadable-answer failure. The third lets the retry succeed.
  start({turnAnswering(R"({"verdict": "unclear", "why": "Which values should come back from each receipt?"})"),
         turnAnswering("I can't help with that."), turnAnswering(fullPlan().dump())});
  askFor("Read my shop receipts");
  ASSERT_NE(find("goal.clarification"), nullptr);

  // The state that has to hold after both kinds of failure below: the reply box is still the way
  // on, with the user's draft in it, and the goal can't be sent a second time.
  auto expectReplyBox = [&](const QString& draft) {
    EXPECT_NE(find("goal.clarification"), nullptr);
    EXPECT_EQ(find("goal.input"), nullptr) << "the goal is not offered to send again";
    EXPECT_EQ(button("Get advice"), nullptr);
    ASSERT_NE(find<QPlainTextEdit>("goal.reply"), nullptr);
    EXPECT_EQ(find<QPlainTextEdit>("goal.reply")->toPlainText(), draft);
    EXPECT_TRUE(button("Send reply")->isEnabled());
    EXPECT_NE(button("Continue anyway"), nullptr);
    EXPECT_NE(button("Start over"), nullptr);
  };
  // A reply too short to send: the message, and the reply box with it.
  type("goal.reply", "totals");
  // "totals" is long enough to enable the button, but the model turns it down. The failure is
  // there as soon as the click has settled, so no wait is needed, and no request is logged for it.
  click("Send reply");
  ASSERT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(text("goal.problem"), PlanModel::kTooShort);
  expectReplyBox("totals");

  // A reply whose exchange fails comes back into the box.
  type("goal.reply", "The vendor and the total");
  click("Send reply");
  ASSERT_TRUE(apptest::waitUntil([&] { return !model->isRunning(); }, 30000));
  apptest::settle();
  ASSERT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(text("goal.problem"), PlanModel::kUnreadable);
  expectReplyBox("The vendor and the total");

  // Sending it again retries that exchange; the goal went once.
  click("Send reply");
  ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.plan") != nullptr; }, 30000));
  // The failed exchange left no second copy of the reply: the retry shows it once, after the
  // question it answers.
  EXPECT_EQ(texts("goal.turn.text"), (QStringList{"Read my shop receipts",
                                                  "Which values should come back from each receipt?",
                                                  "The vendor and the total"}));
  // The description joins the user's turns with a line break and leaves Tavi's question out.
  EXPECT_EQ(model->userDescription(), "Read my shop receipts\nThe vendor and the total");
  std::vector<std::string> requested;
  for (const std::string& line : appLines)
    if (line.starts_with("plan requested")) requested.push_back(line);
  // One request for the goal, one for the reply that failed and one for its retry. The last two
  // both count two user turns, which shows that the retry replaced the failed turn instead of
  // adding a third.
  EXPECT_EQ(requested, (std::vector<std::string>{"plan requested (1 user turns)", "plan requested (2 user turns)",
                                                 "plan requested (2 user turns)"}));
}

// The planner asks for more without a question: a failed reply still leaves
// the reply box, never the goal's ask box, and the goal goes once.
TEST_F(TaskStepTest, AnUnclearAnswerWithoutAQuestionKeepsTheReplyBoxAfterAFailure) {
  start({turnAnswering(R"({"verdict": "unclear"})"), turnAnswering("I can't help with that."),
         turnAnswering(fullPlan().dump())});
  askFor("Read my shop receipts");
  // The verdict "unclear" alone brings up the reply box, even when there is no question to show
  // with it.
  ASSERT_NE(find("goal.clarification"), nullptr);
  type("goal.reply", "The vendor and the total");
  click("Send reply");
  ASSERT_TRUE(apptest::waitUntil([&] { return !model->isRunning(); }, 30000));
  apptest::settle();
  ASSERT_EQ(model->state().kind, Kind::failed);
  EXPECT_NE(find("goal.clarification"), nullptr) << "the way on is the reply";
  EXPECT_EQ(find("goal.input"), nullptr) << "the goal is not offered to send again";
  EXPECT_EQ(button("Get advice"), nullptr);
  ASSERT_NE(find<QPlainTextEdit>("goal.reply"), nullptr);
  EXPECT_EQ(find<QPlainTextEdit>("goal.reply")->toPlainText(), "The vendor and the total");

  click("Send reply");
  ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.plan") != nullptr; }, 30000));
  // With no question there is no Tavi turn either, so the conversation is the user's two texts and
  // no empty bubble.
  EXPECT_EQ(texts("goal.turn.text"), (QStringList{"Read my shop receipts", "The vendor and the total"}));
}

TEST_F(TaskStepTest, ThePlanCardLeavesOutWhatThePlanDoesNotHold) {
  // The first plan has its texts present but empty. Its how_many and watch_out_for are filled, yet
  // they belong to the collect section, which an empty collect list leaves out as a whole. The
  // second plan names its own record, with an empty description.
  start({turnAnswering(plan({{"verdict", "rag"}, {"task", ""}, {"why", ""}, {"instead", ""}, {"collect", json::array()},
                             {"how_many", "lots"}, {"watch_out_for", "care"}})
                           .dump()),
         turnAnswering(plan({{"verdict", "both"}, {"instead", "Look the prices up instead of training them in."},
                             {"output_schema", {{"record_name", "Receipt"}, {"description", ""},
                                                {"fields", {{{"name", "total"}, {"type", "number"}, {"required", true},
                                                             {"description", ""}}}}}}})
                           .dump())});
  askFor("Answer questions about our price list");
  ASSERT_NE(find("goal.plan"), nullptr);
  EXPECT_EQ(find<IconView>("goal.plan.icon")->name(), "hand.raised.fill");
  EXPECT_EQ(text("goal.plan.headline"), "This isn't a training job.");
  for (const char* absent : {"goal.plan.task", "goal.plan.why", "goal.plan.instead", "goal.examples",
                             "goal.answerShape", "goal.collect", "goal.collect.howMany"})
    EXPECT_EQ(find(absent), nullptr) << absent;
  // The verdict decides the button: "rag" offers to continue anyway, while "both" below offers to
  // use the task and its examples.
  EXPECT_NE(button("Continue anyway"), nullptr);
  EXPECT_EQ(button("Use this task and examples"), nullptr);

  // Goes back to the ask box with the goal still in it, so asking again fetches the next scripted
  // reply, the "both" plan.
  click("Ask again");
  EXPECT_NE(find("goal.askBox"), nullptr);
  EXPECT_EQ(find<QPlainTextEdit>("goal.input")->toPlainText(), "Answer questions about our price list");
  askFor("Answer questions about our price list");
  EXPECT_EQ(find<IconView>("goal.plan.icon")->name(), "checkmark.circle.fill");
  EXPECT_EQ(text("goal.plan.headline"), "Partly. One half of this is a trained model.");
  EXPECT_NE(find("goal.plan.instead"), nullptr);
  // The record name comes from the plan's own output_schema. The empty description gets no block.
  EXPECT_EQ(text("goal.answerShape.record"), "Receipt");
  EXPECT_EQ(find("goal.answerShape.description"), nullptr);
  EXPECT_NE(button("Use this task and examples"), nullptr);
}

TEST_F(TaskStepTest, APlanIsRatedOnceAndTheNoteIsKeptUntilCancelled) {
  const json reply = plan({{"task", "Receipts to totals"}});
  // The test asks four times on this one scripted reply, so the plans are alike and just the
  // rating row changes between them.
  start({turnAnswering(reply.dump())});
  askFor("Pull the totals out of receipts");
  click("Yes");
  EXPECT_EQ(text("goal.feedback.thanks"), "Thanks \u2014 noted.");
  // The log is written in the background. Reading the file before the pending writes are done
  // could miss the rating.
  log->waitForPendingWrites();
  auto logged = lines(log->url());
  // The first line is the plan's call, the second the rating. The rating points back to the call
  // through "corrects", and a "Yes" carries no note field at all.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["rating"], "good");
  EXPECT_FALSE(logged[1].contains("note"));
  EXPECT_EQ(logged[1]["corrects"], logged[0]["id"]);
  EXPECT_EQ(appLines.back(), "user marked plan " + logged[0]["id"].get<std::string>() + " good");

  click("Ask again");
  askFor("Pull the totals out of receipts");
  EXPECT_NE(button("Yes"), nullptr) << "the next plan is rated afresh";
  click("No");
  ASSERT_NE(find<QPlainTextEdit>("goal.note"), nullptr);
  // The note box may get the focus a little after it appears, so this polls instead of checking
  // once.
  EXPECT_TRUE(apptest::waitUntil([&] { return find<QPlainTextEdit>("goal.note")->hasFocus(); }));
  click("Save");  // an empty note is still a note
  EXPECT_NE(find("goal.feedback.thanks"), nullptr);

  click("Ask again");
  askFor("Pull the totals out of receipts");
  click("No");
  type("goal.note", "The totals include the tip ");
  click("Save");
  click("Ask again");
  askFor("Pull the totals out of receipts");
  click("No");
  // The saved note comes back when a later plan is rated "No", as a draft. Cancel is what clears
  // it, and it also brings back the row with "Yes".
  EXPECT_EQ(find<QPlainTextEdit>("goal.note")->toPlainText(), "The totals include the tip ") << "Save keeps the note";
  click("Cancel");
  EXPECT_NE(button("Yes"), nullptr);
  click("No");
  EXPECT_EQ(find<QPlainTextEdit>("goal.note")->toPlainText(), "") << "Cancel empties it";

  log->waitForPendingWrites();
  logged = lines(log->url());
  // Calls and ratings share one file, so the ratings are picked out by their "rating" field. There
  // are three: the "Yes", the empty note and the typed note. The last "No" was cancelled and then
  // left open, so it adds none.
  std::vector<json> ratings;
  for (const json& line : logged)
    if (line.contains("rating")) ratings.push_back(line);
  ASSERT_EQ(ratings.size(), 3u);
  // The empty note is written as an empty string, unlike the "Yes", which has no note field.
  EXPECT_EQ(ratings[1]["note"], "");
  EXPECT_EQ(ratings[2]["note"], "The totals include the tip ");
}

// ---- the hand-over ----------------------------------------------------------

TEST_F(TaskStepTest, SkippingHandsOverTheTrimmedGoalOrTheFixedSentence) {
  start({});
  // These stand for leftovers of an earlier task. The checks below expect the skip to reset them,
  // apart from the path of the data file.
  wizard->setDatasetPath("/data/rows.jsonl");
  wizard->setGeneratedDatasetApproved(true);
  wizard->setBaselineInput("earlier input");
  wizard->setDatasetOrigin(DatasetOrigin::uploaded);
  wizard->setOwnsEngineRun(true);
  // White space alone trims to nothing, so the fixed sentence is handed over in place of the goal.
  type("goal.input", "  \n ");
  click(kSkipTitle);
  EXPECT_FALSE(wizard->ownsEngineRun()) << "the engine's run was the task before";
  EXPECT_EQ(wizard->goalDescription(), "Transform each input into the structured answer defined below.");
  // Without a plan there is no contract to derive. The wizard gets the blank starter, not yet
  // approved, and the data step opens at its "understand" part instead of "add".
  EXPECT_EQ(wizard->outputSchema(), OutputSchema::blankStarter());
  EXPECT_FALSE(wizard->outputSchemaApproved());
  EXPECT_EQ(wizard->dataStepPart(), DataStepPart::understand);
  EXPECT_EQ(wizard->goalPlanKind(), std::nullopt);
  EXPECT_EQ(wizard->suggestedBaselineInput(), "");
  EXPECT_EQ(wizard->baselineInstruction(), "");
  EXPECT_EQ(wizard->baselineInput(), "");
  EXPECT_FALSE(wizard->generatedDatasetApproved());
  EXPECT_EQ(wizard->datasetOrigin(), DatasetOrigin::starter);
  EXPECT_EQ(wizard->datasetPath(), "/data/rows.jsonl") << "the data file stays";
  EXPECT_EQ(wizard->step(), Step::model);

  // Coming back to the step with an empty goal shows what was handed over.
  model->setGoal("");
  // A new step is built over the same wizard and the emptied model, so the editor's text can only
  // come from the wizard's goal description.
  show();
  EXPECT_EQ(find<QPlainTextEdit>("goal.input")->toPlainText(),
            "Transform each input into the structured answer defined below.");
}

TEST_F(TaskStepTest, APlanHandsOverItsTaskFirstExampleAndDerivedContractWrittenAndApproved) {
  // Kept in a variable so the handed-over values can be compared with the reply itself instead of
  // copies of its text.
  json reply = fullPlan();
  start({turnAnswering(reply.dump())});
  askFor("Read my shop receipts");
  click("Use this task and examples");
  EXPECT_EQ(wizard->step(), Step::model);
  EXPECT_EQ(wizard->goalDescription(), reply["task"].get<std::string>());
  EXPECT_EQ(wizard->goalPlanKind(), "extraction");
  EXPECT_EQ(wizard->suggestedBaselineInput(), reply["examples"][0]["input"].get<std::string>());
  ASSERT_TRUE(wizard->outputSchema());
  EXPECT_EQ(wizard->outputSchema()->recordName, "TaskOutput");
  const fs::path file = workspace.root() / "jobs" / "velkor" / "answer.schema.toml";
  // The contract goes under the workspace's jobs folder. The planned path, the file on disk and
  // the wizard's schema path must agree.
  EXPECT_EQ(plannedContractPath(), file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(apptest::readFile(file).find("payment_last4"), std::string::npos);
  EXPECT_EQ(wizard->schemaPath(), file.string());
  EXPECT_TRUE(wizard->outputSchemaApproved());
  EXPECT_EQ(wizard->dataStepPart(), DataStepPart::add);
  // The baseline instruction is built from the contract that was handed over, so the two describe
  // the same fields.
  EXPECT_EQ(wizard->baselineInstruction(), inference::TaskPrompt::fromContract(*wizard->outputSchema()));
  EXPECT_EQ(model->state().kind, Kind::done) << "the planning model is left as it is";
}

TEST_F(TaskStepTest, AnEmptyOrMissingTaskHandsOverTheUsersWords) {
  // One question, then a plan whose task is a single space, then a plan with no task member. Both
  // plans must fall back to the user's own words.
  start({turnAnswering(R"({"verdict": "unclear", "why": "What comes in?"})"),
         turnAnswering(R"({"verdict": "rag", "task": " "})"), turnAnswering(R"({"verdict": "rag"})")});
  askFor("Read my shop receipts");
  type("goal.reply", "Photos of paper receipts");
  click("Send reply");
  ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.plan") != nullptr; }, 30000));
  click("Continue anyway");
  // The fallback is the user's turns joined by a line break, the goal and then the reply, without
  // Tavi's question.
  EXPECT_EQ(wizard->goalDescription(), "Read my shop receipts\nPhotos of paper receipts");
  EXPECT_EQ(wizard->outputSchema(), OutputSchema::blankStarter());
  EXPECT_FALSE(wizard->outputSchemaApproved());
  EXPECT_EQ(wizard->dataStepPart(), DataStepPart::understand);

  // Handing over left the model's plan in place, so the rebuilt step shows the card again and "Ask
  // again" is there to press.
  show();
  click("Ask again");
  askFor("Read my shop receipts");
  click("Continue anyway");
  // Asking again began a new conversation: the earlier reply about photos is no longer part of the
  // user's words.
  EXPECT_EQ(wizard->goalDescription(), "Read my shop receipts");

  // A plan that was started over is gone: the skip hands over the goal.
  show();
  click("Ask again");
  click(kSkipTitle);
  EXPECT_EQ(wizard->goalDescription(), "Read my shop receipts");
  EXPECT_EQ(wizard->goalPlanKind(), std::nullopt);
}

TEST_F(TaskStepTest, AContractThatCannotBeWrittenLeavesNoEarlierPathBehind) {
  apptest::writeFile(workspace.root() / "jobs", "a file where the job folders belong");
  // The path and the instruction get earlier values so that the empty strings expected at the end
  // show they were cleared, not that they were never set.
  wizard->setSchemaPath("/earlier/answer.schema.toml");
  wizard->setBaselineInstruction("earlier instruction");
  // This plan has one "example" and no output_schema. The contract is derived from the example's
  // output, which gives the field "total".
  start({turnAnswering(plan({{"example", {{"input", "in"}, {"output", {{"total", 3}}}}}}).dump())});
  askFor("Pull the totals out of receipts");
  click("Use this task and examples");
  EXPECT_EQ(wizard->step(), Step::model);
  ASSERT_TRUE(wizard->outputSchema());
  EXPECT_EQ(wizard->outputSchema()->fields.at(0).name, "total") << "the proposed contract is kept to approve later";
  // The contract counts as approved when its file is written. Here the write fails, so it stays a
  // proposal, the path and instruction are emptied, and the data step opens at "understand". The
  // wizard still moves on to the Model step.
  EXPECT_FALSE(wizard->outputSchemaApproved());
  EXPECT_EQ(wizard->dataStepPart(), DataStepPart::understand);
  EXPECT_EQ(wizard->schemaPath(), "");
  EXPECT_EQ(wizard->baselineInstruction(), "");
}

// ---- in the window ---------------------------------------------------------------

TEST(TaskStepWindow, AUserPlansWithTavisHelpAndMovesOnToTheModelStep) {
  apptest::ScopedWorkspace workspace;
  // The application's own link finds the stand-in server where it looks first.
  const fs::path dir = scratchFolder();
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  // HOME belongs to the whole process, so it is put back at the end for the tests that follow. The
  // value is copied into a string because the pointer from getenv may not survive the setenv
  // below.
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  useScript(dir / "fake",
            serverScript({turnAnswering(R"({"verdict": "unclear", "why": "What should come back?"})"),
                          turnAnswering(fullPlan().dump())}));
  apptest::ScriptedCommands commands;
  {
    // The inner scope ends the application before the log files are read further down.
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane.launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane.window()));
    corvane.wizard().setStarted(true);
    apptest::settle();
    QWidget& w = corvane.window();
    // Works as the fixture's find() does, but searches the application's whole window. Other steps
    // may own widgets of the same name, so hidden ones are skipped.
    auto find = [&](const QString& name) -> QWidget* {
      for (QWidget* c : w.findChildren<QWidget*>(name))
        if (c->isVisible()) return c;
      return nullptr;
    };
    auto press = [&](const QString& title) {
      auto* b = qobject_cast<QAbstractButton*>(find(title));
      ASSERT_NE(b, nullptr) << title.toStdString();
      QTest::mouseClick(b, Qt::LeftButton);
      apptest::settle();
    };
    ASSERT_NE(find("goal.input"), nullptr);
    // Real key events this time, so the editor must accept typing as well as having its text set.
    QTest::keyClicks(find("goal.input"), "Read my shop receipts");
    press("Get advice");
    ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.reply") != nullptr; }, 30000));
    QTest::keyClicks(find("goal.reply"), "The vendor and the total");
    press("Send reply");
    ASSERT_TRUE(apptest::waitUntil([&] { return find("goal.plan") != nullptr; }, 30000));
    press("Use this task and examples");
    ASSERT_TRUE(apptest::waitUntil([&] { return corvane.wizard().step() == Step::model; }));
    EXPECT_TRUE(fs::exists(workspace.root() / "jobs" / "velkor" / "answer.schema.toml"));
    EXPECT_TRUE(corvane.wizard().outputSchemaApproved());
    // The goal, the question and the reply, read from the planning model that the window owns.
    EXPECT_EQ(corvane.window().content()->plan().turns().size(), 3u);

    // Back on the Task step the conversation and the plan are still there.
    corvane.wizard().setStep(Step::goal);
    apptest::settle();
    EXPECT_NE(find("goal.plan"), nullptr);
  }
  // The application log is flushed before it is read, or its last lines could be missing.
  engine::AppLog::flush();
  const std::string appLog = apptest::readFile(workspace.root() / "app.log");
  EXPECT_NE(appLog.find("assistant  plan requested (1 user turns)"), std::string::npos) << appLog;
  EXPECT_NE(appLog.find("assistant  plan fine_tune \u00b7 extraction \u00b7 7 collect items"), std::string::npos);
  const auto calls = lines(workspace.root() / "assistant-log.jsonl");
  // One line for each of the two exchanges, and no rating, since none was given. The shared
  // session shows that the reply went on with the conversation the goal began.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["session"], calls[1]["session"]);
  ::setenv("HOME", oldHome.c_str(), 1);
}
