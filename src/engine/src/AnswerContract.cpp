#include "engine/AnswerContract.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "TomlText.h"
#include "Utf8.h"
#include "base/ContractTypes.h"
#include "base/Files.h"
#include "base/JsonProblem.h"
#include "engine/ChatDataset.h"
#include "engine/DatasetShape.h"
#include "engine/FileErrors.h"

namespace engine {
namespace fs = std::filesystem;
using toml_text::quote;

void ApprovedOutputSchema::write(const assistant::GuidePlan::OutputSchema& schema, const fs::path& to) {
  if (schema.fields.empty()) throw FileNotSavedError(to);
  auto escaped = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return quote(text);
  };
  std::string t;
  t += "[extraction]\n";
  t += "name = " + escaped(schema.recordName) + "\n";
  t += "description = " + escaped(schema.description) + "\n";
  t += "\n";
  for (const auto& field : schema.fields) {
    t += "[[field]]\n";
    t += "name = " + escaped(field.name) + "\n";
    t += "type = " + escaped(field.type) + "\n";
    if (field.type == "string") t += "max_len = 128\n";
    if (field.type == "enum" && field.values && !field.values->empty()) {
      std::string list;
      for (const auto& v : *field.values) list += (list.empty() ? "" : ", ") + escaped(v);
      t += "values = [" + list + "]\n";
    }
    t += "description = " + escaped(field.description) + "\n";
    t += "\n";
  }
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  base::writeFileAtomically(to, t);
}

namespace {

// What most of a field's values are, in the check's own type words: the type
// more values have than any other (nulls, which fit every type, left out).
// The values of another kind are the odd ones, which the check names. Without
// one such type (a tie, or no value but null) the field is text, as the
// first contracts built from files wrote it.
std::string inferredType(const std::vector<nlohmann::json>& values, long long& maxLen) {
  std::map<std::string_view, size_t> kinds;
  for (const auto& v : values)
    if (std::string_view type = base::contract::typeOf(v); !type.empty()) ++kinds[type];
  std::string_view most;
  size_t count = 0;
  bool tie = false;
  for (const auto& [type, n] : kinds) {
    if (n > count) {
      most = type, count = n, tie = false;
    } else if (n == count) {
      tie = true;
    }
  }
  if (!most.empty() && !tie && most != "string") return std::string(most);
  long long longest = -1;
  for (const auto& v : values)
    if (v.is_string()) longest = std::max(longest, utf8::characterCount(v.template get<std::string>()));
  if (longest < 0) longest = 48;  // no text value at all
  maxLen = std::clamp(longest + 16, 16LL, 512LL);
  return "string";
}

}  // namespace

std::vector<std::string> InferredExtractionSchema::write(const fs::path& fromDataset, const fs::path& to) {
  const std::string text = ChatDataset::readText(fromDataset);
  std::map<std::string, std::vector<nlohmann::json>> seen;  // byte order of UTF-8 = code-point order
  size_t records = 0;
  // The first answer meant as a record that is not one, and how many are so.
  std::string firstBroken;
  size_t broken = 0;
  // Built from the rows that can be trained on and the answers among them
  // that are records: a line that does not read, or an answer that is not a
  // record, is the check's to name, and must not keep the rest of the file
  // from being checked.
  DatasetShape::forEachAnswer(text, [&](const DatasetShape::Answer& answer) {
    if (answer.brokenRecord() && broken++ == 0) {
      std::string why;
      try {
        (void)base::parseJsonDocument(answer.text);
      } catch (const nlohmann::json::exception& e) {
        why = base::notValidJson(e, answer.text);
      }
      firstBroken = "line " + std::to_string(base::chat::lineNumberAt(text, size_t(answer.line.data() - text.data()))) +
                    ": the answer is " + why;
    }
    // A record inside a fence is meant as that record: the contract holds
    // its fields, and the check names the fence.
    const nlohmann::json* record = answer.record() ? &answer.value : answer.wrapped ? &*answer.wrapped : nullptr;
    if (!record) return;
    ++records;
    for (auto it = record->begin(); it != record->end(); ++it) seen[it.key()].push_back(it.value());
  });
  // A field is one most answers have: one that only a few carry is theirs
  // to be named for, as a field a few answers lack is.
  std::erase_if(seen, [records](const auto& entry) { return entry.second.size() * 2 <= records; });
  if (seen.empty() && records == 0 && broken > 0)
    throw CorruptFileError("no answer in it is a JSON record to build one from; " + firstBroken +
                           (broken > 1 ? " (and " + std::to_string(broken - 1) + " more answers like it)" : ""));
  if (seen.empty() && records > 1)
    throw CorruptFileError("its " + std::to_string(records) +
                           " record answers share no field: none is in more than half of them");
  // The file opened: what it lacks is said, never that it could not be opened.
  if (seen.empty() && records == 1)
    throw CorruptFileError(std::string("its one record answer has no field to build one from"));
  if (seen.empty()) throw CorruptFileError(std::string("no answer in it is a JSON record to build one from"));

  std::string t;
  t += "# Generated by Corvane from the correct answers in the paired examples.\n";
  t += "[extraction]\n";
  t += "name = \"TaskOutput\"\n";
  t += "description = \"The structured answer learned from the supplied examples.\"\n";
  std::vector<std::string> keys;
  for (const auto& [key, values] : seen) {
    long long maxLen = 0;
    std::string type = inferredType(values, maxLen);
    t += "[[field]]\n";
    t += "name = " + quote(key) + "\n";
    t += "type = \"" + type + "\"\n";
    if (type == "string") t += "max_len = " + toml_text::integer(maxLen) + "\n";
    t += "description = \"Learned from the correct answers in the examples.\"\n";
    t += "\n";
    keys.push_back(key);
  }
  base::writeFileAtomically(to, t);
  return keys;
}

std::string_view sentence(ContractSource source) {
  switch (source) {
    case ContractSource::approved: return "Checked against the answer you confirmed.";
    case ContractSource::shipped: return "Checked against the receipt contract that comes with Corvane.";
    case ContractSource::inferred:
      return "Nobody wrote a contract for this file, so this is checked against one built from the answers in it.";
    case ContractSource::none: return "These answers are not records, so there is no contract to check them against.";
  }
  return {};
}

std::string_view sentence(ContractSource source, int64_t rowsRead) {
  if (source == ContractSource::none && rowsRead == 0)
    return "No row of this file could be read, so there are no answers to check against a contract.";
  return sentence(source);
}

std::string_view sentence(ContractSource source, int64_t rowsRead, int64_t rowsWithoutAnswer) {
  if (source == ContractSource::none && rowsRead == 0 && rowsWithoutAnswer > 0)
    return "No row of this file has an answer (an assistant turn), so there are no answers to check against a "
           "contract.";
  return sentence(source, rowsRead);
}

bool AnswerContract::answersAreRecords(const fs::path& datasetPath) {
  return DatasetShape::answersAreStructured(datasetPath);
}

ContractSource AnswerContract::source(const fs::path& datasetPath, DatasetOrigin origin, bool approved,
                                      const std::string& schemaPath, const std::string& shippedSchemaPath) {
  return source(answersAreRecords(datasetPath), origin, approved, schemaPath, shippedSchemaPath);
}

ContractSource AnswerContract::source(bool answersAreRecords, DatasetOrigin origin, bool approved,
                                      const std::string& schemaPath, const std::string& shippedSchemaPath) {
  if (!answersAreRecords) return ContractSource::none;
  // A reopened run's contract as its job names it: one built from the
  // answers was never confirmed, and is built again from the run's own file.
  if (!schemaPath.empty() && fs::path(schemaPath).filename() == kInferredContractFile) return ContractSource::inferred;
  if (approved && !schemaPath.empty()) return ContractSource::approved;
  if (origin == DatasetOrigin::uploaded) return ContractSource::inferred;
  if (schemaPath.empty()) return ContractSource::none;
  if (schemaPath == shippedSchemaPath) return ContractSource::shipped;
  return ContractSource::approved;
}

}  // namespace engine
