/*
 * Checks the two screens a generated example row goes through: whether its input repeats an
 * earlier one, and whether its answer fits the output contract and is borne out by the input.
 * Duplicate detection is tested both as a scan over a list and as an incrementally filled index,
 * and the two must agree. The row tests start from an answer with no problems and change one thing
 * at a time, so each expected list holds the complaints of that change alone. Messages are
 * compared word for word and in order.
 */
#include <gtest/gtest.h>

#include "assistant/GeneratedRowCheck.h"

using assistant::GuidePlan;
using nlohmann::json;
namespace Check = assistant::GeneratedRowCheck;

namespace {
// Sets just the name, type and evidence; the other members keep their defaults. Leaving evidence
// out means the value is not looked up in the input.
GuidePlan::OutputField field(std::string name, std::string type, std::optional<std::string> evidence = std::nullopt) {
  GuidePlan::OutputField f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.evidence = std::move(evidence);
  return f;
}
const std::optional<std::string> grounded = std::string("must_appear_in_input");
}  // namespace

// Case and runs of whitespace are ignored for a repeat; otherwise the shared words are divided by
// all distinct words of both texts and the percentage is cut, not rounded. "a b c d e f" against
// "a b c d e f g" shares 6 of 7, 85.7%, reported as 85. Texts without words, such as "... !!" and
// "!! ...", can only match as repeats.
TEST(DuplicateReason, RepeatsAndNearRepeats) {
  struct Case {
    const char* input;
    std::vector<std::string> previous;
    std::optional<std::string> expected;
  } cases[] = {
      {"Shell  fuel\n12.50", {"other", "shell fuel 12.50"}, "input repeats an earlier example"},
      {"Receipt: Shell fuel 12.50", {"receipt shell fuel 12.50"},
       "input is a near-duplicate of an earlier example (100% same words)"},
      {"a b c d e f", {"a b c d e f g"}, "input is a near-duplicate of an earlier example (85% same words)"},
      {"a b c d e x", {"a b c d e f g"}, std::nullopt},  // 5 of 8
      {"a b c d e f", {"a b c d e g h"}, std::nullopt},  // 5 of 8
      {"... !!", {"!! ..."}, std::nullopt},
      {"... !!", {"...   !!"}, "input repeats an earlier example"},
      {"new one", {}, std::nullopt},
      // The first earlier text that matches decides.
      {"x y z", {"X Y Z!", "x y z"}, "input is a near-duplicate of an earlier example (100% same words)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check::duplicateReason(c.input, c.previous), c.expected) << c.input;
}

// The index has to name the same match as a scan in order of arrival, even when a later entry
// would match more exactly. The rows also bracket the threshold: 4 of 5 words (80%) passes, 6 of 7
// (85%) is refused.
TEST(DuplicateReason, AnIndexOfEarlierInputsFindsTheFirstThatMatches) {
  // Each text is checked against all added before it, then added.
  const std::optional<std::string> none;
  const std::string repeats = "input repeats an earlier example";
  auto near = [](int percent) {
    return "input is a near-duplicate of an earlier example (" + std::to_string(percent) + "% same words)";
  };
  struct Step {
    const char* text;
    std::optional<std::string> expected;
  } steps[] = {
      {"a b c d e f g", none},
      {"x y z", none},
      {"X Y Z!", near(100)},
      {"a b c d e f", near(85)},
      {"x  y z", repeats},  // the same text as the second, which also shares every word
      {"", none},
      {"... !!", none},
      {"!! ...", none},
      {"...   !!", repeats},
      {"Shell fuel 12.50", none},
      {"receipt shell fuel 12.50", none},  // 4 of 5 words
      {"Receipt: Shell fuel 12.50", near(100)},
      {"", repeats},
      {"x y z!", near(100)},  // the same text as the third, but the second shares every word and comes first
      {"a b c d e f g h", near(87)},
  };
  Check::DuplicateIndex index;
  std::vector<std::string> previous;
  for (const Step& step : steps) {
    EXPECT_EQ(index.duplicateReason(step.text), step.expected) << "\"" << step.text << "\"";
    EXPECT_EQ(Check::duplicateReason(step.text, previous), step.expected) << "in turn: \"" << step.text << "\"";
    // Added only after both checks, or every step would find itself. The list and the index grow
    // together so that they hold the same texts at each step.
    index.add(step.text);
    previous.push_back(step.text);
  }
  // Every added text counts, including the empty one and the repeats.
  EXPECT_EQ(index.size(), std::size(steps));
}

TEST(RowProblems, ByFieldType) {
  // "integer" has no rule of its own here: it is checked as text, which is why the base answer
  // holds "42" in quotes and a bare 42 is refused.
  GuidePlan::OutputSchema contract{"", "", {field("total", "number", grounded), field("paid", "bool"),
                                            field("kind", "enum"), field("vendor", "string", grounded),
                                            field("when", "date", grounded), field("count", "integer")}};
  contract.fields[2].values = std::vector<std::string>{"food", "fuel"};
  // Written unlike the answer on purpose: "SHELL Station" must support "Shell station", "1,234.50"
  // must support 1234.5, and "12.00" must support 12.
  const std::string input = "SHELL Station 42\nTotal 1,234.50 paid on 12.00 hours";
  auto base = json::parse(R"({"total": 1234.5, "paid": true, "kind": "fuel", "vendor": "Shell station",
                              "when": "2024-01-01", "count": "42"})");
  // This must hold before the table means anything, as each row below changes one field of this
  // answer.
  EXPECT_TRUE(Check::problems(input, base, contract).empty());

  struct Case {
    const char* change;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"total": true})", {"`total` should be a number"}},
      {R"({"total": "12"})", {"`total` should be a number"}},
      {R"({"total": 12})", {}},   // 12.00 in the input
      {R"({"total": 7})", {"`total` = 7 does not appear in the input"}},
      {R"({"total": 99.5})", {"`total` = 99.5 does not appear in the input"}},
      {R"({"paid": 1})", {"`paid` should be true or false"}},
      {R"({"kind": 3})", {"`kind` should be one of the declared values"}},
      {R"({"kind": "Fuel"})", {"`kind` = \"Fuel\" is not one of [\"food\", \"fuel\"]"}},
      {R"({"vendor": 5})", {"`vendor` should be text"}},
      {R"({"vendor": "   "})", {}},
      {R"({"vendor": " N/A "})", {"`vendor` is a placeholder (\"N/A\")", "`vendor` = \"N/A\" is not supported by the input"}},
      {R"({"vendor": "N/A station"})", {"`vendor` = \"N/A station\" is not supported by the input"}},
      {R"({"vendor": "shell"})", {}},
      {R"({"vendor": "Shell Oil Station"})", {"`vendor` = \"Shell Oil Station\" is not supported by the input"}},
      {R"({"when": "tbd"})", {"`when` is a placeholder (\"tbd\")"}},  // dates are never tested for grounding
      {R"({"count": 42})", {"`count` should be text"}},
      {R"({"total": null})", {"missing field `total`"}},
  };
  for (const auto& c : cases) {
    json answer = base;
    // Replaces the one named field and leaves the others as they were. A null put in this way is
    // reported as a missing field, not as a wrong type.
    answer.update(json::parse(c.change));
    EXPECT_EQ(Check::problems(input, answer, contract), c.expected) << c.change;
  }
}

// The values a message quotes and the list of allowed values beside them are
// written alike: ordinary text as written, a hidden character that misleads
// escaped on both sides.
TEST(RowProblems, AQuotedValueAndItsAllowedValuesAreWrittenAlike) {
  GuidePlan::OutputSchema contract{"", "", {field("price", "enum")}};
  // The no-break space before the euro sign and the variation selector after the heart stay as
  // written; the zero-width space after "cash" is the one that gets escaped.
  contract.fields[0].values = std::vector<std::string>{"12\u00A0\u20AC", "cash\u200B", "\u2764\uFE0F"};
  const auto said = Check::problems("price 13", json{{"price", "13\u00A0\u20AC"}}, contract);
  EXPECT_EQ(said, std::vector<std::string>{"`price` = \"13\u00A0\u20AC\" is not one of [\"12\u00A0\u20AC\", "
                                           "\"cash\\u200B\", \"\u2764\uFE0F\"]"});
}

// Thousands separators and trailing zeros don't matter, and a match may lie inside a longer
// number: 7 is found in 1700, and 3.14 at the start of 3.14159.
TEST(RowProblems, NumbersAreFoundAsWrittenInTheInput) {
  GuidePlan::OutputSchema contract{"", "", {field("n", "number", grounded)}};
  struct Case {
    const char* input;
    const char* value;
    bool found;
  } cases[] = {
      {"Total: 1,234.50", "1234.5", true}, {"Total 12.00", "12", true}, {"Year 1700", "7", true},
      {"Total 12", "12.0", true},          {"Total 3.14159", "3.14", true}, {"nothing", "5", false},
  };
  for (const auto& c : cases) {
    json answer = {{"n", json::parse(c.value)}};
    // The single field is a valid number, so an empty list means that it was found in the input.
    EXPECT_EQ(Check::problems(c.input, answer, contract).empty(), c.found) << c.input << " / " << c.value;
  }
}

TEST(RowProblems, LengthNormalisationAndStructure) {
  GuidePlan::OutputSchema contract{"", "", {field("a", "string", grounded), field("b", "string"), field("c", "string")}};
  contract.fields[0].normalization = "";  // any normalisation turns grounding off
  // The limit is inclusive: 128 characters pass and 129 are reported.
  std::string limit(128, 'x'), over(129, 'x');
  // 128 user-perceived characters of several bytes each still pass.
  std::string accented;
  // Each round adds an "e" and a combining accent, three bytes and two code points that show as
  // one character. The 128 rounds make 384 bytes, so counting bytes or code points would wrongly
  // refuse the text.
  for (int i = 0; i < 128; ++i) accented += "e\u0301";
  json answer = {{"a", "not in the input at all"}, {"b", limit}, {"c", accented}};
  EXPECT_TRUE(Check::problems("input", answer, contract).empty());
  answer["b"] = over;
  EXPECT_EQ(Check::problems("input", answer, contract), std::vector<std::string>{"`b` is 129 characters, over 128"});

  // Fixes the order of complaints: the blank input first, then unexpected fields by name, then
  // missing fields in contract order. Whitespace alone counts as an empty input.
  EXPECT_EQ(Check::problems("  \n", json::parse(R"({"zeta": 1, "alpha": 2})"), contract),
            (std::vector<std::string>{"input is empty", "unexpected field `alpha`", "unexpected field `zeta`",
                                      "missing field `a`", "missing field `b`", "missing field `c`"}));
}
