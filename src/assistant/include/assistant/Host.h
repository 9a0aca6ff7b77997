#pragma once
// What the assistant needs from the run engine, which links this library and
// so cannot be linked by it: the application log, where the core tool's root
// folder is, and the chat-format training file writer. The application
// installs the engine's versions once at start-up (engine::installAssistantHost);
// tests install their own. Until something is installed, log lines are
// dropped and writing a chat file fails.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assistant {

// One row of a chat-format training file: an optional system turn (none when
// empty), the user's input and the assistant's answer.
struct ChatRow {
  std::string system;
  std::string user;
  std::string assistant;
  bool operator==(const ChatRow&) const = default;
};

struct Host {
  // AppLog.write: a tag and a message; never fails.
  std::function<void(std::string_view tag, std::string_view message)> log;
  // CoreCLI.discover().repoRoot: each call looks afresh and logs a "cli" line.
  std::function<std::filesystem::path()> coreToolRoot;
  // ChatDataset.write: all rows atomically, creating missing folders; throws.
  std::function<void(const std::vector<ChatRow>& rows, const std::filesystem::path& to)> writeChatFile;
  // The application's resources folder; none means <exe dir>/../share/corvane.
  std::optional<std::filesystem::path> resources;
};

Host& host();

// Writes one application-log line through the installed log, if any.
void appLog(std::string_view tag, std::string_view message);

// The application's resources folder: the installed one, else the folder
// laid out beside the running executable's bin/.
std::filesystem::path applicationResources();

}  // namespace assistant
