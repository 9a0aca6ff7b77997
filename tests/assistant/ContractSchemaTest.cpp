/*
 * Exercises the functions that turn an output contract into JSON schemas, into ordered JSON text,
 * and into a reason why no answer could fit it. The field helper builds one contract entry, the
 * tests gather entries into an OutputSchema, and the results are mostly compared with JSON parsed
 * from literals. That comparison ignores the order of object keys but not the order of arrays, so
 * key order is checked only where orderedJSON returns text.
 */
#include <gtest/gtest.h>

#include "assistant/ContractSchema.h"

using assistant::GuidePlan;
using nlohmann::json;
namespace ContractSchema = assistant::ContractSchema;

namespace {
// Each entry starts out required, with an empty description and no value list; a test that needs
// an optional field must clear the flag on the contract afterwards.
GuidePlan::OutputField field(std::string name, std::string type, std::string description = {},
                             std::optional<std::vector<std::string>> values = std::nullopt) {
  GuidePlan::OutputField f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.required = true;
  f.description = std::move(description);
  f.values = std::move(values);
  return f;
}
}  // namespace

TEST(ContractSchema, TheAnswerSchemaFollowsTheContract) {
  GuidePlan::OutputSchema contract{"Receipt", "", {field("vendor", "string", "Shop name"), field("total", "number"),
                                                   field("paid", "bool", " "), field("kind", "enum", "", {{"food", "fuel"}})}};
  // The flag is cleared to show that it does not reach the answer schema: "paid" still appears in
  // the "required" array below.
  contract.fields[2].required = false;
  // A description of one blank is kept while an empty one is dropped, so "paid" has the key and
  // "total" does not. The enum gets its value list instead of a maxLength.
  EXPECT_EQ(ContractSchema::answer(contract), json::parse(R"({
    "type": "object", "additionalProperties": false,
    "required": ["vendor", "total", "paid", "kind"],
    "properties": {
      "vendor": {"type": "string", "maxLength": 128, "description": "Shop name"},
      "total": {"type": "number"},
      "paid": {"type": "boolean", "description": " "},
      "kind": {"type": "string", "enum": ["food", "fuel"]}}})"));
}

TEST(ContractSchema, EveryOtherTypeIsBoundedText) {
  // Type names match exactly. "Number" with a capital is not "number", and "integer" and "date"
  // have no mapping of their own, so all three fall back to text of at most 128 characters.
  GuidePlan::OutputSchema contract{"", "", {field("when", "date"), field("count", "integer"), field("n", "Number"),
                                            field("e", "enum")}};
  json schema = ContractSchema::answer(contract);
  // Indexing a non-const json adds null for a missing key, so an absent property fails here as a
  // mismatch and does not throw.
  for (const char* name : {"when", "count", "n"})
    EXPECT_EQ(schema["properties"][name], json::parse(R"({"type": "string", "maxLength": 128})")) << name;
  // An enum without values gives an empty list, which no value can match; unfillableReason, tested
  // last, reports such a contract.
  EXPECT_EQ(schema["properties"]["e"], json::parse(R"({"type": "string", "enum": []})"));
  // With no fields, "properties" and "required" must still be an empty object and an empty array,
  // not null.
  EXPECT_EQ(ContractSchema::answer({}), json::parse(R"({"type": "object", "properties": {}, "required": [],
                                                        "additionalProperties": false})"));
}

TEST(ContractSchema, FixedSchemasAreClosedAndRequireEverything) {
  json suggestion = ContractSchema::suggestion();
  json fieldSchema = suggestion["properties"]["output_schema"]["properties"]["fields"]["items"];
  EXPECT_EQ(fieldSchema["required"],
            json::parse(R"(["name", "type", "required", "description", "values", "normalization", "evidence"])"));
  // "values" must be present in each field yet may be null, which is how a field that is not an
  // enum can satisfy a schema that requires every key.
  EXPECT_EQ(fieldSchema["properties"]["values"], json::parse(R"({"type": ["array", "null"], "items": {"type": "string"}})"));
  EXPECT_EQ(fieldSchema["properties"]["type"]["enum"], json::parse(R"(["string", "number", "bool", "date", "enum"])"));
  EXPECT_EQ(fieldSchema["additionalProperties"], false);
  EXPECT_EQ(suggestion["required"], json::parse(R"(["output_schema"])"));
  EXPECT_EQ(suggestion["properties"]["output_schema"]["required"], json::parse(R"(["record_name", "description", "fields"])"));
  EXPECT_EQ(ContractSchema::inputs(), json::parse(R"({"type": "object", "additionalProperties": false,
      "required": ["inputs"], "properties": {"inputs": {"type": "array", "items": {"type": "string"}}}})"));

  GuidePlan::OutputSchema contract{"", "", {field("a", "string")}};
  json extraction = ContractSchema::extraction(contract);
  json item = extraction["properties"]["answers"]["items"];
  EXPECT_EQ(item["required"], json::parse(R"(["input_index", "answer"])"));
  EXPECT_EQ(item["properties"]["input_index"], json::parse(R"({"type": "integer"})"));
  // Each extracted item embeds the schema that answer() builds for the same contract, so a change
  // to answer() also changes extraction().
  EXPECT_EQ(item["properties"]["answer"], ContractSchema::answer(contract));
  EXPECT_EQ(extraction["required"], json::parse(R"(["answers"])"));
}

TEST(ContractSchema, OrderedJSONWritesContractOrder) {
  GuidePlan::OutputSchema contract{"", "", {field("vendor", "string"), field("total", "number"), field("note", "string")}};
  // The input covers three rules: its keys are out of contract order, "extra" is not in the
  // contract and must vanish, and "note" is null and must stay.
  json answer = json::parse(R"({"total": 12.5, "extra": true, "vendor": "A/B Foods", "note": null})");
  // The slash is expected in its escaped form, so the text differs from what a plain dump of the
  // json would give.
  EXPECT_EQ(ContractSchema::orderedJSON(answer, contract), R"({"vendor":"A\/B Foods","total":12.5,"note":null})");
  // Fields absent from the answer are skipped, not filled in with null.
  EXPECT_EQ(ContractSchema::orderedJSON(json::object(), contract), "{}");
  // These two bytes can't occur in UTF-8, and the function must answer with nullopt where the JSON
  // library's default dump would throw.
  json invalid = {{"vendor", std::string("\xff\xfe")}};
  EXPECT_EQ(ContractSchema::orderedJSON(invalid, contract), std::nullopt);
}

TEST(ContractSchema, ContractsNoAnswerCanFillAreNamed) {
  using Contract = GuidePlan::OutputSchema;
  EXPECT_EQ(ContractSchema::unfillableReason(Contract{"", "", {field("a", "string"), field("b", "enum", "", {{"x"}})}}),
            std::nullopt);
  auto noValues = ContractSchema::unfillableReason(Contract{"", "", {field("category", "enum")}});
  // Must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(noValues);
  EXPECT_NE(noValues->find("\"category\""), std::string::npos) << *noValues;
  // Here the list is present but empty, unlike the missing list above; both make the enum
  // impossible to fill.
  auto emptyValues = ContractSchema::unfillableReason(Contract{"", "", {field("category", "enum", "", {{}})}});
  ASSERT_TRUE(emptyValues);
  // The two entries differ in type, so sharing a name is enough to be reported.
  auto twice = ContractSchema::unfillableReason(Contract{"", "", {field("total", "number"), field("total", "string")}});
  ASSERT_TRUE(twice);
  EXPECT_NE(twice->find("\"total\""), std::string::npos) << *twice;
}
