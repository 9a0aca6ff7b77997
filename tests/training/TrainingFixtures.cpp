#include "TrainingFixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace training::testing {
namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "corvane-training-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path shippedModel() {
  fs::path folder = CORVANE_SHIPPED_MODEL_DIR;
  std::error_code ec;
  return fs::exists(folder / "model.safetensors", ec) ? folder : fs::path();
}

std::string chatRow(const std::vector<Turn>& turns) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& [role, content] : turns) messages.push_back({{"role", role}, {"content", content}});
  return nlohmann::json{{"messages", messages}}.dump();
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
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

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> lessonRows() {
  const std::string system = "Answer with the color.";
  return {
      chatRow({{"system", system}, {"user", "What color is the sky?"}, {"assistant", "The sky is blue."}}),
      chatRow({{"system", system}, {"user", "What color is the grass?"}, {"assistant", "The grass is green."}}),
      chatRow({{"system", system}, {"user", "What color is the sun?"}, {"assistant", "The sun is yellow."}}),
      chatRow({{"system", system}, {"user", "What color is the snow?"}, {"assistant", "The snow is white."}}),
  };
}

std::string lessonFile() {
  std::string text;
  for (const auto& row : lessonRows()) text += row + "\n";
  return text;
}

NativeTrainingConfiguration smallConfiguration(const fs::path& model, const fs::path& data, const fs::path& adapter) {
  NativeTrainingConfiguration c;
  c.model = model.string();
  c.data = data.string();
  c.adapterPath = adapter.string();
  c.numLayers = 2;
  c.batchSize = 1;
  c.iterations = 6;
  c.learningRate = 1e-3f;
  c.maxSequenceLength = 128;
  c.stepsPerReport = 5;
  c.saveEvery = 5;
  c.seed = 3;
  c.rank = 4;
  c.scale = 20.0f;
  return c;
}

}  // namespace training::testing
