// The real wizard over a stand-in Codex server that sends values nested far
// deeper than anything is read: after its greeting, in the account's answer
// the sign-in window reads, and in the answers of the turns the Task step's
// advice takes. Each is refused by name, and the window stays up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QTest>

#include "AppTestSupport.h"
#include "CodexChild.h"
#include "ScratchFolder.h"
#include "TaskFixtures.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "app/theme/TextBlock.h"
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
    const QString accountRefused = refused("the answer to account/read");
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
    for (const QString& expected : {refused("the answer to turn/start"), refused("the plan it wrote for this task"),
                                    refused("the notification item/completed")}) {
      press("Get advice");
      EXPECT_TRUE(apptest::waitUntil([&] { return shown(w, "goal.problem") == expected; }, 20000))
          << "shown: " << shown(w, "goal.problem").toStdString() << "\nexpected: " << expected.toStdString();
      EXPECT_TRUE(w.isVisible());
    }
    apptest::stopCodexChild();
  }
  engine::AppLog::flush();
  const std::string appLog = apptest::readFile(workspace.root() / "app.log");
  EXPECT_NE(appLog.find(refused("the notification account/updated").toStdString()), std::string::npos) << appLog;
}
