#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::DatasetShape {

// One answer of a chat-format file: an assistant turn of a row that can be
// trained on, parsed as JSON (discarded when it is not). The shape of the
// answers is judged by the last such turn (the one the check holds against a
// contract); the inferred contract is built from the first.
// An answer that opens with "{" and does not parse is a broken record, for
// the check to name, not a sign of prose.
struct Answer {
  std::string_view line;  // the row's line, within the text read
  std::string_view text;
  const nlohmann::json& value;
  bool record() const { return value.is_object(); }
  bool brokenRecord() const;
};

enum class Turn { first, last };
// Which rows are read: those of a training file (base::chat::readRow), or
// those of a held-out file (base::chat::readHeldOutRow, flat rows among them).
enum class Rows { training, heldOut };
// Calls `each` with every answer of the file's text, in file order; rows
// without an answer written as text are passed over.
void forEachAnswer(std::string_view text, Turn turn, const std::function<void(const Answer&)>& each,
                   Rows rows = Rows::training);

// How many last answers are records (broken ones among them) and how many are not.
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
