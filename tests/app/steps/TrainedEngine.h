#pragma once
// A real trained model for the Score and Ship step tests: the shipped tiny
// model trained for a few rounds on the shipped receipts by the core tool and
// the trainer, behind an engine with the in-process runtime.
#include <QDir>

#include <filesystem>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "app/shell/WizardModel.h"
#include "engine/CoreCLI.h"
#include "engine/Engine.h"
#include "engine/MLXInferenceBackend.h"

namespace apptest {

inline engine::CoreCLI resourcesCLI() {
  const fs::path root = CORVANE_RESOURCES;
  return engine::CoreCLI(root, root / "bin/corvane", true);
}

inline fs::path shippedModel() { return fs::path(CORVANE_RESOURCES) / "models/stories260K"; }
inline fs::path shippedExample(const std::string& name) { return fs::path(CORVANE_RESOURCES) / "examples" / name; }

inline std::unique_ptr<engine::Engine> scoringEngine() {
  engine::EngineOptions options;
  options.inference = engine::makeMLXInferenceBackend();
  return std::make_unique<engine::Engine>(std::move(options));
}

// Trains `engine` for `steps` rounds on `dataset` (the shipped receipts
// when empty); false with the reason in `why` when the run did not end with
// an adapter.
inline bool trainShippedModel(engine::Engine& engine, int steps, std::string& why, const fs::path& dataset = {}) {
  ::setenv("CORVANE_THREADS", "2", 0);
  engine::JobSpecInput input;
  input.baseModelID = "stories260K";
  input.baseModelPath = shippedModel().string();
  if (dataset.empty()) {
    input.datasetPath = shippedExample("train-receipts-v2.jsonl").string();
    input.schemaPath = shippedExample("receipt.schema.toml").string();
  } else {
    input.datasetPath = dataset.string();
  }
  input.train.steps = steps;
  input.train.maxRows = 40;
  // The sample receipts run to about 180 tokens: at a shorter length the
  // check, and so the run, finds every answer cut.
  input.train.seqMax = 256;
  engine.runJob(resourcesCLI(), input, true);
  if (!waitUntil([&] { return !engine.training(); }, 600000)) {
    why = "training did not end";
    return false;
  }
  if (engine.phase() != "done" || engine.lastAdapterDir().empty()) {
    why = "phase " + engine.phase() + ": " + engine.trainStatus();
    return false;
  }
  return true;
}

// A newer run on `engine` that fails at once, through a core tool that is
// not there: it has a run folder name of its own (lastRunDir) and leaves no
// adapter, so the current model stays the earlier one.
inline void failNewerRun(engine::Engine& engine, const std::string& jobName) {
  engine::JobSpecInput input;
  input.jobName = jobName;
  input.baseModelID = "stories260K";
  input.baseModelPath = shippedModel().string();
  input.datasetPath = shippedExample("train-receipts-v2.jsonl").string();
  const fs::path root = CORVANE_RESOURCES;
  engine.runJob(engine::CoreCLI(root, root / "bin/no-such-corvane", true), input, true);
  waitUntil([&] { return !engine.training(); }, 20000);
}

inline bool prerequisitesBuilt(std::string& missing) {
  const fs::path root = CORVANE_RESOURCES;
  for (const fs::path& p : {root / "bin/corvane", root / "bin/corvane-mlx-trainer", shippedModel() / "model.safetensors"})
    if (!fs::exists(p)) {
      missing = p.string();
      return false;
    }
  return true;
}

}  // namespace apptest
