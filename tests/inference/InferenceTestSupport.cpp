/*
 * Gives tests a private data folder and supplies LoRA adapters by running the trainer as a child
 * process. An adapter request first looks in a cache folder in the build tree. On a miss, training
 * runs in a temporary folder, and the finished result is copied beside the cache entry and renamed
 * into place. A failed training run throws before the cache is touched.
 */
#include "InferenceTestSupport.h"

#include <stdlib.h>

#include <stdexcept>

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

namespace inference::testing {
namespace fs = std::filesystem;

void TempWorkspace::SetUp() {
  dir = testsupport::makeTemporaryFolder("corvane-inference");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
}

void TempWorkspace::TearDown() {
  // The error code overload keeps a failed removal from throwing out of the teardown.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::vector<std::string> trainingQuestions() {
  return {"What color is the sky?", "Who is your friend?", "Where is the cat?", "What did Tom eat?"};
}

std::string trainerProgram() {
#ifdef CORVANE_TRAINER
  return CORVANE_TRAINER;
#else
  return {};
#endif
}

namespace {
fs::path train(const fs::path& base, const fs::path& work, const AdapterTraining& training) {
  std::string rows;
  for (const std::string& question : trainingQuestions())
    rows += chatRow({{"system", training.system}, {"user", question}, {"assistant", training.reply}}) + "\n";
  writeText(work / "data" / "train.jsonl", rows);
  const fs::path adapter = work / "adapter";
  nlohmann::json config = {{"model", base.string()},
                           {"data", (work / "data").string()},
                           {"adapter_path", adapter.string()},
                           {"num_layers", training.numLayers},
                           {"batch_size", 1},
                           {"iterations", training.iterations},
                           {"learning_rate", training.learningRate},
                           {"max_sequence_length", 128},
                           {"steps_per_report", 10},
                           {"save_every", training.iterations},
                           {"seed", 5},
                           {"rank", 8},
                           {"scale", 20.0}};
  writeText(work / "train.json", config.dump());
  QProcess trainer;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("CORVANE_THREADS", "1");
  trainer.setProcessEnvironment(environment);
  trainer.start(QString::fromStdString(trainerProgram()), {QString::fromStdString((work / "train.json").string())});
  // The wait blocks for up to five minutes and also returns false when the program could not
  // start. The exit code means something only after a normal exit, so the status is tested first.
  if (!trainer.waitForFinished(300000) || trainer.exitStatus() != QProcess::NormalExit || trainer.exitCode() != 0)
    throw std::runtime_error("the trainer failed: " + trainer.readAllStandardError().toStdString());
  return adapter;
}
}  // namespace

fs::path trainedAdapter(const std::string& name, const AdapterTraining& training) {
  const fs::path cached = fs::path(CORVANE_TEST_CACHE_DIR) / "trained-adapters" / name;
  std::error_code ec;
  auto trained = fs::last_write_time(cached / "adapters.safetensors", ec);
  // A missing cache entry sets `ec`, which short-circuits the second time lookup. The settings in
  // `training` are not compared, so different settings need different names.
  if (!ec && trained > fs::last_write_time(trainerProgram())) return cached;
  // Trained aside and renamed into place: test programs running side by side
  // never see half an adapter folder.
  TemporaryFolder work;
  fs::path adapter = train(shippedModel(), work.path(), training);
  fs::create_directories(cached.parent_path());
  // The copy sits in the cache's own parent folder so that the rename stays within one file
  // system, and the work folder's name keeps it apart from other programs' copies.
  fs::path fresh = cached.parent_path() / (name + ".fresh-" + work.path().filename().string());
  fs::copy(adapter, fresh, fs::copy_options::recursive);
  fs::remove_all(cached, ec);
  fs::rename(fresh, cached, ec);
  if (ec) fs::remove_all(fresh, ec);  // another program put its copy there first
  return cached;
}

}  // namespace inference::testing
