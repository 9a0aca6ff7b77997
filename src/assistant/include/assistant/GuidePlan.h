#pragma once
// The plan the Task step's conversation ends in, and the answer contract it
// proposes: the named record of typed fields every answer must fill.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "assistant/JsonFields.h"

namespace assistant {

struct GuidePlan {
  // One field of the contract. `type` is one of "string", "number",
  // "integer", "bool", "date", "enum" as the system writes them, but any word
  // is kept as read; each consumer decides what an unknown word means.
  struct OutputField {
    std::string name;  // the key in an answer object, and the field's identity
    std::string type;
    bool required = false;
    std::string description;
    std::optional<std::vector<std::string>> values;  // the choices of an "enum" field
    std::optional<std::string> normalization;        // present (even empty) exempts a text field from grounding
    std::optional<std::string> evidence;             // e.g. "must_appear_in_input"
    // Absent and empty are different values of the optional members.
    bool operator==(const OutputField&) const = default;
    const std::string& id() const { return name; }

    // "name", "type", "description" (text) and "required" (a Boolean) are
    // required; "values", "normalization", "evidence" may be missing or null.
    static OutputField decode(const JsonFields& object);
    // The four required members, then the optional ones that are present.
    nlohmann::ordered_json toJSON() const;
  };

  struct OutputSchema {
    std::string recordName;  // "record_name"
    std::string description;
    std::vector<OutputField> fields;  // in the order shown, described and written
    bool operator==(const OutputSchema&) const = default;

    // The contract the editor starts from: one required, empty text field
    // whose value must appear in the input.
    static OutputSchema blankStarter();

    // All three members are required; throws DecodingError naming the member.
    static OutputSchema decode(const JsonFields& object);
    static OutputSchema fromJSON(const nlohmann::json& value);
    // "description", "fields", "record_name", always all three.
    nlohmann::ordered_json toJSON() const;
  };
};

}  // namespace assistant
