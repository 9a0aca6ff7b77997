#pragma once
// Shared pieces of the inference tests over the common model fixtures:
// temporary workspaces and adapters trained on the shipped model.
#include <filesystem>
#include <string>
#include <vector>

#include "ModelFixtures.h"

namespace inference::testing {

using testsupport::chatRow;
using testsupport::fixtureModel;
using testsupport::readText;
using testsupport::shippedModel;
using testsupport::Turn;
using testsupport::writeText;

// A temporary folder named for these tests.
class TemporaryFolder : public testsupport::TemporaryFolder {
 public:
  TemporaryFolder() : testsupport::TemporaryFolder("corvane-inference") {}
};

// XDG_DATA_HOME points at a fresh folder for the test's lifetime.
class TempWorkspace : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir;
};

// A LoRA adapter trained on the shipped model by the trainer program, from
// rows that all answer `reply` under the system turn `system`. Kept in the
// build tree under `name` and trained again only when the trainer program is
// newer, so the test programs share one training run. Throws with the
// trainer's error output on failure.
struct AdapterTraining {
  std::string reply;
  std::string system = "Answer the question.";
  int iterations = 100;
  float learningRate = 1e-3f;
  int numLayers = 5;
};
std::filesystem::path trainedAdapter(const std::string& name, const AdapterTraining& training);
// The questions the adapters are trained on (and asked).
std::vector<std::string> trainingQuestions();
// Empty when the trainer program is not part of this build.
std::string trainerProgram();

}  // namespace inference::testing
