#pragma once
// Shared pieces of the training and trainer tests over the common model
// fixtures: the lesson rows and a small configuration.
#include <filesystem>
#include <string>
#include <vector>

#include "ModelFixtures.h"
#include "training/NativeTrainingConfiguration.h"

namespace training::testing {

using testsupport::chatRow;
using testsupport::readText;
using testsupport::shippedModel;
using testsupport::splitLines;
using testsupport::Turn;
using testsupport::writeText;

// A temporary folder named for these tests.
class TemporaryFolder : public testsupport::TemporaryFolder {
 public:
  TemporaryFolder() : testsupport::TemporaryFolder("corvane-training") {}
};

// A handful of short question-and-answer rows the shipped model can learn.
std::vector<std::string> lessonRows();
// lessonRows() as a JSON Lines text.
std::string lessonFile();

// A valid configuration over the given folders, small enough for a test.
NativeTrainingConfiguration smallConfiguration(const std::filesystem::path& model, const std::filesystem::path& data,
                                               const std::filesystem::path& adapter);

}  // namespace training::testing
