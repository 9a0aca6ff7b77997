/*
 * Tells whether the answers in a chat dataset are JSON records or other text. forEachAnswer()
 * parses each line and hands its answer on, answerKinds() counts the two kinds, and
 * answersAreStructured() asks which prevails in a file.
 */
#include "engine/DatasetShape.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/ChatLines.h"
#include "base/ContractTypes.h"
#include "base/JsonProblem.h"
#include "engine/ChatDataset.h"

namespace engine::DatasetShape {

// True for text that starts like an object but does not parse, such as {"a": 1 without its closing
// brace, and holds no wrapped record.
bool Answer::brokenRecord() const {
  if (!value.is_discarded() || wrapped) return false;
  size_t start = text.find_first_not_of(" \t\n\r");
  return start != std::string_view::npos && text[start] == '{';
}

void forEachAnswer(std::string_view text, const std::function<void(const Answer&)>& each, Rows rows) {
  for (std::string_view line : ChatDataset::splitLines(text)) {
    std::optional<ChatDataset::ParsedRow> row;
    if (rows == Rows::training) {
      row = ChatDataset::parseLine(line);
    } else if (base::chat::HeldOutReading reading = base::chat::readHeldOutRow(line); reading.usable()) {
      row = std::move(reading.row);
    }
    // Lines that do not read as a row are skipped and counted nowhere.
    if (!row) continue;
    const ChatDataset::Message* answer = row->answer();
    if (!answer || !answer->content) continue;
    const nlohmann::json value = base::parseJsonDocument(*answer->content, /*allowExceptions=*/false);
    std::optional<nlohmann::json> wrapped;
    // A value that parsed as anything but an array is taken as it is.
    if (value.is_discarded() || value.is_array())
      if (auto found = base::contract::wrappedRecord(*answer->content)) wrapped = std::move(found->record);
    each(Answer{line, *answer->content, value, wrapped});
  }
}

AnswerKinds answerKinds(std::string_view text, Rows rows) {
  AnswerKinds kinds;
  forEachAnswer(
      text, [&kinds](const Answer& a) { ++(a.meantAsRecord() ? kinds.records : kinds.other); }, rows);
  return kinds;
}

// An empty path or a file that cannot be read gives false instead of an error.
bool answersAreStructured(const std::filesystem::path& datasetPath) {
  if (datasetPath.empty()) return false;
  try {
    return answerKinds(ChatDataset::readText(datasetPath)).mostAreRecords();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace engine::DatasetShape
