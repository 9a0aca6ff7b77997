/*
 * Builds the JSON Schemas a reply has to fit and writes a reply back out in its contract's field
 * order. The schemas are nested from closed objects made by one helper, and extraction wraps the
 * schema that answer builds for a single record. The functions share no state. A contract should
 * pass unfillableReason before answer or extraction is used, since those two build a schema
 * without checking it.
 */
#include "assistant/ContractSchema.h"

#include <set>

#include "assistant/JsonText.h"

namespace assistant::ContractSchema {
using nlohmann::json;

namespace {
// Closed means no keys beyond the listed properties. The callers name every property as required,
// so a value that may be missing is given a nullable type instead, as with "evidence" in
// suggestion.
json closedObject(json properties, json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}
}  // namespace

json suggestion() {
  // Braces holding plain strings, such as {"array", "null"}, become JSON arrays; the library makes
  // an object only when each element is itself a pair starting with a string.
  json field = closedObject(
      {{"name", {{"type", "string"}}},
       {"type", {{"type", "string"}, {"enum", {"string", "number", "bool", "date", "enum"}}}},
       {"required", {{"type", "boolean"}}},
       {"description", {{"type", "string"}}},
       {"values", {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}}},
       {"normalization", {{"type", {"string", "null"}}}},
       {"evidence", {{"type", {"string", "null"}}}}},
      {"name", "type", "required", "description", "values", "normalization", "evidence"});
  json outputSchema = closedObject({{"record_name", {{"type", "string"}}},
                                    {"description", {{"type", "string"}}},
                                    {"fields", {{"type", "array"}, {"items", std::move(field)}}}},
                                   {"record_name", "description", "fields"});
  return closedObject({{"output_schema", std::move(outputSchema)}}, {"output_schema"});
}

json inputs() {
  return closedObject({{"inputs", {{"type", "array"}, {"items", {{"type", "string"}}}}}}, {"inputs"});
}

json answer(const GuidePlan::OutputSchema& contract) {
  json properties = json::object();
  json required = json::array();
  for (const auto& field : contract.fields) {
    json property;
    if (field.type == "number") {
      property = {{"type", "number"}};
    } else if (field.type == "bool") {
      property = {{"type", "boolean"}};
    } else if (field.type == "enum") {
      // Without values this is an empty enum, which no reply can satisfy; unfillableReason reports
      // such a contract.
      property = {{"type", "string"}, {"enum", field.values.value_or(std::vector<std::string>{})}};
    } else {
      // Every remaining type, "date" included, is asked for as text of limited length.
      property = {{"type", "string"}, {"maxLength", kTextLimit}};
    }
    if (!field.description.empty()) property["description"] = field.description;
    properties[field.name] = std::move(property);
    required.push_back(field.name);
  }
  return closedObject(std::move(properties), std::move(required));
}

json extraction(const GuidePlan::OutputSchema& contract) {
  json item = closedObject({{"input_index", {{"type", "integer"}}}, {"answer", answer(contract)}},
                           {"input_index", "answer"});
  return closedObject({{"answers", {{"type", "array"}, {"items", std::move(item)}}}}, {"answers"});
}

// The library's default object sorts its keys, so contract order has to be written by hand: fields
// b, a with the answer {"a":1,"b":2} give b first. Keys outside the contract are dropped.
std::optional<std::string> orderedJSON(const json& answer, const GuidePlan::OutputSchema& contract) {
  std::string out = "{";
  bool first = true;
  try {
    for (const auto& field : contract.fields) {
      auto it = answer.find(field.name);
      if (it == answer.end()) continue;
      // A flag and not the field index decides on the comma, because the first fields may be
      // skipped as missing.
      if (!first) out += ',';
      first = false;
      out += jsontext::compact(json(field.name));
      out += ':';
      out += jsontext::compact(*it);
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  out += '}';
  return out;
}

std::optional<std::string> unfillableReason(const GuidePlan::OutputSchema& contract) {
  std::set<std::string> seen;
  for (const auto& field : contract.fields) {
    // Two fields of one name would fall together into a single key of the schema's properties.
    // Only the first problem found is returned.
    if (!seen.insert(field.name).second)
      return "The answer contract has more than one field named \"" + field.name +
             "\". Give each field its own name, then generate again.";
    if (field.type == "enum" && (!field.values || field.values->empty()))
      return "The answer contract's field \"" + field.name +
             "\" is a fixed choice without any values. Add its values, then generate again.";
  }
  return std::nullopt;
}

}  // namespace assistant::ContractSchema
