/*
 * Checks how the structure expected of a model's answers is written to a TOML contract and how the
 * engine picks the contract a dataset is checked against. Small helpers build chat rows as JSON
 * lines, the fixture puts them in a temporary workspace, and each test hands the path to the
 * engine. Results are compared as exact file bytes, as a schema parsed back from the file, or as
 * the list of keys the writer returns. The rule that runs through the inference and classification
 * cases is a strict majority: a field or an answer kind counts when more than half of the usable
 * answers have it. What makes an answer usable is pinned by the tables, so a change to one
 * threshold usually shows in several tests.
 */
#include "engine/AnswerContract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <fstream>

#include "CommaLocale.h"
#include "TempWorkspace.h"
#include "assistant/JsonFields.h"
#include "base/ContractTypes.h"
#include "base/Files.h"
#include "engine/DatasetShape.h"
#include "engine/FileErrors.h"

namespace fs = std::filesystem;
using assistant::GuidePlan;
using engine::ContractSource;
using engine::DatasetOrigin;

namespace {

// Leaves values unset unless given, which is how the tests tell an enum without choices from one
// with them.
GuidePlan::OutputField field(std::string name, std::string type, std::string description,
                             std::optional<std::vector<std::string>> values = std::nullopt) {
  // The fixed true and the two empty optionals at the end are the same ones readContract fills in.
  // Keep the two in step, or whole-schema comparisons fail on members the file never carried.
  return {std::move(name), std::move(type), true, std::move(description), std::move(values), std::nullopt, std::nullopt};
}

// One record with each field type an approved contract is tested with, plus two edge cases: an
// enum without choices and a bool with an empty description. Tests reach fields by index (0 is
// vendor, 3 is category, 4 is tag), and kReceiptToml spells out the same order, so a change here
// has to be made in those places too.
GuidePlan::OutputSchema receipt() {
  return {"Receipt",
          "One receipt's fields",
          {field("vendor", "string", "Shop name as printed"), field("date", "date", "Day of purchase"),
           field("total", "number", "Amount paid"), field("category", "enum", "Kind", {{"food", "travel"}}),
           field("tag", "enum", "No choices given"), field("paid", "bool", "")}};
}

// The exact bytes expected for receipt(). The string field gets max_len = 128 although the schema
// names no length, the enum without choices has no values line, and an empty description is still
// written. Each table ends with a blank line, the last one included.
const char* kReceiptToml =
    "[extraction]\n"
    "name = \"Receipt\"\n"
    "description = \"One receipt's fields\"\n"
    "\n"
    "[[field]]\n"
    "name = \"vendor\"\n"
    "type = \"string\"\n"
    "max_len = 128\n"
    "description = \"Shop name as printed\"\n"
    "\n"
    "[[field]]\n"
    "name = \"date\"\n"
    "type = \"date\"\n"
    "description = \"Day of purchase\"\n"
    "\n"
    "[[field]]\n"
    "name = \"total\"\n"
    "type = \"number\"\n"
    "description = \"Amount paid\"\n"
    "\n"
    "[[field]]\n"
    "name = \"category\"\n"
    "type = \"enum\"\n"
    "values = [\"food\", \"travel\"]\n"
    "description = \"Kind\"\n"
    "\n"
    "[[field]]\n"
    "name = \"tag\"\n"
    "type = \"enum\"\n"
    "description = \"No choices given\"\n"
    "\n"
    "[[field]]\n"
    "name = \"paid\"\n"
    "type = \"bool\"\n"
    "description = \"\"\n"
    "\n";

// The contract as a TOML reader sees the file: the members the file carries.
GuidePlan::OutputSchema readContract(const fs::path& p) {
  // With toml++'s default settings a syntax error throws here, so text that was escaped wrongly
  // fails the test instead of reading as an empty schema. max_len is not read back; only the tests
  // that compare text cover it.
  toml::table t = toml::parse_file(p.string());
  GuidePlan::OutputSchema s;
  // A missing key turns into "?", which differs from a key that is present but empty, as the
  // description of the paid field is.
  s.recordName = t["extraction"]["name"].value_or(std::string("?"));
  s.description = t["extraction"]["description"].value_or(std::string("?"));
  // as_array gives null when the file has no [[field]] table, and the schema then comes back with
  // no fields.
  if (auto* fields = t["field"].as_array())
    for (auto& f : *fields) {
      auto& ft = *f.as_table();
      GuidePlan::OutputField out{ft["name"].value_or(std::string("?")), ft["type"].value_or(std::string("?")), true,
                                 ft["description"].value_or(std::string("?")), std::nullopt, std::nullopt,
                                 std::nullopt};
      if (auto* vs = ft["values"].as_array()) {
        // Setting the optional before the loop keeps an empty values list apart from a missing
        // values line, which leaves it unset.
        out.values.emplace();
        for (auto& v : *vs) out.values->push_back(v.value_or(std::string("?")));
      }
      s.fields.push_back(out);
    }
  return s;
}

// Builds one JSONL row whose last assistant turn is answer. An earlierAnswer goes in front of it,
// so a test can tell whether the engine reads the last turn or an earlier one; an empty
// earlierAnswer adds no turn at all.
std::string row(const std::string& answer, const std::string& earlierAnswer = "") {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "user"}, {"content", "in"}});
  if (!earlierAnswer.empty()) messages.push_back({{"role", "assistant"}, {"content", earlierAnswer}});
  messages.push_back({{"role", "assistant"}, {"content", answer}});
  // dump escapes quotes and line breaks inside the answer, so an answer of several lines still
  // takes one line of the file. It throws on text that is not UTF-8, which is why tests of broken
  // bytes append them outside row().
  return nlohmann::json{{"messages", messages}}.dump() + "\n";
}

}  // namespace

// Adds one helper to the temporary workspace. Inside a test a bare write is this one, which makes
// input data, while the engine's writers are called by their full class names.
class Contract : public TempWorkspace {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = file(name);
    // Binary mode keeps \r\n and invalid bytes as given. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the engine opens the path; a second
    // write to the same name replaces the content.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(Contract, ApprovedFileText) {
  auto p = file("jobs/velkor/answer.schema.toml");
  engine::ApprovedOutputSchema::write(receipt(), p);
  EXPECT_EQ(base::readFile(p), kReceiptToml);
}

TEST_F(Contract, ApprovedFileReadsBackIntoTheSameRecord) {
  GuidePlan::OutputSchema s = receipt();
  // The record's description has its line break folded into a space, while quotes and backslashes
  // must survive through escaping.
  s.description = "Line one\nline two \"quoted\" C:\\path";
  // A tab, a control character, an accented letter and the Unicode line separator have to come
  // back unchanged from the field description.
  s.fields[0].description = "tab\there, bell\x07, caf\xC3\xA9 \xE2\x80\xA8";
  s.fields[3].values = {{"a\"b", "back\\slash", "cr\rhere"}};
  auto p = file("answer.schema.toml");
  engine::ApprovedOutputSchema::write(s, p);
  std::string text = base::readFile(p);
  EXPECT_NE(text.find("description = \"Line one line two \\\"quoted\\\" C:\\\\path\"\n"), std::string::npos) << text;

  // The expected schema starts as a copy of what was written and departs from it in two places
  // only. The other strings, including the carriage return inside an enum choice, must therefore
  // be read back exactly.
  GuidePlan::OutputSchema want = s;
  want.description = "Line one line two \"quoted\" C:\\path";
  want.fields[4].values.reset();  // an enum without choices has no values line
  EXPECT_EQ(readContract(p), want);
}

TEST_F(Contract, ApprovedWithoutFieldsIsRefusedAndKeepsTheEarlierFile) {
  auto p = file("answer.schema.toml");
  engine::ApprovedOutputSchema::write(receipt(), p);
  GuidePlan::OutputSchema empty = receipt();
  empty.fields.clear();
  // The refused write aims at the file the first write made, so the comparison after it shows that
  // a schema without fields neither truncates nor replaces an earlier contract.
  EXPECT_THROW(engine::ApprovedOutputSchema::write(empty, p), engine::FileNotSavedError);
  EXPECT_EQ(base::readFile(p), kReceiptToml);
}

// The type most values share wins: two numbers and one text give number. One number and one bool
// have no majority, so the field falls back to string. Nulls do not vote against an object, and a
// field that holds nothing but nulls is a string as well.
TEST_F(Contract, InferredTypesAndLengths) {
  // The expected lengths are the longest text plus 16, capped at 512: "ab" and "abcd" give 4 + 16
  // = 20, an empty text gives 16, and 600 characters give 512. Characters are counted, not bytes:
  // the accented word with an emoji is 5 characters in 9 bytes, so 21. A string field with no text
  // to measure gets 64, and the other types have no max_len line.
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one row each
    const char* fieldText;             // the lines after "name = ..." of the one key "k"
  } cases[] = {
      {"booleans", {R"({"k":true})", R"({"k":false})", R"({"k":true})"}, "type = \"bool\"\n"},
      {"numbers", {R"({"k":3})", R"({"k":7.5})"}, "type = \"number\"\n"},
      {"zero and one are numbers", {R"({"k":0})", R"({"k":1})"}, "type = \"number\"\n"},
      {"mixed number and bool", {R"({"k":1})", R"({"k":true})"}, "type = \"string\"\nmax_len = 64\n"},
      {"texts", {R"({"k":"ab"})", R"({"k":"abcd"})"}, "type = \"string\"\nmax_len = 20\n"},
      {"long text is capped", {"{\"k\":\"" + std::string(600, 'x') + "\"}"}, "type = \"string\"\nmax_len = 512\n"},
      {"characters, not bytes", {"{\"k\":\"caf\xC3\xA9\xF0\x9F\x98\x80\"}"}, "type = \"string\"\nmax_len = 21\n"},
      {"null and objects only", {R"({"k":null})", R"({"k":{"a":1}})"}, "type = \"object\"\n"},
      {"nulls only", {R"({"k":null})", R"({"k":null})"}, "type = \"string\"\nmax_len = 64\n"},
      {"lists", {R"({"k":["notebook"]})", R"({"k":[]})"}, "type = \"array\"\n"},
      {"objects", {R"({"k":{"a":1}})", R"({"k":{}})"}, "type = \"object\"\n"},
      {"most values numbers, one text", {R"({"k":2})", R"({"k":"3"})", R"({"k":4.5})"}, "type = \"number\"\n"},
      {"most values texts, one number", {R"({"k":"ab"})", R"({"k":7})", R"({"k":"abcd"})"},
       "type = \"string\"\nmax_len = 20\n"},
      {"most values true/false, a null", {R"({"k":true})", R"({"k":null})", R"({"k":false})"}, "type = \"bool\"\n"},
      {"empty text", {R"({"k":""})"}, "type = \"string\"\nmax_len = 16\n"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    for (const auto& a : c.answers) bytes += row(a);
    // Each case writes over the contract of the case before it, so the full comparison also fails
    // if older, longer text is left behind.
    auto out = file("inferred.schema.toml");
    EXPECT_EQ(engine::InferredExtractionSchema::write(write("d.jsonl", bytes), out), std::vector<std::string>{"k"});
    // Unlike the approved form, the inferred one opens with a comment line and has no blank line
    // before the first [[field]].
    std::string want = std::string("# Generated by Corvane from the correct answers in the paired examples.\n") +
                       "[extraction]\n" + "name = \"TaskOutput\"\n" +
                       "description = \"The structured answer learned from the supplied examples.\"\n" +
                       "[[field]]\n" + "name = \"k\"\n" + c.fieldText +
                       "description = \"Learned from the correct answers in the examples.\"\n" + "\n";
    EXPECT_EQ(base::readFile(out), want) << c.name;
  }
}

TEST_F(Contract, InferredKeysInCodePointOrderAndQuoted) {
  // The closing brace is left off so that each row can either add a further key or end the object
  // as it is.
  const std::string all = R"({"zeta":1,"Alpha":"x","a\"b\nc":true,"\u00e9t\u00e9":2,"beta":[1])";
  // "first" is in three answers of five only when the row whose last answer
  // carries it counts, not the answer it gave before.
  auto data = write("d.jsonl", "\n" + row(all + R"(,"first":"x"})") + "\r\n" + row(all + R"(,"first":"y"})") +
                                   R"({"messages":[{"role":"user"}]})" + "\n" +
                                   row(all + R"(,"first":"wins"})", R"([1,2])") + row(all + "}") + row(all + "}"));
  // The blank line and the row without an assistant turn must stay out of the count. Five answers
  // remain and "first" is in three of them, a majority; were the user-only row counted, it would
  // be three of six, and a field that only half the answers carry is dropped.
  auto out = file("inferred.schema.toml");
  auto keys = engine::InferredExtractionSchema::write(data, out);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "a\"b\nc", "beta", "first", "zeta", "\xC3\xA9t\xC3\xA9"}));
  toml::table t = toml::parse_file(out.string());
  std::vector<std::string> names;
  // Parsing undoes the quoting, so the key that holds a quote and a line break must equal the raw
  // string the writer returned, in the same position. The order is by code point: capitals first,
  // the accented letter last.
  for (auto& f : *t["field"].as_array()) names.push_back(f.as_table()->get("name")->value_or(std::string()));
  EXPECT_EQ(names, keys);
}

TEST_F(Contract, InferredFailuresWriteNothing) {
  // Each of these leaves no record to learn from. An object in an earlier turn does not rescue a
  // row whose last answer is prose, and arrays of plain values are not records.
  const std::pair<const char*, std::string> cases[] = {
      {"scalar answer", row("42")},
      {"only prose", row("Just prose.")},
      {"last answer is prose, an earlier one an object", row("prose last", R"({"k":1})")},
      {"answers all arrays", row("[1]") + row("[]")},
      {"no assistant messages", R"({"messages":[{"role":"user","content":"x"}]})"},
      {"no line reads", "not json\n{\"messages\":[]}\n"},
      {"empty file", ""},
  };
  for (const auto& [name, bytes] : cases) {
    auto data = write("d.jsonl", bytes);
    auto out = file("inferred.schema.toml");
    // Removing the output first means that a file found after the throw was made by this case. It
    // does no harm when there is nothing to remove.
    fs::remove(out);
    EXPECT_THROW(engine::InferredExtractionSchema::write(data, out), engine::CorruptFileError) << name;
    EXPECT_FALSE(fs::exists(out)) << name;
  }
  // An input that is not there is reported as base::FileError; the cases above, whose input can be
  // read, expect CorruptFileError.
  EXPECT_THROW(engine::InferredExtractionSchema::write(file("missing.jsonl"), file("x.toml")), base::FileError);
}

// A few broken lines or answers leave the rest of the file to build the
// contract from: the check names the broken ones, and an empty answer is no
// answer cut short.
TEST_F(Contract, InferredContractIsBuiltFromTheRowsThatRead) {
  // Both rows carry both fields, so one more row cannot push either out. In the case with a row
  // cut short, total is in three of three records and vendor in two of three, still more than
  // half.
  const std::string good = row(R"({"total":12,"vendor":"A"})") + row(R"({"total":3,"vendor":"B"})");
  const std::pair<const char*, std::string> cases[] = {
      {"a line that is not JSON", good + "not json\n"},
      {"a row cut short", row(R"({"total":1})") + "{\"messages\": [}\n" + good},
      {"an empty answer", R"({"messages":[{"role":"user","content":"in"},{"role":"assistant","content":""}]})" "\n" + good},
      {"a prose answer", good + row("Just prose.")},
      {"an answer cut short", row(R"({"total": )") + good},
      {"an answer with a trailing comma", good + row(R"({"total": 12,})")},
      {"a line that is not UTF-8", good + "{\"messages\":[]}\xE9\n"},
  };
  for (const auto& [name, bytes] : cases) {
    auto out = file("inferred.schema.toml");
    fs::remove(out);
    std::vector<std::string> keys;
    // Catching here names the case that threw and lets the rest run; continue skips checks that
    // would only report an empty key list.
    try {
      keys = engine::InferredExtractionSchema::write(write("d.jsonl", bytes), out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "vendor"})) << name;
    EXPECT_NE(base::readFile(out).find("type = \"number\"\n"), std::string::npos) << name;
  }
}

// The contract holds what most answers agree on: a field a few answers lack
// stays in it, one a few carry stays out, and a value of another kind leaves
// the field's type to the rest.
TEST_F(Contract, InferredFieldsAreTheOnesMostAnswersCarry) {
  auto times = [](int n, const std::string& answer) {
    std::string out;
    for (int i = 0; i < n; ++i) out += row(answer);
    return out;
  };
  // The cut is strictly above half: one of ten is out, nine of ten is in, two of four is out, and
  // one of one is in.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {"a field one answer in ten carries is left out",
       times(9, R"({"label":"bug"})") + row(R"({"label":"bug","confidence":0.4})"), {"label"}},
      {"a field one answer in ten lacks stays", times(9, R"({"label":"bug","team":"web"})") + row(R"({"label":"x"})"),
       {"label", "team"}},
      {"a field half the answers carry is left out", times(2, R"({"a":1,"b":2})") + times(2, R"({"a":1})"), {"a"}},
      {"the only answer's fields all count", row(R"({"a":1,"b":[2]})"), {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto out = file("inferred.schema.toml");
    EXPECT_EQ(engine::InferredExtractionSchema::write(write("d.jsonl", c.bytes), out), c.keys) << c.name;
  }
}

// The file opened: what keeps a contract from being built is said, with the
// line of the first answer that is not the record it opens as.
TEST_F(Contract, InferredFailuresSayWhatIsWrongWithTheAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> says;
  } cases[] = {
      {"unquoted keys, cut short", "\n" + row(R"({vendor: "X", total: 1)") + row(R"({vendor: "Y", total: 2)"),
       {"no answer in it is a JSON record", "line 2: the answer is not valid JSON", "(and 1 more answers like it)"}},
      {"records that share no field", row(R"({"a":1})") + row(R"({"b":1})"), {"share no field"}},
  };
  for (const auto& c : cases) {
    auto out = file("inferred.schema.toml");
    fs::remove(out);
    try {
      engine::InferredExtractionSchema::write(write("d.jsonl", c.bytes), out);
      // Reached only when the writer did not throw, which is itself the failure.
      ADD_FAILURE() << c.name << ": a contract was written";
    } catch (const engine::CorruptFileError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find("correct format"), std::string::npos) << c.name << ": " << what;
      for (const auto& part : c.says) EXPECT_NE(what.find(part), std::string::npos) << c.name << ": " << what;
    }
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

TEST_F(Contract, InferredLengthsIgnoreCommaDecimalLocale) {
  auto data = write("d.jsonl", row("{\"k\":\"" + std::string(1000, 'x') + "\"}"));
  // The input is written before the locale changes, so what runs under it is the engine's own
  // reading and number formatting. The digits of max_len must come out plain whatever separators
  // the locale uses.
  ENTER_COMMA_LOCALE(locale);
  auto out = file("inferred.schema.toml");
  engine::InferredExtractionSchema::write(data, out);
  EXPECT_NE(base::readFile(out).find("max_len = 512\n"), std::string::npos);
}

TEST_F(Contract, AnswersAreStructured) {
  auto times = [](int n, const std::string& answer) {
    std::string out;
    for (int i = 0; i < n; ++i) out += row(answer);
    return out;
  };
  // The rows are identical, so cutting this string at half its size gives exactly 20 whole rows.
  // The case that uses the cut then has 60 records and one sentence.
  std::string forty = times(40, R"({"k":1})");
  // True needs more records than half of the usable answers; a tie or no usable answer gives
  // false. Rows that do not parse, have no assistant turn or hold a non-text answer are left out
  // of the count. An answer that opens like an object but breaks off still counts as a record,
  // while a broken array or a sentence with braces in it does not.
  struct Case {
    const char* name;
    std::string bytes;
    bool structured;
  } cases[] = {
      {"object answers", row(R"({"a":1})") + row(R"({"b":2})"), true},
      // The kind of the file is what most answers are, as the contract's
      // fields are what most records carry: a few sentences among records
      // are answers the check names, not a file of prose.
      {"a sentence before the records", row("prose") + times(3, R"({"a":1})"), true},
      {"a sentence past the first forty", forty + row("prose"), true},
      {"a sentence within the first forty", forty.substr(0, forty.size() / 2) + row("prose") + forty, true},
      {"one answer each way is prose", row("prose") + row(R"({"a":1})"), false},
      {"half records is prose", times(2, "prose") + times(2, R"({"a":1})"), false},
      {"most answers prose", times(3, "Sure.") + row(R"({"a":1})"), false},
      {"array answer is prose", row("[1,2]"), false},
      {"scalar answer is prose", row("3"), false},
      {"last assistant counts", row(R"({"a":1})", "earlier prose"), true},
      {"last assistant prose", row("later prose", R"({"a":1})"), false},
      {"unreadable rows skipped", "junk\n" + std::string(R"({"messages":[{"role":"assistant","content":5}]})") +
                                      "\n" + R"({"messages":[{"role":"user","content":"x"}]})" + "\n" +
                                      row(R"({"a":1})"),
       true},
      {"no usable row", "junk\n\n", false},
      {"empty file", "", false},
      {"a line that is not UTF-8 is passed over", row(R"({"a":1})") + "\xff\n", true},
      // A record cut short is a record that fails, not prose.
      {"first record cut short", row(R"({"vendor": "X", "total": 1)") + row(R"({"vendor":"Y","total":2})"), true},
      {"record with a trailing comma, after spaces", row(R"(  {"a":1,})") + row(R"({"a":2})"), true},
      {"only a broken record", row(R"({"a":)"), true},
      {"broken array is prose", row("[1,") + row(R"({"a":2})"), false},
      {"prose that mentions braces", row("total {12}") + row(R"({"a":2})"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::DatasetShape::answersAreStructured(write("d.jsonl", c.bytes)), c.structured) << c.name;
  EXPECT_FALSE(engine::DatasetShape::answersAreStructured(""));
  // Asking about a missing file gives false, where building a contract from one throws.
  EXPECT_FALSE(engine::DatasetShape::answersAreStructured(file("missing.jsonl")));
}

// The file the user uploads: 50 intent records, three of them a sentence.
// It is judged as records, and the contract built from it is the records'
// own, so the check names the three sentences and nothing else.
TEST_F(Contract, AFewSentencesAmongRecordsAreRecordsWithTheirOwnContract) {
  std::string bytes;
  // Counting from 1 makes the loop variable the row's line number in the file. Three lines are
  // sentences, so 47 of 50 answers are records, and each field is in all 47.
  for (int line = 1; line <= 50; ++line)
    bytes += line == 7 || line == 23 || line == 41
                 ? row("Sure, I can help with that.")
                 : row(R"({"intent":"book","city":"Oslo","urgent":)" + std::string(line % 2 ? "true" : "false") + "}");
  const fs::path data = write("intents.jsonl", bytes);
  EXPECT_TRUE(engine::AnswerContract::answersAreRecords(data));
  EXPECT_EQ(engine::AnswerContract::source(data, DatasetOrigin::uploaded, false, "", ""), ContractSource::inferred);
  // answerKinds takes the text of the file, where the calls above take its path.
  const engine::DatasetShape::AnswerKinds kinds = engine::DatasetShape::answerKinds(base::readFile(data));
  EXPECT_EQ(kinds.records, 47u);
  EXPECT_EQ(kinds.other, 3u);
  auto out = file("inferred.schema.toml");
  EXPECT_EQ(engine::InferredExtractionSchema::write(data, out), (std::vector<std::string>{"city", "intent", "urgent"}));
}

namespace {

// A row of two or three exchanges: the assistant asks back before it answers.
std::string multiTurn(int i) {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "user"}, {"content", "Where is my parcel " + std::to_string(i) + "?"}});
  messages.push_back({{"role", "assistant"}, {"content", "Which parcel do you mean, the one from FedEx?"}});
  // Odd rows get a second question back, so the last answer is the second assistant turn in even
  // rows and the third in odd ones. Reading a fixed position would miss half of them.
  if (i % 2) {
    messages.push_back({{"role", "user"}, {"content", "The other one."}});
    messages.push_back({{"role", "assistant"}, {"content", "Is it the one from DHL, due on Monday?"}});
  }
  messages.push_back({{"role", "user"}, {"content", "Yes, that one."}});
  messages.push_back(
      {{"role", "assistant"},
       {"content", R"({"carrier":")" + std::string(i % 2 ? "DHL" : "FedEx") + R"(","parcel":)" + std::to_string(i) + "}"}});
  return nlohmann::json{{"messages", messages}}.dump() + "\n";
}

}  // namespace

// Multi-turn rows: the kind of answer and the contract built from the file
// both read each row's last assistant turn, so a file of records whose rows
// ask back first is checked against its records' contract.
TEST_F(Contract, MultiTurnRowsAreJudgedAndContractedByTheirLastAnswer) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += multiTurn(i);
  const fs::path data = write("multiturn.jsonl", bytes);
  EXPECT_TRUE(engine::AnswerContract::answersAreRecords(data));
  const engine::DatasetShape::AnswerKinds kinds = engine::DatasetShape::answerKinds(base::readFile(data));
  // One answer is counted per row. Counting all assistant turns would give 60 questions (20 rows
  // with one, 20 with two) against 40 records, and the file would pass for prose.
  EXPECT_EQ(kinds.records, 40u);
  EXPECT_EQ(kinds.other, 0u);
  auto out = file("inferred.schema.toml");
  std::vector<std::string> keys;
  try {
    keys = engine::InferredExtractionSchema::write(data, out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"carrier", "parcel"}));
}

// An answer that holds a record with something around it is meant as that
// record: it counts with the records, builds the contract as they do, and is
// named for what it is.
TEST_F(Contract, RecordsInsideFencesAreRecordsToName) {
  // The problem text is what the user is told, so it is compared word for word. A brace inside a
  // string must not end the record, as the "a } in text" case shows. A bare record has nothing
  // around it to name, a record cut short cannot be read out, and a fence around a list or program
  // code holds no record; these give no result.
  struct Case {
    const char* answer;
    const char* problem;  // "" when the answer is no wrapped record
  } cases[] = {
      {"```json\n{\"intent\":\"track\"}\n```", "the answer is a record inside a ``` fence: write the record alone"},
      {"  ```\n{\"intent\":\"track\"}\n```\n", "the answer is a record inside a ``` fence: write the record alone"},
      {"{\"intent\":\"track\"} I hope this helps!",
       "the answer is a record followed by other text: write the record alone"},
      {"{\"note\":\"a } in text\"}\nDone.", "the answer is a record followed by other text: write the record alone"},
      {"{\"intent\":\"track\"}", ""},
      {"```json\n[1, 2]\n```", ""},
      {"```python\nprint(1)\n```", ""},
      {"Sure, here it is.", ""},
      {"{\"intent\":", ""},
  };
  for (const auto& c : cases) {
    const auto wrapped = base::contract::wrappedRecord(c.answer);
    EXPECT_EQ(wrapped ? wrapped->problem : "", c.problem) << c.answer;
  }
  std::string fenced;
  // No answer in this file is a bare record, so the keys expected below can only come from the
  // content inside the fences.
  for (int i = 0; i < 30; ++i)
    fenced += row("```json\n{\"intent\":\"track\",\"parcel\":" + std::to_string(i) + "}\n```");
  const fs::path data = write("fenced.jsonl", fenced);
  EXPECT_TRUE(engine::AnswerContract::answersAreRecords(data));
  EXPECT_EQ(engine::AnswerContract::source(data, DatasetOrigin::uploaded, false, "", ""), ContractSource::inferred);
  auto out = file("inferred.schema.toml");
  EXPECT_EQ(engine::InferredExtractionSchema::write(data, out), (std::vector<std::string>{"intent", "parcel"}));
}

// Every fence the common markdown forms allow, and a record with a sentence
// before it, is a record to name as the ``` fence is; prose stays prose.
TEST_F(Contract, RecordsInEveryFenceAndAfterASentenceAreRecordsToName) {
  // The message quotes the fence as it was opened, four backticks included. A label in capitals, a
  // space after it and a missing closing fence are all accepted. Text outside a fence, before or
  // after, changes the wording to "with other text around it", and braces count only when they
  // hold a JSON object.
  struct Case {
    const char* answer;
    const char* problem;  // "" when the answer is no wrapped record
  } cases[] = {
      {"~~~json\n{\"intent\":\"track\"}\n~~~", "the answer is a record inside a ~~~ fence: write the record alone"},
      {"````json\n{\"intent\":\"track\"}\n````",
       "the answer is a record inside a ```` fence: write the record alone"},
      {"```JSON \n{\"intent\":\"track\"}\n", "the answer is a record inside a ``` fence: write the record alone"},
      {"Here is the booking:\n```json\n{\"intent\":\"track\"}\n```",
       "the answer is a record inside a ``` fence with other text around it: write the record alone"},
      {"```json\n{\"intent\":\"track\"}\n```\nLet me know if anything changes.",
       "the answer is a record inside a ``` fence with other text around it: write the record alone"},
      {"Here is the booking: {\"intent\":\"track\"}",
       "the answer is a record with other text before it: write the record alone"},
      {"~~~\nplain words\n~~~", ""},
      {"Use {name} in the greeting.", ""},
      {"Thanks for writing in, we will look at the brakes today.", ""},
  };
  for (const auto& c : cases) {
    const auto wrapped = base::contract::wrappedRecord(c.answer);
    EXPECT_EQ(wrapped ? wrapped->problem : "", c.problem) << c.answer;
  }
  std::string tilde, sentence;
  for (int i = 0; i < 30; ++i) {
    tilde += row("~~~json\n{\"intent\":\"track\",\"parcel\":" + std::to_string(i) + "}\n~~~");
    sentence += row("Here is the booking:\n```json\n{\"intent\":\"track\",\"parcel\":" + std::to_string(i) + "}\n```");
  }
  // std::pair deduces const char* for both names although the literals differ in length, so the
  // two pairs have one type and can share the braced list.
  for (const auto& [name, bytes] : {std::pair{"tilde.jsonl", tilde}, std::pair{"sentence.jsonl", sentence}}) {
    SCOPED_TRACE(name);
    const fs::path data = write(name, bytes);
    EXPECT_TRUE(engine::AnswerContract::answersAreRecords(data));
    auto out = file("inferred.schema.toml");
    EXPECT_EQ(engine::InferredExtractionSchema::write(data, out), (std::vector<std::string>{"intent", "parcel"}));
  }
}

// An answer that is a JSON array of records is named as the array it is,
// by line, as a fenced record is: the file is one of records, and its
// contract is built from them. A list of other values stays what it was.
TEST_F(Contract, AnArrayOfRecordsIsNamedAsAnArray) {
  // One object among the elements is enough for this message, as [1, {...}] shows. A list without
  // an object, or an empty one, gives no result.
  const std::string named = "the answer is a JSON array of records: write one record alone";
  struct Case {
    const char* answer;
    std::string problem;  // "" when the answer is no wrapped record
  } cases[] = {
      {"[{\"intent\":\"track\"}]", named},
      {"  [{\"intent\":\"track\"}, {\"intent\":\"cancel\"}]\n", named},
      {"[1, {\"intent\":\"track\"}]", named},
      {"[1,2]", ""},
      {"[]", ""},
      {"{\"intent\":\"track\"}", ""},
  };
  for (const auto& c : cases) {
    const auto wrapped = base::contract::wrappedRecord(c.answer);
    EXPECT_EQ(wrapped ? wrapped->problem : "", c.problem) << c.answer;
    // The record taken out is the first object in the array: the track record, not the cancel one
    // after it, and not the number in front of it.
    if (wrapped) EXPECT_EQ(wrapped->record, nlohmann::json::parse(R"({"intent":"track"})")) << c.answer;
  }
  std::string arrays;
  // Unlike the arrays of plain values that make inference fail elsewhere, these hold an object
  // each, so fields can be learned from them.
  for (int i = 0; i < 30; ++i) arrays += row("[{\"intent\":\"track\",\"parcel\":" + std::to_string(i) + "}]");
  const fs::path data = write("arrays.jsonl", arrays);
  EXPECT_TRUE(engine::AnswerContract::answersAreRecords(data));
  auto out = file("inferred.schema.toml");
  EXPECT_EQ(engine::InferredExtractionSchema::write(data, out), (std::vector<std::string>{"intent", "parcel"}));
}

TEST_F(Contract, Source) {
  auto records = write("records.jsonl", row(R"({"a":1})"));
  auto prose = write("prose.jsonl", row("words"));
  // The test creates neither of these files, so the choice has to follow from the path strings,
  // the origin, the approval flag and the answers in the data.
  const std::string shipped = "/res/receipt.schema.toml", mine = "/ws/jobs/velkor/answer.schema.toml";
  // Prose gives none, even with an approved schema at hand. For uploaded records the approved
  // contract needs both the flag and a schema path; lacking either, the contract is inferred. A
  // starter set uses the shipped schema when that is the path given and has none when the path is
  // empty. Generated data takes the job's schema as approved without the flag.
  struct Case {
    fs::path data;
    DatasetOrigin origin;
    bool approved;
    std::string schema;
    ContractSource want;
  } cases[] = {
      {prose, DatasetOrigin::uploaded, true, mine, ContractSource::none},
      {records, DatasetOrigin::uploaded, false, mine, ContractSource::inferred},
      {records, DatasetOrigin::uploaded, true, mine, ContractSource::approved},
      {records, DatasetOrigin::uploaded, true, "", ContractSource::inferred},
      {records, DatasetOrigin::starter, false, "", ContractSource::none},
      {records, DatasetOrigin::starter, false, shipped, ContractSource::shipped},
      {records, DatasetOrigin::generatedFull, false, mine, ContractSource::approved},
      {records, DatasetOrigin::recovered, true, shipped, ContractSource::approved},
      // A reopened run whose job named a contract built from its answers:
      // never confirmed, whatever the wizard held approved before.
      {records, DatasetOrigin::recovered, false, "/ws/jobs/velkor/inferred.schema.toml", ContractSource::inferred},
      {records, DatasetOrigin::recovered, true, "/ws/jobs/velkor/inferred.schema.toml", ContractSource::inferred},
      {records, DatasetOrigin::recovered, false, mine, ContractSource::approved},
  };
  // The check then runs against the contract and names the broken answer's line.
  auto cutRecord = write("cut.jsonl", row(R"({"vendor": "X", "total": 1)") + row(R"({"vendor":"Y","total":2})"));
  // The cut record counts as a record, so both answers are records and the source is the one a
  // whole file would get. Taken as prose it would make a tie, and a tie is no file of records.
  EXPECT_EQ(engine::AnswerContract::source(cutRecord, DatasetOrigin::starter, false, shipped, shipped),
            ContractSource::shipped);
  EXPECT_EQ(engine::AnswerContract::source(cutRecord, DatasetOrigin::uploaded, false, "", shipped),
            ContractSource::inferred);
  // The cases have no names, so a failure prints the inputs that tell them apart.
  for (const auto& c : cases)
    EXPECT_EQ(engine::AnswerContract::source(c.data, c.origin, c.approved, c.schema, shipped), c.want)
        << c.data << " " << static_cast<int>(c.origin) << " " << c.approved << " " << c.schema;
  EXPECT_EQ(engine::sentence(ContractSource::inferred),
            "Nobody wrote a contract for this file, so this is checked against one built from the answers in it.");
}

// A file that reads but whose rows hold no assistant turn is said to be one,
// not called unreadable.
TEST(ContractSentence, RowsWithoutAnAnswerAreSaidForWhatTheyAre) {
  // The first number is how many answers were found, the second how many rows could be read.
  // Thirty rows without an answer are a different fault from no readable row at all, so the two
  // get different sentences.
  EXPECT_EQ(engine::sentence(ContractSource::none, 0, 30),
            "No row of this file has an answer (an assistant turn), so there are no answers to check against a "
            "contract.");
  EXPECT_EQ(engine::sentence(ContractSource::none, 0, 0),
            "No row of this file could be read, so there are no answers to check against a contract.");
  // Once there are answers, the reason given is their kind, even though only 3 of the 30 rows have
  // one.
  EXPECT_EQ(engine::sentence(ContractSource::none, 3, 30),
            "These answers are not records, so there is no contract to check them against.");
}
