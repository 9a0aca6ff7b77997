// The Result step: the answer's rows, the instruction labels and the try
// input; the screen with a scripted runtime (streaming, stop, failure,
// leaving mid-answer); and the real program answering with the shipped
// model after a short real training run.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "PacedRuntime.h"
#include "ReadOutCheck.h"
#include "app/shell/ContentView.h"
#include "app/theme/Icons.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/LabControls.h"
#include "app/shell/MainWindow.h"
#include "app/shell/StepScreens.h"
#include "app/steps/result/ResultStep.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/steps/train/TrainStep.h"
#include "app/shell/TrainedModelsView.h"
#include "app/shell/WizardModel.h"
#include "assistant/PlanModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "engine/InferenceBackend.h"
#include "engine/MLXInferenceBackend.h"

using namespace app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kResources = CORVANE_RESOURCES;

// ---- the rules ----------------------------------------------------------------

TEST(ResultRules, AnswerRowsFollowTheReceiptFieldOrder) {
  using Rows = ResultStep::FieldRows;
  struct Case {
    const char* answer;
    std::optional<Rows> rows;
  };
  const Case cases[] = {
      {R"(Here it is: {"tip": null, "payment_last4": "4821", "total": 12, "vendor": "Blue Door"})",
       Rows{{"vendor", "Blue Door"}, {"total", "12"}, {"card", "4821"}, {"tip", "<null>"}}},
      {"{}", Rows{}},
      {R"({"vendor": "A"} thanks)", std::nullopt},
      {"no object here", std::nullopt},
      {R"(use {braces} {"vendor": "A"})", std::nullopt},
      {R"({"card": "1", "payment_last4": "2"})", Rows{{"card", "2"}, {"card", "1"}}},
      {R"({"Vendor": "x", "TOTAL": 3, "date": "2025-01-02"})", Rows{{"date", "2025-01-02"}, {"Vendor", "x"}, {"TOTAL", "3"}}},
      {R"({"paid": true, "refund": false, "total": 9.83})", Rows{{"total", "9.83"}, {"paid", "1"}, {"refund", "0"}}},
      {R"({"items": [1, 2]})", Rows{{"items", "[\n  1,\n  2\n]"}}},
      {R"({"vendor": "Caf)" "\xC3\xA9" R"("})", Rows{{"vendor", "Caf\u00E9"}}},
      {R"({"vendor": "cut off)", std::nullopt},
      {"[1, 2]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ResultStep::parseFields(c.answer), c.rows);
  }
}

TEST(ResultRules, InstructionLabelsAndNumbers) {
  const QString sixtyFour(64, QLatin1Char('a'));
  EXPECT_EQ(ResultStep::shortLabel(sixtyFour), sixtyFour);
  const QString sixtyFive = QStringLiteral("b") + sixtyFour;
  EXPECT_EQ(ResultStep::shortLabel(sixtyFive), QStringLiteral("\u2026") + QString(60, QLatin1Char('a')));
  EXPECT_EQ(ResultStep::shortLabel(QStringLiteral("  Read\tthe\n\nreceipt   now \u2028")), "Read the receipt now");
  // User-perceived characters: an accented letter made of two code points counts once.
  QString accented;
  for (int i = 0; i < 64; ++i) accented += QStringLiteral("e\u0301");
  EXPECT_EQ(ResultStep::shortLabel(accented), accented);

  const std::vector<std::string> two{"First.", "Second."};
  EXPECT_EQ(ResultStep::selectedInstructionNumber(two, "First."), 1);
  EXPECT_EQ(ResultStep::selectedInstructionNumber(two, "Second."), 2);
  EXPECT_EQ(ResultStep::selectedInstructionNumber(two, "Other."), 1);

  // The Train step's "won't teach this task": for a few structured rows 200
  // rounds; for prose about a third of a pass.
  struct Short {
    std::optional<int64_t> steps;
    ResultStep::RunExamples examples;
    bool undertrained;
  };
  const Short runs[] = {
      {std::nullopt, {3, false}, false}, {0, {3, false}, false},   {1, {3, false}, true},
      {199, {3, false}, true},           {200, {3, false}, false}, {500, {600, false}, true},
      {112, {160, true}, false},         {224, {160, true}, false}, {55, {160, true}, true},
      {56, {160, true}, false},
  };
  for (const Short& r : runs)
    EXPECT_EQ(ResultStep::undertrained(r.steps, r.examples), r.undertrained)
        << r.steps.value_or(-1) << " steps of " << r.examples.count << (r.examples.prose ? " prose" : " structured");

  const QString receipt = QString::fromUtf8(ResultStep::sampleReceipt);
  EXPECT_EQ(receipt.size(), 138);
  EXPECT_EQ(receipt.count(QLatin1Char('\n')), 8);
}

TEST(ResultRules, StreamedTextNeverEndsInHalfACharacter) {
  const std::string euro = "\xE2\x82\xAC";   // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  EXPECT_EQ(ResultStep::wholeCharacters("total 5" + euro), "total 5" + euro);
  EXPECT_EQ(ResultStep::wholeCharacters("total 5" + euro.substr(0, 2)), "total 5");
  EXPECT_EQ(ResultStep::wholeCharacters("x" + smile.substr(0, 1)), "x");
  EXPECT_EQ(ResultStep::wholeCharacters("x" + smile.substr(0, 3)), "x");
  EXPECT_EQ(ResultStep::wholeCharacters("x" + smile), "x" + smile);
  EXPECT_EQ(ResultStep::wholeCharacters(""), "");
}

// ---- the screen with a scripted runtime -----------------------------------------

// Two training rows of one receipt, each under an instruction of its own.
std::string twoInstructionRows() {
  std::string dataset;
  for (const char* system : {"Answer in JSON.", "Answer as one short sentence about the receipt."}) {
    nlohmann::json row = {{"messages",
                           {{{"role", "system"}, {"content", system}},
                            {{"role", "user"}, {"content", "Receipt"}},
                            {{"role", "assistant"}, {"content", "{}"}}}}};
    dataset += row.dump() + "\n";
  }
  return dataset;
}

class ResultScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_shared<apptest::PacedRuntime>();
    engine::EngineOptions options;
    options.inference = runtime;
    corvane = std::make_unique<CorvaneApp>(
        std::make_unique<engine::Engine>(options),
        std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
  }
  void TearDown() override {
    runtime->allow(1000);
    if (corvane) corvane->engine().waitForQueuedWork();
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
  }
  engine::Engine& engine() { return corvane->engine(); }
  void openRun(const std::string& name, const std::string& dataset = {}) {
    const fs::path run = apptest::makeTrainedRun(workspace.root(), name, std::chrono::system_clock::now(), 3,
                                                 std::nullopt);
    if (!dataset.empty()) apptest::writeFile(workspace.root() / "jobs" / name / "train.jsonl", dataset);
    for (const auto& record : engine().trainedModels())
      if (record.runDirectory == run) engine().selectTrainedModel(record);
    ASSERT_FALSE(engine().lastAdapterDir().empty());
  }
  void visit() {
    corvane->wizard().setStarted(true);
    corvane->wizard().setStep(Step::score);
    apptest::settle();
    corvane->wizard().setStep(Step::result);
    apptest::settle();
    waitForExamples();
  }
  // The run's examples are read off the GUI thread: waits for the read, and
  // says what the screen showed if it never ends.
  void waitForExamples() {
    EXPECT_TRUE(apptest::waitUntil([&] { return find("result.reading") == nullptr; }, 5000))
        << "still showing: " << find<TextBlock>("result.reading")->text().toStdString();
    apptest::settle();
  }
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  std::vector<std::pair<QString, QString>> facts() {
    std::vector<std::pair<QString, QString>> out;
    auto* grid = find("plainGrid");
    const auto labels = grid->findChildren<QLabel*>();
    for (int i = 0; i + 1 < labels.size(); i += 2) out.emplace_back(labels[i]->text(), labels[i + 1]->text());
    return out;
  }
  std::vector<std::pair<QString, QString>> rows() {
    std::vector<std::pair<QString, QString>> out;
    auto* card = find("result.card");
    if (!card) return out;
    const auto labels = card->findChildren<QLabel*>("result.field.label");
    const auto values = card->findChildren<TextBlock*>("result.field.value");
    for (int i = 0; i < labels.size() && i < values.size(); ++i) out.emplace_back(labels[i]->text(), values[i]->text());
    return out;
  }
  QAbstractButton* readButton() { return find<QAbstractButton>("Read it with your model"); }
  // Opens the run, and reads the try input with a model whose answer the
  // context cuts short.
  void readAnswerCutByTheContext(const std::string& run) {
    openRun(run);
    runtime->pieces = {"{\"vendor\": \"Long"};
    runtime->contextFull = 512;
    visit();
    QTest::mouseClick(readButton(), Qt::LeftButton);
    runtime->allow(1);
    ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
    apptest::settle();
  }

  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::shared_ptr<apptest::PacedRuntime> runtime;
  std::unique_ptr<CorvaneApp> corvane;
};

TEST_F(ResultScreen, WithoutAnAdapterNothingCanBeRead) {
  visit();
  EXPECT_EQ(facts(), (std::vector<std::pair<QString, QString>>{{"final loss trend", "\u2014"},
                                                               {"trained for", "0 steps \u00B7 on this computer"},
                                                               {"your model", "\u2014"},
                                                               {"memory used", "\u2014"}}));
  EXPECT_EQ(find("result.undertrained"), nullptr);
  ASSERT_NE(readButton(), nullptr);
  EXPECT_FALSE(readButton()->isEnabled());
  EXPECT_EQ(find("Stop"), nullptr);
  EXPECT_EQ(find("result.answer"), nullptr);
  // No baseline input and no seed file: the sample receipt.
  EXPECT_EQ(find<QLabel>("result.input")->text(), QString::fromUtf8(ResultStep::sampleReceipt));
  EXPECT_EQ(find<QLabel>("result.input")->textFormat(), Qt::PlainText);
  // Then the first input of the generated seed examples.
  apptest::writeFile(workspace.root() / "jobs" / "velkor" / "generated-seed.jsonl",
                     "not a row\n" + apptest::chatRow("Seed receipt\nTOTAL 4.00", "{\"total\":4}"));
  visit();
  EXPECT_EQ(find<QLabel>("result.input")->text(), "Seed receipt\nTOTAL 4.00");
}

// "trained for" and the short-run banner say the steps the adapter holds,
// by the run's own files, however many loss points the run reported.
TEST_F(ResultScreen, TrainedForSaysTheStepsTheReopenedAdapterHolds) {
  struct Case {
    const char* name;
    const char* record;  // the core tool's message of the train stage; none: no record
    QString trainedFor;
    QString banner;  // empty: no banner
  };
  const Case cases[] = {
      {"finished", "smoothed loss 0.4000 after 3000 steps", "3000 steps \u00B7 on this computer", {}},
      {"stopped", "stopped after step 720 of 3000; the latest checkpoint is the adapter",
       "600 steps \u00B7 stopped at round 720 of 3000 \u00B7 on this computer", {}},
      {"short", "smoothed loss 1.2000 after 150 steps", "150 steps \u00B7 on this computer",
       "This was a 150-round run \u2014 too short to learn your format."},
      {"single", "smoothed loss 1.2000 after 1 steps", "1 step \u00B7 on this computer",
       "This was a 1-round run \u2014 too short to learn your format."},
      {"unrecorded", nullptr, "\u2014", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = apptest::makeTrainedRun(workspace.root(), c.name, std::chrono::system_clock::now(), 3,
                                                 std::nullopt);
    if (c.record) apptest::writeFile(run / ".corvane" / "train.json", nlohmann::json{{"message", c.record}}.dump());
    for (const auto& record : engine().trainedModels())
      if (record.runDirectory == run) engine().selectTrainedModel(record);
    visit();
    EXPECT_EQ(facts().at(1).second, c.trainedFor);
    auto* banner = find("result.undertrained");
    EXPECT_EQ(banner != nullptr, !c.banner.isEmpty());
    if (banner) EXPECT_EQ(banner->findChild<TextBlock*>("result.undertrained.title")->text(), c.banner);
  }
}

// The run's examples are read off the GUI thread: the screen says it is
// reading them and judges the run once they are in.
TEST_F(ResultScreen, ReadsTheRunsExamplesOffTheWindowsThread) {
  const fs::path run = apptest::makeTrainedRun(workspace.root(), "reading", std::chrono::system_clock::now(), 3,
                                               std::nullopt);
  apptest::writeFile(run / ".corvane" / "train.json",
                     nlohmann::json{{"message", "smoothed loss 1.2000 after 150 steps"}}.dump());
  for (const auto& record : engine().trainedModels())
    if (record.runDirectory == run) engine().selectTrainedModel(record);
  // The screen on its own, looked at before the event loop runs again, when
  // nothing read can have arrived.
  {
    assistant::PlanModel plan;
    StepContext context{corvane->wizard(), engine(), plan};
    std::unique_ptr<QWidget> screen(makeResultStep(context));
    auto* reading = screen->findChild<TextBlock*>("result.reading");
    ASSERT_TRUE(reading && reading->isVisibleTo(screen.get())) << "the screen does not say it is reading the run's examples";
    EXPECT_EQ(reading->text(), "Reading train.jsonl\u2026");
    EXPECT_EQ(reading->accessibleName(), reading->text());
    EXPECT_FALSE(screen->findChild<QWidget*>("result.undertrained")->isVisibleTo(screen.get()));
    ASSERT_TRUE(apptest::waitUntil([&] { return !reading->isVisibleTo(screen.get()); }, 5000))
        << "still showing: " << reading->text().toStdString();
    EXPECT_TRUE(screen->findChild<QWidget*>("result.undertrained")->isVisibleTo(screen.get()));
  }
  visit();
  ASSERT_NE(find("result.undertrained"), nullptr);
}

// A prose task trained with "Train it" (0.7 rounds an example) is long enough
// by the rule the Train step gave its advice with.
TEST_F(ResultScreen, AProseRunTrainedAsAdvisedIsNotCalledTooShort) {
  std::string prose;
  for (int i = 0; i < 160; ++i)
    prose += apptest::chatRow("Note " + std::to_string(i), "A short, friendly reply to note " + std::to_string(i) + ".") +
             "\n";
  struct Case {
    int steps;
    bool banner;
  } cases[] = {{112, false}, {224, false}, {40, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    const std::string name = "prose-" + std::to_string(c.steps);
    const fs::path run = apptest::makeTrainedRun(workspace.root(), name, std::chrono::system_clock::now(), 3,
                                                 std::nullopt);
    apptest::writeFile(run / "data" / "train.jsonl", prose);
    apptest::writeFile(run / ".corvane" / "train.json",
                       nlohmann::json{{"message", "smoothed loss 1.2000 after " + std::to_string(c.steps) + " steps"}}
                           .dump());
    for (const auto& record : engine().trainedModels())
      if (record.runDirectory == run) engine().selectTrainedModel(record);
    visit();
    EXPECT_EQ(find("result.undertrained") != nullptr, c.banner);
  }
}

// A run of this session reports a loss point every hundredth of its steps;
// the screen counts the steps, as the run's record does.
TEST_F(ResultScreen, ARunOfThisSessionCountsItsStepsNotItsLossPoints) {
  const fs::path tool = workspace.dir() / "tool";
  apptest::writeFile(tool / "bin" / "corvane",
                     "#!/bin/bash\nRUN=\"$4\"; mkdir -p \"$RUN/adapter\" \"$RUN/.corvane\"\n"
                     "echo w > \"$RUN/adapter/adapters.safetensors\"; echo '{}' > \"$RUN/adapter/adapter_config.json\"\n"
                     "for i in $(seq 29 30 2999); do\n"
                     "  echo \"{\\\"event\\\":\\\"train_step\\\",\\\"step\\\":$i,\\\"total\\\":3000,\\\"loss\\\":1.0,\\\"ema\\\":1.0}\"\n"
                     "done\n"
                     "echo '{\"message\":\"smoothed loss 1.0000 after 3000 steps\"}' > \"$RUN/.corvane/train.json\"\n"
                     "echo \"{\\\"event\\\":\\\"run_end\\\",\\\"adapter\\\":\\\"$RUN/adapter\\\"}\"\n");
  fs::permissions(tool / "bin" / "corvane", fs::perms::owner_all);
  const fs::path dataset = workspace.dir() / "rows.jsonl";
  apptest::writeFile(dataset, apptest::chatRow("Receipt", R"({"vendor":"Shop"})"));
  engine::JobSpecInput input;
  input.baseModelID = "stories260K";
  input.baseModelPath = "/models/stories260K";
  input.datasetPath = dataset.string();
  input.train.steps = 3000;
  engine().runJob(engine::CoreCLI(tool, tool / "bin" / "corvane", false), input, true);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }));
  ASSERT_EQ(engine().phase(), "done") << engine().trainStatus();
  ASSERT_EQ(engine().lossPoints().size(), 100u);
  visit();
  EXPECT_EQ(facts().at(1).second, "3000 steps \u00B7 on this computer");
  EXPECT_EQ(find("result.undertrained"), nullptr);

  // Stopped at step 720: the adapter is the checkpoint of step 600.
  apptest::writeFile(tool / "bin" / "corvane",
                     "#!/bin/bash\nRUN=\"$4\"; mkdir -p \"$RUN/adapter\" \"$RUN/.corvane\"\n"
                     "echo w > \"$RUN/adapter/adapters.safetensors\"; echo '{}' > \"$RUN/adapter/adapter_config.json\"\n"
                     "trap 'echo \"{\\\"message\\\":\\\"stopped after step 720 of 3000; the latest checkpoint is the "
                     "adapter\\\"}\" > \"$RUN/.corvane/train.json\"; exit 143' TERM\n"
                     "for i in $(seq 29 30 719); do\n"
                     "  echo \"{\\\"event\\\":\\\"train_step\\\",\\\"step\\\":$i,\\\"total\\\":3000,\\\"loss\\\":1.0,\\\"ema\\\":1.0}\"\n"
                     "done\n"
                     "while true; do sleep 0.05; done\n");
  engine().runJob(engine::CoreCLI(tool, tool / "bin" / "corvane", false), input, true);
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().currentStep() == 720; })) << engine().trainStatus();
  engine().cancelTraining();
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }));
  ASSERT_EQ(engine().phase(), "done") << engine().trainStatus();
  apptest::settle();
  EXPECT_EQ(facts().at(1).second, "600 steps \u00B7 stopped at round 720 of 3000 \u00B7 on this computer");
  EXPECT_EQ(find("result.undertrained"), nullptr);
}

// The loss beside "trained for" is the shown adapter's, at the step it was
// saved: a stopped run's checkpoint is older than its last loss, and a run
// stopped before its first checkpoint leaves the earlier adapter in place.
TEST_F(ResultScreen, TheLossIsTheShownAdaptersAtTheStepItWasSaved) {
  const fs::path tool = workspace.dir() / "tool";
  // Reports every tenth step with a smoothed loss of 0.5 + step / 10000 and
  // waits for the stop; $1 says whether it saves a checkpoint first.
  auto script = [&](bool checkpoint, int stopAt) {
    std::string body = "#!/bin/bash\nRUN=\"$4\"; mkdir -p \"$RUN/.corvane\"\n";
    if (checkpoint)
      body += "mkdir -p \"$RUN/adapter\"; echo w > \"$RUN/adapter/adapters.safetensors\"; "
              "echo '{}' > \"$RUN/adapter/adapter_config.json\"\n"
              "trap 'echo \"{\\\"message\\\":\\\"stopped after step " + std::to_string(stopAt) +
              " of 1000; the latest checkpoint is the adapter\\\"}\" > \"$RUN/.corvane/train.json\"; exit 143' TERM\n";
    else
      body += "trap 'exit 143' TERM\n";
    body += "for i in $(seq 9 10 " + std::to_string(stopAt - 1) + "); do\n"
            "  printf '{\"event\":\"train_step\",\"step\":%d,\"total\":1000,\"loss\":2.0,\"ema\":0.5%03d}\\n' $i $i\n"
            "done\n"
            "while true; do sleep 0.05; done\n";
    apptest::writeFile(tool / "bin" / "corvane", body);
    fs::permissions(tool / "bin" / "corvane", fs::perms::owner_all);
  };
  const fs::path dataset = workspace.dir() / "rows.jsonl";
  apptest::writeFile(dataset, apptest::chatRow("Receipt", R"({"vendor":"Shop"})"));
  engine::JobSpecInput input;
  input.baseModelID = "stories260K";
  input.baseModelPath = "/models/stories260K";
  input.datasetPath = dataset.string();
  input.train.steps = 1000;
  auto runAndStop = [&](int stopAt) {
    engine().runJob(engine::CoreCLI(tool, tool / "bin" / "corvane", false), input, true);
    ASSERT_TRUE(apptest::waitUntil([&] { return engine().currentStep() == stopAt; })) << engine().trainStatus();
    engine().cancelTraining();
    ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); })) << engine().trainStatus();
    apptest::settle();
  };

  // Stopped at 390: the checkpoint of step 300, with the loss of step 300.
  script(true, 390);
  runAndStop(390);
  ASSERT_EQ(engine().phase(), "done") << engine().trainStatus();
  ASSERT_EQ(engine().finalLoss(), 0.5389);
  visit();
  // Item 8: rounded as the Train step rounds the same figure.
  EXPECT_EQ(facts().at(0), std::make_pair(QString("final loss trend"), QString("0.530")));
  EXPECT_EQ(facts().at(0).second, lossFigure(0.5299));
  EXPECT_EQ(facts().at(1).second, "300 steps \u00B7 stopped at round 390 of 1000 \u00B7 on this computer");

  // A newer run stopped before its first checkpoint: the earlier adapter
  // stays, with its own loss.
  script(false, 60);
  runAndStop(60);
  ASSERT_EQ(engine().finalLoss(), 0.5059);
  visit();
  EXPECT_EQ(facts().at(0).second, "0.530");
  EXPECT_EQ(facts().at(1).second, "300 steps \u00B7 stopped at round 390 of 1000 \u00B7 on this computer");

  // Reopened: a finished run's record gives its loss; a stopped one's none.
  struct Case {
    const char* name;
    const char* record;
    QString loss;
  };
  const Case cases[] = {
      {"finished", "smoothed loss 0.123456 after 3000 steps", "0.123"},
      {"stopped", "stopped after step 720 of 3000; the latest checkpoint is the adapter", "\u2014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = apptest::makeTrainedRun(workspace.root(), c.name, std::chrono::system_clock::now(), 3,
                                                 std::nullopt);
    apptest::writeFile(run / ".corvane" / "train.json", nlohmann::json{{"message", c.record}}.dump());
    for (const auto& record : engine().trainedModels())
      if (record.runDirectory == run) engine().selectTrainedModel(record);
    visit();
    EXPECT_EQ(facts().at(0).second, c.loss);
  }
}

TEST_F(ResultScreen, AnswerStreamsInAndTurnsIntoFieldRows) {
  openRun("model-1");
  // The euro sign arrives split over two tokens.
  runtime->pieces = {"{\"vendor\": \"Caf\xC3", "\xA9\", \"total\": 4", ", \"currency\": \"\xE2\x82", "\xAC\"}"};
  visit();
  EXPECT_EQ(facts()[2].second, "model-1/adapter");
  EXPECT_EQ(facts()[3].second, "\u2014");  // an adapter opened from the library has no memory figure
  // The opened model's first example input is the baseline input.
  EXPECT_EQ(find<QLabel>("result.input")->text(), "Receipt 0");
  EXPECT_EQ(find("panel.The instruction your model was trained with") != nullptr, true);
  EXPECT_EQ(find<QLabel>("result.systemPrompt.text")->text(), "Extract the receipt.");
  EXPECT_EQ(find("result.systemPrompt"), nullptr);  // one instruction: no picker

  QTest::mouseClick(readButton(), Qt::LeftButton);
  apptest::settle();
  EXPECT_TRUE(engine().generating());
  EXPECT_FALSE(readButton()->isEnabled());
  ASSERT_NE(find("Stop"), nullptr);

  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().output().empty(); }));
  apptest::settle();
  auto* partial = find<TextBlock>("result.answer.text");  // plain text, never markup
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->text(), "{\"vendor\": \"Caf");  // the half character is held back
  EXPECT_EQ(find<QLabel>("result.answer.caption")->text(), "AFTER \u2014 YOUR MODEL, UNDER ITS INSTRUCTION");

  // Leaving and coming back mid-answer: the new screen picks the answer up.
  visit();
  runtime->allow(3);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  EXPECT_EQ(runtime->lastSystem, "Extract the receipt.");
  EXPECT_EQ(runtime->lastPrompt, "Receipt 0");
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{
                        {"vendor", "Caf\u00E9"}, {"total", "4"}, {"currency", "\u20AC"}}));
  EXPECT_EQ(find("result.error"), nullptr);
  EXPECT_EQ(find("Stop"), nullptr);
  EXPECT_TRUE(readButton()->isEnabled());
  EXPECT_EQ(apptest::unnamedLeaves(find("detail.body")), std::vector<std::string>{});
}

// A run trained on rows of several exchanges is tried with its first row's
// conversation: the input box shows the turns before the question, and the
// model is asked the question after them, as the row was trained.
TEST_F(ResultScreen, AMultiTurnSampleIsShownAndAskedWithItsConversation) {
  const std::string conversation =
      nlohmann::json{{"messages",
                      {{{"role", "system"}, {"content", "Extract the receipt."}},
                       {{"role", "user"}, {"content", "3 of us, 30 min"}},
                       {{"role", "assistant"}, {"content", "Which room, and at what time?"}},
                       {{"role", "user"}, {"content", "Oak at ten"}},
                       {{"role", "assistant"}, {"content", R"({"room":"Oak","time":"10:00"})"}}}}}
          .dump() +
      "\n";
  openRun("model-turns", conversation);
  runtime->pieces = {"{\"room\": \"Oak\"}"};
  visit();
  EXPECT_EQ(find<QLabel>("result.input")->text(),
            "User: 3 of us, 30 min\nAssistant: Which room, and at what time?\nUser: Oak at ten");
  QTest::mouseClick(readButton(), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  EXPECT_EQ(runtime->lastPrompt, "Oak at ten");
  EXPECT_EQ(runtime->lastEarlier, (lm::Conversation{{"user", "3 of us, 30 min"},
                                                    {"assistant", "Which room, and at what time?"}}));
  EXPECT_EQ(find("result.error"), nullptr) << find<QLabel>("result.error")->text().toStdString();
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{"room", "Oak"}}));
}

// A screen reader reads the page top to bottom: the instruction card, shown
// above the input, is read before it.
TEST_F(ResultScreen, TheInstructionIsReadBeforeTheInputAsShown) {
  openRun("model-1");
  visit();
  QWidget* prompt = find<QLabel>("result.systemPrompt.text");
  QWidget* input = find<QLabel>("result.input");
  ASSERT_NE(prompt, nullptr);
  ASSERT_NE(input, nullptr);
  ASSERT_LT(prompt->mapTo(prompt->window(), QPoint()).y(), input->mapTo(input->window(), QPoint()).y());
  std::vector<QObject*> order;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* a) {
    if (!a) return;
    order.push_back(a->object());
    for (int i = 0; i < a->childCount(); ++i) walk(a->child(i));
  };
  walk(QAccessible::queryAccessibleInterface(input->window()));
  const auto at = [&](QObject* o) { return std::find(order.begin(), order.end(), o) - order.begin(); };
  ASSERT_LT(at(prompt), static_cast<long>(order.size()));
  ASSERT_LT(at(input), static_cast<long>(order.size()));
  EXPECT_LT(at(prompt), at(input));
}

TEST_F(ResultScreen, AFailedReadingShowsTheReasonWithoutTheSuccessCard) {
  openRun("model-2");
  runtime->pieces = {"{\"vendor\": \"Half"};
  runtime->failure = "MLX generation failed: the adapter does not fit this model";
  visit();
  QTest::mouseClick(readButton(), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  auto* error = find("result.error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->findChild<QLabel*>("errorBox.message")->text(),
            "MLX generation failed: the adapter does not fit this model");
  EXPECT_EQ(find("result.card"), nullptr);
  ASSERT_NE(find("result.card.failed"), nullptr);  // what arrived, without the success tint

  // The failure outlives a visit, and goes once a new reading starts.
  visit();
  EXPECT_NE(find("result.error"), nullptr);
  runtime->failure.clear();
  runtime->pieces = {"{\"vendor\": \"Fine\"}"};
  QTest::mouseClick(readButton(), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  EXPECT_EQ(find("result.error"), nullptr);
  EXPECT_EQ(rows(), (std::vector<std::pair<QString, QString>>{{"vendor", "Fine"}}));
}

// An answer the model's context cut short looks whole; the screen says where
// it stopped, in a line a screen reader reads, and the next answer drops it.
TEST_F(ResultScreen, AnAnswerCutByTheContextSaysSo) {
  readAnswerCutByTheContext("model-4");
  EXPECT_EQ(find("result.error"), nullptr);
  auto* note = find("result.stopNote");
  ASSERT_NE(note, nullptr);
  const QString said = "The answer stopped at the model's context: the prompt and the answer together reached the "
                       "512 tokens this model reads.";
  EXPECT_EQ(note->accessibleName(), said);

  runtime->contextFull.reset();
  runtime->pieces = {"{\"vendor\": \"Short\"}"};
  QTest::mouseClick(readButton(), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  EXPECT_EQ(find("result.stopNote"), nullptr);
}

// Choosing another trained model takes the answer away, and with it what
// was said of where it stopped.
TEST_F(ResultScreen, AnotherModelFromTheLibraryTakesTheCutAnswersNoteAway) {
  readAnswerCutByTheContext("model-4");
  ASSERT_NE(find("result.stopNote"), nullptr);

  openRun("model-5");
  apptest::settle();
  EXPECT_EQ(engine().output(), "");
  EXPECT_EQ(engine().outputStopNote(), "");
  EXPECT_EQ(find("result.stopNote"), nullptr) << "the note of an answer that is gone";
}

// An answer with no break opportunity wraps anywhere it must: the page
// never grows wider than the window, at the sizes people use.
TEST_F(ResultScreen, ALongAnswerWithNoBreakWrapsInsideThePage) {
  const std::string tees(900, 'T');
  struct Case {
    const char* name;
    std::string answer;
    QSize window;
  };
  const Case cases[] = {
      {"a short run's letters", tees, {1400, 900}},
      {"a short run's letters, small window", tees, {1024, 700}},
      {"compact JSON", "{\"vendor\":\"" + tees + "\",\"total\":\"4.00\"}", {1024, 700}},
  };
  openRun("model-long");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane->window().resize(c.window);
    runtime->pieces = {c.answer};
    visit();
    QTest::mouseClick(readButton(), Qt::LeftButton);
    runtime->allow(1);
    ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating() && !engine().output().empty(); }))
        << "no answer came";
    apptest::settle();
    ++n;
    auto* page = find<QScrollArea>("detail.scroll");
    ASSERT_NE(page, nullptr);
    QWidget* body = page->widget();
    EXPECT_LE(body->width(), page->viewport()->width()) << "the page is wider than the window";
    EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0);
    QWidget* card = find("result.card");
    ASSERT_NE(card, nullptr);
    EXPECT_LE(card->mapTo(body, QPoint(card->width(), 0)).x(), page->viewport()->width()) << "the card is cut";
    for (QWidget* w : card->findChildren<QWidget*>())
      if (w->isVisible()) EXPECT_LE(w->mapTo(body, QPoint(w->width(), 0)).x(), page->viewport()->width());
    // Read whole by a screen reader all the same.
    bool heard = false;
    for (TextBlock* t : card->findChildren<TextBlock*>()) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(t);
      heard = heard || (a && a->text(QAccessible::Name).contains(QString::fromStdString(tees)));
    }
    EXPECT_TRUE(heard);
  }
  EXPECT_EQ(n, 3);
}

// Item 7: the framed input looks like a box to type into. A click on it,
// even on its frame, takes the keyboard to the input's read-only text, so
// typed keys press no button the focus was on before.
TEST_F(ResultScreen, AClickOnTheFramedInputLeavesTheKeysOnItsReadOnlyText) {
  openRun("clicked-run");
  visit();
  QAbstractButton* back = nullptr;
  for (auto* b : corvane->window().findChildren<QAbstractButton*>())
    if (b->isVisible() && b->text() == "Back") back = b;
  ASSERT_TRUE(back);
  back->setFocus(Qt::TabFocusReason);
  auto* input = find<QLabel>("result.input");
  ASSERT_TRUE(input);
  for (QWidget* clicked : {input->parentWidget(), static_cast<QWidget*>(input)}) {
    back->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(4, 4));
    apptest::settle();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_EQ(focused, input) << (focused ? focused->objectName().toStdString() : "nothing");
    QTest::keyClicks(focused, "typed into the box ");
    QTest::keyClick(focused, Qt::Key_Return);
    apptest::settle();
    EXPECT_EQ(corvane->wizard().step(), Step::result) << "a typed key pressed a button";
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(focused);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->role(), QAccessible::StaticText);
    EXPECT_TRUE(read->state().focused);
    EXPECT_EQ(read->text(QAccessible::Name), input->text()) << "a screen reader reads the input";
    EXPECT_TRUE(read->state().readOnly || !read->editableTextInterface()) << "nothing can be typed into it";
  }
  // From the text, Tab goes on to the button below it, Shift+Tab back.
  QTest::keyClick(input, Qt::Key_Tab);
  apptest::settle();
  {
    QWidget* f = QApplication::focusWidget();
    EXPECT_EQ(f, readButton()) << (f ? f->metaObject()->className() + (" " + f->objectName().toStdString()) + " " +
                                           f->accessibleName().toStdString()
                                     : std::string("nothing"));
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  apptest::settle();
  EXPECT_EQ(QApplication::focusWidget(), input);
}

// A framed box (the input, the instruction the model was trained with)
// reads as one focused object, its named text, never also as an unnamed
// frame around it.
TEST_F(ResultScreen, AFramedBoxReadsAsOneFocusedObject) {
  nlohmann::json row = {{"messages",
                         {{{"role", "system"}, {"content", "Triage this bug report."}},
                          {{"role", "user"}, {"content", "The app crashes on start"}},
                          {{"role", "assistant"}, {"content", "{}"}}}}};
  openRun("framed-run", row.dump() + "\n");
  visit();
  std::vector<QLabel*> boxes;
  for (const char* name : {"result.input", "result.systemPrompt.text"})
    if (auto* label = find<QLabel>(name)) boxes.push_back(label);
  ASSERT_FALSE(boxes.empty());
  for (QLabel* text : boxes) {
    SCOPED_TRACE(text->objectName().toStdString());
    text->setFocus(Qt::TabFocusReason);
    apptest::settle();
    ASSERT_TRUE(text->hasFocus());
    std::vector<std::string> focused;
    for (QWidget* w : corvane->window().findChildren<QWidget*>()) {
      QAccessibleInterface* a = w->isVisible() ? QAccessible::queryAccessibleInterface(w) : nullptr;
      if (a && a->state().focused)
        focused.push_back(std::string(w->metaObject()->className()) + " \"" + a->text(QAccessible::Name).toStdString() +
                          "\"");
    }
    EXPECT_EQ(focused, std::vector<std::string>{"QLabel \"" + text->text().toStdString() + "\""});
  }
}

TEST_F(ResultScreen, StopKeepsTheTextSoFar) {
  openRun("model-3");
  runtime->pieces = {"Once upon", " a time", " there was"};
  visit();
  QTest::mouseClick(readButton(), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().output().empty(); }));
  apptest::settle();
  QTest::mouseClick(find<QAbstractButton>("Stop"), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  EXPECT_EQ(find<TextBlock>("result.answer.text")->text(), "Once upon a time");
  EXPECT_EQ(find("result.error"), nullptr);
  EXPECT_NE(find("result.card"), nullptr);
}

// An answer belongs to the adapter that wrote it: after a newer run has
// finished, the earlier model's answer is not shown beside the new run's
// facts; and the instructions are shown only beside the run they trained.
TEST_F(ResultScreen, AnEarlierModelsAnswerAndInstructionsStayWithThatModel) {
  const std::string dataset = twoInstructionRows();
  openRun("model-400", dataset);
  // Opened as the sheet opens it: the wizard takes the run's file and settings.
  for (const auto& record : engine().trainedModels())
    if (record.name == "model-400") TrainedModelsView(corvane->wizard(), engine()).open(record, Step::result);
  runtime->pieces = {"the 400-round answer"};
  visit();
  QTest::mouseClick(readButton(), Qt::LeftButton);
  runtime->allow(1);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().generating(); }));
  apptest::settle();
  ASSERT_NE(find<TextBlock>("result.answer.text"), nullptr);
  ASSERT_NE(find("panel.Your model was trained with 2 instructions"), nullptr);

  // Another file chosen: the run is not the current one, nor are its instructions.
  const fs::path other = workspace.dir() / "other.jsonl";
  apptest::writeFile(other, apptest::chatRow("Note", "a note"));
  const std::string reopened = corvane->wizard().datasetPath();
  corvane->wizard().setDatasetPath(other.string());
  apptest::settle();
  EXPECT_EQ(facts().at(1).second, "0 steps \u00B7 on this computer");
  EXPECT_EQ(find("panel.Your model was trained with 2 instructions"), nullptr);
  EXPECT_EQ(find("result.answer"), nullptr);

  // A smoke test trained on the same rows: its facts, and no answer of the earlier adapter.
  const fs::path tool = workspace.dir() / "tool";
  apptest::writeFile(tool / "bin" / "corvane",
                     "#!/bin/bash\nRUN=\"$4\"; mkdir -p \"$RUN/adapter\" \"$RUN/.corvane\"\n"
                     "echo w > \"$RUN/adapter/adapters.safetensors\"; echo '{}' > \"$RUN/adapter/adapter_config.json\"\n"
                     "echo '{\"message\":\"smoothed loss 1.0000 after 20 steps\"}' > \"$RUN/.corvane/train.json\"\n"
                     "echo \"{\\\"event\\\":\\\"run_end\\\",\\\"adapter\\\":\\\"$RUN/adapter\\\"}\"\n");
  fs::permissions(tool / "bin" / "corvane", fs::perms::owner_all);
  corvane->wizard().setDatasetPath(reopened);
  engine::JobSpecInput input = *engine().adapterJobInput();
  input.jobName = "velkor";
  input.train.steps = 20;
  engine().runJob(engine::CoreCLI(tool, tool / "bin" / "corvane", false), input, true);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }));
  ASSERT_EQ(engine().phase(), "done") << engine().trainStatus();
  corvane->wizard().setOwnsEngineRun(true);
  visit();
  EXPECT_EQ(facts().at(1).second, "20 steps \u00B7 on this computer");
  EXPECT_EQ(find("result.answer"), nullptr) << "the 400-round model's answer under the new run";
  EXPECT_EQ(engine().output(), "");
}

TEST_F(ResultScreen, SeveralInstructionsArePickedFromAMenu) {
  const std::string dataset = twoInstructionRows();
  openRun("model-4", dataset);
  visit();
  ASSERT_NE(find("panel.Your model was trained with 2 instructions"), nullptr);
  auto* picker = find<QAbstractButton>("result.systemPrompt");
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->accessibleName(), "Instruction");
  EXPECT_EQ(picker->text(), "Instruction 1 of 2");
  auto* menu = picker->findChild<QMenu*>("result.systemPrompt.menu");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[1]->text(), "2. Answer as one short sentence about the receipt.");
  menu->actions()[1]->trigger();
  apptest::settle();
  EXPECT_EQ(engine().selectedSystemPrompt(), "Answer as one short sentence about the receipt.");
  EXPECT_EQ(find<QAbstractButton>("result.systemPrompt")->text(), "Instruction 2 of 2");
  EXPECT_EQ(find<QLabel>("result.systemPrompt.text")->text(), "Answer as one short sentence about the receipt.");
  EXPECT_EQ(apptest::unnamedLeaves(find("detail.body")), std::vector<std::string>{});
}

// ---- the real program and the shipped model --------------------------------------

TEST(ResultRealModel, TheProgramAnswersWithTheTrainedShippedModel) {
  if (!fs::exists(kResources / "models" / "stories260K")) GTEST_SKIP() << "the shipped model was not laid out";
  apptest::ScopedWorkspace workspace;
  // Made as the program makes it: its engine answers with the in-process runtime.
  auto corvane =
      std::make_unique<CorvaneApp>(engine::EngineOptions{.inference = engine::makeMLXInferenceBackend()});
  corvane->launch();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
  WizardModel& wizard = corvane->wizard();
  engine::Engine& engine = corvane->engine();
  wizard.loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard.catalog().has_value(); }, 30000));
  wizard.setSelectedModelID("stories260K");
  ASSERT_NE(wizard.selectedModel(), nullptr);
  wizard.setDatasetPath((kResources / "examples" / "train-receipts-v2.jsonl").string());
  auto cfg = wizard.trainConfig();
  cfg.steps = 4;
  wizard.setTrainConfig(cfg);
  engine.runJob(wizard.cli(), *TrainStep::jobInput(wizard), true);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine.training(); }, 120000));
  ASSERT_EQ(engine.phase(), "done") << engine.trainStatus();

  wizard.setStarted(true);
  wizard.setStep(Step::result);
  apptest::settle();
  auto find = [&](const QString& name) -> QWidget* {
    for (QWidget* w : corvane->window().findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  };
  // The run's facts are read off the window's thread: the banner comes with
  // them, a moment after the step shows on a busy machine.
  ASSERT_TRUE(apptest::waitUntil([&] { return find("result.undertrained") != nullptr; }, 20000))
      << "no short-run banner on the Result step";
  auto* grid = find("plainGrid");
  ASSERT_NE(grid, nullptr);
  const auto labels = grid->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 8);
  EXPECT_EQ(labels[3]->text(), "4 steps \u00B7 on this computer");
  EXPECT_TRUE(labels[7]->text().endsWith(" MB")) << labels[7]->text().toStdString();
  EXPECT_EQ(find("result.undertrained")->findChild<TextBlock*>("result.undertrained.title")->text(),
            "This was a 4-round run \u2014 too short to learn your format.");
  bool straight = false;
  for (auto* t : find("result.undertrained")->findChildren<TextBlock*>())
    straight |= t->text().startsWith("Expect the answer below to look like the untrained model, because that's nearly");
  EXPECT_TRUE(straight) << "the banner's apostrophe is a straight one";

  auto* read = qobject_cast<QAbstractButton*>(find("Read it with your model"));
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->isEnabled());
  // The answer streams in: each update the window hears of extends the one
  // before. How many it hears depends on how busy the window thread is,
  // which may take a whole answer in one update.
  std::vector<std::string> seen;
  QObject::connect(&engine, &engine::Engine::outputChanged, [&] { seen.push_back(engine.output()); });
  QTest::mouseClick(read, Qt::LeftButton);
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine.generating(); }, 120000));
  apptest::settle();
  EXPECT_EQ(engine.status(), "MLX model loaded.");
  EXPECT_FALSE(engine.output().empty());
  std::string before;
  for (const std::string& update : seen) {
    EXPECT_EQ(update.compare(0, before.size(), before), 0) << "an update rewrote the answer before it: " << update;
    before = update;
  }
  EXPECT_EQ(before, engine.output());
  EXPECT_EQ(find("result.error"), nullptr);
  EXPECT_NE(find("result.card"), nullptr);

  // The same model opened from the library: no memory figure of its own.
  const auto models = engine.trainedModels();
  ASSERT_FALSE(models.empty());
  engine.selectTrainedModel(models.front());
  apptest::settle();
  const auto after = find("plainGrid")->findChildren<QLabel*>();
  EXPECT_EQ(after[7]->text(), "\u2014");
  corvane.reset();
  engine::AppLog::flush();
}

}  // namespace
