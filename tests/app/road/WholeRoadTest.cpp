// The whole road through the real window as a user walks it, with the real
// core tool, trainer and runtime on the shipped model and the stand-in Codex
// app server: what each step shows, the files the road writes read back,
// and no process of the road left behind once the program has quit.
#include <gtest/gtest.h>

#include <iostream>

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
  const std::string walked = road.walk.join("\n").toStdString();
  EXPECT_EQ(failed, "") << walked;
  EXPECT_TRUE(road.engine().exportedPackage().has_value()) << walked;
  EXPECT_TRUE(road.unnamedFocus.isEmpty()) << "no named control had the focus after: "
                                           << road.unnamedFocus.join(", ").toStdString() << "\n" << walked;
  std::cout << walked << std::endl;
  road.quit();
  road.corvane.reset();
  road.close();
}

}  // namespace
