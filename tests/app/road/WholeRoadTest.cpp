// The whole road through the real window as a user walks it, with the real
// core tool, trainer and runtime on the shipped model and the stand-in Codex
// app server: what each step shows, the files the road writes read back,
// and no process of the road left behind once the program has quit.
#include <gtest/gtest.h>

#include <iostream>
#include <functional>
#include <fstream>

#include <sys/prctl.h>

#include <toml++/toml.h>

#include <QDir>
#include <QLineSeries>

#include <nlohmann/json.hpp>

#include "road/RoadDriver.h"
#include "app/steps/train/LossChart.h"
#include "engine/Engine.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using road::descendants;

// Each press of a road walked by keys alone and where the focus went,
// printed; none left the focus on an unnamed control. Then the window goes.
void endKeyboardRoad(road::Road& road, const std::string& failed) {
  const std::string walked = road.walk.join("\n").toStdString();
  EXPECT_EQ(failed, "") << walked;
  EXPECT_TRUE(road.unnamedFocus.isEmpty()) << "no named control had the focus after: "
                                           << road.unnamedFocus.join(", ").toStdString() << "\n" << walked;
  std::cout << walked << std::endl;
  road.quit();
  road.corvane.reset();
  road.close();
}

bool prerequisites(std::string& missing) {
  for (const fs::path& p : {road::kResources / "bin/corvane", road::kResources / "bin/corvane-mlx-trainer",
                            road::kResources / "models/stories260K/model.safetensors",
                            road::sample("train-receipts-v2.jsonl"), road::sample("eval-receipts.jsonl")})
    if (!fs::exists(p)) {
      missing = p.string();
      return false;
    }
  return true;
}

TEST(WholeRoad, WelcomeToShippedPackageThroughTheWindow) {
  std::string missing;
  if (!prerequisites(missing)) GTEST_SKIP() << missing << " is not laid out";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  apptest::ScopedWorkspace workspace;
  road::Road road(fs::path(APP_TEST_SCRATCH) / "home");

  // Welcome, then the Task step skipped.
  ASSERT_EQ(road.welcome(), "");
  EXPECT_EQ(road.wizard().step(), app::Step::goal);
  ASSERT_EQ(road.skipTask(), "");

  // Model: the real catalogue lists the shipped model as ready.
  ASSERT_EQ(road.chooseModel(), "");
  EXPECT_TRUE(road.wizard().modelDone());

  // Data: the answer typed in and approved writes the contract.
  ASSERT_EQ(road.defineAnswer(), "");
  const fs::path contract = road.wizard().contractPath();
  ASSERT_TRUE(fs::is_regular_file(contract)) << contract;
  {
    toml::table parsed = toml::parse_file(contract.string());
    EXPECT_EQ(parsed["extraction"]["name"].value_or(std::string()), "Receipt");
    auto* fields = parsed["field"].as_array();
    ASSERT_NE(fields, nullptr);
    ASSERT_EQ(fields->size(), std::size(road::kReceiptFields));
    EXPECT_EQ((*fields->get_as<toml::table>(2))["type"].value_or(std::string()), "number");
    EXPECT_EQ((*fields->get_as<toml::table>(3))["values"].as_array()->size(), 8u);
  }

  // The sample receipts uploaded pass the local check against that contract.
  ASSERT_EQ(road.uploadExamples(), "");
  EXPECT_EQ(road.wizard().datasetPath(), road::sample("train-receipts-v2.jsonl").string());
  EXPECT_TRUE(road.wizard().validation()->passes());
  EXPECT_TRUE(road.shows("Your uploaded dataset passed local validation."));
  EXPECT_EQ(road.textOf("fileChoice.name"), "train-receipts-v2.jsonl");
  ASSERT_EQ(road.chooseHeldOut(), "");
  EXPECT_EQ(road.wizard().evalPath(), road::sample("eval-receipts.jsonl").string());

  // Train: the Smoke test preset, live points on the chart, then done.
  ASSERT_EQ(road.wizard().step(), app::Step::train);
  ASSERT_TRUE(apptest::waitUntil([&] { return !road.textOf("train.examples").startsWith("Reading the examples"); }));
  // 2000 usable rows, none held back: the run scores on the held-out file chosen.
  EXPECT_EQ(road.textOf("train.examples"), "Training on 2000 examples");
  EXPECT_EQ(road.textOf("train.examples.file"), "train-receipts-v2.jsonl");
  EXPECT_EQ(road.textOf("train.modelName").toStdString(), road.wizard().selectedModel()->displayName);
  const std::string trainStep = road.train();
  ASSERT_EQ(trainStep, "");
  EXPECT_GE(road.livePoints, 3) << "points arrive while the run goes";
  EXPECT_EQ(road.engine().phase(), "done");
  EXPECT_EQ(road.wizard().trainConfig().steps, 20);
  const fs::path run = road.engine().lastRunDir();
  const fs::path adapter = road.engine().lastAdapterDir();
  {
    // job.toml names the model, the examples and the rounds it ran.
    const fs::path job = workspace.root() / "jobs" / run.filename() / "job.toml";
    ASSERT_TRUE(fs::is_regular_file(job)) << job;
    const std::string text = apptest::readFile(job);
    toml::table parsed = toml::parse(text);
    EXPECT_EQ(parsed["base"]["model"].value_or(std::string()), "stories260K") << text;
    EXPECT_EQ(parsed["train"]["steps"].value_or(0), 20) << text;
    // The job trains on copies of the uploaded file, the held-out file and
    // the approved contract, kept beside it.
    const fs::path trainCopy = parsed["data"]["train"].value_or(std::string());
    EXPECT_EQ(apptest::readFile(trainCopy), apptest::readFile(road::sample("train-receipts-v2.jsonl"))) << text;
    const fs::path evalCopy = parsed["data"]["eval"].value_or(std::string());
    EXPECT_EQ(apptest::readFile(evalCopy), apptest::readFile(road::sample("eval-receipts.jsonl"))) << text;
    const fs::path schemaCopy = parsed["template"]["schema"].value_or(std::string());
    EXPECT_EQ(apptest::readFile(schemaCopy), apptest::readFile(contract)) << text;
    EXPECT_GT(fs::file_size(adapter / "adapters.safetensors"), 0u);
    json config = json::parse(apptest::readFile(adapter / "adapter_config.json"), nullptr, false);
    EXPECT_TRUE(config.is_object()) << "the adapter's configuration reads back";
  }

  ASSERT_EQ(road.next(), "");

  // Score: base and trained model on the held-out receipts, and the held-out loss.
  ASSERT_EQ(road.score(5), "");
  ASSERT_TRUE(road.engine().evalBase().has_value()) << road.engine().evalError().value_or("");
  ASSERT_TRUE(road.engine().evalAdapted().has_value());
  ASSERT_TRUE(road.engine().heldOutLoss().has_value()) << road.engine().heldOutLossError().value_or("");
  // The held-out loss of both models, as figures beside their names.
  const auto& loss = *road.engine().heldOutLoss();
  QWidget* lossTiles = road.find("heldOutLoss.report");
  ASSERT_NE(lossTiles, nullptr);
  auto figure = [&](const char* tile) {
    auto* w = lossTiles->findChild<QWidget*>(QString::fromLatin1(tile));
    return w ? road.texts(w) : QStringList{};
  };
  EXPECT_TRUE(figure("bigNumber.Base model").contains(QString::asprintf("%.3f", loss.base)))
      << figure("bigNumber.Base model").join(" | ").toStdString();
  ASSERT_TRUE(loss.tuned.has_value());
  EXPECT_TRUE(figure("bigNumber.Your model").contains(QString::asprintf("%.3f", *loss.tuned)))
      << figure("bigNumber.Your model").join(" | ").toStdString();
  // The scored fields of both arms, with the number of fields they count.
  const QStringList scored = road.texts(road.find("score.structuredResults"));
  EXPECT_TRUE(scored.filter(" fields").size() >= 1) << scored.join(" | ").toStdString();
  EXPECT_NE(road.find("score.headline"), nullptr) << "the scored fields' headline";

  ASSERT_EQ(road.next(), "");

  // Result: the trained model reads the sample and the answer streams in.
  ASSERT_EQ(road.readSample(), "");
  EXPECT_GE(road.streamedStates, 2) << "the answer grew on screen while it was written";
  EXPECT_FALSE(road.engine().output().empty());

  ASSERT_EQ(road.next(), "");

  // Ship: exported into the chosen folder, the package check passed.
  ASSERT_EQ(road.ship(), "");
  const fs::path package = road.exportFolder() / "ReceiptKit";
  EXPECT_EQ(*road.engine().exportedPackage(), package.string());
  EXPECT_TRUE(fs::is_regular_file(package / "Package.swift"));
  const fs::path manifestFile = package / "Sources/ReceiptKit/Resources/manifest.json";
  ASSERT_TRUE(fs::is_regular_file(manifestFile));
  json manifest = json::parse(apptest::readFile(manifestFile), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.value("package", ""), "ReceiptKit");
  EXPECT_EQ(manifest["base_model"].value("id", ""), "stories260K");
  for (auto& [rel, digest] : manifest["files"].items())
    EXPECT_TRUE(fs::exists(package / rel) || rel == "Package.swift") << rel;
  bool checked = false;
  for (const auto& line : road.engine().exportLog()) checked |= line.find("file digests match") != std::string::npos;
  EXPECT_TRUE(checked) << ::testing::PrintToString(road.engine().exportLog());
  EXPECT_TRUE(road.shows("ReceiptKit"));
  EXPECT_EQ(road.textOf("ship.packageSize"), QString::fromStdString(*road.engine().exportedSize()));

  // Quit: the program's quit path, then the application object goes as
  // main returns; nothing the road started is left running (orphans are
  // adopted here), but for the process-wide Codex link, which ends with the
  // process.
  road.quit();
  road.corvane.reset();
  const qint64 link = assistant::CodexAppServer::shared().childProcessId();
  std::vector<pid_t> left;
  apptest::waitUntil(
      [&] {
        left.clear();
        for (pid_t p : descendants(::getpid()))
          if (p != pid_t(link)) left.push_back(p);
        return left.empty();
      },
      10000);
  EXPECT_EQ(left, std::vector<pid_t>{});
  road.close();
  // The trained model is still in the library after all that.
  engine::Engine fresh;
  bool listed = false;
  for (const auto& record : fresh.trainedModels()) listed |= record.runDirectory == run;
  EXPECT_TRUE(listed);
}

// The same road by keys alone: each control reached by Tab and pressed with
// Space, each text typed where Tab left the focus, each choice typed into
// its menu; after every press a named control has the focus.
TEST(WholeRoad, WelcomeToShippedPackageByTheKeyboardAlone) {
  std::string missing;
  if (!prerequisites(missing)) GTEST_SKIP() << missing << " is not laid out";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  apptest::ScopedWorkspace workspace;
  road::Road road(fs::path(APP_TEST_SCRATCH) / "home-keys");
  road.keyboardOnly = true;
  road.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&road.window()));
  const auto legs = [&]() -> std::string {
    for (const auto& leg : std::vector<std::function<std::string()>>{
             [&] { return road.welcome(); }, [&] { return road.skipTask(); }, [&] { return road.chooseModel(); },
             [&] { return road.defineAnswer(); }, [&] { return road.uploadExamples(); },
             [&] { return road.chooseHeldOut(); }, [&] { return road.train(); }, [&] { return road.next(); },
             [&] { return road.score(5); }, [&] { return road.next(); }, [&] { return road.readSample(); },
             [&] { return road.next(); }, [&] { return road.ship(); }})
      if (std::string e = leg(); !e.empty()) return e;
    return {};
  };
  const std::string failed = legs();
  EXPECT_TRUE(road.engine().exportedPackage().has_value()) << road.walk.join("\n").toStdString();
  endKeyboardRoad(road, failed);
}


// Another road by keys alone: a file of the user's own, a field added and
// removed, Advanced settings changed, a run stopped and started again, then
// another model chosen after training. After every press a named control
// has the focus; with the other model the Train step shows no run of the
// first as done and Next waits.
TEST(WholeRoad, AnotherRoadByTheKeyboardAloneWithAnotherModelAfterTraining) {
  std::string missing;
  if (!prerequisites(missing)) GTEST_SKIP() << missing << " is not laid out";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  apptest::ScopedWorkspace workspace;
  // A second model folder of the user's, and a training file of the user's own.
  const fs::path scratch = fs::path(APP_TEST_SCRATCH) / "other-road";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // The window's core tool reads the shipped models folder: the second
  // model stands there for this road only.
  const fs::path second = road::kResources / "models" / "my-stories";
  fs::remove_all(second);
  fs::copy(road::kResources / "models" / "stories260K", second, fs::copy_options::recursive);
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{second};
  const fs::path mine = scratch / "my-receipts.jsonl";
  {
    std::ifstream in(road::sample("train-receipts-v2.jsonl"));
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) rows.push_back(line);
    std::ofstream out(mine);
    for (size_t i = rows.size(); i-- > rows.size() - 480;) out << rows[i] << '\n';  // the last 480, backwards
  }
  road::Road road(scratch / "home");
  road.keyboardOnly = true;
  road.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&road.window()));
  auto waitFor = [&](const std::function<bool()>& done, int ms, const std::string& what) -> std::string {
    return apptest::waitUntil(done, ms) ? std::string() : what;
  };
  auto step = [&](const QString& note) { road.walk << "-- " + note; };
  const auto legs = [&]() -> std::string {
    if (auto e = road.welcome(); !e.empty()) return e;
    if (auto e = road.skipTask(); !e.empty()) return e;
    if (auto e = road.chooseModel(); !e.empty()) return e;
    step("a field added and removed");
    if (road.find("Start with a blank answer"))
      if (auto e = road.press("Start with a blank answer"); !e.empty()) return e;
    if (auto e = road.press("Add another field"); !e.empty()) return e;
    if (auto e = road.press("contract.field.1.remove"); !e.empty()) return e;
    if (auto e = road.defineAnswer(); !e.empty()) return e;
    step("a file of the user's own");
    const int mark = road.checks->ended();
    road::answerNextFilePanel(mine);
    if (auto e = road.press("Choose dataset"); !e.empty()) return e;
    if (!road.checks->landedSince(mark, 60000)) return "the check of the user's file never ended";
    apptest::settle();
    if (!road.wizard().dataDone()) return "the user's file did not pass its check";
    if (auto e = road.next(); !e.empty()) return e;
    if (road.wizard().step() != app::Step::train) return "Next did not move to the Train step";
    step("Advanced settings changed");
    auto* advanced = road.find<app::DisclosureRow>("train.advanced");
    if (!advanced) return "no Advanced settings";
    road.work(advanced->header());
    // Each setting stepped whichever way its bound leaves open.
    for (const QString setting : {QStringLiteral("rank"), QStringLiteral("layers (K)"), QStringLiteral("max examples")}) {
      auto* down = road.find<QAbstractButton>("Decrease " + setting);
      const QString press = down && down->isEnabled() ? "Decrease " + setting : "Increase " + setting;
      if (auto e = road.press(press); !e.empty()) return e;
    }
    step("a run stopped and started again");
    if (auto e = road.press("Start training"); !e.empty()) return e;
    if (auto e = waitFor([&] { return road.engine().currentStep().value_or(0) >= 1; }, 60000, "the run never stepped");
        !e.empty())
      return e;
    if (auto e = road.press("Stop"); !e.empty()) return e;
    if (auto e = waitFor([&] { return !road.engine().training(); }, 60000, "the run never stopped"); !e.empty())
      return e;
    apptest::settle();
    road.walk << "the run stopped \u2192 " + QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                                                 ->text(QAccessible::Name);
    if (auto e = road.press("train.preset.Smoke test"); !e.empty()) return e;
    const QString again = road.find("Train again") ? QStringLiteral("Train again") : QStringLiteral("Start training");
    if (auto e = road.press(again); !e.empty()) return e;
    if (auto e = waitFor([&] { return !road.engine().training(); }, 300000, "the run never ended"); !e.empty())
      return e;
    apptest::settle();
    road.walk << "the run ended \u2192 " + QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                                               ->text(QAccessible::Name);
    if (road.engine().phase() != "done") return "the second run ended in " + road.engine().trainStatus();
    step("another model chosen after training");
    if (auto e = road.press("rail.Model"); !e.empty()) return e;
    QString other;
    for (auto* b : road.window().findChildren<QAbstractButton*>())
      if (b->isVisible() && b->isEnabled() && b->objectName().startsWith("model.") &&
          b->objectName() != "model.stories260K" && !b->objectName().endsWith(".details"))
        other = b->objectName();
    if (other.isEmpty()) return "the user's second model is not listed";
    if (auto e = road.press(other); !e.empty()) return e;
    if (auto e = road.press("rail.Train"); !e.empty()) return e;
    apptest::settle();
    road.walk << "Train step: " + QStringList{road.find("Train again") ? "Train again shown" : "Start training shown",
                                              road.find<QAbstractButton>("Next")->isEnabled() ? "Next enabled"
                                                                                              : "Next waits",
                                              "footer: " + road.footer()}
                                      .join(", ");
    if (road.find("Train again")) return "the first model's run is shown as done for the other model";
    if (road.find<QAbstractButton>("Next")->isEnabled()) return "Next does not wait for a run of the other model";
    for (const char* rail : {"rail.Train", "rail.Score", "rail.Result", "rail.Ship"})
      if (road.find(rail)->accessibleDescription() == "done") return std::string(rail) + " is ticked";
    return {};
  };
  const std::string failed = legs();
  endKeyboardRoad(road, failed);
}

}  // namespace
