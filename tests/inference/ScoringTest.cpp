/*
 * Exercises the path from a model's raw reply to a scorecard. A reply is searched for a JSON
 * object, its values become text, and each expected field is compared with that text; the per-row
 * results are then added up. Separate tests cover how held-out rows are read from a JSON-lines
 * file and how the task prompt is built from a field contract. Most tests are tables of cases run
 * through one loop, so a new rule usually needs just another entry. Files are written to a
 * temporary folder, and the row ids are the one random input.
 */
#include "inference/Scoring.h"
#include "inference/ProseScoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CommaLocale.h"
#include "InferenceTestSupport.h"

namespace inference {
namespace {

using nlohmann::json;
using testing::chatRow;
using testing::TemporaryFolder;
using testing::writeText;

// The expected texts pin which route a number takes. Whole values inside the signed 64-bit range
// print as plain digits, so 12.0 gives "12" and -0.0 loses its sign. The unsigned
// 18446744073709551615 lies above that range and is written as its nearest double, 2^64, hence the
// last digit 6 instead of 5.
TEST(Stringify, WritesEveryKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {"ACME", "ACME"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {1, "1"},  // a number, not a Boolean
      {0, "0"},
      {12.0, "12"},
      {-0.0, "0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {12345.67, "12345.67"},  // six significant digits would make this 12345.7
      {12.345678, "12.345678"},
      {1e-7, "1e-07"},
      {json::parse("9223372036854775807"), "9223372036854775807"},
      {json::parse("-9223372036854775808"), "-9223372036854775808"},
      // Whole doubles at the edges of the signed 64-bit range: -2^63 is
      // inside, 2^63 is not and must not be converted to an integer (the
      // fallback writes the double's shortest form, digits here).
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9223372036854775808"},
      {-9223372036854777856.0, "-9223372036854777856"},
      {json::parse("18446744073709551615"), "18446744073709551616"},
      {1e20, "1e+20"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
      {nullptr, "null"},
      {json::array({1, "a"}), "[1,\"a\"]"},
      {json{{"b", 1}, {"a", 2}}, "{\"a\":2,\"b\":1}"},
  };
  // dump() labels a failing case, but JSON has no infinity or NaN, so for those three values the
  // label reads "null".
  for (const auto& c : cases) EXPECT_EQ(stringify(c.value), c.text) << c.value.dump();
}

TEST(Stringify, IgnoresTheProcessLocale) {
  ENTER_COMMA_LOCALE(locale);
  EXPECT_EQ(stringify(12.5), "12.5");
  EXPECT_EQ(stringify(1e20), "1e+20");
  // The texts differ, so this passes only if both are read as numbers with a decimal point,
  // whatever the locale's own sign is.
  EXPECT_TRUE(Scoring::matches("12.50", "12.504"));
}

// Only the first balanced object counts: with two in the reply, "b" from the second is dropped,
// and a balanced but unparsable "{not json}" gives nothing. Values come back as text, a nested
// object as compact JSON.
TEST(Scoring, ExtractsTheFirstBalancedObject) {
  using Fields = std::map<std::string, std::string>;
  struct Case {
    std::string raw;
    // nullopt means the reply held no usable object, while an empty map means a valid object
    // without fields. The summary relies on the difference, since "{}" counts as valid JSON there.
    std::optional<Fields> got;
  } cases[] = {
      {"Sure! {\"vendor\": \"ACME\", \"total\": 12.5} Hope that helps.", Fields{{"total", "12.5"}, {"vendor", "ACME"}}},
      {"{\"a\": 1} and {\"b\": 2}", Fields{{"a", "1"}}},
      {"{\"a\": {\"b\": true}}", Fields{{"a", "{\"b\":true}"}}},
      {"{\"note\": \"a } inside\"}", std::nullopt},  // the scan stops inside the string
      {"{\"a\": 1", std::nullopt},
      {"no object here", std::nullopt},
      {"{not json}", std::nullopt},
      {"{}", Fields{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scoring::extractObject(c.raw), c.got) << c.raw;
}

// Two values match when their trimmed, case-folded texts are equal or when both are wholly numbers
// that lie close together. The margin is absolute: 0.004 apart passes, while 0.01 apart fails, and
// so does 0.05 apart at 12345.67, which a margin relative to size would let through. A currency
// sign, a decimal comma or a trailing letter stops a text from being a number, leaving only the
// text comparison.
TEST(Scoring, MatchesTrimmedTextCaselessAndNumbersClosely) {
  struct Case {
    std::string expected, given;
    bool match;
  } cases[] = {
      {"acme", " ACME\n", true},
      {"Straße", "STRASSE", true},  // full case folding, not the user's locale
      {"12.50", "12.5", true},
      {"12.50", "12.504", true},
      {"12.50", "12.51", false},
      {"12345.67", "12345.72", false},
      {"$12.50", "12.50", false},
      {"$12.50", "$12.50", true},
      {"12,50", "12.50", false},
      {"1e3", "1000", true},
      {"-3", "-3.0", true},
      {"", "", true},
      {"", "N/A", false},
      {"inf", "INF", true},  // equal as text
      {"12.5x", "12.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Scoring::matches(c.expected, c.given), c.match) << c.expected << " / " << c.given;
}

// A date must have the form year-month-day and exist in the calendar: 2024 is a leap year, so 29
// February passes there and fails for 2023. White space around it is allowed, a time after it is
// not.
TEST(Scoring, TellsRealDates) {
  for (const char* real : {"2024-02-29", " 2024-01-31\n", "1999-12-31"}) EXPECT_TRUE(Scoring::isRealDate(real)) << real;
  for (const char* unreal : {"2024-02-30", "2023-02-29", "01/31/2024", "31/01/2024", " ", "", "2024-13-01",
                             "2024-01-31T00:00", "yesterday"})
    EXPECT_FALSE(Scoring::isRealDate(unreal)) << unreal;
}

// Builds a row for scoring, where only the expected fields and the kind matter. The default kind
// is the one the loader gives a flat row without a category.
EvalRow row(std::map<std::string, std::string> expected, std::string kind = "unknown") {
  return EvalRow{QUuid::createUuid(), "input", std::move(expected), std::move(kind)};
}

// An expected empty value turns the question round: leaving the field out is correct, even when
// the reply has no object at all, and filling it is a fabrication. JSON null becomes the text
// "null", so it counts as filled. Fields that were not expected are passed over, including a bad
// "date".
TEST(Scoring, ScoresEachExpectedField) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> expected;
    std::string raw;
    // The sets are not a partition. A plainly wrong value such as "Bolt" for "acme" lands in none
    // of them, while a lone line feed for an empty field is both correct and fabricated, and a
    // one-space date is both missed and invalid.
    std::set<std::string> correct, fabricated, missed, invalidDates;
  } cases[] = {
      {"exact and normalised", {{"vendor", "acme"}, {"total", "12.50"}}, "{\"vendor\":\" ACME \",\"total\":12.5}",
       {"total", "vendor"}, {}, {}, {}},
      {"wrong value", {{"vendor", "acme"}}, "{\"vendor\":\"Bolt\"}", {}, {}, {}, {}},
      {"missing field", {{"vendor", "acme"}}, "{\"total\":1}", {}, {}, {"vendor"}, {}},
      {"extra field ignored", {{"vendor", "acme"}}, "{\"vendor\":\"acme\",\"extra\":\"x\",\"date\":\"nope\"}",
       {"vendor"}, {}, {}, {}},
      {"wrong type", {{"total", "12.5"}}, "{\"total\":[12.5]}", {}, {}, {}, {}},
      {"no object", {{"vendor", "acme"}, {"note", ""}}, "I cannot help.", {"note"}, {}, {"vendor"}, {}},
      {"empty left empty", {{"note", ""}}, "{}", {"note"}, {}, {}, {}},
      {"empty filled", {{"note", ""}}, "{\"note\":\"N/A\"}", {}, {"note"}, {}, {}},
      {"empty as a lone line feed", {{"note", ""}}, "{\"note\":\"\\n\"}", {"note"}, {"note"}, {}, {}},
      {"null for empty", {{"note", ""}}, "{\"note\":null}", {}, {"note"}, {}, {}},
      {"null for null", {{"note", "null"}}, "{\"note\":null}", {"note"}, {}, {}, {}},
      {"impossible date", {{"date", "2024-02-29"}}, "{\"date\":\"2024-02-30\"}", {}, {}, {}, {"date"}},
      {"date of one space", {{"date", "2024-02-29"}}, "{\"date\":\" \"}", {}, {}, {"date"}, {"date"}},
      {"other date fields untested", {{"Date", "x"}, {"issued_on", "x"}}, "{\"Date\":\"2024-02-30\",\"issued_on\":\"01/31/2024\"}",
       {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each case scores one row by itself, so a field's outcome depends on nothing but its own
    // expected value and the reply.
    RowResult r = Scoring::score(row(c.expected), c.raw);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.correct, c.correct) << c.what;
    EXPECT_EQ(r.fabricated, c.fabricated) << c.what;
    EXPECT_EQ(r.missed, c.missed) << c.what;
    EXPECT_EQ(r.invalidDates, c.invalidDates) << c.what;
  }
}

// The four rows hold 2 + 2 + 2 + 0 expected fields, six in all. Correct are the vendor of the
// first row and the note of the third, where no JSON means nothing was invented.
TEST(Scoring, SummarisesResults) {
  std::vector<RowResult> results = {
      Scoring::score(row({{"vendor", "acme"}, {"note", ""}}, "receipt"), "{\"vendor\":\"ACME\",\"note\":\"N/A\"}"),
      Scoring::score(row({{"vendor", "bolt"}, {"date", "2024-01-02"}}, "receipt"), "{\"vendor\":\"x\",\"date\":\"2024-02-31\"}"),
      Scoring::score(row({{"vendor", "corp"}, {"note", ""}}, "invoice"), "no JSON at all"),
      Scoring::score(row({}, "invoice"), "{}"),
  };
  Scorecard card = Scoring::summarize(results);
  EXPECT_EQ(card.rows, 4);
  // The "{}" reply is valid although its row expects nothing; only "no JSON at all" fails.
  EXPECT_EQ(card.jsonValid, 3);
  EXPECT_EQ(card.perField.at("vendor"), (FieldCount{1, 3}));
  EXPECT_EQ(card.perField.at("note"), (FieldCount{1, 2}));
  EXPECT_EQ(card.perField.at("date"), (FieldCount{0, 1}));
  EXPECT_EQ(card.perKind.at("receipt"), (FieldCount{1, 4}));  // fields, not rows
  EXPECT_EQ(card.perKind.at("invoice"), (FieldCount{1, 2}));
  EXPECT_EQ(card.fabricated, 1);
  // An opportunity is a field expected to be empty: the note in the first and third rows. The
  // first was filled with "N/A", which makes the rate 1 / 2.
  EXPECT_EQ(card.fabricationOpportunities, 2);
  EXPECT_EQ(card.invalidDates, 1);
  EXPECT_EQ(card.fieldsCorrect(), 2);
  EXPECT_EQ(card.fieldsTotal(), 6);
  EXPECT_DOUBLE_EQ(card.accuracy(), 2.0 / 6.0);
  EXPECT_DOUBLE_EQ(card.jsonValidRate(), 0.75);
  EXPECT_DOUBLE_EQ(card.fabricationRate(), 0.5);

  // With no rows each rate would divide by zero; the result must be 0, not NaN.
  Scorecard empty = Scoring::summarize({});
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.accuracy(), 0);
  EXPECT_EQ(empty.jsonValidRate(), 0);
  EXPECT_EQ(empty.fabricationRate(), 0);
}

// Nine candidate rows go in and four come out: A, B, C and D. Flat rows need an "expected" object,
// though it may be empty, and chat rows need an assistant reply that is a JSON object, so prose
// and an array are skipped without ending the load.
TEST(EvalRowLoad, ReadsBothFormsAndSkipsTheRest) {
  TemporaryFolder folder;
  const std::string ls = "\xE2\x80\xA8";  // U+2028, which JSON allows raw inside a string
  std::string text;
  // The rows deliberately end in different ways: CR LF, vertical tab, form feed, a lone CR and a
  // blank line all have to separate them.
  text += R"({"text":"Receipt A","expected":{"vendor":"ACME","total":12.5,"paid":true},"category":"receipt"})" "\r\n";
  text += R"({"text":"Receipt B","expected":{"vendor":"Bolt"}})" "\v";
  text += chatRow({{"system", "Extract."}, {"user", "Receipt" + ls + "C"}, {"assistant", R"({"vendor":"Corp"})"}}) + "\f";
  text += chatRow({{"user", "prose"}, {"assistant", "Just words."}}) + "\r";
  text += chatRow({{"user", "array"}, {"assistant", "[1,2]"}}) + "\n\n";
  text += R"([{"text":"an array line"}])" "\n";
  text += "not json\n";
  text += R"({"text":"no expected"})" "\n";
  text += R"({"text":"Receipt D","expected":{}})" "\n";
  writeText(folder / "held-out.jsonl", text);

  auto rows = EvalRow::load(folder / "held-out.jsonl");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].text, "Receipt A");
  EXPECT_EQ(rows[0].expected, (std::map<std::string, std::string>{{"paid", "true"}, {"total", "12.5"}, {"vendor", "ACME"}}));
  EXPECT_EQ(rows[0].kind, "receipt");
  EXPECT_EQ(rows[1].kind, "unknown");
  EXPECT_EQ(rows[2].text, "Receipt" + ls + "C");
  // A chat row has no category, so its kind is the file's name without the extension.
  EXPECT_EQ(rows[2].kind, "held-out");
  EXPECT_EQ(rows[2].expected, (std::map<std::string, std::string>{{"vendor", "Corp"}}));
  EXPECT_TRUE(rows[3].expected.empty());
  EXPECT_NE(rows[0].id, rows[1].id);

  EXPECT_EQ(EvalRow::load(folder / "held-out.jsonl", 2).size(), 2u);  // the limit counts rows, not lines
  EXPECT_EQ(EvalRow::load(folder / "held-out.jsonl", 3).back().text, "Receipt" + ls + "C");
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(EvalRow::load(folder / "held-out.jsonl", 0).empty());
  EXPECT_TRUE(EvalRow::load(folder / "missing.jsonl").empty());
  // The byte E9 is "é" in Latin-1 but is not valid UTF-8 here. Apart from it the row is well
  // formed, so the encoding alone makes it drop out.
  writeText(folder / "latin1.jsonl", "{\"text\":\"caf\xE9\",\"expected\":{}}\n");
  EXPECT_TRUE(EvalRow::load(folder / "latin1.jsonl").empty());
}

// Held-out rows are kept or passed over by the check's own rule, in both of
// the Score step's readers: a row the check drops is no example to score.
TEST(EvalRowLoad, RowsTheCheckDropsAreNotScored) {
  TemporaryFolder folder;
  const std::string good = chatRow({{"user", "Receipt A"}, {"assistant", R"({"vendor":"ACME"})"}});
  std::string nul = chatRow({{"user", "Receipt N"}, {"assistant", R"({"vendor":"N"})"}});
  // The NUL goes in before the last two characters, inside the line rather than after it.
  nul.insert(nul.size() - 2, 1, '\0');
  // The lines are std::string because a plain C string would end at the NUL and the case would
  // test an ordinary row.
  const std::pair<const char*, std::string> cases[] = {
      {"a NUL byte", nul},
      {"a key twice", R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},)"
                      R"({"role":"assistant","content":"{\"vendor\":\"X\"}"}],"messages":[]})"},
      {"a flat row with a key twice", R"({"text":"Receipt T","text":"again","expected":{"vendor":"T"}})"},
      {"a flat row with a NUL", std::string(R"({"text":"Receipt U","expected":{"vendor":"U"}})") + '\0'},
      {"an unknown role", R"({"messages":[{"role":"user","content":"a"},{"role":"tool","content":"x"},)"
                          R"({"role":"assistant","content":"{\"vendor\":\"X\"}"}]})"},
      {"a line that is not JSON", "{not json"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    // The good row comes first, so a count of exactly 1 shows both that the file was read and that
    // the second line was passed over rather than the whole file refused.
    writeText(folder / "held.jsonl", good + "\n" + line + "\n");
    EXPECT_EQ(EvalRow::load(folder / "held.jsonl").size(), 1u);
    EXPECT_EQ(ProseEvalRow::load(folder / "held.jsonl").size(), 1u);
  }
}

// The description and the list of choices appear only when they hold something: an enum with an
// empty list prints like one without a list. The Boolean in each field leaves no mark on the text.
TEST(TaskPrompt, ListsTheContractFields) {
  assistant::GuidePlan::OutputSchema contract;
  contract.fields.push_back({"vendor", "string", true, "Store name", std::nullopt, std::nullopt, std::nullopt});
  contract.fields.push_back({"category", "enum", false, "", std::vector<std::string>{"food", "travel"}, std::nullopt,
                             std::nullopt});
  contract.fields.push_back({"tags", "enum", false, "", std::vector<std::string>{}, std::nullopt, std::nullopt});
  EXPECT_EQ(TaskPrompt::fromContract(contract),
            "Complete the task below. Reply with ONLY a JSON object containing exactly these keys, and no "
            "explanation:\n\n"
            "- vendor (string) \u2014 Store name\n"
            "- category (enum): one of food, travel\n"
            "- tags (enum)\n\n"
            "Every value must be supported by the input. If information is missing, use an empty value instead of "
            "inventing it.");
  // Without fields the list is empty but the blank lines around it stay, hence four line feeds in
  // a row.
  EXPECT_EQ(TaskPrompt::fromContract({}),
            "Complete the task below. Reply with ONLY a JSON object containing exactly these keys, and no "
            "explanation:\n\n\n\nEvery value must be supported by the input. If information is missing, use an "
            "empty value instead of inventing it.");
}

}  // namespace
}  // namespace inference
