// The real wizard over a stand-in Codex server that, during the Task step's
// turn, sends for a minute nothing but what the link refuses: notifications
// that are not UTF-8 and name no thread, and answers to an id nobody waits
// for. Then the turn's answer. Reports how much app.log grew, the longest the
// window went unanswered and what the turn ended with.
//   codex_flood_bench [seconds of flood, 60 by default]
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "AppTestSupport.h"
#include "CodexChild.h"
#include "TaskFixtures.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "app/theme/Lab.h"
#include "app/theme/TextBlock.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;
using namespace taskfixtures;

// Exits 0 when the turn ended, app.log grew by less than 20,000,000 bytes in the first minute and
// the longest stall stayed under 2000 ms; 1 when one of these failed; 2 when the window was not
// exposed or the button was not found.
int main(int argc, char** argv) {
  // Set before QApplication is constructed, because the constructor picks the platform plugin; a
  // value from the caller is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // On Unix, QApplication takes the locale from the environment, so the numeric part is put back
  // afterwards to keep "." as the decimal separator.
  std::setlocale(LC_NUMERIC, "C");
  Lab::installFonts();
  const int floodSeconds = argc > 1 ? std::atoi(argv[1]) : 60;

  apptest::ScopedWorkspace workspace;
  const fs::path dir = workspace.dir() / "bench";
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ScopedEnv homeEnv("HOME", home.string());

  // The turn's steps run in order: the turn gets an id, the two refused lines repeat for
  // floodSeconds * 1000 ms (60 gives 60000), then the plan arrives as an agent message on thread
  // t1 and the turn completes.
  json flood = json::array(
      {{{"result", {{"turn", {{"id", "u1"}}}}}},
       {{"raw", "{\"method\":\"x/y\",\"params\":{\"t\":\"$xff\"}}\n{\"id\":999999,\"result\":{\"t\":\"$xff\"}}\n"},
        {"for_ms", floodSeconds * 1000}},
       {{"notify", "item/completed"},
        {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", fullPlan().dump()}}}}}},
       {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}});
  useScript(dir / "fake", serverScript({flood}));

  apptest::ScriptedCommands commands;
  const fs::path log = workspace.root() / "app.log";
  // Uses the non-throwing overload, so a log that does not exist yet counts as zero bytes.
  auto logBytes = [&] {
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  int status = 0;
  {
    // The enclosing block destroys the application before the log is searched below.
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane.launch();
    if (!QTest::qWaitForWindowExposed(&corvane.window())) return 2;
    corvane.wizard().setStarted(true);
    apptest::settle();
    QWidget& w = corvane.window();
    auto find = [&](const QString& name) -> QWidget* {
      for (QWidget* c : w.findChildren<QWidget*>(name))
        if (c->isVisible()) return c;
      return nullptr;
    };
    // Empty text also stands for a missing or hidden widget, which the wait below reads as "not
    // ended yet".
    auto shown = [&](const QString& name) {
      auto* t = qobject_cast<TextBlock*>(find(name));
      return t ? t->text() : QString();
    };
    QTest::keyClicks(find("goal.input"), "Read my shop receipts");
    // Flushed first so that lines from the start-up count in `before` and not as the flood's
    // growth.
    engine::AppLog::flush();
    const auto before = logBytes();

    QElapsedTimer sinceBeat, clock;
    qint64 longestStall = 0;
    QTimer heartbeat;
    // restart() returns the time since the last beat. A free event loop gives about 5 ms; one
    // blocked for 300 ms delivers the beat late and records about 300.
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { longestStall = std::max(longestStall, sinceBeat.restart()); });
    sinceBeat.start();
    heartbeat.start(5);
    clock.start();
    auto* ask = qobject_cast<QAbstractButton*>(find("Get advice"));
    if (!ask) return 2;
    QTest::mouseClick(ask, Qt::LeftButton);
    std::uintmax_t afterMinute = 0;
    // Either a problem or a plan ends the wait, and the deadline leaves 120 s after the flood: 60
    // s of flood gives 180 s.
    const bool ended = apptest::waitUntil(
        [&] {
          // Overwritten at each poll until 60 s have passed, so it keeps the last reading within
          // the first minute, or the one at the turn's end if that comes sooner.
          if (clock.elapsed() <= 60000) afterMinute = logBytes() - before;
          return !shown("goal.problem").isEmpty() || !shown("goal.plan.why").isEmpty();
        },
        (floodSeconds + 120) * 1000);
    const qint64 took = clock.elapsed();
    // Stopped before the closing work, so that this cannot enter longestStall.
    heartbeat.stop();
    engine::AppLog::flush();
    const auto grown = logBytes() - before;
    std::printf("flood: %d s; turn ended: %s after %.1f s\n", floodSeconds, ended ? "yes" : "no", took / 1000.0);
    std::printf("shown: problem \"%s\" / plan's why \"%s\"\n", shown("goal.problem").toStdString().c_str(),
                shown("goal.plan.why").left(80).toStdString().c_str());
    std::printf("app.log grew %.3f MB in the first minute, %.3f MB in all (%ju bytes)\n", afterMinute / 1e6,
                grown / 1e6, grown);
    std::printf("longest event-loop stall: %lld ms\n", static_cast<long long>(longestStall));
    status = ended && afterMinute < 20000000 && longestStall < 2000 ? 0 : 1;
    apptest::stopCodexChild();
  }
  std::cout << "--- app.log's codex lines:\n";
  // Prints the count of matching lines, then the last 30 of them cut to 200 characters.
  std::system(("grep -c '  codex  ' '" + log.string() + "'; grep '  codex  ' '" + log.string() + "' | cut -c1-200 | tail -30").c_str());
  return status;
}
