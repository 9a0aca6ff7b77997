#include "engine/DatasetShape.h"

#include <nlohmann/json.hpp>

#include "engine/ChatDataset.h"

namespace engine::DatasetShape {

bool answersAreStructured(const std::filesystem::path& datasetPath, int sample) {
  if (datasetPath.empty()) return false;
  std::string text;
  try {
    text = ChatDataset::readText(datasetPath);
  } catch (const std::exception&) {
    return false;
  }
  int records = 0;
  for (std::string_view line : ChatDataset::splitLines(text)) {
    if (records >= sample) break;
    auto row = ChatDataset::parseLine(line);
    if (!row) continue;
    const ChatDataset::Message* answer = row->last("assistant");
    if (!answer || !answer->content) continue;
    nlohmann::json value = nlohmann::json::parse(*answer->content, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return false;
    ++records;
  }
  return records > 0;
}

}  // namespace engine::DatasetShape
