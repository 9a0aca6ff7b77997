#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::DatasetShape {

// One answer of a chat-format file: the answer of a row that can be trained
// on (base::chat::ParsedRow::answer, its last assistant turn), parsed as JSON
// (discarded when it is not). The shape of the answers, the contract built
// from them and the check all read this one answer of each row.
// An answer that opens with "{" and does not parse is a broken record, and
// one that holds a record inside a fence, beside a sentence or in a JSON
// array a wrapped one (base::contract::wrappedRecord): both are for the check
// to name, not a sign of prose.
struct Answer {
  std::string_view line;  // the row's line, within the text read
  std::string_view text;
  const nlohmann::json& value;
  const std::optional<nlohmann::json>& wrapped;  // the record a wrapped answer holds
  bool record() const { return value.is_object(); }
  bool brokenRecord() const;
  // A record, broken or wrapped: an answer meant as one.
  bool meantAsRecord() const { return record() || wrapped || brokenRecord(); }
};

// Which rows are read: those of a training file (base::chat::readRow), or
// those of a held-out file (base::chat::readHeldOutRow, flat rows among them).
enum class Rows { training, heldOut };
// Calls `each` with every answer of the file's text, in file order; rows
// without an answer written as text are passed over.
void forEachAnswer(std::string_view text, const std::function<void(const Answer&)>& each,
                   Rows rows = Rows::training);

// How many answers are meant as records (broken and wrapped ones among them)
// and how many are not.
struct AnswerKinds {
  size_t records = 0;
  size_t other = 0;
  // The file's answers are what most of them are, the rule the contract
  // built from them also keeps its fields by: records when more than half are.
  bool mostAreRecords() const { return records * 2 > records + other; }
};
AnswerKinds answerKinds(std::string_view text, Rows rows = Rows::training);

// Whether a chat-format file's answers are records: most of its answers
// (answerKinds) are JSON objects. A file without any answer, an empty path or
// an unreadable file means prose. The few answers of another kind are the
// check's to name against the contract. Never fails.
bool answersAreStructured(const std::filesystem::path& datasetPath);

}  // namespace engine::DatasetShape
