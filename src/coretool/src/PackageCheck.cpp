/*
 * Asks a packaged model for one answer by running the check program as a child process. The
 * request travels in the arguments, the answer comes back on standard output, and standard error
 * carries the reason for a failure or a cut answer. Only exit status 0 yields a PackageAnswer.
 */
#include "PackageCheck.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "coretool/Child.h"

namespace coretool {
namespace fs = std::filesystem;

PackageAnswer answerWithPackage(const fs::path& checker, const fs::path& baseFolder, const fs::path& adapterDir,
                              const std::string& standingInstruction, const std::string& input, int maxTokens,
                              const lm::Conversation& earlier) {
  std::error_code ec;
  if (!fs::is_regular_file(checker, ec) || ::access(checker.c_str(), X_OK) != 0)
    throw std::runtime_error("the package check program was not found at " + checker.string() +
                             ": build the target corvane-package-check");
  std::vector<std::string> args{checker.string(),        baseFolder.string(), adapterDir.string(),
                                std::to_string(maxTokens), standingInstruction, input};
  if (!earlier.empty()) {
    nlohmann::json turns = nlohmann::json::array();
    for (const auto& turn : earlier) turns.push_back({{"role", turn.role}, {"content", turn.content}});
    args.push_back(turns.dump());
  }
  std::string answer, error, stopped;
  bool firstLine = true;
  auto result = runChild(
      args,
      [&](std::string_view line) {
        // A flag, not answer.empty(), marks the first line, so blank opening lines survive: ""
        // then "x" gives "\nx".
        answer += (firstLine ? "" : "\n") + std::string(line);
        firstLine = false;
      },
      [&](std::string_view line) {
        if (line.rfind("note: ", 0) == 0) stopped = std::string(line.substr(6));
        else if (line.rfind("error: ", 0) == 0) error = std::string(line.substr(7));
        else if (error.empty() && !line.empty()) error = std::string(line);
      });
  // Tested first, since a stop may also kill the child, which would otherwise be reported as a
  // failed check.
  if (result.stopRequested) endBySignal(pendingStopSignal());
  if (!result.started) throw std::runtime_error("the package check could not be started: " + result.startError);
  if (!result.exited) throw std::runtime_error("the package check was killed by " + signalName(result.signal));
  if (result.status != 0)
    throw std::runtime_error("the packaged model could not answer: " +
                             (error.empty() ? "exit status " + std::to_string(result.status) : error));
  return {answer, stopped};
}

}  // namespace coretool
