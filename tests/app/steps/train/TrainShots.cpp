// Pictures of the Train and Result steps with real runs of the shipped
// model: before a run, running with real points, stopped, failed and
// stopped for memory; the answer streaming in, done, and a failed reading.
#include <QAbstractButton>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "AppTestSupport.h"
#include "PacedRuntime.h"
#include "Shots.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/steps/train/TrainStep.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "engine/Engine.h"
#include "engine/InferenceBackend.h"
#include "engine/MLXInferenceBackend.h"

using namespace app;
namespace fs = std::filesystem;

namespace {

const fs::path kResources = CORVANE_RESOURCES;

// A whole application brought to the Train step with a model and a data set chosen. The engine
// takes its options when it is built, so a scene that needs other options makes its own Program.
struct Program {
  explicit Program(engine::EngineOptions options)
      : corvane(std::make_unique<engine::Engine>(std::move(options)), std::make_unique<WizardModel>()) {
    corvane.window().resize(1180, 860);
    corvane.launch();
    apptest::settle();
    WizardModel& w = corvane.wizard();
    w.loadCatalog();
    // The catalog arrives later. Waiting for the error as well ends the wait at once when loading
    // fails, instead of after the full 30 seconds.
    apptest::waitUntil([&] { return w.catalog().has_value() || w.catalogError().has_value(); }, 30000);
    w.setSelectedModelID("stories260K");
    w.setDatasetPath((kResources / "examples" / "train-receipts-v2.jsonl").string());
    w.setStarted(true);
    w.setStep(Step::train);
    apptest::settle();
    // The step counts the examples off the GUI thread.
    apptest::waitUntil([&] {
      // The line may not exist yet, and until the count is done it shows a placeholder. A picture
      // taken earlier would catch that placeholder.
      auto* line = corvane.window().findChild<TextBlock*>("train.examples");
      return line && !line->text().startsWith("Reading the examples");
    });
  }
  // A run still going is cancelled and waited for, then the queued work is drained, all before
  // corvane and its engine are destroyed.
  ~Program() {
    if (engine().training()) {
      engine().cancelTraining();
      apptest::waitUntil([&] { return !engine().training(); }, 20000);
    }
    engine().waitForQueuedWork();
  }
  engine::Engine& engine() { return corvane.engine(); }
  WizardModel& wizard() { return corvane.wizard(); }
  // Starts a run of this many rounds with the other settings left as they are. When the wizard's
  // state yields no job input, nothing is started.
  void train(int rounds) {
    auto cfg = wizard().trainConfig();
    cfg.steps = rounds;
    wizard().setTrainConfig(cfg);
    if (auto input = TrainStep::jobInput(wizard())) engine().runJob(wizard().cli(), *input, true);
  }
  CorvaneApp corvane;
};

// Declared ahead because the result pictures call it and its body stands at the end, in the same
// unnamed namespace reopened.
void scriptedResultShots(apptest::Shots& shots);

}  // namespace

CORVANE_SHOTS(train) {
  // Outlives the Program objects below, whose destructors may still be waiting for a run in this
  // workspace.
  apptest::ScopedWorkspace workspace;
  {
    Program p({});
    QWidget* window = &p.corvane.window();
    shots.save(window, "01-before-run");

    // Long enough to be caught at work: the picture needs 25 loss points, and the run is then
    // cancelled part way.
    p.train(300);
    apptest::waitUntil([&] { return p.engine().lossPoints().size() >= 25; }, 120000);
    shots.save(window, "02-running");

    const fs::path checkpoint = fs::path(p.engine().lastRunDir()) / "adapter" / "adapters.safetensors";
    // Both conditions must hold before the cancel. The checkpoint file gives the stopped run an
    // adapter on disk, and step 32 puts it well into its 300 rounds.
    apptest::waitUntil([&] { return fs::exists(checkpoint) && p.engine().currentStep().value_or(0) >= 32; }, 120000);
    p.engine().cancelTraining();
    apptest::waitUntil([&] { return !p.engine().training(); }, 30000);
    shots.save(window, "03-stopped");
    p.wizard().setStep(Step::result);
    shots.save(window, "03b-stopped-result");
    p.wizard().setStep(Step::train);

    // Advanced settings open, with a long run's caution.
    auto cfg = p.wizard().trainConfig();
    cfg.steps = 640;
    p.wizard().setTrainConfig(cfg);
    for (auto* b : window->findChildren<QAbstractButton*>())
      if (b->text() == "Advanced settings" && b->isVisible()) b->click();
    shots.save(window, "04-stopped-advanced");

    // The single row isn't JSON, so the run ends by itself with an error and needs no cancel.
    const fs::path broken = workspace.dir() / "broken.jsonl";
    apptest::writeFile(broken, "this is not a chat row\n");
    p.wizard().setDatasetPath(broken.string());
    p.train(15);
    apptest::waitUntil([&] { return !p.engine().training(); }, 60000);
    shots.save(window, "05-failed");

    // More layers than the model has: refused before it starts.
    p.wizard().setDatasetPath(p.wizard().cli().defaultDataset());
    auto layers = p.wizard().trainConfig();
    layers.K = 7;
    p.wizard().setTrainConfig(layers);
    p.train(15);
    apptest::waitUntil([&] { return !p.engine().training() && p.engine().phase() == "error"; }, 60000);
    shots.save(window, "05b-too-many-layers");
  }
  {
    engine::EngineOptions options;
    // The engine's watchdog gets this fixed reading in place of the machine's own, so the stop
    // doesn't depend on how much memory is free.
    options.readMemory = [] { return engine::MemoryReading{5, 10.0, std::nullopt}; };
    // With a first check after 300 ms and further ones 200 ms apart, the watchdog ends the 3000
    // rounds long before they could finish.
    options.watchdogFirstCheck = std::chrono::milliseconds(300);
    options.watchdogInterval = std::chrono::milliseconds(200);
    Program p(std::move(options));
    p.train(3000);
    apptest::waitUntil([&] { return !p.engine().training(); }, 60000);
    shots.save(&p.corvane.window(), "06-memory-stopped");
  }
}

CORVANE_SHOTS(result) {
  apptest::ScopedWorkspace workspace;
  // Runs with a Program of its own, which is gone when the call returns, before the real runtime
  // is set up.
  scriptedResultShots(shots);
  // The real runtime answering with the trained shipped model.
  engine::EngineOptions options;
  options.inference = engine::makeMLXInferenceBackend();
  Program p(std::move(options));
  p.train(40);
  apptest::waitUntil([&] { return !p.engine().training(); }, 180000);
  p.wizard().setStep(Step::result);
  p.corvane.window().resize(1180, 1320);
  apptest::settle();
  // The button is found by object name and clicked in code, so it works even when it lies outside
  // the visible part of the page.
  for (auto* b : p.corvane.window().findChildren<QAbstractButton*>("Read it with your model"))
    b->click();
  apptest::waitUntil([&] { return !p.engine().generating(); }, 120000);
  shots.save(&p.corvane.window(), "05-real-answer");
}

namespace {

void scriptedResultShots(apptest::Shots& shots) {
  // Shared with the engine: this handle sets the pieces and lets them through while the engine
  // generates from the same object.
  auto runtime = std::make_shared<apptest::PacedRuntime>();
  engine::EngineOptions options;
  options.inference = runtime;
  Program p(std::move(options));
  QWidget* window = &p.corvane.window();
  p.train(12);
  apptest::waitUntil([&] { return !p.engine().training(); }, 120000);
  p.wizard().setStep(Step::result);
  p.corvane.window().resize(1180, 1320);  // the answer sits below the fold
  apptest::settle();
  shots.save(window, "01-ready");

  // The answer is one JSON object cut into five pieces, so a picture taken between them shows it
  // unfinished.
  runtime->pieces = {"{\"vendor\": \"Blue Door", " Coffee\", \"date\": \"2025-03-14\"", ", \"total\": 10.53",
                     ", \"currency\": \"USD\", \"category\": \"meals\"", ", \"payment_last4\": \"4821\"}"};
  for (auto* b : window->findChildren<QAbstractButton*>("Read it with your model")) b->click();
  runtime->allow(2);
  // "date" first appears in the second piece, so seeing it in the output means both allowed pieces
  // have arrived.
  apptest::waitUntil([&] { return p.engine().output().find("date") != std::string::npos; });
  shots.save(window, "02-streaming");
  // Three pieces are left and ten are allowed, which lets the answer run to its end.
  runtime->allow(10);
  apptest::waitUntil([&] { return !p.engine().generating(); });
  shots.save(window, "03-done");

  // One piece comes through and then the reading fails, so the picture shows a failure after the
  // answer had begun.
  runtime->pieces = {"{\"vendor\": \"Blue"};
  runtime->failure = "MLX generation failed: the adapter does not fit this model";
  for (auto* b : window->findChildren<QAbstractButton*>("Read it with your model")) b->click();
  runtime->allow(1);
  apptest::waitUntil([&] { return !p.engine().generating(); });
  shots.save(window, "04-failed");
  // Allows plenty more before p is destroyed, so that its wait for queued work isn't held up by a
  // generation still waiting for its turn.
  runtime->allow(100);
}

}  // namespace
