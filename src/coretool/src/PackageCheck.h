#pragma once
// Loads a packaged base model and adapter with our runtime and answers one
// input greedily, through the corvane-package-check program: the stand-in for
// compiling the Swift package.
#include <filesystem>
#include <string>

#include "lm/Chat.h"

namespace coretool {

struct PackageAnswer {
  std::string text;
  // Why the answer stopped short, in the check program's words (it reached
  // the model's context); empty when it ended by itself or at the limit.
  std::string stopped;
};

// `checker` is the corvane-package-check program; `input` is asked after
// the `earlier` turns. Throws std::runtime_error
// with its reason when the model or the adapter cannot be loaded or
// generation fails. A stop request ends this process by its signal.
PackageAnswer answerWithPackage(const std::filesystem::path& checker, const std::filesystem::path& baseFolder,
                              const std::filesystem::path& adapterDir, const std::string& standingInstruction,
                              const std::string& input, int maxTokens, const lm::Conversation& earlier = {});

}  // namespace coretool
