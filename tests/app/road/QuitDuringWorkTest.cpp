// SIGTERM while the program trains and while it exports: the program quits
// through its own quit path, leaves no process of its own behind, and the
// workspace stays one the trained-model library reads (every finished run
// listed and opened, a stopped one with its adapter or not at all).
//
// The program is this test binary run again as the program: the window,
// engine and quit path of the real Corvane program, walked along the road
// until the work is under way, then left in the event loop as `main` leaves
// it. The parent sends the signal. The process adopts every orphan (a child
// subreaper), so a core tool or trainer left running would show up here.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <QProcess>

#include <nlohmann/json.hpp>

#include "road/RoadDriver.h"
#include "engine/Engine.h"

namespace fs = std::filesystem;

namespace {

const char* kChildMode = "CORVANE_QUIT_CHILD";

using road::descendants;

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// ---- the program, when run as the child ------------------------------------

// Walks to the work the mode names, writes the marker, then runs the event
// loop as the program's main does until the signal ends it.
TEST(QuitDuringWork, DISABLED_Program) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "run by the tests below as the program";  // never listed: disabled
  const fs::path home = std::getenv("CORVANE_QUIT_HOME");
  auto* road = new road::Road(home / "road", true);
  auto fail = [&](const std::string& e) {
    std::ofstream(home / "marker") << "failed: " << e;
    std::_Exit(3);
  };
  for (auto leg : {&road::Road::welcome, &road::Road::skipTask, &road::Road::chooseModel, &road::Road::defineAnswer,
                   &road::Road::uploadExamples, &road::Road::chooseHeldOut})
    if (std::string e = (road->*leg)(); !e.empty()) fail(e);
  // One finished run first: the library must still open it afterwards.
  if (std::string e = road->train(8); !e.empty()) fail(e);
  std::string marker;
  if (std::string(mode) == "training") {
    auto cfg = road->wizard().trainConfig();
    cfg.steps = 2000;
    road->wizard().setTrainConfig(cfg);
    apptest::settle();
    if (std::string e = road->press("Train again"); !e.empty()) fail(e);
    if (!apptest::waitUntil([&] { return road->engine().lossPoints().size() >= 2; }, 120000)) fail("no points");
    marker = "training " + road->engine().lastRunDir();
  } else {
    for (int i = 0; i < 3; ++i)
      if (std::string e = road->press("Next"); !e.empty()) fail(e);
    auto* field = road->find<QLineEdit>("ship.name");
    if (!field) fail("no package name");
    QTest::keyClicks(field, "QuitKit");
    fs::create_directories(road->exportFolder());
    road::answerNextFilePanel(road->exportFolder());
    if (std::string e = road->press("ship.create"); !e.empty()) fail(e);
    if (!apptest::waitUntil([&] { return road->engine().exporting(); }, 10000)) fail("the export never started");
    marker = "export " + road->engine().lastRunDir();
  }
  // The program's own children, for the parent to look for afterwards.
  for (pid_t p : descendants(::getpid())) marker += " " + std::to_string(p);
  QTimer::singleShot(0, [&] { std::ofstream(home / "marker") << marker; });
  qApp->exec();
  // As main returns: the application object goes, then the process ends.
  road->corvane.reset();
  engine::AppLog::flush();
  std::_Exit(0);
}

// ---- the tests ----------------------------------------------------------------

class QuitDuringWorkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QuitDuringWorkTest, SigtermLeavesNoChildAndAReadableLibrary) {
  if (std::getenv(kChildMode)) GTEST_SKIP();
  for (const fs::path& p : {road::kResources / "bin/corvane", road::kResources / "models/stories260K/model.safetensors"})
    if (!fs::exists(p)) GTEST_SKIP() << p << " is not laid out";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  apptest::ScopedWorkspace workspace;
  const fs::path home = fs::path(APP_TEST_SCRATCH) / GetParam();
  fs::remove_all(home);
  fs::create_directories(home);

  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildMode, GetParam());
  env.insert("CORVANE_QUIT_HOME", QString::fromStdString(home.string()));
  env.insert("XDG_DATA_HOME", QString::fromStdString(workspace.dir().string()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.start(QCoreApplication::applicationFilePath(), {"--gtest_also_run_disabled_tests", "--gtest_filter=QuitDuringWork.DISABLED_Program"});
  ASSERT_TRUE(program.waitForStarted());
  std::string marker;
  // The walk is a minute at most; its own legs fail sooner, and say why in the marker.
  ASSERT_TRUE(apptest::waitUntil(
      [&] {
        marker = apptest::readFile(home / "marker");
        return !marker.empty() || program.state() == QProcess::NotRunning;
      },
      240000))
      << "the program wrote no marker in 4 minutes; it is "
      << (program.state() == QProcess::NotRunning ? "no longer running" : "still running");
  ASSERT_EQ(marker.rfind(GetParam(), 0), 0u) << marker;
  std::istringstream words(marker);
  std::string kind, stoppedRun;
  words >> kind >> stoppedRun;
  std::vector<pid_t> children;
  for (pid_t p; words >> p;) children.push_back(p);
  EXPECT_FALSE(children.empty()) << "the work runs in a child of the program";

  ::kill(pid_t(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not quit";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);

  // Nothing the program started outlives it, adopted here or anywhere.
  apptest::waitUntil([&] { return descendants(::getpid()).empty(); }, 10000);
  EXPECT_EQ(descendants(::getpid()), std::vector<pid_t>{});
  for (pid_t p : children) EXPECT_FALSE(alive(p)) << "process " << p << " outlived the program";
  const std::string log = apptest::readFile(workspace.root() / "app.log");
  EXPECT_NE(log.find("quit requested by signal 15"), std::string::npos);

  // The library lists the finished run and opens it; a stopped run is
  // either listed with its adapter or not listed.
  engine::Engine library;
  const auto records = library.trainedModels();
  int finished = 0;
  for (const auto& record : records) {
    SCOPED_TRACE(record.runDirectory.string());
    EXPECT_TRUE(fs::is_regular_file(record.adapterDirectory / "adapters.safetensors"));
    if (record.runDirectory != fs::path(stoppedRun) || kind == "export") ++finished;
    library.selectTrainedModel(record);
    apptest::settle();
    EXPECT_EQ(fs::path(library.lastAdapterDir()), record.adapterDirectory);
  }
  EXPECT_EQ(finished, 1) << "the run that finished before the signal";
}

INSTANTIATE_TEST_SUITE_P(Work, QuitDuringWorkTest, ::testing::Values("training", "export"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
