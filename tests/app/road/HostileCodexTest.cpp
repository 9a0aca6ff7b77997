// The real wizard over a stand-in Codex server that sends values nested far
// deeper than anything is read: after its greeting, in the account's answer
// the sign-in window reads, and in the answers of the turns the Task step's
// advice takes. Each is refused by name, and the window stays up. And texts
// of any length and bytes from the same server reach the screen cut and
// plain, while the window goes on answering.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <iostream>

#include "AppTestSupport.h"
#include "CodexChild.h"
#include "ScratchFolder.h"
#include "TaskFixtures.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "app/theme/TextBlock.h"
#include "assistant/ServerText.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;
using namespace taskfixtures;

namespace {

// Built here, never kept in a file: 300,000 arrays, one inside the next.
std::string deepValue() {
  constexpr size_t kLevels = 300000;
  return std::string(kLevels, '[') + std::string(kLevels, ']');
}

json raw(const std::string& line) { return {{"raw", line + "\n"}}; }

QString refused(const std::string& what) {
  return QString::fromStdString("Corvane refused " + what + " from Codex: it nests more than 512 levels deep.");
}

}  // namespace

TEST(HostileCodex, TheWizardRefusesValuesNestedTooDeepByNameAndStaysUp) {
  apptest::ScopedWorkspace workspace;
  // The application's own link finds the stand-in server where it looks first.
  const fs::path dir = apptest::scratchFolder();
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ScopedEnv homeEnv("HOME", home.string());

  const std::string deep = deepValue();
  const json signedIn = {{"result", {{"account", {{"email", "ana@example.com"}}}}}};
  json script = serverScript({});
  script["start"] = json::array({raw("{\"method\":\"account/updated\",\"params\":{\"authMode\":" + deep + "}}")});
  // The first account read (the sign-in window's) nests deep; later ones are fine.
  script["on"]["account/read"] =
      json::array({json::array({raw("{\"id\":$id,\"result\":{\"account\":" + deep + "}}")}), json::array({signedIn})});
  json deepTurn = json::array({raw("{\"id\":$id,\"result\":{\"turn\":" + deep + "}}")});
  json deepPlan = turnAnswering("{\"verdict\":\"fine_tune\",\"examples\":[{\"input\":\"x\",\"output\":" + deep + "}]}");
  json deepItem = json::array(
      {{{"result", {{"turn", {{"id", "u1"}}}}}},
       raw("{\"method\":\"item/completed\",\"params\":{\"threadId\":\"t1\",\"item\":{\"type\":\"agentMessage\","
           "\"text\":\"{}\",\"more\":" + deep + "}}}"),
       {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}});
  script["on"]["turn/start"] = json::array({deepTurn, deepPlan, deepItem});
  useScript(dir / "fake", script);

  apptest::ScriptedCommands commands;
  {
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane.launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane.window()));
    corvane.wizard().setStarted(true);
    apptest::settle();
    QWidget& w = corvane.window();
    auto find = [](QWidget& in, const QString& name) -> QWidget* {
      for (QWidget* c : in.findChildren<QWidget*>(name))
        if (c->isVisible()) return c;
      return nullptr;
    };
    auto shown = [&](QWidget& in, const QString& name) {
      auto* t = qobject_cast<TextBlock*>(find(in, name));
      return t ? t->text() : QString();
    };

    // The sign-in window: its first account read is refused, and it says so.
    auto* account = w.findChild<QAction*>("menu.codexAccount");
    ASSERT_NE(account, nullptr);
    account->trigger();
    QWidget* signIn = settingsWindow();
    ASSERT_NE(signIn, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(signIn));
    const QString accountRefused = refused("the answer to checking your account");
    ASSERT_TRUE(apptest::waitUntil([&] { return shown(*signIn, "assistantSettings.error") == accountRefused; }, 20000))
        << shown(*signIn, "assistantSettings.error").toStdString();
    // The link goes on: the next read signs the window in.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown(*signIn, "assistantSettings.error").isEmpty(); }, 20000));
    signIn->close();
    apptest::settle();

    // The Task step's advice, three times: each turn's answer is refused by name.
    auto press = [&](const QString& title) {
      auto* b = qobject_cast<QAbstractButton*>(find(w, title));
      ASSERT_NE(b, nullptr) << title.toStdString();
      QTest::mouseClick(b, Qt::LeftButton);
      apptest::settle();
    };
    ASSERT_NE(find(w, "goal.input"), nullptr);
    QTest::keyClicks(find(w, "goal.input"), "Read my shop receipts");
    for (const QString& expected : {refused("the answer to your request"), refused("the plan it wrote for this task"),
                                    refused("a progress message")}) {
      press("Get advice");
      EXPECT_TRUE(apptest::waitUntil([&] { return shown(w, "goal.problem") == expected; }, 20000))
          << "shown: " << shown(w, "goal.problem").toStdString() << "\nexpected: " << expected.toStdString();
      EXPECT_TRUE(w.isVisible());
    }
    apptest::stopCodexChild();
  }
  engine::AppLog::flush();
  const std::string appLog = apptest::readFile(workspace.root() / "app.log");
  EXPECT_NE(appLog.find(refused("a progress message").toStdString()), std::string::npos) << appLog;
}

TEST(HostileCodex, TheWizardShowsLongCodexTextsCutAndPlainAndGoesOnAnswering) {
  apptest::ScopedWorkspace workspace;
  const fs::path dir = apptest::scratchFolder();
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ScopedEnv homeEnv("HOME", home.string());

  // The first request is refused with 2,000,000 characters in colour; the
  // second is a plan whose reason is 900,000 characters long, the third one
  // of 15 MB.
  const std::string huge(2000000, 'x');
  json refusedTurn = json::array({{{"error", {{"code", -32000}, {"message", "\u001b[31m" + huge}}}}});
  json plan = fullPlan();
  plan["why"] = std::string(900000, 'y');
  json hugePlan = fullPlan();
  hugePlan["why"] = std::string(15u << 20, 'z');
  useScript(dir / "fake", serverScript({refusedTurn, turnAnswering(plan.dump()), turnAnswering(hugePlan.dump())}));

  apptest::ScriptedCommands commands;
  {
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane.launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane.window()));
    corvane.wizard().setStarted(true);
    apptest::settle();
    QWidget& w = corvane.window();
    auto find = [&](const QString& name) -> QWidget* {
      for (QWidget* c : w.findChildren<QWidget*>(name))
        if (c->isVisible()) return c;
      return nullptr;
    };
    auto shown = [&](const QString& name) {
      auto* t = qobject_cast<TextBlock*>(find(name));
      return t ? t->text() : QString();
    };
    auto press = [&](const QString& title) {
      auto* b = qobject_cast<QAbstractButton*>(find(title));
      ASSERT_NE(b, nullptr) << title.toStdString();
      QTest::mouseClick(b, Qt::LeftButton);
      apptest::settle();
    };
    ASSERT_NE(find("goal.input"), nullptr);
    QTest::keyClicks(find("goal.input"), "Read my shop receipts");
    // How long the event loop went unanswered at worst, reported, not judged:
    // speed is no test's business.
    QElapsedTimer sinceBeat;
    qint64 longestStall = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      longestStall = std::max(longestStall, sinceBeat.restart());
    });
    sinceBeat.start();
    heartbeat.start(5);

    press("Get advice");
    ASSERT_TRUE(apptest::waitUntil([&] { return !shown("goal.problem").isEmpty(); }, 20000));
    const QString problem = shown("goal.problem");
    EXPECT_EQ(problem, "Codex couldn't complete the request: " +
                           QString(qsizetype(assistant::kServerMessageCharacters), QLatin1Char('x')) + QChar(0x2026));
    EXPECT_EQ(find("goal.problem")->accessibleName(), problem) << "a screen reader hears the same";
    std::cout << "longest event-loop stall while the long error came and was shown: " << longestStall << " ms\n";
    RecordProperty("longest_stall_error_ms", std::to_string(longestStall));
    longestStall = 0;

    press("Get advice");
    ASSERT_TRUE(apptest::waitUntil([&] { return !shown("goal.plan.why").isEmpty(); }, 60000))
        << "problem: " << shown("goal.problem").left(200).toStdString();
    EXPECT_EQ(shown("goal.plan.why"),
              QString(qsizetype(assistant::kServerTextCharacters), QLatin1Char('y')) + QChar(0x2026));
    std::cout << "longest event-loop stall while the long plan came and was shown: " << longestStall << " ms\n";
    RecordProperty("longest_stall_plan_ms", std::to_string(longestStall));
    longestStall = 0;

    // Asked again from the plan: the 15 MB answer is refused by its length.
    press("Ask again");
    press("Get advice");
    ASSERT_TRUE(apptest::waitUntil([&] { return !shown("goal.problem").isEmpty(); }, 60000));
    EXPECT_EQ(shown("goal.problem"), "Corvane refused a progress message from Codex: it is longer than 1 MB.");
    EXPECT_TRUE(w.isVisible());
    heartbeat.stop();
    std::cout << "longest event-loop stall while the 15 MB answer came and was refused: " << longestStall << " ms\n";
    RecordProperty("longest_stall_huge_answer_ms", std::to_string(longestStall));
    apptest::stopCodexChild();
  }
}
