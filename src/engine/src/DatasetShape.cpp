#include "engine/DatasetShape.h"

#include <nlohmann/json.hpp>

#include "base/JsonProblem.h"
#include "engine/ChatDataset.h"

namespace engine::DatasetShape {

namespace {

bool opensLikeARecord(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\n\r");
  return start != std::string_view::npos && text[start] == '{';
}

}  // namespace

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
    nlohmann::json value = base::parseJsonDocument(*answer->content, /*allowExceptions=*/false);
    // An answer that opens like a record and does not parse is a broken
    // record, for the contract check to name, not a sign of prose.
    if (!value.is_object() && !(value.is_discarded() && opensLikeARecord(*answer->content))) return false;
    ++records;
  }
  return records > 0;
}

std::optional<bool> holdsUsableRow(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::string text;
  try {
    text = ChatDataset::readText(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (std::string_view line : ChatDataset::splitLines(text))
    if (ChatDataset::parseLine(line)) return true;
  return false;
}

}  // namespace engine::DatasetShape
