#include "InferenceTestSupport.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

namespace inference::testing {
namespace fs = std::filesystem;

namespace {
fs::path makeTemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "corvane-inference-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

TemporaryFolder::TemporaryFolder() : path_(makeTemporaryFolder()) {}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempWorkspace::SetUp() {
  dir = makeTemporaryFolder();
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
}

void TempWorkspace::TearDown() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void writeText(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string chatRow(const std::vector<Turn>& turns) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& [role, content] : turns) messages.push_back({{"role", role}, {"content", content}});
  return nlohmann::json{{"messages", messages}}.dump();
}

fs::path shippedModel() {
  fs::path folder = CORVANE_SHIPPED_MODEL_DIR;
  std::error_code ec;
  return fs::exists(folder / "model.safetensors", ec) ? folder : fs::path();
}

fs::path fixtureModel(const std::string& name) {
  fs::path folder = fs::path(CORVANE_FIXTURES_DIR) / "models" / name;
  std::error_code ec;
  return fs::exists(folder / "config.json", ec) ? folder : fs::path();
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
  if (!trainer.waitForFinished(300000) || trainer.exitStatus() != QProcess::NormalExit || trainer.exitCode() != 0)
    throw std::runtime_error("the trainer failed: " + trainer.readAllStandardError().toStdString());
  return adapter;
}
}  // namespace

fs::path trainedAdapter(const std::string& name, const AdapterTraining& training) {
  const fs::path cached = fs::path(CORVANE_TEST_CACHE_DIR) / "trained-adapters" / name;
  std::error_code ec;
  auto trained = fs::last_write_time(cached / "adapters.safetensors", ec);
  if (!ec && trained > fs::last_write_time(trainerProgram())) return cached;
  // Trained aside and renamed into place: test programs running side by side
  // never see half an adapter folder.
  TemporaryFolder work;
  fs::path adapter = train(shippedModel(), work.path(), training);
  fs::create_directories(cached.parent_path());
  fs::path fresh = cached.parent_path() / (name + ".fresh-" + work.path().filename().string());
  fs::copy(adapter, fresh, fs::copy_options::recursive);
  fs::remove_all(cached, ec);
  fs::rename(fresh, cached, ec);
  if (ec) fs::remove_all(fresh, ec);  // another program put its copy there first
  return cached;
}

}  // namespace inference::testing
