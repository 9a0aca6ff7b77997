// The plan a planning reply is read into: tolerant verdicts, strict members,
// example answers as compact JSON text, the preview examples, the headline,
// the contract proposed or derived from the first example, and reading a
// plan out of a planning call's outcome.
#include <gtest/gtest.h>

#include "assistant/CriticOutcome.h"
#include "assistant/GuidePlan.h"

using assistant::CriticOutcome;
using assistant::GuidePlan;
using nlohmann::json;
using Verdict = GuidePlan::Verdict;

namespace {

std::optional<GuidePlan> read(const std::string& text) { return GuidePlan::fromText(text); }

// Reads a plan that is expected to be readable. A failure is recorded and an empty plan returned,
// so the test goes on; an ASSERT could not be used in a function that returns a value.
GuidePlan plan(const std::string& text) {
  auto p = read(text);
  EXPECT_TRUE(p) << "unreadable: " << text;
  return p.value_or(GuidePlan{});
}

// The output text of the single example whose "output" member is `output`
// (no member at all when empty).
std::string outputOf(const std::string& output) {
  // The value is pasted in as raw JSON, so "0.5" gives a number and "\"a\"" a string. An empty
  // argument leaves the member out altogether, which is not the same as null.
  std::string member = output.empty() ? "" : ", \"output\": " + output;
  return plan(R"({"verdict": "fine_tune", "example": {"input": "in")" + member + "}}").example->output;
}

}  // namespace

TEST(PlanRecord, VerdictWordsAreReadExactlyAndAnythingElseIsUnclear) {
  // Case, a hyphen or a leading space is enough to miss a word, and a value that is no string
  // misses as well. Such a plan is still read, as unclear.
  const std::vector<std::pair<std::string, Verdict>> cases = {
      {"\"fine_tune\"", Verdict::fineTune}, {"\"rag\"", Verdict::rag},      {"\"both\"", Verdict::both},
      {"\"unclear\"", Verdict::unclear},    {"\"FINE_TUNE\"", Verdict::unclear}, {"\"fine-tune\"", Verdict::unclear},
      {"\" rag\"", Verdict::unclear},       {"\"\"", Verdict::unclear},    {"3", Verdict::unclear},
      {"null", Verdict::unclear},           {"true", Verdict::unclear},    {"[\"rag\"]", Verdict::unclear},
  };
  for (const auto& [value, verdict] : cases) {
    auto p = read("{\"verdict\": " + value + "}");
    ASSERT_TRUE(p) << value;
    EXPECT_EQ(p->verdict, verdict) << value;
  }
  // A null verdict is read as unclear, but a missing one means the object is not taken for a plan
  // at all.
  EXPECT_FALSE(read(R"({"task": "Pull totals out of receipts"})")) << "the verdict key must be there";
  EXPECT_FALSE(read("[1, 2]"));
  EXPECT_FALSE(read("not json"));
}

TEST(PlanRecord, APlanOfOnlyAVerdict) {
  GuidePlan p = plan(R"({"verdict": "fine_tune", "extra": {"ignored": true}, "task": null})");
  // The unknown member is skipped and the null task counts as absent, so the result equals a plan
  // holding nothing but its verdict.
  EXPECT_EQ(p, GuidePlan{Verdict::fineTune});
  EXPECT_TRUE(p.previewExamples().empty());
  EXPECT_FALSE(p.proposedOutputSchema());
  EXPECT_TRUE(p.shouldTrain());
}

TEST(PlanRecord, EveryMemberReads) {
  GuidePlan p = plan(R"({"verdict": "both", "task": "Read receipts", "why": "fixed shape", "task_kind": "extraction",
    "example": {"input": "a", "output": "b"}, "examples": [{"input": "c", "output": {"x": 1}}],
    "output_schema": {"record_name": "Receipt", "description": "d",
                      "fields": [{"name": "total", "type": "number", "required": true, "description": ""}]},
    "collect": ["receipts", "bank lines"], "how_many": "about 300", "watch_out_for": "blurry scans",
    "instead": "use a rule for dates"})");
  EXPECT_EQ(p.verdict, Verdict::both);
  EXPECT_EQ(p.task, "Read receipts");
  EXPECT_EQ(p.why, "fixed shape");
  EXPECT_EQ(p.taskKind, "extraction");
  EXPECT_EQ(p.example, (GuidePlan::Example{"a", "b"}));
  // The answer was an object and is held as its compact text, while the plain string "b" above is
  // held without quotes.
  EXPECT_EQ(p.examples, (std::vector<GuidePlan::Example>{{"c", "{\"x\":1}"}}));
  ASSERT_TRUE(p.outputSchema);
  EXPECT_EQ(p.outputSchema->recordName, "Receipt");
  EXPECT_EQ(p.collect, (std::vector<std::string>{"receipts", "bank lines"}));
  EXPECT_EQ(p.howMany, "about 300");
  EXPECT_EQ(p.watchOutFor, "blurry scans");
  EXPECT_EQ(p.instead, "use a rule for dates");

  // Written back with the verdict first and the members in reading order.
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on, and a temporary would
  // be gone before the loop ran.
  const auto written = p.toJSON();
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "task", "why", "example", "examples", "collect", "instead",
                                            "output_schema", "task_kind", "how_many", "watch_out_for"}));
  // Parsing into plain json sorts the keys, so this also shows that reading does not depend on the
  // order they were written in.
  EXPECT_EQ(GuidePlan::fromJSON(json::parse(p.toJSON().dump())), p);
  // Members that were not given are left out, not written as null or empty. The verdict is written
  // even at its default.
  EXPECT_EQ(GuidePlan{}.toJSON().dump(), R"({"verdict":"unclear"})");
}

TEST(PlanRecord, AMemberOfTheWrongKindFailsTheWholePlan) {
  // The verdict forgives a wrong type; these members do not, and one bad item in a list is enough.
  // An example needs a string input, though it may lack an output. The contract with empty fields
  // fails for want of a description: with one, the same shape is read further down.
  for (const char* text : {
           R"({"verdict": "rag", "how_many": 300})",
           R"({"verdict": "rag", "collect": ["receipts", 4]})",
           R"({"verdict": "rag", "collect": "receipts"})",
           R"({"verdict": "rag", "task": ["a"]})",
           R"({"verdict": "rag", "example": "a -> b"})",
           R"({"verdict": "rag", "example": {"output": "b"}})",
           R"({"verdict": "rag", "example": {"input": 5, "output": "b"}})",
           R"({"verdict": "rag", "examples": {"input": "a"}})",
           R"({"verdict": "rag", "examples": [{"input": "a"}, "b"]})",
           R"({"verdict": "rag", "output_schema": {"record_name": "R", "fields": []}})",
           R"({"verdict": "rag", "output_schema": "Receipt"})",
       })
    EXPECT_FALSE(read(text)) << text;
}

TEST(PlanRecord, AnExampleAnswerIsHeldAsCompactText) {
  // Strings are held bare, other values as JSON with no spaces and sorted keys. A whole number
  // drops its fraction, so 12.0 becomes 12, while 1e20 stays in exponent form. Null becomes the
  // text "null", but a missing output becomes empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Corner Market")", "Corner Market"},
      {R"({"total": 12.0, "currency": "EUR"})", R"({"currency":"EUR","total":12})"},
      {"0.5", "0.5"},
      {"true", "true"},
      {"null", "null"},
      {"", ""},
      {"-3", "-3"},
      {"1e20", "1e+20"},
      {R"([1, "a/b", {"b": false, "a": [null]}])", R"([1,"a/b",{"a":[null],"b":false}])"},
      {R"({"note": "line\nbreak \"quoted\""})", R"({"note":"line\nbreak \"quoted\""})"},
  };
  for (const auto& [output, text] : cases) EXPECT_EQ(outputOf(output), text) << output;
}

TEST(PlanRecord, PreviewExamplesPreferTheListUnlessItIsEmpty) {
  // An empty list does not hide the single example.
  GuidePlan one = plan(R"({"verdict": "rag", "examples": [], "example": {"input": "solo", "output": "x"}})");
  ASSERT_EQ(one.previewExamples().size(), 1u);
  EXPECT_EQ(one.previewExamples()[0].input, "solo");
  // With both given, the list is used alone and "solo" is not added to it.
  GuidePlan two = plan(R"({"verdict": "rag", "example": {"input": "solo"},
                            "examples": [{"input": "a"}, {"input": "b"}]})");
  ASSERT_EQ(two.previewExamples().size(), 2u);
  EXPECT_EQ(two.previewExamples()[1].input, "b");
}

TEST(PlanRecord, HeadlineAndWhetherToTrainFollowTheVerdict) {
  const std::vector<std::tuple<Verdict, std::string, bool>> cases = {
      {Verdict::fineTune, "Yes \u2014 this is a job for a trained model.", true},
      {Verdict::rag, "This isn't a training job.", false},
      {Verdict::both, "Partly. One half of this is a trained model.", true},
      {Verdict::unclear, "Not enough to go on yet.", false},
  };
  for (const auto& [verdict, headline, train] : cases) {
    // A verdict is all the headline and the decision to train depend on, so no other member is
    // set.
    GuidePlan p{verdict};
    EXPECT_EQ(p.headline(), headline);
    EXPECT_EQ(p.shouldTrain(), train);
  }
}

TEST(PlanRecord, AProposedContractWithFieldsIsUsedUnchanged) {
  GuidePlan p = plan(R"({"verdict": "fine_tune", "example": {"input": "a", "output": {"z": 1}},
    "output_schema": {"record_name": "Receipt", "description": "d",
                      "fields": [{"name": "total", "type": "number", "required": false, "description": "t"}]}})");
  // The example would give a field named z. One proposed field is enough for the contract to win,
  // and its own required and description values are kept.
  EXPECT_EQ(p.proposedOutputSchema(), p.outputSchema);
}

// A contract without fields is passed over whole, its record name included. The first example's
// answer then supplies one field for each key, the field's type coming from the key's value.
TEST(PlanRecord, WithoutAContractOneIsDerivedFromTheFirstExample) {
  GuidePlan p = plan(R"({"verdict": "fine_tune", "task": "Receipts to records",
    "output_schema": {"record_name": "Ignored", "description": "", "fields": []},
    "examples": [{"input": "r1", "output": {"vendor": "Shop", "total": 12.5, "payment_last4": "4471",
                                            "category": ["food"], "date": null, "Paid": true}},
                 {"input": "r2", "output": {"vendor": 5, "extra": "x"}}]})");
  auto contract = p.proposedOutputSchema();
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->recordName, "TaskOutput");
  EXPECT_EQ(contract->description, "Receipts to records");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : contract->fields) {
    fields.emplace_back(f.name, f.type);
    // Derived fields get the same fixed settings: required, to be found in the input, with no list
    // of values and no normalization.
    EXPECT_TRUE(f.required);
    EXPECT_EQ(f.evidence, "must_appear_in_input");
    EXPECT_FALSE(f.values || f.normalization);
  }
  // Capitals sort first; later examples change nothing.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"Paid", "bool"},
                                                                       {"category", "string"},
                                                                       {"date", "string"},
                                                                       {"payment_last4", "string"},
                                                                       {"total", "number"},
                                                                       {"vendor", "string"}}));
  // Index 3 is payment_last4 in the sorted order. Its underscore is turned into a space for the
  // description.
  EXPECT_EQ(contract->fields[3].description, "The payment last4 in the expected answer.");

  // Derives a contract from one answer. The task argument is raw JSON placed after the verdict, so
  // it has to begin with its own comma.
  auto derive = [](const std::string& output, const std::string& task = "") {
    return plan(R"({"verdict": "rag")" + task + R"(, "example": {"input": "i", "output": )" + output + "}}")
        .proposedOutputSchema();
  };
  // 0 and 1 must stay numbers and not be taken for false and true.
  for (const char* whole : {R"({"total": 1})", R"({"total": 0})"})
    EXPECT_EQ(derive(whole)->fields.at(0).type, "number") << whole;
  EXPECT_EQ(derive(R"({"total": true})")->fields.at(0).type, "bool");
  // A missing task gets a stock description, while a task given as empty text is used as it
  // stands.
  EXPECT_EQ(derive(R"({"a": 1})")->description, "The expected answer.");
  EXPECT_EQ(derive(R"({"a": 1})", R"(, "task": "")")->description, "");
  // A contract needs an object with at least one key. Plain text, a list, a number and an empty
  // object give none, and neither does the text "{}", which parses to an empty object.
  for (const char* none : {R"("plain text")", "[1, 2]", "{}", "\"{}\"", "4"}) EXPECT_FALSE(derive(none)) << none;
  // An answer given as the text of an object derives the same contract.
  EXPECT_EQ(derive(R"("{\"a\": 1}")")->fields.at(0).name, "a");
}

// The plan is read from raw at each call, so changing raw changes the answer with nothing else to
// refresh.
TEST(PlanRecord, AnOutcomeYieldsItsPlanFromTheJSONInItsReply) {
  CriticOutcome outcome;
  // The JSON is found inside a sentence and a fenced block; the reply need not be bare JSON.
  outcome.raw = "Here you go:\n```json\n{\"verdict\": \"rag\", \"why\": \"look it up\"}\n```";
  ASSERT_TRUE(outcome.plan());
  EXPECT_EQ(outcome.plan()->why, "look it up");
  outcome.raw = R"({"verdict": "both"})";
  EXPECT_EQ(outcome.plan()->verdict, Verdict::both);
  // No JSON, no verdict and a number where text belongs all come out the same way, as no plan.
  for (const char* unreadable : {"No plan today.", R"({"task": "no verdict"})", R"({"verdict": "rag", "how_many": 3})"}) {
    outcome.raw = unreadable;
    EXPECT_FALSE(outcome.plan()) << unreadable;
  }
}
