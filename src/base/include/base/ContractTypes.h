#pragma once
// The type of an answer contract's field that a JSON value is of, in the
// words the contract check reads ("string", "number", "bool", "array",
// "object"): the check tests a value's kind by it, and a contract built from
// a file's answers writes its fields' types with it, so every value the file
// holds fits the type written for it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::contract {

// Empty for null, which fits a field of any type (no value).
std::string_view typeOf(const nlohmann::json& value);

// An answer that is a JSON record with something around it: inside a
// markdown fence ("```json\n{...}\n```", as a chat assistant writes one),
// beside a sentence, or in a JSON array of records (its first record). Such an answer is meant as a record, so it counts
// with the records when a file's answers are judged, its record builds the
// contract as a record answer's would, and the check names its line with
// `problem` ("the answer is a record inside a ``` fence: write the record
// alone"). Nothing for any other answer, a bare record among them.
struct WrappedRecord {
  nlohmann::json record;
  std::string problem;
};
std::optional<WrappedRecord> wrappedRecord(std::string_view answer);

}  // namespace base::contract
