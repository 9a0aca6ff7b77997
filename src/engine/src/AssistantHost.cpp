#include "engine/AssistantHost.h"

#include "assistant/Host.h"
#include "engine/AppLog.h"
#include "engine/ChatDataset.h"
#include "engine/CoreCLI.h"

namespace engine {

void installAssistantHost() {
  assistant::Host& host = assistant::host();
  host.log = [](std::string_view tag, std::string_view message) { AppLog::write(tag, message); };
  // Looked up afresh for every assistant entry, each lookup logging its "cli" line.
  host.coreToolRoot = [] { return CoreCLI::discover().repoRoot; };
  host.writeChatFile = [](const std::vector<assistant::ChatRow>& rows, const std::filesystem::path& to) {
    std::vector<ChatDataset::Row> converted;
    converted.reserve(rows.size());
    for (const auto& row : rows) converted.push_back({row.system, row.user, row.assistant});
    ChatDataset::write(converted, to);
  };
}

}  // namespace engine
