// Pictures of the Task step in each of its states (empty, thinking, the
// follow-up question, the plan, a failure) and of the Codex Account window
// in each of its states, over the stand-in Codex app server.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <thread>

#include "AppTestSupport.h"
#include "Shots.h"
#include "TaskFixtures.h"
#include "app/shell/AssistantSettings.h"
#include "app/theme/LabControls.h"
#include "app/shell/StepScreens.h"
#include "app/shell/WizardModel.h"
#include "assistant/AssistantLog.h"
#include "assistant/Host.h"
#include "assistant/PlanModel.h"
#include "engine/Engine.h"

namespace {

using namespace app;
using namespace taskfixtures;

// Runs the event loop on this thread until done() holds or ms runs out, then settles the widgets
// once more. It returns the same way in both cases and tells the caller nothing about a timeout,
// so a picture taken next shows whatever state was reached by then. Timers, signals and server
// replies are only handled while events are being processed, so a plain sleep here would never let
// done() change.
void waitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  apptest::settle();
}

// The step as the detail area shows it: padded, on the window background,
// as tall as its content.
class StepPage {
 public:
  StepPage(WizardModel& wizard, engine::Engine& engine, assistant::PlanModel& model)
      : wizard_(wizard), engine_(engine), model_(model) {}
  // The StepPage keeps ownership of the page and hands out a plain pointer, so it has to outlive
  // every use of that pointer. The trailing stretch takes up spare height and keeps a short step
  // at the top.
  QWidget* build() {
    page_ = std::make_unique<LabBackground>();
    auto* column = new QVBoxLayout(page_.get());
    column->setContentsMargins(32, 28, 32, 28);
    StepContext context{wizard_, engine_, model_};
    column->addWidget(makeTaskStep(context));
    column->addStretch(1);
    fit();
    page_->show();
    apptest::settle();
    return page_.get();
  }
  // Call this after each change of state, since the page is only resized here. The first settle
  // lets pending changes reach the layout before it is measured. At a width of 820, content 910
  // high gives a page of 820 by 910, while content 450 high still gives 820 by 600.
  QWidget* fit() {
    apptest::settle();
    page_->resize(820, 600);
    // Wrapped text gets taller as the width shrinks, so the height is asked for at exactly 820
    // when the layout supports that; the plain size hint serves otherwise.
    const int h = page_->layout()->hasHeightForWidth() ? page_->layout()->totalHeightForWidth(820)
                                                       : page_->sizeHint().height();
    page_->resize(820, std::max(600, h));
    apptest::settle();
    return page_.get();
  }

 private:
  WizardModel& wizard_;
  engine::Engine& engine_;
  assistant::PlanModel& model_;
  std::unique_ptr<QWidget> page_;
};

// Looks up by object name and gives null when there is no match, so the step must already be in
// the state that has this editor before the result is used.
QPlainTextEdit* editor(QWidget* page, const char* name) { return page->findChild<QPlainTextEdit*>(name); }
// The title is matched against the button's object name. Hidden and disabled matches are skipped,
// and with none left nothing is clicked. Returning straight after the click matters, because the
// click may rebuild the page and leave the rest of the list dangling.
void press(QWidget* page, const QString& title) {
  for (auto* b : page->findChildren<QAbstractButton*>(title))
    if (b->isVisible() && b->isEnabled()) return b->click();
}

// The Codex Account window in each of its states.
void signInShots(apptest::Shots& shots, const fs::path& dir) {
  // Opens one window, waits for ready and saves it as "signin-" plus name. The view dies when this
  // returns, before the caller can replace the link it was using.
  auto show = [&](AssistantSettings::Options options, const char* name, std::function<bool(AssistantSettings&)> ready) {
    options.openURL = [](const QUrl&) {};
    options.pollMS = 60000;
    AssistantSettings view(options);
    view.show();
    waitFor([&] { return ready(view); });
    view.adjustSize();
    shots.save(&view, QStringLiteral("signin-") + QString::fromLatin1(name));
  };
  // Options carries only a raw pointer to the link, so the caller's shared_ptr keeps it alive.
  // Each call drops its hold on the previous link, which is why a window must be finished before
  // the next call.
  auto fakeOn = [&](const char* folder, const nlohmann::json& script, std::shared_ptr<assistant::CodexAppServer>& link) {
    useScript(dir / folder, script);
    link = fakeLink();
    AssistantSettings::Options options;
    options.link = link.get();
    options.locate = [] { return std::optional<fs::path>(FAKE_CODEX_SERVER); };
    return options;
  };

  std::shared_ptr<assistant::CodexAppServer> link;
  AssistantSettings::Options checking = fakeOn("checking", serverScript({}), link);
  // The slow lookup holds the window in its loading state long enough for the picture, which is
  // taken as soon as loading() turns true.
  checking.locate = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::optional<fs::path>();
  };
  show(checking, "checking", [](AssistantSettings& v) { return v.loading(); });

  AssistantSettings::Options missing = fakeOn("missing", serverScript({}), link);
  missing.locate = [] { return std::optional<fs::path>(); };
  show(missing, "not-installed", [](AssistantSettings& v) { return !v.loading(); });

  show(fakeOn("out", serverScript({}, std::nullopt), link), "not-signed-in",
       [](AssistantSettings& v) { return !v.loading(); });
  show(fakeOn("in", serverScript({}), link), "signed-in", [](AssistantSettings& v) { return v.account().has_value(); });

  // The explicit array calls keep the outer levels as arrays. Plain braces around pairs that start
  // with a string become JSON objects, as they do for error, code and message.
  nlohmann::json broken = {{"on", {{"account/read", nlohmann::json::array({nlohmann::json::array(
                                                        {{{"error", {{"code", -32000}, {"message", "the account store could not be read"}}}}})})}}}};
  show(fakeOn("error", broken, link), "error", [](AssistantSettings& v) { return v.error().has_value(); });
}

}  // namespace

CORVANE_SHOTS(task) {
  apptest::ScopedWorkspace workspace;
  const fs::path dir = workspace.dir() / "shots";
  assistant::host().resources = fs::path(CORVANE_RESOURCES);
  apptest::ScriptedCommands commands;
  WizardModel wizard(apptest::fakeCLI(workspace.dir()), commands.commands());
  engine::Engine engine;

  // One server for the conversation: a question, then the plan; a second,
  // signed out, for the failure.
  useScript(dir / "plan", serverScript({turnAnswering(R"({"verdict": "unclear", "why": "Which values should come back from each receipt, and are any of them sometimes missing?"})", 1500),
                                        turnAnswering(fullPlan().dump())}));
  auto link = fakeLink();
  auto log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
  assistant::PlanModel model(std::make_shared<LinkBackend>(link), log);
  StepPage step(wizard, engine, model);

  QWidget* page = step.build();
  shots.save(page, "empty");

  editor(page, "goal.input")->setPlainText("Read my shop receipts and fill in the expense record");
  press(page, "Get advice");
  // There is no wait for the model here: the picture needs the first turn still running, and
  // waiting would show the follow-up question instead.
  step.fit();
  shots.save(page, "thinking");

  waitFor([&] { return !model.isRunning(); });
  editor(page, "goal.reply")->setPlainText("The vendor, the total, the currency and the card's last four digits.");
  shots.save(step.fit(), "follow-up");

  press(page, "Send reply");
  waitFor([&] { return !model.isRunning(); });
  shots.save(step.fit(), "plan");
  // The note editor is looked up only after this answer has been handled, hence the settle in
  // between.
  press(page, "No");
  apptest::settle();
  editor(page, "goal.note")->setPlainText("It should also read the date.");
  shots.save(step.fit(), "plan-note");

  useScript(dir / "failed", serverScript({}, std::nullopt));
  auto signedOut = fakeLink();
  assistant::PlanModel failing(std::make_shared<LinkBackend>(signedOut), log);
  // The goal goes straight into the model before the page is built, so this run starts without
  // typing into the input.
  failing.setGoal("Read my shop receipts and fill in the expense record");
  StepPage failedStep(wizard, engine, failing);
  QWidget* failedPage = failedStep.build();
  press(failedPage, "Get advice");
  waitFor([&] { return !failing.isRunning(); });
  shots.save(failedStep.fit(), "failed");

  // A failure after Tavi's question: the reply box stays, with the reply.
  useScript(dir / "failed-reply",
            serverScript({turnAnswering(R"({"verdict": "unclear", "why": "Which values should come back from each receipt?"})"),
                          turnAnswering("I can't help with that.")}));
  // The first scripted turn is a question and the second is plain prose instead of JSON, so the
  // run fails only once the reply has been sent.
  auto replyLink = fakeLink();
  assistant::PlanModel replying(std::make_shared<LinkBackend>(replyLink), log);
  replying.setGoal("Read my shop receipts and fill in the expense record");
  StepPage replyStep(wizard, engine, replying);
  QWidget* replyPage = replyStep.build();
  press(replyPage, "Get advice");
  waitFor([&] { return !replying.isRunning(); });
  editor(replyPage, "goal.reply")->setPlainText("The vendor and the total.");
  press(replyPage, "Send reply");
  waitFor([&] { return !replying.isRunning(); });
  apptest::settle();
  shots.save(replyStep.fit(), "failed-after-follow-up");
  // host() is shared state that was given the resources path at the start; it goes back to its
  // defaults before the account windows are opened.
  assistant::host() = {};
  signInShots(shots, dir);
}
