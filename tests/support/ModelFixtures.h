#pragma once
// Pieces every test program over the shipped model shares: temporary folders,
// whole-file writing and reading, chat rows, and where the models are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder named `<label>-XXXXXX`.
std::filesystem::path makeTemporaryFolder(std::string_view label);

// A fresh folder, removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view label = "corvane-test");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `file`, making its folders; throws when it cannot.
void writeText(const std::filesystem::path& file, const std::string& text);
std::string readText(const std::filesystem::path& file);
std::vector<std::string> splitLines(const std::string& text);

using Turn = std::pair<std::string, std::string>;  // role, content
std::string chatRow(const std::vector<Turn>& turns);

// The shipped base model in the build tree; empty when it was not copied there.
std::filesystem::path shippedModel();
// A fixture model folder written by the language-model library's fixture
// program (<build>/fixtures/models/<name>); empty when absent.
std::filesystem::path fixtureModel(const std::string& name);
// A copy of the model folder `from` at `to` whose chat template refuses two
// turns of one role in a row ("Conversation roles must alternate"), as some
// models' templates do; returns `to`.
std::filesystem::path alternatingTemplateModel(const std::filesystem::path& from, const std::filesystem::path& to);
// The first chat row of `rows` with a second user turn after its first.
std::string withTwoUserTurns(const std::string& rows);

}  // namespace testsupport

#define SKIP_WITHOUT_SHIPPED_MODEL()                                                                  \
  do {                                                                                                \
    if (::testsupport::shippedModel().empty())                                                        \
      GTEST_SKIP() << "the shipped model is not in the build tree (" CORVANE_SHIPPED_MODEL_DIR        \
                      "); copy ../shared/models/stories260K there or run scripts/setup";               \
  } while (0)
