/*
 * Checks how an output contract is read from JSON, written back and compared. One sample contract
 * feeds the reading and round-trip tests, where a written contract must read back as an equal one.
 * The others cover the blank starter, the difference between an absent member and an empty one,
 * and malformed contracts, which must throw a DecodingError naming the member at fault.
 */
#include "assistant/GuidePlan.h"

#include <gtest/gtest.h>

using assistant::DecodingError;
using assistant::GuidePlan;
using nlohmann::json;

namespace {
// Carries the odd cases on purpose: an unknown member "extra", an empty "normalization", a null
// "values" and the type "timestamp", which is read as plain text and not refused.
const char* kReceipt = R"({
  "record_name": "Receipt", "description": "Fields of one receipt",
  "fields": [
    {"name": "vendor", "type": "string", "required": true, "description": "Shop name",
     "evidence": "must_appear_in_input", "extra": 1},
    {"name": "total", "type": "number", "required": true, "description": ""},
    {"name": "category", "type": "enum", "required": false, "description": "Kind",
     "values": ["food", "travel"], "normalization": ""},
    {"name": "when", "type": "timestamp", "required": false, "description": "", "values": null}
  ]})";
}  // namespace

TEST(OutputSchema, ReadsEveryMember) {
  auto s = GuidePlan::OutputSchema::fromJSON(json::parse(kReceipt));
  EXPECT_EQ(s.recordName, "Receipt");
  // An ASSERT, because the lines below index up to fields[3] and must not run on a shorter list.
  ASSERT_EQ(s.fields.size(), 4u);
  EXPECT_EQ(s.fields[0].evidence, "must_appear_in_input");
  EXPECT_EQ(s.fields[1].values, std::nullopt);
  EXPECT_EQ(s.fields[2].values, (std::vector<std::string>{"food", "travel"}));
  EXPECT_EQ(s.fields[2].normalization, "");
  EXPECT_EQ(s.fields[3].type, "timestamp");
  // A null list reads the same as one that was left out, as for fields[1].
  EXPECT_EQ(s.fields[3].values, std::nullopt);
  EXPECT_EQ(s.fields[2].id(), "category");
}

TEST(OutputSchema, WriteThenReadGivesAnEqualContract) {
  auto s = GuidePlan::OutputSchema::fromJSON(json::parse(kReceipt));
  // An empty list must survive the round trip as [], distinct from no list at all; the text
  // expected for fields[1] below ends in it.
  s.fields[1].values = std::vector<std::string>{};
  auto written = s.toJSON();
  EXPECT_EQ(GuidePlan::OutputSchema::fromJSON(json::parse(written.dump())), s);
  // Extra members are dropped; absent members are left out, never null.
  EXPECT_EQ(written["fields"][0].dump(),
            R"({"name":"vendor","type":"string","required":true,"description":"Shop name","evidence":"must_appear_in_input"})");
  // Compared as text, so member order matters: within a field it is name, type, required,
  // description and then the optional ones, while the top-level keys come out alphabetically.
  EXPECT_EQ(written["fields"][1].dump(), R"({"name":"total","type":"number","required":true,"description":"","values":[]})");
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "fields", "record_name"}));
}

TEST(OutputSchema, BlankStarter) {
  auto blank = GuidePlan::OutputSchema::blankStarter();
  EXPECT_EQ(blank.toJSON().dump(),
            R"({"description":"","fields":[{"name":"","type":"string","required":true,"description":"","evidence":"must_appear_in_input"}],"record_name":""})");
  // Two separate calls must give equal contracts, so nothing in the starter may differ from call
  // to call.
  EXPECT_EQ(blank, GuidePlan::OutputSchema::blankStarter());
  auto copy = blank;
  // Clearing just the evidence must break equality, which shows that optional members take part in
  // the comparison.
  copy.fields[0].evidence.reset();
  EXPECT_NE(copy, blank);
  EXPECT_EQ(GuidePlan::OutputSchema::fromJSON(json::parse(blank.toJSON().dump())), blank);
}

TEST(OutputSchema, AbsentAndEmptyDiffer) {
  // Left without its closing brace so that the helper can append one more member, or nothing,
  // before closing it.
  const char* base = R"({"name":"c","type":"enum","required":true,"description":"")";
  auto field = [&](const char* more) {
    return GuidePlan::OutputField::decode(assistant::JsonFields(json::parse(std::string(base) + more + "}")));
  };
  EXPECT_NE(field(R"(,"values":null)"), field(R"(,"values":[])"));
  EXPECT_EQ(field(R"(,"values":null)"), field(""));
  EXPECT_NE(field(R"(,"normalization":"")"), field(""));
}

// Each row pairs a malformed contract with the path its error must mention. A required member that
// is null is refused like a missing one, and the string "true" is not taken for a boolean.
TEST(OutputSchema, RefusedShapesNameTheMember) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"description":"d","fields":[]})", "record_name"},
      {R"({"record_name":"R","fields":[]})", "description"},
      {R"({"record_name":"R","description":"d"})", "fields"},
      {R"({"record_name":null,"description":"d","fields":[]})", "record_name"},
      {R"({"record_name":"R","description":"d","fields":{}})", "fields"},
      {R"({"record_name":"R","description":"d","fields":["x"]})", "fields[0]"},
      {R"({"record_name":"R","description":"d","fields":[{"name":"a","type":"string","description":""}]})",
       "fields[0].required"},
      {R"({"record_name":"R","description":"d","fields":[{"name":"a","type":"string","required":"true","description":""}]})",
       "fields[0].required"},
      {R"({"record_name":"R","description":"d","fields":[{"name":"a","type":"string","required":true}]})",
       "fields[0].description"},
      {R"({"record_name":"R","description":"d","fields":[{"name":"a","type":"enum","required":true,"description":"","values":[1]}]})",
       "fields[0].values"},
      {R"({"record_name":"R","description":"d","fields":[{"name":"a","type":"string","required":true,"description":"","evidence":7}]})",
       "fields[0].evidence"},
      {R"([])", "object"},
  };
  for (auto [text, member] : cases) {
    try {
      GuidePlan::OutputSchema::fromJSON(json::parse(text));
      // Reached only if the malformed text was accepted. It records a failure without stopping, so
      // the remaining rows still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DecodingError& e) {
      // Looks for the path anywhere in the message, leaving the rest of the wording free to
      // change.
      EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
  }
  // An empty field list is a valid contract.
  EXPECT_TRUE(GuidePlan::OutputSchema::fromJSON(json::parse(R"({"record_name":"","description":"","fields":[]})"))
                  .fields.empty());
}
