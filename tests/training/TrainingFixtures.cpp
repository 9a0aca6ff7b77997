/*
 * Builds the inputs the training tests share: short chat rows about colors, the same rows as one
 * text, and a configuration over folders the caller picks.
 */
#include "TrainingFixtures.h"

namespace training::testing {
namespace fs = std::filesystem;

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
  // The last row gets its line end too.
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
  // Six iterations against intervals of 5 make the run end off both the report and the save
  // interval.
  c.iterations = 6;
  c.learningRate = 1e-3f;
  c.maxSequenceLength = 128;
  c.stepsPerReport = 5;
  c.saveEvery = 5;
  c.seed = 3;
  c.rank = 4;
  c.scale = 20.0f;
  // keepCheckpoints stays unset; tests that want kept folders fill it in.
  return c;
}

}  // namespace training::testing
