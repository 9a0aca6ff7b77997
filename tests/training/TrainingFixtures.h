#pragma once
// Shared pieces of the training and trainer tests: temporary folders, chat
// rows, configurations, and where the models are.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "training/NativeTrainingConfiguration.h"

namespace training::testing {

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

// The shipped base model in the build tree; empty when it was not copied there.
std::filesystem::path shippedModel();

using Turn = std::pair<std::string, std::string>;  // role, content
std::string chatRow(const std::vector<Turn>& turns);

void writeText(const std::filesystem::path& file, const std::string& text);
std::string readText(const std::filesystem::path& file);
std::vector<std::string> splitLines(const std::string& text);

// A handful of short question-and-answer rows the shipped model can learn.
std::vector<std::string> lessonRows();
// lessonRows() as a JSON Lines text.
std::string lessonFile();

// A valid configuration over the given folders, small enough for a test.
NativeTrainingConfiguration smallConfiguration(const std::filesystem::path& model, const std::filesystem::path& data,
                                               const std::filesystem::path& adapter);

}  // namespace training::testing

#define SKIP_WITHOUT_SHIPPED_MODEL()                                                                     \
  do {                                                                                                   \
    if (::training::testing::shippedModel().empty())                                                     \
      GTEST_SKIP() << "the shipped model is not in the build tree (" CORVANE_SHIPPED_MODEL_DIR           \
                      "); copy ../shared/models/stories260K there or run scripts/setup";                  \
  } while (0)
