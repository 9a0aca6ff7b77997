#pragma once
// The schemas the constrained decoder is tried on, and an independent check
// of its output: a JSON reader, not the decoder's own walk.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "inference/GrammarConstrainedProcessor.h"

namespace inference::testing {

// The "fields" arrays of the schemas: enums, numbers, integers, Booleans,
// length limits, names and values that need escaping.
inline std::vector<std::string> schemaTable() {
  return {
      R"([])",
      R"([{"name":"vendor","schema":{"type":"string","max_len":16}},{"name":"total","schema":{"type":"number"}}])",
      R"([{"name":"count","schema":{"type":"integer"}},{"name":"paid","schema":{"type":"bool"}}])",
      R"([{"name":"category","schema":{"type":"enum","values":["food","travel","fo","say \"hi\"","back\\slash"]}}])",
      R"([{"name":"note","schema":{"type":"string","max_len":0}},{"name":"tag","schema":{"type":"string","max_len":1}}])",
      R"([{"name":"say \"name\"","schema":{"type":"string","max_len":6}},{"name":"a\\b","schema":{"type":"bool"}}])",
      R"([{"name":"date","schema":{"type":"date","max_len":10}},{"name":"n","schema":{"type":"number"}},)"
      R"({"name":"i","schema":{"type":"integer"}},{"name":"b","schema":{"type":"bool"}},)"
      R"({"name":"e","schema":{"type":"enum","values":["x"]}},{"name":"s","schema":{"type":"string"}}])",
  };
}

// "" when `text` is one JSON object with exactly the schema's fields, in
// order, each of its type; otherwise what is wrong.
inline std::string schemaViolation(const GrammarSchema& schema, const std::string& text) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return "not one JSON object: " + text;
  if (value.size() != schema.fields.size()) return "wrong number of fields: " + text;
  size_t i = 0;
  for (const auto& [key, v] : value.items()) {
    const GrammarSchema::Field& field = schema.fields[i++];
    if (key != field.name) return "field " + key + " where " + field.name + " belongs: " + text;
    const std::string& type = field.schema.type;
    if (type == "enum") {
      const auto values = field.schema.values.value_or(std::vector<std::string>{});
      if (!v.is_string() || std::find(values.begin(), values.end(), v.get<std::string>()) == values.end())
        return key + " is not one of its values: " + text;
    } else if (type == "number") {
      if (!v.is_number()) return key + " is not a number: " + text;
    } else if (type == "integer") {
      if (!v.is_number_integer()) return key + " is not an integer: " + text;
    } else if (type == "bool") {
      if (!v.is_boolean()) return key + " is not a Boolean: " + text;
    } else {
      if (!v.is_string()) return key + " is not a string: " + text;
      // The decoded text is never longer than its escaped form.
      if (static_cast<int64_t>(v.get<std::string>().size()) > std::max<int64_t>(0, field.schema.maxLen.value_or(64)))
        return key + " is longer than its limit: " + text;
    }
  }
  return "";
}

}  // namespace inference::testing
