// The Train step: the rounds advice and the settings' rules, the screen on
// the offscreen platform against a scripted catalogue, and real training
// runs of the shipped model through the core tool and the trainer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLineSeries>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QTest>
#include <QValueAxis>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "AccessibleHands.h"
#include "AppTestSupport.h"
#include "ReadOutCheck.h"
#include "app/shell/ContentView.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/LabControls.h"
#include "app/steps/train/LossChart.h"
#include "app/shell/MainWindow.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/steps/train/TrainStep.h"
#include "engine/TrainDefaults.h"
#include "app/steps/train/TrainingPanel.h"
#include "app/shell/WizardModel.h"
#include "base/TrainingSplit.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kResources = CORVANE_RESOURCES;
const fs::path kSampleReceipts = kResources / "examples" / "train-receipts-v2.jsonl";

// ---- the rules ----------------------------------------------------------------

// What a run trains on of a file's rows: a fifth held back for scoring, at
// most the row cap of the rest (the core tool's own split).
TEST(TrainRoundsAdvice, CountsTheRowsARunTrainsOn) {
  struct Case {
    int rows, maxRows, trained;
  };
  const Case cases[] = {{320, 300, 256}, {320, 200, 200}, {3, 300, 2}, {2, 300, 1}, {1, 300, 1},
                        {0, 300, 0},     {-1, 300, 0},    {313, 300, 250}, {2000, 300, 300}};
  for (const Case& c : cases)
    EXPECT_EQ(TrainStep::trainedExamples(c.rows, c.maxRows), c.trained) << c.rows << " rows, cap " << c.maxRows;
  const auto split = base::splitTrainingRows(320, 300);
  EXPECT_EQ(split.heldOut, 64u) << "the 20% the Data step says is kept aside";
  EXPECT_EQ(split.heldOut * 100 / 320, size_t(base::kHeldOutPercent));
}

TEST(TrainRoundsAdvice, FollowsTheExampleCountAndTheKindOfAnswers) {
  struct Case {
    int n;
    bool prose;
    int recommended, longer, sliderEnd, minimum;
  };
  const Case cases[] = {
      {0, false, 400, 800, 800, 200},     {0, true, 1, 2, 200, 1},          {10, true, 7, 14, 200, 4},
      {15, true, 11, 22, 200, 5},         {30, true, 21, 42, 200, 11},      {45, true, 31, 62, 200, 16},
      {150, true, 105, 210, 210, 53},     {150, false, 400, 800, 800, 200}, {250, false, 500, 1000, 1000, 250},
      {300, true, 210, 420, 420, 105},    {1000, false, 2000, 4000, 4000, 1000},
      {3000, false, 2000, 4000, 4000, 3000}, {3000, true, 2000, 4000, 4000, 1050},
      {44, true, 31, 62, 200, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << (c.prose ? " prose" : " structured"));
    EXPECT_EQ(TrainStep::recommendedRounds(c.n, c.prose), c.recommended);
    const std::vector<TrainStep::Preset> expected{
        {"Smoke test", 20}, {"Train it", c.recommended}, {"Longer", c.longer}};
    EXPECT_EQ(TrainStep::presetRounds(c.n, c.prose), expected);
    EXPECT_EQ(TrainStep::roundsSliderUpperBound(c.n, c.prose), c.sliderEnd);
    EXPECT_EQ(TrainStep::minimumUsefulRounds(c.n, c.prose), c.minimum);
  }
  EXPECT_EQ(TrainStep::tooShortDetail(250, false),
            "The run will work, but the model will still answer in its own way. With 250 examples, around 500 is "
            "where the format starts to stick.");
  EXPECT_EQ(TrainStep::tooShortDetail(10, true),
            "The run will work, but the model will barely change. With 10 examples, around 7 is where the voice "
            "takes hold without the model starting to invent.");
  EXPECT_EQ(TrainStep::tooShortTitle(15), "15 rounds won't teach this task.");
}

// A model's catalogue entry may say how many rounds an example it needs to
// learn a structured answer's form; prose answers and models without a say
// keep the advice above.
TEST(TrainRoundsAdvice, FollowsTheModelsRoundsPerExample) {
  engine::ModelEntry model = apptest::modelEntry("tuned", true, "ready");
  model.training = engine::ModelTraining{};
  model.training->roundsPerExample = 1.5;
  engine::ModelEntry silent = apptest::modelEntry("silent", true, "ready");
  silent.training = engine::ModelTraining{};  // an entry with settings but no rounds advice
  struct Case {
    int n;
    bool prose;
    int recommended, minimum;
  };
  const Case cases[] = {
      {0, false, 400, 200},      {100, false, 400, 200},    {320, false, 480, 240}, {2000, false, 3000, 1500},
      {9000, false, 5000, 2500}, {300, true, 210, 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << (c.prose ? " prose" : " structured"));
    EXPECT_EQ(TrainStep::recommendedRounds(c.n, c.prose, &model), c.recommended);
    const std::vector<TrainStep::Preset> expected{
        {"Smoke test", 20}, {"Train it", c.recommended}, {"Longer", 2 * c.recommended}};
    EXPECT_EQ(TrainStep::presetRounds(c.n, c.prose, &model), expected);
    EXPECT_EQ(TrainStep::roundsSliderUpperBound(c.n, c.prose, &model), std::max(200, 2 * c.recommended));
    EXPECT_EQ(TrainStep::minimumUsefulRounds(c.n, c.prose, &model), c.minimum);
    EXPECT_EQ(TrainStep::recommendedRounds(c.n, c.prose, &silent), TrainStep::recommendedRounds(c.n, c.prose));
    EXPECT_EQ(TrainStep::minimumUsefulRounds(c.n, c.prose, &silent), TrainStep::minimumUsefulRounds(c.n, c.prose));
  }
  EXPECT_EQ(TrainStep::tooShortDetail(2000, false, &model),
            "The run will work, but the model will still answer in its own way. With 2000 examples, around 3000 is "
            "where the format starts to stick.");
}

TEST(TrainRoundsAdvice, TheStepperReachesEveryPreset) {
  engine::ModelEntry model = apptest::modelEntry("tuned", true, "ready");
  model.training = engine::ModelTraining{};
  model.training->roundsPerExample = 2.5;
  struct Case {
    int n;
    const engine::ModelEntry* model;
    int top;
  };
  // "Longer" is twice "Train it", which a model's advice may set to 5000.
  const Case cases[] = {{250, nullptr, 5000}, {2000, nullptr, 5000}, {2000, &model, 10000}, {1600, &model, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const int top = TrainStep::roundsStepperUpperBound(c.n, false, c.model);
    EXPECT_EQ(top, c.top);
    for (const auto& p : TrainStep::presetRounds(c.n, false, c.model)) EXPECT_LE(p.rounds, top) << p.label.toStdString();
  }
}

TEST(TrainDefaults, NeverAdaptMoreLayersThanTheModelHas) {
  EXPECT_EQ(engine::mostAdaptedLayers(nullptr), 16);
  engine::ModelEntry two = apptest::modelEntry("two", true, "ready");
  two.layers = 2;
  EXPECT_EQ(engine::mostAdaptedLayers(&two), 2);
  EXPECT_EQ(engine::trainDefaults(&two).K, 2);
  two.training = engine::ModelTraining{};
  two.training->adaptedLayers = 5;
  EXPECT_EQ(engine::trainDefaults(&two).K, 2) << "the entry's own advice, held to the layers there are";
  engine::ModelEntry deep = apptest::modelEntry("deep", true, "ready");
  deep.layers = 32;
  EXPECT_EQ(engine::mostAdaptedLayers(&deep), 16);
  EXPECT_EQ(engine::trainDefaults(&deep).K, 4);
}

TEST(TrainDefaults, TakeTheModelsSettingsOverTheWizardsOwn) {
  EXPECT_EQ(engine::trainDefaults(nullptr), engine::TrainSettings{});
  engine::ModelEntry plain = apptest::modelEntry("plain", true, "ready");
  EXPECT_EQ(engine::trainDefaults(&plain), engine::TrainSettings{});

  engine::ModelEntry tuned = plain;
  tuned.ctxMax = 512;
  tuned.training = engine::ModelTraining{256, 1e-3, 16, 5, 2000, 1.5, 60};
  engine::TrainSettings expected;
  expected.seqMax = 256;
  expected.lr = 1e-3f;
  expected.rank = 16;
  expected.K = 5;
  expected.maxRows = 2000;
  EXPECT_EQ(engine::trainDefaults(&tuned), expected);

  // Only what the entry says, and never past the model's context.
  engine::ModelEntry partial = plain;
  partial.ctxMax = 192;
  partial.training = engine::ModelTraining{};
  partial.training->seqMax = 256;
  partial.training->lr = 0;  // not a rate anyone trains with
  engine::TrainSettings clipped;
  clipped.seqMax = 192;
  EXPECT_EQ(engine::trainDefaults(&partial), clipped);
}

TEST(TrainDuration, SaysAboutHowLongTheRoundsTakeOnThisComputer) {
  engine::ModelEntry model = apptest::modelEntry("tuned", true, "ready");
  EXPECT_EQ(engine::trainingSeconds(3000, &model, std::nullopt), std::nullopt) << "no pace known";
  EXPECT_EQ(engine::trainingSeconds(3000, nullptr, 50.0), 60.0);
  model.training = engine::ModelTraining{};
  model.training->roundsPerSecond = 60;
  EXPECT_EQ(engine::trainingSeconds(3000, &model, std::nullopt), 50.0);
  EXPECT_EQ(engine::trainingSeconds(3000, &model, 25.0), 120.0) << "this computer's own pace first";

  struct Case {
    std::optional<double> seconds;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, ""},          {3, "A few seconds on this computer"},
      {22, "About 20 seconds on this computer"}, {50, "About 50 seconds on this computer"},
      {70, "About a minute on this computer"},  {100, "About 2 minutes on this computer"},
      {1500, "About 25 minutes on this computer"}, {4000, "About an hour on this computer"},
      {9000, "About 3 hours on this computer"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrainStep::durationText(c.seconds), c.text);
}

TEST(TrainAdvancedSettings, LearningRateStepsFromTheNearestStop) {
  struct Case {
    float lr;
    int index;
    const char* shown;
  };
  const Case cases[] = {{5e-5f, 0, "5e-05"}, {1e-4f, 1, "1e-04"}, {1e-3f, 4, "1e-03"}, {0.0003f, 2, "3e-04"},
                        {0.0007f, 3, "7e-04"}, {0.01f, 4, "1e-02"}, {0.00001f, 0, "1e-05"},
                        // either side of the midpoint between 1e-4 and 2e-4
                        {1.49e-4f, 1, "1e-04"}, {1.51e-4f, 2, "2e-04"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lr);
    EXPECT_EQ(TrainStep::lrIndex(c.lr), c.index);
    EXPECT_EQ(TrainStep::lrText(c.lr), c.shown);
  }
}

TEST(TrainLivePanelRules, ElapsedProgressPillsAndStepText) {
  const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  EXPECT_EQ(TrainStep::elapsed(t0, t0 + 59900ms), "59s");
  EXPECT_EQ(TrainStep::elapsed(t0, t0 + 60s), "1:00");
  EXPECT_EQ(TrainStep::elapsed(t0, t0 + 3725s), "62:05");
  EXPECT_EQ(TrainStep::elapsed(t0, t0 - 3s), "-3s");
  EXPECT_EQ(TrainStep::elapsed(t0, t0), "0s");

  using P = TrainStep::ProgressFill;
  auto fill = [](std::optional<int64_t> c, std::optional<int64_t> t, int rounds, bool training) {
    const P p = TrainStep::progressFill(c, t, rounds, training);
    return std::pair{p.fraction, p.sliver};
  };
  EXPECT_EQ(fill(std::nullopt, std::nullopt, 15, true), std::pair(0.12, true));
  EXPECT_EQ(fill(0, 10, 15, true), std::pair(0.12, true));
  EXPECT_EQ(fill(std::nullopt, std::nullopt, 15, false), std::pair(0.0, false));
  EXPECT_EQ(fill(3, std::nullopt, 12, true), std::pair(0.25, false));  // the rounds stand in for the total
  EXPECT_EQ(fill(5, 10, 15, false), std::pair(0.5, false));
  EXPECT_EQ(fill(7, 0, 15, true).first, 1.0);  // divisor 1, the fill stays on its track
  EXPECT_EQ(fill(30, 10, 15, false).first, 1.0);

  EXPECT_EQ(TrainStep::stepText(3, 10, true), "step 3 / 10");
  EXPECT_EQ(TrainStep::stepText(3, 0, true), "starting\u2026");
  EXPECT_EQ(TrainStep::stepText(std::nullopt, std::nullopt, false), "");

  auto pill = [](const char* key, const char* phase, bool training) {
    const auto s = TrainStep::pillState(key, phase, training);
    return std::tuple{s.reached, s.active, s.error};
  };
  EXPECT_EQ(pill("loading", "idle", false), std::tuple(false, false, false));
  EXPECT_EQ(pill("loading", "dataset", true), std::tuple(true, false, false));
  EXPECT_EQ(pill("dataset", "dataset", true), std::tuple(true, true, false));
  EXPECT_EQ(pill("training", "dataset", true), std::tuple(false, false, false));
  EXPECT_EQ(pill("done", "done", false), std::tuple(true, false, false));
  EXPECT_EQ(pill("loading", "error", false), std::tuple(false, false, true));
  EXPECT_EQ(pill("done", "weird", true), std::tuple(false, false, false));
}

// A diverged step (a loss that is not a number or infinite) never takes the
// chart's range with it, whichever step it comes at. (Qt Charts itself leaves
// such points out of a series; the range does not rely on that.)
// A long run reports a point every hundredth of its steps: a screen reader
// hears how many readings there are and which step they reach.
TEST(TrainLossChart, TheDescriptionCountsReadingsAndNamesTheirLastStep) {
  std::vector<engine::LossPoint> points;
  EXPECT_EQ(LossChart::description(points), "No loss reported yet");
  points.push_back({QUuid::createUuid(), 29, 2.5, 2.5});
  EXPECT_EQ(LossChart::description(points), "1 loss reading up to step 30, last reading 2.500, loss trend 2.500");
  for (int64_t step = 59; step < 3000; step += 30) points.push_back({QUuid::createUuid(), step, 0.5124, 0.4981});
  EXPECT_EQ(LossChart::description(points),
            "100 loss readings up to step 3000, last reading 0.512, loss trend 0.498");
  LossChart chart;
  chart.setPoints(points);
  bool described = false;
  for (QWidget* w : chart.findChildren<QWidget*>())
    described |= w->accessibleName() == "Loss chart" && w->accessibleDescription() == LossChart::description(points);
  EXPECT_TRUE(described);
}

TEST(TrainLossChart, TheRangeFollowsTheFiniteLossesOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto point = [](int64_t step, double loss, double ema) { return engine::LossPoint{QUuid::createUuid(), step, loss, ema}; };
  const std::vector<std::vector<engine::LossPoint>> runs = {
      {point(1, nan, nan), point(2, 2.5, 2.5), point(3, 1.5, 2.0)},
      {point(1, inf, inf), point(2, 2.5, 2.5), point(3, 1.5, 2.0)},
      {point(1, 2.5, 2.5), point(2, nan, 2.5), point(3, 1.5, 2.0)},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    LossChart chart;
    chart.setPoints({runs[i].front()});
    chart.setPoints(runs[i]);
    const double low = chart.yAxis()->min(), high = chart.yAxis()->max();
    ASSERT_TRUE(std::isfinite(low) && std::isfinite(high)) << "run " << i;
    EXPECT_LE(low, 1.5) << "run " << i;
    EXPECT_GE(high, 2.5) << "run " << i;
    EXPECT_LT(high - low, 10) << "run " << i;
    EXPECT_LE(chart.xAxis()->min(), 2) << "run " << i;
    EXPECT_GE(chart.xAxis()->max(), 3) << "run " << i;
  }
  LossChart diverged;
  diverged.setPoints({point(1, nan, nan)});
  EXPECT_EQ(diverged.yAxis()->min(), 0);
  EXPECT_EQ(diverged.yAxis()->max(), 1);
}

// ---- the screen against a scripted catalogue ------------------------------------

class TrainScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::ModelEntry ready = apptest::modelEntry("stories260K", true, "ready");
    ready.localPath = "/models/stories260K";
    engine::ModelEntry folderless = apptest::modelEntry("elsewhere", true, "ready");
    engine::ModelEntry deep = apptest::modelEntry("deep", true, "ready");
    deep.localPath = "/srv" + std::string(40, 'x') + "/" + std::string(60, 'y') + "/models/stories260K";
    commands.setCatalog([=] { return apptest::catalogOf({ready, folderless, deep}, "stories260K"); });
    commands.setAutoRelease(true);
    corvane = std::make_unique<CorvaneApp>(
        std::make_unique<engine::Engine>(),
        std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    wizard().loadCatalog();
    ASSERT_TRUE(apptest::waitUntil([&] { return wizard().catalog().has_value(); }));
    wizard().setSelectedModelID("stories260K");
    wizard().setStarted(true);
  }
  void TearDown() override {
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
  }
  WizardModel& wizard() { return corvane->wizard(); }
  engine::Engine& engine() { return corvane->engine(); }
  // Trains `file`, scored on a held-out file of one row of its own or on
  // rows held back from it, at most `maxRows` of it.
  void chooseRows(const fs::path& file, bool heldOutFile, int maxRows) {
    const fs::path heldOut = workspace.dir() / "held-out.jsonl";
    if (heldOutFile && !fs::exists(heldOut)) apptest::writeFile(heldOut, apptest::chatRow("h", "{\"x\":1}") + "\n");
    wizard().setDatasetPath(file.string());
    wizard().setEvalPath(heldOutFile ? heldOut.string() : std::string());
    auto cfg = wizard().trainConfig();
    cfg.maxRows = maxRows;
    wizard().setTrainConfig(cfg);
  }
  void visit() {
    wizard().setStep(Step::data);
    apptest::settle();
    wizard().setStep(Step::train);
    apptest::settle();
    examplesRead();
  }
  // The screen reads the dataset file off the GUI thread; its line says so
  // meanwhile. The wizard reads the held-out file the same way.
  void examplesRead() {
    ASSERT_TRUE(apptest::waitUntil([&] { return !textOf("train.examples").startsWith("Reading the examples"); }))
        << textOf("train.examples").toStdString();
    ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().readingHeldOut(); })) << "the held-out file is still read";
    apptest::settle();
  }
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  QString textOf(const QString& name) {
    auto* t = find<TextBlock>(name);
    return t ? t->text() : QStringLiteral("<hidden>");
  }
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled());
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  // A stepper button at its bound: off, or, while it holds the keyboard,
  // saying so.
  static bool atItsBound(QAbstractButton* b) {
    return b && (!b->isEnabled() || b->accessibleDescription().startsWith(QStringLiteral("Already at the")));
  }
  QAbstractButton* stepperButton(const QString& stepper, const char* which) {
    auto* s = find<PMStepper>(stepper);
    return s ? (QString(which) == "minus" ? s->minusButton() : s->plusButton()) : nullptr;
  }
  void setRounds(int r) {
    auto cfg = wizard().trainConfig();
    cfg.steps = r;
    wizard().setTrainConfig(cfg);
    apptest::settle();
  }
  // A file of two rows not checked yet, the Train step reached by the rail;
  // the checks wait to be answered.
  void reachTrainByTheRailWithAnUncheckedFile() {
    commands.setAutoRelease(false);
    const fs::path file = workspace.dir() / "long.jsonl";
    apptest::writeFile(file, apptest::chatRow("a", "{\"x\":1}") + "\n" + apptest::chatRow("b", "{\"x\":2}") + "\n");
    wizard().setDatasetPath(file.string());
    wizard().setStep(Step::train);
    apptest::settle();
    examplesRead();
  }
  // A check that finds an answer cut at 128 tokens which 320 would hold.
  static engine::ValidateResponse answersCutAt128() {
    engine::ValidateResponse cut = apptest::report(2, true);
    cut.overSeqHeuristic = 1;
    cut.answersCut = 1;
    cut.tokensMax = 300;
    cut.ctxMax = 512;
    return cut;
  }

  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::unique_ptr<CorvaneApp> corvane;
};

TEST_F(TrainScreen, ModelLineAndStartFollowTheSelectedModel) {
  visit();
  EXPECT_EQ(textOf("train.modelName"), "Model stories260K");
  EXPECT_EQ(textOf("train.modelFolder"), "/models/stories260K");
  EXPECT_TRUE(textOf("stepHeader.subtitle").endsWith("start short, then run longer once you've seen it work."));
  EXPECT_NE(find("panel.Personalizing"), nullptr);
  EXPECT_NE(find("panel.Live"), nullptr);
  auto* start = find<GlowButton>("Start training");
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(start->accessibleName(), "Start training");
  EXPECT_EQ(start->width(), find("train.leftColumn")->width());  // spans the column while idle
  EXPECT_EQ(find("Stop"), nullptr);

  // A long folder keeps its start and its own name, on two lines at most.
  wizard().setSelectedModelID("deep");
  apptest::settle();
  auto* folder = find<TextBlock>("train.modelFolder");
  EXPECT_TRUE(folder->text().startsWith("/srvxxx")) << folder->text().toStdString();
  EXPECT_TRUE(folder->text().endsWith("/models/stories260K")) << folder->text().toStdString();
  EXPECT_TRUE(folder->text().contains(QChar(0x2026)));
  EXPECT_LE(folder->displayedText().count('\n'), 1);
  EXPECT_FALSE(folder->displayedText().endsWith(QChar(0x2026)));
  EXPECT_EQ(folder->accessibleName().size(), 4 + 40 + 1 + 60 + 19);

  wizard().setSelectedModelID("elsewhere");
  apptest::settle();
  EXPECT_EQ(textOf("train.modelName"), "Model elsewhere");
  EXPECT_EQ(textOf("train.modelFolder"), "no model selected");
  EXPECT_FALSE(find<GlowButton>("Start training")->isEnabled());

  wizard().setSelectedModelID(std::nullopt);
  apptest::settle();
  EXPECT_EQ(textOf("train.modelName"), "\u2014");
  EXPECT_EQ(textOf("train.modelFolder"), "no model selected");
  EXPECT_FALSE(find<GlowButton>("Start training")->isEnabled());
  EXPECT_FALSE(TrainStep::jobInput(wizard()).has_value());
}

TEST_F(TrainScreen, JobInputPassesPathsUntrimmed) {
  wizard().setDatasetPath("/data/train.jsonl");
  auto input = TrainStep::jobInput(wizard());
  ASSERT_TRUE(input);
  EXPECT_EQ(input->jobName, "velkor");
  EXPECT_EQ(input->baseModelID, "stories260K");
  EXPECT_EQ(input->baseModelPath, "/models/stories260K");
  EXPECT_EQ(input->datasetPath, "/data/train.jsonl");
  EXPECT_FALSE(input->evalPath.has_value());
  EXPECT_EQ(input->train, wizard().trainConfig());
  EXPECT_FALSE(input->exportInput.has_value());
  wizard().setEvalPath(" ");
  EXPECT_EQ(TrainStep::jobInput(wizard())->evalPath, " ");
}

// Item 8: the Train step reached by the rail, the examples never checked:
// Start checks them first, says so, and the run trains at the sequence
// length that check settles, as it would after the Data step.
TEST_F(TrainScreen, StartChecksUncheckedExamplesFirstAndTrainsAtTheLengthTheCheckSettles) {
  reachTrainByTheRailWithAnUncheckedFile();
  ASSERT_EQ(commands.callCount(), 0u) << "reached by the rail: no check has run";
  const int before = wizard().trainConfig().seqMax;
  ASSERT_EQ(before, 128) << "the settings the model gives";

  auto* start = find<GlowButton>("Start training");
  ASSERT_TRUE(apptest::actAccessibly(start));
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 1; })) << "Start checks the examples";
  EXPECT_FALSE(engine().training()) << "no run before the check lands";
  EXPECT_EQ(start->accessibleName(), "Checking your examples\u2026");

  commands.release(0, answersCutAt128());
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 2; })) << "checked again at the longer length";
  EXPECT_EQ(commands.calls()[1].seqMax, 320);
  EXPECT_FALSE(engine().training()) << "the run waits for the check at the settled length";
  commands.release(1, apptest::report(2, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().training() || engine().phase() == "error"; }))
      << "the run starts once the check lands";
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().recoveredJobInput().has_value(); }));
  EXPECT_EQ(engine().recoveredJobInput()->train.seqMax, 320) << "the length the Data step's check settles";
  EXPECT_EQ(wizard().trainConfig().seqMax, 320);
}

// Item 4: a preset pressed before Start changes the rounds only: the length
// the check settles is still the wizard's to settle.
TEST_F(TrainScreen, APresetChangesTheRoundsOnlyAndTheCheckStillSettlesTheLength) {
  reachTrainByTheRailWithAnUncheckedFile();
  auto* smoke = find<QAbstractButton>("train.preset.Smoke test");
  ASSERT_TRUE(apptest::actAccessibly(smoke));
  const int rounds = wizard().trainConfig().steps;
  EXPECT_EQ(smoke->accessibleDescription(), QString::number(rounds) + " rounds") << "the preset's rounds are set";

  ASSERT_TRUE(apptest::actAccessibly(find<GlowButton>("Start training")));
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 1; })) << "Start checks the examples";
  commands.release(0, answersCutAt128());
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 2; }))
      << "the check lengthens the sequence after a preset too";
  EXPECT_EQ(commands.calls()[1].seqMax, 320);
  commands.release(1, apptest::report(2, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().recoveredJobInput().has_value() || engine().phase() == "error"; }));
  ASSERT_TRUE(engine().recoveredJobInput().has_value()) << engine().trainStatus();
  EXPECT_EQ(engine().recoveredJobInput()->train.seqMax, 320);
  EXPECT_EQ(engine().recoveredJobInput()->train.steps, rounds) << "the preset's rounds";
}

TEST_F(TrainScreen, ExamplesLineCountsTheRowsTrainedOn) {
  const fs::path file = workspace.dir() / "three.jsonl";
  apptest::writeFile(file, apptest::chatRow("a", "{\"x\":1}") + "\n\n" + apptest::chatRow("b", "{\"x\":2}") +
                               "\n\r\n" + apptest::chatRow("c", "{\"x\":3}") + "\n");
  wizard().setDatasetPath(file.string());
  visit();
  // Not checked yet: the three rows bound what the run can train on.
  EXPECT_EQ(textOf("train.examples"), "Training on up to 2 examples");
  EXPECT_EQ(textOf("train.examples.file"), "three.jsonl");
  EXPECT_EQ(textOf("train.examples.note"), "not checked yet");
  EXPECT_EQ(find<TextBlock>("train.examples")->accessibleName(),
            "Training on up to 2 examples \u00B7 three.jsonl \u00B7 not checked yet");
  // Checked: three usable rows, one held back for scoring.
  wizard().setValidation(apptest::report(3, true));
  apptest::settle();
  EXPECT_EQ(textOf("train.examples"), "Training on 2 examples");
  EXPECT_EQ(textOf("train.examples.file"), "three.jsonl");
  EXPECT_EQ(textOf("train.examples.note"), "<hidden>");
  EXPECT_EQ(find<TextBlock>("train.examples")->accessibleName(), "Training on 2 examples \u00B7 three.jsonl");
  // Structured answers: the hint and the too-short warning at 15 rounds.
  EXPECT_EQ(textOf("train.rounds.hint"), TrainStep::roundsHint(false));
  EXPECT_EQ(textOf("train.tooShort.title"), "15 rounds won't teach this task.");

  wizard().setDatasetPath((workspace.dir() / "missing.jsonl").string());
  apptest::settle();
  examplesRead();
  EXPECT_EQ(textOf("train.examples"), "Training on up to 0 examples");
  EXPECT_EQ(textOf("train.rounds.hint"), TrainStep::roundsHint(true));  // unreadable: prose advice
}

// Beside the count, what the run holds out for scoring: a held-out file of
// the user's holds nothing back, else a fifth of the rows is held back.
TEST_F(TrainScreen, TheExamplesLineSaysWhatTheRunHoldsOut) {
  const fs::path file = workspace.dir() / "rows.jsonl";
  std::string rows;
  for (int i = 0; i < 10; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  apptest::writeFile(file, rows);
  const fs::path own = workspace.dir() / "parcels-eval.jsonl";
  apptest::writeFile(own, apptest::chatRow("q", "{\"x\":2}") + "\n");
  wizard().setDatasetPath(file.string());
  visit();
  struct Case {
    std::string evalPath;
    int checked;  // usable rows by the check; 0: not checked
    QString examples, heldBack;
  };
  const Case cases[] = {
      {"", 0, "Training on up to 8 examples", "20% more are held back for scoring, never trained on."},
      {"", 200, "Training on 160 examples", "40 more are held back for scoring, never trained on."},
      {own.string(), 200, "Training on 200 examples", "Scored on parcels-eval.jsonl: none of them held back."},
      {own.string(), 0, "Training on up to 10 examples", "Scored on parcels-eval.jsonl: none of them held back."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heldBack.toStdString());
    wizard().setEvalPath(c.evalPath);
    wizard().setValidation(c.checked ? std::optional(apptest::report(c.checked, true)) : std::nullopt);
    apptest::settle();
    examplesRead();
    EXPECT_EQ(textOf("train.examples"), c.examples);
    EXPECT_EQ(textOf("train.examples.heldBack"), c.heldBack);
    EXPECT_EQ(find<TextBlock>("train.examples.heldBack")->accessibleName(), c.heldBack);
  }
}

// The count is what the run Start begins trains on: the check's usable rows,
// a fifth held back only when no held-out file is chosen, at most the row
// cap; the rounds advice and the time it takes follow the same count.
// The rows the check calls cut that a run holds back are scored, not
// trained: the line beside the count names only those the run trains, split
// as the run splits.
TEST_F(TrainScreen, CutAnswersLineCountsOnlyTheRowsTheRunTrains) {
  // 60 rows that read, 8 of them cut: one the run holds back, seven it trains.
  const base::RowSplit split = base::splitRows(60, 300, true);
  ASSERT_EQ(split.heldOut.size(), 12u);
  std::vector<int64_t> cutRows = {int64_t(split.heldOut[0])};
  for (size_t i = 0; i < 7; ++i) cutRows.push_back(int64_t(split.trained[i * 6]));
  std::string rows;
  for (int i = 0; i < 60; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  const fs::path file = workspace.dir() / "jobs.jsonl";
  apptest::writeFile(file, rows);
  apptest::writeFile(workspace.dir() / "held-out.jsonl", apptest::chatRow("h", "{\"x\":1}") + "\n");
  struct Case {
    const char* name;
    bool heldOutFile;
    QString cut;
  } cases[] = {
      {"one held back", false, "7 of them are longer than 128 tokens: the run trains them with their answers cut short."},
      {"none held back with a held-out file", true,
       "8 of them are longer than 128 tokens: the run trains them with their answers cut short."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chooseRows(file, c.heldOutFile, 300);
    engine::ValidateResponse check = apptest::report(52, true);
    check.total = 60;
    check.answersCut = 8;
    check.dropped = {{"answer_cut", 8}};
    check.answersCutRows = cutRows;
    wizard().setValidation(check);
    visit();
    EXPECT_EQ(textOf("train.examples.cut"), c.cut);
  }
}

// A row the trainer leaves out (its answer would start past the length, the
// model cannot read it) is split with the rest and then not trained: the
// count is the examples the trainer loads, and the rows of the trained part
// it leaves out are named with why, as the check says it; those held back
// are scored, not trained, and counted nowhere here.
TEST_F(TrainScreen, ExamplesLineCountsWhatTheTrainerLoadsAndNamesTheRowsLeftOut) {
  const base::RowSplit split = base::splitRows(60, 300, true);
  ASSERT_EQ(split.trained.size(), 48u);
  const auto trained = [&](size_t i) { return int64_t(split.trained[i * 5]); };
  const auto held = [&](size_t i) { return int64_t(split.heldOut[i]); };
  std::string rows;
  for (int i = 0; i < 60; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  const fs::path file = workspace.dir() / "long.jsonl";
  apptest::writeFile(file, rows);
  // As `corvane validate` writes it: 60 rows that read, 2 cut, 6 left out.
  const nlohmann::json document = {
      {"dataset", file.string()}, {"total", 60}, {"valid", 52}, {"roles", {{"user", 60}, {"assistant", 60}}},
      {"max_chars", 80}, {"seq_max", 128}, {"over_seq_heuristic", 2},
      {"answers_cut", 2}, {"answers_cut_rows", {trained(0), held(0)}},
      {"left_out_rows",
       {{"answer_past_limit", {trained(1), trained(2), held(1), held(2)}}, {"too_short", {trained(3), held(3)}}}},
      {"ctx_max", 512}, {"dropped", {{"answer_cut", 2}, {"answer_past_limit", 4}, {"too_short", 2}}}, {"ok", true}};
  struct Case {
    const char* name;
    bool heldOutFile;
    QString examples, note;
  } cases[] = {
      {"a fifth held back", false, "Training on 45 examples",
       "1 of them is longer than 128 tokens: the run trains it with its answer cut short. 3 more rows are left out: "
       "2 because their answers would start past token 128, 1 because it is shorter than 4 tokens."},
      {"a held-out file of its own", true, "Training on 54 examples",
       "2 of them are longer than 128 tokens: the run trains them with their answers cut short. 6 more rows are left "
       "out: 4 because their answers would start past token 128, 2 because they are shorter than 4 tokens."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chooseRows(file, c.heldOutFile, 300);
    wizard().setValidation(engine::ValidateResponse::fromJson(document));
    visit();
    EXPECT_EQ(textOf("train.examples"), c.examples);
    EXPECT_EQ(textOf("train.examples.cut"), c.note);
  }
  // One reason alone is said in one clause; the model's context by its size.
  nlohmann::json one = document;
  one["left_out_rows"] = {{"past_context", {trained(1)}}};
  one["answers_cut_rows"] = nlohmann::json::array();
  one["answers_cut"] = 0;
  wizard().setEvalPath({});
  wizard().setValidation(engine::ValidateResponse::fromJson(one));
  visit();
  EXPECT_EQ(textOf("train.examples.cut"), "1 more row is left out: it is longer than the 512 tokens the model reads.");
}

TEST_F(TrainScreen, ExamplesLineCountsWhatTheRunTrainsFromTheCheckedFile) {
  struct Case {
    const char* name;
    std::optional<int> usable;  // the check's `valid`; none: not checked
    bool heldOutFile;
    int maxRows;
    QString examples, file;
    int trained;
    int cut = 0;  // the check's rows whose answer the sequence length cuts
  };
  const Case cases[] = {
      {"three unusable rows of 204", 201, false, 300, "Training on 161 examples", "rows.jsonl", 161},
      {"a held-out file of its own", 201, true, 300, "Training on 201 examples", "rows.jsonl", 201},
      {"more rows than the cap", 2000, false, 300, "Training on 300 examples", "rows.jsonl", 300},
      {"one usable row", 1, false, 300, "Training on 1 example", "rows.jsonl", 1},
      {"not checked yet", std::nullopt, false, 300, "Training on up to 163 examples", "rows.jsonl", 163},
      // The check calls them not ready; a run cuts them to fit and trains them.
      {"answers cut to fit", 150, true, 300, "Training on 170 examples", "rows.jsonl", 170, 20},
  };
  std::string rows;
  for (int i = 0; i < 204; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  const fs::path file = workspace.dir() / "rows.jsonl";
  apptest::writeFile(file, rows);
  apptest::writeFile(workspace.dir() / "held-out.jsonl", apptest::chatRow("h", "{\"x\":1}") + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wizard().setDatasetPath(file.string());
    wizard().setEvalPath(c.heldOutFile ? (workspace.dir() / "held-out.jsonl").string() : std::string());
    auto cfg = wizard().trainConfig();
    cfg.maxRows = c.maxRows;
    cfg.steps = 15;
    wizard().setTrainConfig(cfg);
    std::optional<engine::ValidateResponse> check;
    if (c.usable) {
      check = apptest::report(*c.usable, true);
      check->answersCut = c.cut;
      check->total += c.cut;
    }
    wizard().setValidation(check);
    visit();
    EXPECT_EQ(textOf("train.examples"), c.examples);
    EXPECT_EQ(textOf("train.examples.file"), c.file);
    EXPECT_EQ(textOf("train.examples.note"), c.usable ? "<hidden>" : "not checked yet");
    // What the run does with the rows the check calls cut is said beside the count.
    EXPECT_EQ(textOf("train.examples.cut"),
              c.cut ? QString::number(c.cut) + " of them are longer than " + QString::number(check->seqMax) +
                          " tokens: the run trains them with their answers cut short."
                    : QString("<hidden>"));
    const int recommended = TrainStep::recommendedRounds(c.trained, false, wizard().selectedModel());
    EXPECT_EQ(find<QAbstractButton>("train.preset.Train it")->accessibleDescription(),
              QString::number(recommended) + " rounds");
    EXPECT_EQ(textOf("train.tooShort.detail"), TrainStep::tooShortDetail(c.trained, false, wizard().selectedModel()));
  }
  EXPECT_EQ(TrainStep::tooShortDetail(1, false),
            "The run will work, but the model will still answer in its own way. With 1 example, around 400 is "
            "where the format starts to stick.");
  EXPECT_EQ(TrainStep::tooShortTitle(1), "1 round won't teach this task.");
}

// A held-out file of no row a run keeps: the Train step says, as the Data
// step does, that the run trains on everything and holds nothing back.
TEST_F(TrainScreen, AHeldOutFileOfNoUsableRowIsSaidBesideTheCount) {
  const std::string parts =
      R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"{}"}]}]})";
  const fs::path rows = workspace.dir() / "rows.jsonl", unusable = workspace.dir() / "parts.jsonl",
                 usable = workspace.dir() / "held-out.jsonl";
  apptest::writeFile(rows, apptest::chatRow("r", "{\"x\":1}") + "\n");
  apptest::writeFile(unusable, parts + "\n" + parts + "\n");
  apptest::writeFile(usable, parts + "\n" + apptest::chatRow("h", "{\"x\":1}") + "\n");
  const std::pair<fs::path, QString> cases[] = {
      {unusable, "No row of parts.jsonl can be used: none holds an input and an answer written as text. The run "
                 "trains on all your examples and holds none back, so there will be nothing to score it on."},
      {usable, "<hidden>"},
      {{}, "<hidden>"},
  };
  wizard().setDatasetPath(rows.string());
  for (const auto& [file, note] : cases) {
    SCOPED_TRACE(file.string());
    wizard().setEvalPath(file.string());
    wizard().setValidation(apptest::report(1, true));
    visit();
    EXPECT_EQ(textOf("train.heldOut.unusable"), note);
  }
}

// A long file name gives way in the middle; the count and its word never do,
// and one example is "1 example".
TEST_F(TrainScreen, ExamplesLineShortensTheFileNameNeverTheCount) {
  struct Case {
    int rows;
    std::string name;
    QString count;
  } cases[] = {
      // A fifth of two or more rows is held back for scoring.
      {1, "broken.jsonl", "Training on 1 example"},
      {4, "train-receipts-v2.jsonl", "Training on 3 examples"},
      {2, "receipts-" + std::string(150, 'r') + "-v2.jsonl", "Training on 1 example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = workspace.dir() / c.name;
    std::string rows;
    for (int i = 0; i < c.rows; ++i) rows += apptest::chatRow("in", "{\"x\":1}") + "\n";
    apptest::writeFile(file, rows);
    wizard().setDatasetPath(file.string());
    wizard().setValidation(apptest::report(c.rows, true));
    visit();
    auto* count = find<TextBlock>("train.examples");
    auto* name = find<TextBlock>("train.examples.file");
    ASSERT_TRUE(count && name);
    EXPECT_EQ(count->text(), c.count);
    EXPECT_EQ(count->displayedText(), c.count) << "the count was cut";
    EXPECT_EQ(name->text(), QString::fromStdString(c.name));
    EXPECT_TRUE(name->displayedText().endsWith("jsonl")) << name->displayedText().toStdString();
    // A name of an ordinary length is shown whole.
    if (c.name.size() < 30) EXPECT_EQ(name->displayedText(), name->text());
    EXPECT_LE(name->geometry().right(), name->parentWidget()->contentsRect().right());
  }
}

TEST_F(TrainScreen, RoundsStepperSliderChipsAndNotices) {
  // 313 structured rows, 250 trained on: the slider ends at 1000, presets 20, 500, 1000.
  std::string rows;
  for (int i = 0; i < 313; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  apptest::writeFile(workspace.dir() / "many.jsonl", rows);
  wizard().setDatasetPath((workspace.dir() / "many.jsonl").string());
  wizard().setValidation(apptest::report(313, true));
  visit();
  auto* slider = find<QSlider>("train.rounds.slider");
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->maximum(), 1000);
  EXPECT_EQ(slider->value(), 15);
  EXPECT_EQ(slider->accessibleName(), "Rounds");
  EXPECT_EQ(textOf("train.examples"), "Training on 250 examples");
  EXPECT_EQ(textOf("train.examples.file"), "many.jsonl");

  setRounds(1);
  EXPECT_TRUE(atItsBound(stepperButton("train.rounds.stepper", "minus")));
  setRounds(4995);
  click(stepperButton("train.rounds.stepper", "plus"));
  EXPECT_EQ(wizard().trainConfig().steps, 5000);
  EXPECT_TRUE(atItsBound(stepperButton("train.rounds.stepper", "plus")));
  setRounds(5);
  click(stepperButton("train.rounds.stepper", "minus"));
  EXPECT_EQ(wizard().trainConfig().steps, 1);

  // Rounds above the slider's usual end stretch it, so its value says them,
  // and survive a visit.
  setRounds(4500);
  EXPECT_EQ(slider->value(), 4500);
  EXPECT_EQ(slider->maximum(), 4500);
  EXPECT_EQ(slider->accessibleDescription(), "4500 rounds");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(slider)->valueInterface()->currentValue().toInt(), 4500);
  visit();
  EXPECT_EQ(wizard().trainConfig().steps, 4500);
  slider = find<QSlider>("train.rounds.slider");
  slider->setValue(640);  // as a drag does
  apptest::settle();
  EXPECT_EQ(wizard().trainConfig().steps, 640);

  auto* chip = find<QAbstractButton>("train.preset.Train it");
  ASSERT_NE(chip, nullptr);
  click(chip);
  EXPECT_EQ(wizard().trainConfig().steps, 500);
  EXPECT_TRUE(find<QAbstractButton>("train.preset.Train it")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("train.preset.Smoke test")->isChecked());

  // A chip's accessible toggle (no click) sets its rounds, and the advice
  // follows; toggling the chosen chip again leaves it chosen.
  auto toggle = [&](const char* name) {
    auto* b = find<QAbstractButton>(name);
    ASSERT_NE(b, nullptr) << name;
    QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(b)->actionInterface();
    ASSERT_TRUE(actions && actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    apptest::settle();
  };
  toggle("train.preset.Smoke test");
  EXPECT_EQ(wizard().trainConfig().steps, 20);
  EXPECT_EQ(slider->value(), 20);
  EXPECT_EQ(textOf("train.tooShort.title"), "20 rounds won't teach this task.");
  EXPECT_TRUE(find<QAbstractButton>("train.preset.Smoke test")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("train.preset.Train it")->isChecked());
  toggle("train.preset.Smoke test");
  EXPECT_EQ(wizard().trainConfig().steps, 20);
  EXPECT_TRUE(find<QAbstractButton>("train.preset.Smoke test")->isChecked());
  // The slider through its accessible value.
  QAccessible::queryAccessibleInterface(slider)->valueInterface()->setCurrentValue(321);
  apptest::settle();
  EXPECT_EQ(wizard().trainConfig().steps, 321);

  // The warning below the minimum useful rounds (250), the caution above 100.
  setRounds(250);
  EXPECT_EQ(find("train.tooShort"), nullptr);
  EXPECT_NE(find("train.longRunCaution"), nullptr);
  setRounds(249);
  EXPECT_NE(find("train.tooShort"), nullptr);
  setRounds(100);
  EXPECT_EQ(find("train.longRunCaution"), nullptr);
  setRounds(101);
  EXPECT_NE(find("train.longRunCaution"), nullptr);
}

// A model whose entry says what it trains well with: the screen starts from
// those settings, its presets follow the entry's rounds advice and it says
// about how long the rounds take; a model without them keeps the old ones.
// Reading the Train page with the wheel scrolls it past the Rounds slider;
// the slider takes the wheel once it has the focus.
TEST_F(TrainScreen, TheWheelScrollsThePagePastTheRoundsSlider) {
  corvane->window().resize(1024, 700);
  visit();
  setRounds(15);
  click(find<DisclosureRow>("train.advanced")->header());  // a page longer than the window
  auto* slider = find<QSlider>("train.rounds.slider");
  auto* page = find<QScrollArea>("detail.scroll");
  ASSERT_TRUE(slider && page);
  ASSERT_GT(page->verticalScrollBar()->maximum(), 0)
      << "the page does not scroll at this size: " << page->widget()->height() << " in " << page->viewport()->height()
      << ", window " << corvane->window().height();
  page->verticalScrollBar()->setValue(0);
  apptest::settle();
  ASSERT_TRUE(slider->visibleRegion().boundingRect().contains(slider->rect().center()));
  const int scrolled = page->verticalScrollBar()->value();
  auto turn = [&](int notches) {
    const QPoint at = slider->rect().center();
    QWheelEvent wheel(QPointF(at), QPointF(slider->mapToGlobal(at)), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &wheel);
    apptest::settle();
  };
  turn(3);
  EXPECT_EQ(wizard().trainConfig().steps, 15) << "the wheel passing over the slider changed the rounds";
  EXPECT_GT(page->verticalScrollBar()->value(), scrolled) << "the page did not scroll";
  EXPECT_FALSE(slider->hasFocus());

  slider->setFocus(Qt::TabFocusReason);
  apptest::settle();
  turn(1);
  EXPECT_NE(wizard().trainConfig().steps, 15) << "the focused slider takes the wheel";
  EXPECT_EQ(QAccessible::queryAccessibleInterface(slider)->text(QAccessible::Description),
            counted(wizard().trainConfig().steps, "round", "rounds"));
}

TEST_F(TrainScreen, TheSettingsAndRoundsFollowTheChosenModelsEntry) {
  // 313 rows, 250 of them trained on.
  std::string rows;
  for (int i = 0; i < 313; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  apptest::writeFile(workspace.dir() / "many.jsonl", rows);
  engine::ModelEntry tuned = apptest::modelEntry("tuned", true, "ready");
  tuned.localPath = "/models/tuned";
  tuned.ctxMax = 512;
  tuned.training = engine::ModelTraining{256, 1e-3, 16, 5, 2000, 4.0, 50};
  engine::ModelEntry plain = apptest::modelEntry("stories260K", true, "ready");
  plain.localPath = "/models/stories260K";
  commands.setCatalog([=] { return apptest::catalogOf({plain, tuned}, "tuned"); });
  wizard().loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().loadingCatalog(); }));
  wizard().setSelectedModelID("tuned");
  wizard().setDatasetPath((workspace.dir() / "many.jsonl").string());
  visit();
  EXPECT_EQ(wizard().trainConfig().rank, 16);
  EXPECT_EQ(wizard().trainConfig().seqMax, 256);
  auto* chip = find<QAbstractButton>("train.preset.Train it");
  ASSERT_NE(chip, nullptr);
  click(chip);
  EXPECT_EQ(wizard().trainConfig().steps, 1000) << "four rounds an example of 250";
  EXPECT_EQ(find<QSlider>("train.rounds.slider")->maximum(), 2000);
  EXPECT_EQ(textOf("train.rounds.duration"), "About 20 seconds on this computer");
  EXPECT_EQ(find<TextBlock>("train.rounds.duration")->accessibleName(), "About 20 seconds on this computer");
  click(find<DisclosureRow>("train.advanced")->header());
  EXPECT_EQ(textOf("train.setting.rank.value"), "16");
  EXPECT_EQ(textOf("train.setting.K.value"), "5");
  EXPECT_EQ(textOf("train.setting.lr.value"), "1e-03");
  EXPECT_EQ(textOf("train.setting.seqMax.value"), "256");
  EXPECT_EQ(textOf("train.setting.maxRows.value"), "2000");

  // The user's rounds are theirs: another model keeps every setting.
  wizard().setSelectedModelID("stories260K");
  apptest::settle();
  EXPECT_EQ(wizard().trainConfig().rank, 16);
  EXPECT_EQ(wizard().trainConfig().steps, 1000);
  EXPECT_EQ(textOf("train.rounds.duration"), "<hidden>") << "no pace known for this model";
  EXPECT_EQ(find<QAbstractButton>("train.preset.Train it")->accessibleDescription(), "500 rounds");
}

TEST_F(TrainScreen, LayersStopAtTheChosenModelsAndMoreAreRefusedByName) {
  engine::ModelEntry two = apptest::modelEntry("two-layers", true, "ready");
  two.localPath = "/models/two-layers";
  two.layers = 2;
  commands.setCatalog([=] { return apptest::catalogOf({two}, "two-layers"); });
  wizard().loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().loadingCatalog(); }));
  wizard().setSelectedModelID("two-layers");
  visit();
  EXPECT_EQ(wizard().trainConfig().K, 2) << "the layers start at what the model has";
  click(find<DisclosureRow>("train.advanced")->header());
  EXPECT_EQ(textOf("train.setting.K.value"), "2");
  EXPECT_FALSE(stepperButton("train.setting.K.stepper", "plus")->isEnabled());
  EXPECT_TRUE(find<QAbstractButton>("Start training")->isEnabled());
  EXPECT_EQ(textOf("train.layersNote"), "<hidden>");

  // Settings of the user's own, kept from another model, are refused here, by name.
  auto cfg = wizard().trainConfig();
  cfg.K = 4;
  wizard().setTrainConfig(cfg);
  apptest::settle();
  EXPECT_FALSE(find<QAbstractButton>("Start training")->isEnabled());
  EXPECT_EQ(textOf("train.layersNote"),
            "layers (K) is 4, more than the 2 layers of Model two-layers: set it to at most 2 under Advanced "
            "settings.");
  click(stepperButton("train.setting.K.stepper", "minus"));
  click(stepperButton("train.setting.K.stepper", "minus"));
  EXPECT_EQ(wizard().trainConfig().K, 2);
  EXPECT_TRUE(find<QAbstractButton>("Start training")->isEnabled());
}

// A model of one layer is said in the singular.
TEST_F(TrainScreen, TheLayersNoteCountsOneLayerInTheSingular) {
  engine::ModelEntry one = apptest::modelEntry("one-layer", true, "ready");
  one.localPath = "/models/one-layer";
  one.layers = 1;
  commands.setCatalog([=] { return apptest::catalogOf({one}, "one-layer"); });
  wizard().loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().loadingCatalog(); }));
  wizard().setSelectedModelID("one-layer");
  visit();
  auto cfg = wizard().trainConfig();
  cfg.K = 3;
  wizard().setTrainConfig(cfg);
  apptest::settle();
  EXPECT_EQ(textOf("train.layersNote"),
            "layers (K) is 3, more than the 1 layer of Model one-layer: set it to at most 1 under Advanced settings.");
}

// Another model chosen after the user set the layers: the count is fitted to
// the new model as a first choice is, and the Train step says so once.
TEST_F(TrainScreen, AnotherModelFitsTheLayersAndSaysSoOnce) {
  engine::ModelEntry two = apptest::modelEntry("two-layers", true, "ready");
  two.localPath = "/models/two-layers";
  two.layers = 2;
  engine::ModelEntry one = apptest::modelEntry("one-layer", true, "ready");
  one.localPath = "/models/one-layer";
  one.layers = 1;
  commands.setCatalog([=] { return apptest::catalogOf({two, one}, "two-layers"); });
  wizard().loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().loadingCatalog(); }));
  wizard().setSelectedModelID("two-layers");
  visit();
  EXPECT_EQ(textOf("train.layersLowered"), "<hidden>") << "a first choice fits the layers silently";
  auto cfg = wizard().trainConfig();
  cfg.K = 2;
  cfg.rank = 4;
  wizard().setTrainConfig(cfg);  // the user's own settings
  wizard().setSelectedModelID("one-layer");
  visit();
  EXPECT_EQ(wizard().trainConfig().K, 1);
  EXPECT_EQ(wizard().trainConfig().rank, 4) << "the user's other settings stay";
  EXPECT_TRUE(find<QAbstractButton>("Start training")->isEnabled());
  EXPECT_EQ(textOf("train.layersNote"), "<hidden>");
  EXPECT_EQ(textOf("train.layersLowered"), "Layers (K) lowered from 2 to 1, the layers of Model one-layer.");
  EXPECT_EQ(find<TextBlock>("train.layersLowered")->accessibleName(),
            "Layers (K) lowered from 2 to 1, the layers of Model one-layer.");
  visit();
  EXPECT_EQ(textOf("train.layersLowered"), "<hidden>") << "said once";
}

TEST_F(TrainScreen, TheRoundsStepperGoesOnPastFiveThousandToTheLongerPreset) {
  // 2000 structured rows, for a model advising 2.5 rounds an example.
  std::string rows;
  for (int i = 0; i < 2000; ++i) rows += apptest::chatRow("r" + std::to_string(i), "{\"x\":1}") + "\n";
  apptest::writeFile(workspace.dir() / "many.jsonl", rows);
  engine::ModelEntry tuned = apptest::modelEntry("tuned", true, "ready");
  tuned.localPath = "/models/tuned";
  tuned.training = engine::ModelTraining{};
  tuned.training->roundsPerExample = 2.5;
  tuned.training->maxRows = 2000;
  commands.setCatalog([=] { return apptest::catalogOf({tuned}, "tuned"); });
  wizard().loadCatalog();
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().loadingCatalog(); }));
  wizard().setDatasetPath((workspace.dir() / "many.jsonl").string());
  wizard().setSelectedModelID("tuned");
  wizard().setEvalPath((workspace.dir() / "held-out.jsonl").string());  // every row is trained on
  visit();
  ASSERT_TRUE(apptest::waitUntil([&] { return textOf("train.examples") == "Training on up to 2000 examples"; }))
      << textOf("train.examples").toStdString();
  click(find<QAbstractButton>("train.preset.Longer"));
  EXPECT_EQ(wizard().trainConfig().steps, 10000);
  setRounds(5000);
  ASSERT_TRUE(stepperButton("train.rounds.stepper", "plus")->isEnabled()) << "the stepper stops below its own preset";
  click(stepperButton("train.rounds.stepper", "plus"));
  EXPECT_EQ(wizard().trainConfig().steps, 5010);
  setRounds(10000);
  EXPECT_TRUE(atItsBound(stepperButton("train.rounds.stepper", "plus")));
  click(stepperButton("train.rounds.stepper", "minus"));
  EXPECT_EQ(wizard().trainConfig().steps, 9990);
}

// A stepper pressed by the keyboard to its bound keeps the keyboard on the
// button pressed, which says it is at its bound: the next Space does
// nothing, never stepping back nor landing on another control.
TEST_F(TrainScreen, AStepperAtItsBoundKeepsTheKeyboardOnThePressedButton) {
  visit();
  click(find<DisclosureRow>("train.advanced")->header());
  auto cfg = wizard().trainConfig();
  cfg.K = 2;
  wizard().setTrainConfig(cfg);
  setRounds(11);
  struct Press {
    const char* stepper;
    const char* button;
    QString name;
  };
  const Press presses[] = {
      {"train.setting.K.stepper", "minus", "Decrease layers (K)"},
      {"train.rounds.stepper", "minus", "Fewer rounds"},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.stepper);
    QAbstractButton* b = stepperButton(p.stepper, p.button);
    ASSERT_NE(b, nullptr);
    b->setFocus(Qt::TabFocusReason);
    apptest::settle();
    QTest::keyClick(b, Qt::Key_Space);
    apptest::settle();
    ASSERT_TRUE(atItsBound(b)) << "not at its bound";
    QWidget* held = QApplication::focusWidget();
    EXPECT_EQ(held ? held->accessibleName() : QStringLiteral("(nothing)"), p.name);
    EXPECT_EQ(b->accessibleDescription(), "Already at the lowest");
    QTest::keyClick(b, Qt::Key_Space);
    apptest::settle();
    held = QApplication::focusWidget();
    EXPECT_EQ(held ? held->accessibleName() : QStringLiteral("(nothing)"), p.name);
  }
  EXPECT_EQ(wizard().trainConfig().K, 1);
  EXPECT_EQ(wizard().trainConfig().steps, 1);
}

TEST_F(TrainScreen, AdvancedSettingsStepWithinTheirRangesAndCloseOnEachVisit) {
  visit();
  EXPECT_EQ(find("train.advancedControls"), nullptr);
  click(find<DisclosureRow>("train.advanced")->header());
  ASSERT_NE(find("train.advancedControls"), nullptr);
  EXPECT_EQ(textOf("train.setting.lr.value"), "1e-04");
  EXPECT_EQ(textOf("train.setting.rank.value"), "8");
  EXPECT_EQ(textOf("train.setting.K.value"), "4");
  EXPECT_EQ(textOf("train.setting.seqMax.value"), "128");
  EXPECT_EQ(textOf("train.setting.maxRows.value"), "300");

  struct Step {
    const char* row;
    const char* button;
    std::function<void(engine::TrainSettings&)> from;
    std::function<bool(const engine::TrainSettings&)> then;
  };
  const Step steps[] = {
      {"lr", "plus", [](auto& c) { c.lr = 0.0003f; }, [](const auto& c) { return c.lr == 5e-4f; }},
      {"lr", "minus", [](auto& c) { c.lr = 0.0007f; }, [](const auto& c) { return c.lr == 2e-4f; }},
      {"lr", "minus", [](auto& c) { c.lr = 0.01f; }, [](const auto& c) { return c.lr == 5e-4f; }},
      {"lr", "plus", [](auto& c) { c.lr = 0.00001f; }, [](const auto& c) { return c.lr == 1e-4f; }},
      {"rank", "minus", [](auto& c) { c.rank = 7; }, [](const auto& c) { return c.rank == 5; }},
      {"rank", "minus", [](auto& c) { c.rank = 3; }, [](const auto& c) { return c.rank == 2; }},
      {"rank", "minus", [](auto& c) { c.rank = 64; }, [](const auto& c) { return c.rank == 62; }},
      {"K", "plus", [](auto& c) { c.K = 15; }, [](const auto& c) { return c.K == 16; }},
      {"seqMax", "plus", [](auto& c) { c.seqMax = 500; }, [](const auto& c) { return c.seqMax == 512; }},
      {"maxRows", "minus", [](auto& c) { c.maxRows = 30; }, [](const auto& c) { return c.maxRows == 20; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.row) + " " + s.button);
    auto cfg = wizard().trainConfig();
    s.from(cfg);
    wizard().setTrainConfig(cfg);
    apptest::settle();
    click(stepperButton(QStringLiteral("train.setting.") + s.row + ".stepper", s.button));
    const auto after = wizard().trainConfig();
    EXPECT_TRUE(s.then(after));
    EXPECT_EQ(after.steps, 15);  // one field changes
    EXPECT_EQ(after.scale, 2.0f);
  }
  // At a bound the matching button is off; above the range plus is off.
  auto cfg = wizard().trainConfig();
  cfg.lr = 1e-3f;
  cfg.rank = 64;
  cfg.K = 1;
  wizard().setTrainConfig(cfg);
  apptest::settle();
  EXPECT_FALSE(stepperButton("train.setting.lr.stepper", "plus")->isEnabled());
  EXPECT_TRUE(stepperButton("train.setting.lr.stepper", "minus")->isEnabled());
  EXPECT_FALSE(stepperButton("train.setting.rank.stepper", "plus")->isEnabled());
  EXPECT_FALSE(stepperButton("train.setting.K.stepper", "minus")->isEnabled());
  EXPECT_EQ(stepperButton("train.setting.rank.stepper", "plus")->accessibleName(), "Increase rank");

  visit();
  EXPECT_EQ(find("train.advancedControls"), nullptr);
  EXPECT_EQ(wizard().trainConfig().rank, 64);
}

// ---- real runs of the shipped model ----------------------------------------------

class TrainRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kResources / "models" / "stories260K")) GTEST_SKIP() << "the shipped model was not laid out";
    corvane = std::make_unique<CorvaneApp>(std::make_unique<engine::Engine>(options()), std::make_unique<WizardModel>());
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    wizard().loadCatalog();
    ASSERT_TRUE(apptest::waitUntil([&] { return wizard().catalog().has_value(); }, 30000))
        << wizard().catalogError().value_or("");
    wizard().setSelectedModelID("stories260K");
    ASSERT_NE(wizard().selectedModel(), nullptr);
    wizard().setDatasetPath(kSampleReceipts.string());
    wizard().setStarted(true);
    wizard().setStep(Step::train);
    apptest::settle();
  }
  void TearDown() override {
    if (corvane) {
      if (engine().training()) {
        engine().cancelTraining();
        apptest::waitUntil([&] { return !engine().training(); }, 20000);
      }
      corvane.reset();
    }
    engine::AppLog::flush();
  }
  virtual engine::EngineOptions options() { return {}; }
  WizardModel& wizard() { return corvane->wizard(); }
  engine::Engine& engine() { return corvane->engine(); }
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  QString textOf(const QString& name) {
    auto* t = find<TextBlock>(name);
    return t ? t->text() : QStringLiteral("<hidden>");
  }
  void setRounds(int r) {
    auto cfg = wizard().trainConfig();
    cfg.steps = r;
    wizard().setTrainConfig(cfg);
    apptest::settle();
  }
  QString footer() { return corvane->window().findChild<TextBlock*>("footer.status")->text(); }
  // Presses Start and waits for the check of the examples it runs first
  // (they are not checked in these tests), after which the run starts.
  void pressStart() {
    QTest::mouseClick(find<GlowButton>("Start training"), Qt::LeftButton);
    ASSERT_TRUE(apptest::waitUntil([&] { return find(QStringLiteral("Checking your examples\u2026")) == nullptr; }, 60000))
        << "the check Start ran never ended";
  }

  apptest::ScopedWorkspace workspace;
  std::unique_ptr<CorvaneApp> corvane;
};

TEST_F(TrainRun, TrainsLiveAndAStoppedSecondRunKeepsItsCheckpoint) {
  ASSERT_TRUE(apptest::waitUntil([&] { return !textOf("train.examples").startsWith("Reading the examples"); }));
  // 2000 rows, 400 of them held back for scoring; not checked here.
  EXPECT_EQ(textOf("train.examples"), "Training on up to 1600 examples");
  EXPECT_EQ(textOf("train.examples.file"), "train-receipts-v2.jsonl");
  EXPECT_EQ(textOf("train.examples.note"), "not checked yet");
  EXPECT_NE(find("train.lossChart.idle"), nullptr);
  EXPECT_EQ(textOf("train.loss"), "\u2014");

  setRounds(8);
  pressStart();
  apptest::settle();
  EXPECT_TRUE(engine().training());
  auto* start = find<GlowButton>("Start training");
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(start->isEnabled());
  EXPECT_EQ(start->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_NE(find("Stop"), nullptr);

  // The live panel follows the run; the chart gets real points and fits them.
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().lossPoints().size() >= 3; }, 60000)) << engine().trainStatus();
  apptest::settle();
  auto* chart = corvane->window().findChild<LossChart*>();
  ASSERT_NE(chart, nullptr);
  EXPECT_GE(chart->raw()->count(), 3);
  EXPECT_EQ(chart->raw()->count(), chart->trend()->count());
  for (const QPointF& p : chart->raw()->points()) {
    EXPECT_GE(p.y(), chart->yAxis()->min());
    EXPECT_LE(p.y(), chart->yAxis()->max());
    EXPECT_LE(p.x(), chart->xAxis()->max());
  }
  EXPECT_FALSE(chart->chart()->legend()->isVisible());
  EXPECT_EQ(find("train.lossChart.idle"), nullptr);
  EXPECT_EQ(find("train.lossChart.starting"), nullptr);

  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }, 120000));
  apptest::settle();
  ASSERT_EQ(engine().phase(), "done") << engine().trainStatus();
  // The headline is the trend, named so; the chart reads both figures by name.
  EXPECT_EQ(textOf("train.loss"), QString::asprintf("%.3f", *engine().finalLoss()));
  EXPECT_EQ(textOf("train.loss.caption"), "loss trend");
  const engine::LossPoint& last = engine().lossPoints().back();
  EXPECT_TRUE(find("train.lossChart.view")->accessibleDescription().endsWith(
      QString::asprintf(" up to step %lld, last reading %.3f, loss trend %.3f", static_cast<long long>(last.step + 1),
                        last.loss, last.ema)))
      << find("train.lossChart.view")->accessibleDescription().toStdString();
  EXPECT_EQ(textOf("train.step"), "step 8 / 8");
  EXPECT_EQ(corvane->window().findChild<ProgressTrack*>()->fraction(), 1.0);
  EXPECT_EQ(find("train.phase.Done")->accessibleDescription(), "reached");
  EXPECT_NE(find("train.metric.elapsed"), nullptr);
  EXPECT_NE(find("train.metric.rate"), nullptr);
  // The run's length, which stays once it ended.
  ASSERT_TRUE(engine().startedAt() && engine().endedAt());
  const QString length = find("train.metric.elapsed")->accessibleName();
  EXPECT_EQ(length, "elapsed " + TrainStep::elapsed(*engine().startedAt(), *engine().endedAt()));
  QTest::qWait(2200);
  apptest::settle();
  EXPECT_EQ(find("train.metric.elapsed")->accessibleName(), length);
  EXPECT_EQ(footer(), "Done \u2014 your model is ready.");
  auto* again = find<GlowButton>("Train again");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isEnabled());
  EXPECT_EQ(find("Stop"), nullptr);
  EXPECT_EQ(apptest::unnamedLeaves(find("detail.body")), std::vector<std::string>{});
  const std::string firstRun = engine().lastRunDir();
  const std::string firstAdapter = engine().lastAdapterDir();
  EXPECT_FALSE(firstAdapter.empty());

  // A long second run, stopped once its first checkpoint is on disk.
  setRounds(300);  // a checkpoint every 30 rounds
  QTest::mouseClick(again, Qt::LeftButton);
  // The run's files are copied off the GUI thread before its folder is named.
  EXPECT_TRUE(apptest::waitUntil([&] { return engine().lastRunDir() != firstRun; }, 20000))
      << "the second run never got a folder of its own: " << engine().trainStatus();
  EXPECT_NE(find<GlowButton>("Start training"), nullptr);  // the phase is no longer "done"
  const fs::path checkpoint = fs::path(engine().lastRunDir()) / "adapter" / "adapters.safetensors";
  ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(checkpoint) && engine().currentStep().value_or(0) > 30; },
                                 120000))
      << engine().trainStatus();
  auto* stop = find<GhostButton>("Stop");
  ASSERT_NE(stop, nullptr);
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(engine().trainStatus(), "Stopping safely\u2026");
  QTest::mouseClick(stop, Qt::LeftButton);  // twice is harmless
  apptest::settle();
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }, 30000));
  apptest::settle();
  EXPECT_EQ(engine().phase(), "done");
  EXPECT_TRUE(footer().startsWith("Stopped at round ")) << footer().toStdString();
  EXPECT_TRUE(footer().endsWith(" \u2014 the latest checkpoint is ready.")) << footer().toStdString();
  EXPECT_EQ(engine().lastAdapterDir(), (fs::path(engine().lastRunDir()) / "adapter").string());
  EXPECT_NE(find<GlowButton>("Train again"), nullptr);
  EXPECT_LT(corvane->window().findChild<ProgressTrack*>()->fraction(), 1.0);
}

TEST_F(TrainRun, AFailedRunTurnsThePanelToItsErrorState) {
  const fs::path broken = workspace.dir() / "broken.jsonl";
  apptest::writeFile(broken, "this is not a chat row\n");
  wizard().setDatasetPath(broken.string());
  setRounds(4);
  pressStart();
  apptest::settle();
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }, 60000));
  apptest::settle();
  EXPECT_EQ(engine().phase(), "error");
  EXPECT_FALSE(footer().isEmpty());
  EXPECT_EQ(footer(), QString::fromStdString(engine().trainStatus()));
  EXPECT_TRUE(corvane->window().findChild<ProgressTrack*>()->error());
  for (const char* label : {"Loading", "Examples ready", "Training", "Done"})
    EXPECT_EQ(find(QStringLiteral("train.phase.") + label)->accessibleDescription(), "failed");
  EXPECT_EQ(find("train.metric.elapsed"), nullptr);
  EXPECT_NE(find("train.lossChart.idle"), nullptr);
  auto* start = find<GlowButton>("Start training");
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->isEnabled());
}

TEST_F(TrainRun, AJobTheModelCannotRunSaysWhyInFullBesideStart) {
  // A sequence longer than the model's context: the core tool refuses the job.
  auto cfg = wizard().trainConfig();
  cfg.seqMax = 1024;
  cfg.steps = 4;
  wizard().setTrainConfig(cfg);
  apptest::settle();
  EXPECT_EQ(find("train.failure"), nullptr) << "nothing failed yet";
  pressStart();
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training() && engine().phase() == "error"; }, 60000))
      << engine().phase() << ": " << engine().trainStatus();
  apptest::settle();
  const QString why = QString::fromStdString(engine().trainStatus());
  EXPECT_TRUE(why.contains("use at most 512")) << why.toStdString();
  auto* failure = find<TextBlock>("train.failure");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->text(), why);
  EXPECT_EQ(failure->displayedText().remove(QLatin1Char('\n')), why) << "shown whole, never cut";
  EXPECT_EQ(failure->accessibleName(), why);

  // A run that starts clears it.
  cfg.seqMax = 256;
  wizard().setTrainConfig(cfg);
  pressStart();
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().phase() != "error"; }, 60000));
  apptest::settle();
  EXPECT_EQ(find("train.failure"), nullptr);
}

// The watchdog reads memory as nearly gone: it stops the run and the banner says so.
// A run is the current one for the base model and training file it was
// trained on: with another file or model chosen, the Train step reads as
// before any run, Next waits, the rail ticks nothing of it and the Result
// step offers no adapter; choosing them back makes it the current one again.
TEST_F(TrainRun, ARunIsTheCurrentOneOnlyForTheModelAndFileItWasTrainedOn) {
  ASSERT_TRUE(apptest::waitUntil([&] { return !textOf("train.examples").startsWith("Reading the examples"); }));
  setRounds(3);
  pressStart();
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().phase() == "done" && !engine().training(); }, 120000))
      << engine().trainStatus();
  apptest::settle();
  auto heard = [&](const QString& name, QAccessible::Text what) {
    QWidget* w = find(name);
    QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return a ? a->text(what) : QStringLiteral("<hidden>");
  };
  auto nextEnabled = [&] {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(find("Next"));
    return a && !a->state().disabled;
  };
  auto expectCurrent = [&](bool current, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(find("Train again") != nullptr, current);
    EXPECT_EQ(find("Start training") != nullptr, !current);
    EXPECT_EQ(heard("train.step", QAccessible::Name) == "step 3 / 3", current) << heard("train.step", QAccessible::Name).toStdString();
    EXPECT_EQ(heard("train.phase.Done", QAccessible::Description) == "reached", current);
    EXPECT_EQ(footer() == "Done \u2014 your model is ready.", current) << footer().toStdString();
    EXPECT_EQ(nextEnabled(), current);
    EXPECT_EQ(heard("rail.Train", QAccessible::Description) == "done", current);
    EXPECT_EQ(wizard().adapterUsable(engine()), current);
  };
  expectCurrent(true, "the run just trained");

  // Another file of the user's, of another size.
  const fs::path mine = workspace.dir() / "my-receipts.jsonl";
  {
    std::ifstream in(kSampleReceipts);
    std::ofstream out(mine);
    std::string line;
    for (int i = 0; i < 300 && std::getline(in, line); ++i) out << line << '\n';
  }
  wizard().setDatasetPath(mine.string());
  apptest::settle();
  expectCurrent(false, "another training file");

  // The Result step offers no adapter of that run.
  wizard().setStep(Step::result);
  apptest::settle();
  QWidget* read = find("Read it with your model");
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->isEnabled()) << "the answer would come from a run of another file";
  EXPECT_EQ(footer(), "Train to see a result");
  wizard().setStep(Step::train);
  apptest::settle();

  // The same file again, another model.
  wizard().setDatasetPath(kSampleReceipts.string());
  wizard().setSelectedModelID("another-model");
  apptest::settle();
  expectCurrent(false, "another model");
  for (const char* step : {"rail.Score", "rail.Result", "rail.Ship"})
    EXPECT_NE(heard(step, QAccessible::Description), "done") << step;

  // Both chosen back: the run is the current one again, as the library keeps it.
  wizard().setSelectedModelID("stories260K");
  apptest::settle();
  expectCurrent(true, "the run's own model and file");
  bool listed = false;
  for (const auto& record : engine().trainedModels()) listed = listed || record.runDirectory == engine().lastRunDir();
  EXPECT_TRUE(listed) << "the run stays in the library";
}

class TrainRunShortOfMemory : public TrainRun {
 protected:
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  engine::EngineOptions options() override {
    engine::EngineOptions o;
    o.readMemory = [] { return engine::MemoryReading{5, 10.0}; };
    o.watchdogFirstCheck = 100ms;
    o.watchdogInterval = 100ms;
    return o;
  }
};

TEST_F(TrainRunShortOfMemory, TheMemoryStopBannerShowsTheEnginesStatus) {
  setRounds(3000);
  pressStart();
  ASSERT_TRUE(apptest::waitUntil([&] { return engine().stoppedForMemory(); }, 60000));
  apptest::settle();
  ASSERT_NE(find("train.memoryBanner"), nullptr);
  EXPECT_EQ(textOf("train.memoryBanner.title"), "Training stopped — this computer ran out of memory.");
  ASSERT_TRUE(apptest::waitUntil([&] { return !engine().training(); }, 30000));
  apptest::settle();
  EXPECT_EQ(textOf("train.memoryBanner.status"), QString::fromStdString(engine().trainStatus()));
  EXPECT_NE(find("train.memoryBanner"), nullptr);  // until the next run starts
  EXPECT_EQ(textOf("train.metric.headroom"), "<hidden>");  // chips are painted, not text blocks
  auto* headroom = find("train.metric.headroom");
  ASSERT_NE(headroom, nullptr);
  EXPECT_EQ(headroom->accessibleName(), "headroom 5");
  click(find<DisclosureRow>("train.advanced")->header());
  EXPECT_EQ(apptest::unnamedLeaves(find("detail.body")), std::vector<std::string>{});
}

}  // namespace

namespace {
// The chart as the screen holds it: what was painted, update after update,
// rather than a fresh rendering of its state.
QImage onScreen(QWidget& window) { return window.screen()->grabWindow(window.winId()).toImage(); }

std::vector<engine::LossPoint> run(int64_t steps, double from, double to) {
  std::vector<engine::LossPoint> points;
  double ema = from;
  for (int64_t s = 0; s < steps; ++s) {
    const double loss = from + (to - from) * double(s) / double(steps - 1) + ((s % 3) - 1) * 0.05;
    ema = s == 0 ? loss : 0.9 * ema + 0.1 * loss;
    points.push_back({QUuid::createUuid(), s * 10, loss, ema});
  }
  return points;
}

void feed(LossChart& chart, const std::vector<engine::LossPoint>& points) {
  std::vector<engine::LossPoint> shown;
  for (const engine::LossPoint& p : points) {
    shown.push_back(p);
    chart.setPoints(shown);
    chart.setOverlay(true, true, {});
    QCoreApplication::processEvents();
  }
}
}  // namespace

// A run started after a stop draws its own line only: nothing of the stopped
// run's trend is left standing at the chart's edge.
TEST(TrainLossChart, ARestartedRunLeavesNothingOfTheStoppedOne) {
  const auto first = run(40, 3.0, 0.5), second = run(12, 2.5, 1.5);
  QWidget restarted, fresh;
  for (QWidget* w : {&restarted, &fresh}) {
    w->resize(420, 200);
    auto* column = new QVBoxLayout(w);
    column->addWidget(new QPushButton(QStringLiteral("Stop")));  // takes the keyboard, so no ring is drawn
    column->addWidget(new LossChart);
  }
  restarted.show();
  fresh.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&restarted));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
  LossChart& chart = *restarted.findChild<LossChart*>();
  feed(chart, first);
  chart.setPoints({});
  chart.setOverlay(false, true, {});
  QCoreApplication::processEvents();
  feed(chart, second);
  feed(*fresh.findChild<LossChart*>(), second);
  QTest::qWait(50);
  const QImage a = onScreen(restarted), b = onScreen(fresh);
  ASSERT_EQ(a.size(), b.size());
  int differ = 0, right = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) {
        ++differ;
        right = std::max(right, x);
      }
  EXPECT_EQ(differ, 0) << "pixels unlike a fresh chart's, the rightmost at x " << right;
}

// The axes are a matter of the points alone: a chart that saw a run arrive
// step by step frames it as one handed the whole run at once does, so the
// line is not stretched and shrunk from one reading to the next.
TEST(TrainLossChart, TheAxesDependOnThePointsNotOnHowTheyArrived) {
  std::vector<engine::LossPoint> points;
  double ema = 7.0;
  for (int64_t s = 0; s < 800; ++s) {
    const double loss = 0.08 + 6.9 * std::exp(-double(s) / 40.0) + double((s * 7919) % 13) * 0.004;
    ema = s == 0 ? loss : 0.9 * ema + 0.1 * loss;
    points.push_back({QUuid::createUuid(), s, loss, ema});
  }
  LossChart stepwise, whole;
  std::vector<engine::LossPoint> shown;
  for (const engine::LossPoint& p : points) {
    shown.push_back(p);
    stepwise.setPoints(shown);
  }
  whole.setPoints(points);
  for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
    auto axis = [o](LossChart& c) {
      return qobject_cast<QValueAxis*>(c.findChild<QChartView*>()->chart()->axes(o).front());
    };
    QValueAxis *a = axis(stepwise), *b = axis(whole);
    SCOPED_TRACE(o == Qt::Horizontal ? "x axis" : "y axis");
    EXPECT_EQ(a->min(), b->min());
    EXPECT_EQ(a->max(), b->max());
    EXPECT_EQ(a->tickCount(), b->tickCount());
  }
}

// The rounds slider shows the ring every control shows with the keyboard on
// it: the accent along its edge with the focus, none without.
TEST_F(TrainScreen, TheRoundsSliderShowsTheRingWithTheFocus) {
  visit();
  auto* slider = find<QSlider>("train.rounds.slider");
  ASSERT_TRUE(slider);
  auto edge = [&] {
    const QImage look = slider->grab().toImage();
    const qreal ratio = look.devicePixelRatio();
    return look.pixelColor(int(slider->width() * ratio / 4), int(1 * ratio));
  };
  slider->clearFocus();
  apptest::settle();
  EXPECT_NE(edge(), Lab::accent) << "a ring without the focus";
  slider->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(apptest::waitUntil([&] { return slider->hasFocus(); }));
  apptest::settle();
  const QColor at = edge();
  EXPECT_EQ(at, Lab::accent) << "no ring with the focus: " << at.name().toStdString();
}
