#pragma once
// Shared pieces of the inference tests: temporary folders and workspaces,
// chat rows, and where the models are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace inference::testing {

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// XDG_DATA_HOME points at a fresh folder for the test's lifetime.
class TempWorkspace : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir;
};

void writeText(const std::filesystem::path& file, const std::string& text);
std::string readText(const std::filesystem::path& file);

using Turn = std::pair<std::string, std::string>;  // role, content
std::string chatRow(const std::vector<Turn>& turns);

// The shipped base model in the build tree; empty when it was not copied there.
std::filesystem::path shippedModel();
// A fixture model folder written by the language-model library's fixture
// program (<build>/fixtures/models/<name>); empty when absent.
std::filesystem::path fixtureModel(const std::string& name);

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

#define SKIP_WITHOUT_SHIPPED_MODEL()                                                                  \
  do {                                                                                                \
    if (::inference::testing::shippedModel().empty())                                                 \
      GTEST_SKIP() << "the shipped model is not in the build tree (" CORVANE_SHIPPED_MODEL_DIR        \
                      "); copy ../shared/models/stories260K there or run scripts/setup";               \
  } while (0)
