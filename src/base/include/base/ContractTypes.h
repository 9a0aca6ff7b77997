#pragma once
// The type of an answer contract's field that a JSON value is of, in the
// words the contract check reads ("string", "number", "bool", "array",
// "object"): the check tests a value's kind by it, and a contract built from
// a file's answers writes its fields' types with it, so every value the file
// holds fits the type written for it.
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::contract {

// Empty for null, which fits a field of any type (no value).
std::string_view typeOf(const nlohmann::json& value);

}  // namespace base::contract
