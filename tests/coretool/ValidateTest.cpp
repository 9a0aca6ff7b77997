#include <gtest/gtest.h>

#include "base/ErrorText.h"

#include <sys/stat.h>

#include <functional>

#include "ToolHarness.h"

using namespace harness;

namespace {

std::string row(const std::string& user, const std::string& answer, const std::string& system = "S") {
  json r = {{"messages", json::array({{{"role", "system"}, {"content", system}},
                                      {{"role", "user"}, {"content", user}},
                                      {{"role", "assistant"}, {"content", answer}}})}};
  return r.dump();
}

const std::string kGoodAnswer =
    R"({"vendor":"Lidl","date":"2024-03-14","total":12.4,"currency":"EUR","category":"groceries","payment_last4":null})";

class Validate : public ::testing::Test {
 protected:
  void SetUp() override {
    model = testModel();
    if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built (fixtures or shipped stories260K)";
    root = makeRoot(tmp.path, model);
  }
  Result validate(const std::string& rows, int seqMax, std::optional<fs::path> schema = std::nullopt) {
    fs::path data = tmp.path / "data.jsonl";
    writeText(data, rows);
    std::vector<std::string> args = {"validate", data.string(), "--seq-max", std::to_string(seqMax), "--json"};
    if (schema) {
      args.push_back("--schema");
      args.push_back(schema->string());
    }
    return runTool(args, {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  }
  // A copy of the test model whose chat template is `change` of its own, in a
  // tool root of its own under `dir`; returns that root.
  fs::path rootWithTemplate(const fs::path& dir, const std::function<std::string(const std::string&)>& change) {
    fs::path folder = dir / "templated";
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(model))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / entry.path().filename());
    json config = json::object();
    if (fs::exists(folder / "tokenizer_config.json")) config = json::parse(readText(folder / "tokenizer_config.json"));
    config["chat_template"] = change(config.value("chat_template", std::string()));
    writeText(folder / "tokenizer_config.json", config.dump());
    return makeRoot(dir, folder, "templated");
  }
  // A copy of the test model under `dir`, changed by `change`, in a tool root
  // of its own; returns that root.
  fs::path rootWithCopy(const fs::path& dir, const std::function<void(const fs::path&)>& change) {
    fs::path folder = dir / "copy";
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(model))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / entry.path().filename());
    change(folder);
    return makeRoot(dir, folder, "copy");
  }
  Result validateIn(const fs::path& toolRoot, const std::string& rows, int seqMax) {
    fs::path data = toolRoot.parent_path() / "data.jsonl";
    writeText(data, rows);
    return runTool({"validate", data.string(), "--seq-max", std::to_string(seqMax), "--json"},
                   {{"CORVANE_ROOT", toolRoot.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  }
  TempDir tmp;
  fs::path model, root;
};

}  // namespace

TEST_F(Validate, NamesTheLineAndReasonOfEveryRowThatCannotBeTrainedOn) {
  std::string rows = row("Lidl 14.03.2024 12,40 €", kGoodAnswer) + "\n" +  // 1
                     "{not json\n" +                                        // 2
                     "\n" +                                                 // 3 blank: not a row
                     R"({"messages":[{"role":"user","content":"hi"}]})" "\n" +                               // 4
                     R"({"messages":[{"role":"bot","content":"x"},{"role":"assistant","content":"y"}]})" "\n" +  // 5
                     R"({"text":"x","expected":{}})" "\n" +                                                  // 6
                     R"({"messages":[{"role":"user"}]})" "\n" +                                              // 7
                     R"({"messages":[{"role":"assistant","content":"x"},{"role":"system","content":"S"}]})" "\n" +  // 8
                     R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","content":""}]})" "\n" +  // 9
                     row("Lidl again", kGoodAnswer) + "\r\n" +             // 10, CRLF counts once
                     row("Café Müller → 3,20 €", kGoodAnswer);             // 11, no final line feed
  auto r = validate(rows, 512);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["total"], 10);
  EXPECT_EQ(doc["valid"], 3);
  EXPECT_EQ(doc["seq_max"], 512);
  EXPECT_EQ(doc["over_seq_heuristic"], 0);
  EXPECT_FALSE(doc["ok"]) << "3 usable rows of 10 is not fit for training";
  EXPECT_EQ(doc["dropped"], json({{"bad_json", 1}, {"missing_assistant", 1}, {"unknown_role", 1}, {"no_messages", 1},
                                  {"bad_message", 1}, {"missing_user", 1}, {"empty_answer", 1}}));
  EXPECT_EQ(doc["roles"]["user"], 5);
  EXPECT_EQ(doc["roles"]["bot"], 1);
  EXPECT_FALSE(doc.contains("schema"));

  struct Bad { int line; const char* reason; const char* says; };
  std::vector<Bad> expected = {{2, "bad_json", "is not valid JSON"},      {4, "missing_assistant", "no assistant turn"},
                               {5, "unknown_role", "\"bot\""},            {6, "no_messages", "\"messages\""},
                               {7, "bad_message", "message 1 has no text \"content\""},
                               {8, "missing_user", "no user turn"},      {9, "empty_answer", "empty assistant turn"}};
  ASSERT_EQ(doc["bad_rows"].size(), expected.size()) << doc.dump(2);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& b = doc["bad_rows"][i];
    EXPECT_EQ(b["line"], expected[i].line);
    EXPECT_EQ(b["reason"], expected[i].reason);
    EXPECT_NE(b["message"].get<std::string>().find(expected[i].says), std::string::npos) << b.dump();
  }
  const std::string warning = doc["warning"];
  EXPECT_NE(warning.find("7 of 10 rows will be dropped: line 2 is not valid JSON"), std::string::npos) << warning;
  EXPECT_NE(warning.find("and 2 more"), std::string::npos) << warning;
}

TEST_F(Validate, AHostileRowIsMarkedBadWithItsLineAndTheRestReported) {
  std::string rows = row("Lidl", kGoodAnswer) + "\n" +                                                  // 1
                     R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"}],"x":-1e309})"
                     "\n" +                                                                          // 2
                     R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"}],"y":[1e400]})"
                     "\n" +                                                                          // 3
                     std::string(100000, '[') + "\n" +                                                // 4
                     row("Lidl again", kGoodAnswer) + "\n" +                                         // 5
                     row("Lidl once more", "-1e309");                                                // 6
  auto r = validate(rows, 512);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["total"], 6);
  EXPECT_EQ(doc["valid"], 3);
  ASSERT_EQ(doc["bad_rows"].size(), 3u) << doc.dump(2);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["bad_rows"][i]["line"], int(i) + 2);
    EXPECT_EQ(doc["bad_rows"][i]["reason"], "bad_json");
  }
  EXPECT_NE(doc["bad_rows"][0]["message"].get<std::string>().find("a number is out of range"), std::string::npos)
      << doc["bad_rows"][0].dump();
}

TEST_F(Validate, ABrokenChatTemplateFailsTheCheckAsTrainingWould) {
  for (const char* source : {"{{", "{% for m in messages %}{{ m.content }}", "{{ (((1 }}"}) {
    SCOPED_TRACE(source);
    TempDir local;
    fs::path brokenRoot = rootWithTemplate(local.path, [&](const std::string&) { return source; });
    fs::path data = local.path / "data.jsonl";
    writeText(data, row("Lidl", kGoodAnswer) + "\n");
    auto r = runTool({"validate", data.string(), "--seq-max", "512", "--json"},
                     {{"CORVANE_ROOT", brokenRoot.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("cannot read the base model's tokenizer: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tokenizer_config.json: line 1, column "), std::string::npos) << r.err;
  }
}

// Rows are cut from the end, so a row longer than the sequence length loses
// the close of its answer and its end token: the check before training calls
// it not ready, says how many and offers a length that holds it.
TEST_F(Validate, ARowWhoseAnswerWouldBeCutIsNotReadyAtAnySequenceLength) {
  std::string longText, longInput;
  for (int i = 0; i < 30; ++i) longText += "receipt line " + std::to_string(i) + " ";
  for (int i = 0; i < 15; ++i) longInput += "receipt line " + std::to_string(i) + " ";
  const std::string rows = row("hi", "ok") + "\n" +      // line 1: short
                           row("hi", longText) + "\n" +   // line 2: its answer is long, the longest row
                           row(longInput, "ok") + "\n";   // line 3: its input is long
  const int64_t context = json::parse(readText(model / "config.json"))["max_position_embeddings"];
  // The rows' own lengths, from a check long enough to hold them all.
  auto whole = validate(rows, int(context));
  ASSERT_TRUE(whole.exited && whole.status == 0) << whole.err;
  const int64_t longest = json::parse(whole.out)["tokens_max"];
  ASSERT_GT(longest, 24);
  ASSERT_LE(longest, context) << "the rows must fit the test model's context";
  const int64_t fit = std::min<int64_t>(context, (longest + 31) / 32 * 32);

  struct Case {
    int seqMax;
    int valid, cut;
    json dropped;
    std::vector<int> badLines;
  };
  const std::vector<Case> cases = {
      // Line 3's answer would start past the limit: the run leaves it out.
      {24, 1, 1, {{"answer_cut", 1}, {"answer_past_limit", 1}}, {2, 3}},
      {int(longest) - 1, 2, 1, {{"answer_cut", 1}}, {}},           // just one token short
      {int(longest), 3, 0, json::object(), {}},                    // exactly long enough
      {int(context), 3, 0, json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seq_max " + std::to_string(c.seqMax));
    auto r = validate(rows, c.seqMax);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["valid"], c.valid);
    EXPECT_EQ(doc["answers_cut"], c.cut);
    EXPECT_EQ(doc["tokens_max"], longest);
    EXPECT_EQ(doc["ctx_max"], context);
    EXPECT_EQ(doc["dropped"], c.dropped);
    for (int line : c.badLines) {
      bool listed = false;
      for (const auto& bad : doc["bad_rows"]) listed = listed || bad["line"] == line;
      EXPECT_TRUE(listed) << "line " << line << " in " << doc["bad_rows"].dump();
    }
    const std::string warning = doc.value("warning", "");
    EXPECT_EQ(warning.find("will be cut to fit"), std::string::npos) << warning;
    if (c.cut == 0) {
      EXPECT_EQ(warning.find("not ready"), std::string::npos) << warning;
      continue;
    }
    EXPECT_NE(warning.find((c.cut == 1 ? std::string("1 row is") : std::to_string(c.cut) + " rows are") +
                           " longer than " + std::to_string(c.seqMax) + " tokens, so training would cut " +
                           (c.cut == 1 ? "its answer short and it is" : "their answers short and they are") +
                           " not ready: train with a sequence length of " + std::to_string(fit) +
                           " tokens (the model reads up to " + std::to_string(context) + "), or shorten these rows"),
              std::string::npos)
        << warning;
    EXPECT_NE(warning.find("line 2 is " + std::to_string(longest) + " tokens long"), std::string::npos) << warning;
  }
  EXPECT_EQ(json::parse(whole.out)["tokenizer"], (root / "models" / "test-model").string());
}

// Training renders a row turn by turn and refuses a template under which a
// longer conversation changes the tokens of a shorter one; validation runs
// the same check, so such a template fails before a run starts.
TEST_F(Validate, ATemplateThatRewritesEarlierMessagesFailsAsTrainingWould) {
  TempDir local;
  fs::path rewriting = rootWithTemplate(local.path, [](const std::string& shipped) {
    return "{{ messages|length }}" + shipped;
  });
  fs::path data = local.path / "data.jsonl";
  writeText(data, row("Lidl", kGoodAnswer) + "\n" + row("Aldi", kGoodAnswer) + "\n");
  auto r = runTool({"validate", data.string(), "--seq-max", "512", "--json"},
                   {{"CORVANE_ROOT", rewriting.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["valid"], 0);
  EXPECT_FALSE(doc["ok"]);
  ASSERT_EQ(doc["bad_rows"].size(), 2u) << doc.dump(2);
  EXPECT_EQ(doc["bad_rows"][0]["reason"], "template_error");
  EXPECT_EQ(doc["bad_rows"][0]["message"],
            "line 1 cannot be trained on: the model chat template rewrote an earlier message");
}

TEST_F(Validate, ChecksEveryAnswerAgainstTheContractFieldByField) {
  fs::path schema = fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml";
  struct Case { std::string answer; std::vector<std::string> problems; };
  std::vector<Case> cases = {
      {kGoodAnswer, {}},
      {R"({"vendor":"X","date":"14/03/2024","total":"12.40","currency":"XYZ","category":"meals","tip":1})",
       {"field \"date\" is \"14/03/2024\", not a date written YYYY-MM-DD", "field \"total\" should be a number, not text",
        "field \"currency\" is \"XYZ\", which is not one of USD, EUR, GBP, JPY, CHF, CAD, AUD, SEK",
        "missing field \"payment_last4\"", "unexpected field \"tip\""}},
      {R"({"vendor":"X","date":"2023-02-29","total":1,"currency":"USD","category":"fuel","payment_last4":"12345"})",
       {"field \"date\" is \"2023-02-29\", not a date", "field \"payment_last4\" is 5 characters long; the contract allows 4"}},
      {R"({"vendor":7,"date":null,"total":null,"currency":"USD","category":"Meals","payment_last4":4821})",
       {"field \"vendor\" should be text, not number", "field \"category\" is \"Meals\"",
        "field \"payment_last4\" should be text, not number"}},
      {"The total is 12 dollars.", {"the answer is not JSON"}},
      {R"({"vendor":"X","total":-1e309})", {"the answer is not JSON"}},
      {"[1,2]", {"the answer is list, not a JSON object"}},
  };
  std::string rows;
  for (const auto& c : cases) rows += row("input", c.answer) + "\n";
  auto r = validate(rows, 512, schema);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json report = json::parse(r.out)["schema"];
  EXPECT_FALSE(report["conforms"]);
  EXPECT_EQ(report["summary"], "6 of 7 answers do not fit the Receipt contract (6 fields).");
  std::vector<std::string> problems = report["problems"];
  size_t expectedCount = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    expectedCount += cases[i].problems.size();
    for (const auto& p : cases[i].problems) {
      std::string prefix = "line " + std::to_string(i + 1) + ": " + p;
      bool found = std::any_of(problems.begin(), problems.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
      EXPECT_TRUE(found) << prefix << "\n" << report.dump(2);
    }
  }
  EXPECT_EQ(problems.size(), expectedCount) << report.dump(2);

  // An empty answer is a dropped row, named as one; it is not an answer that
  // breaks the contract, so the rest still fit.
  auto good = validate(row("input", kGoodAnswer) + "\n" + row("input", kGoodAnswer) + "\n" + row("blank", ""), 512,
                       schema);
  json fitsDoc = json::parse(good.out);
  json fits = fitsDoc["schema"];
  EXPECT_TRUE(fits["conforms"]) << fits.dump();
  EXPECT_TRUE(fits["problems"].empty());
  EXPECT_EQ(fits["summary"], "All 2 answers fit the Receipt contract (6 fields).");
  EXPECT_EQ(fitsDoc["dropped"], json({{"empty_answer", 1}}));

  // An answer is one JSON document: one that a NUL and other text follow is
  // not JSON, though the parser alone would stop at the NUL.
  auto trailing = validate(row("input", kGoodAnswer + std::string("\0 and more", 10)) + "\n", 512, schema);
  json cut = json::parse(trailing.out)["schema"];
  EXPECT_FALSE(cut["conforms"]) << cut.dump();
  EXPECT_EQ(cut["problems"], json::array({"line 1: the answer is not JSON"}));
}

// A field of a type the check does not know would never be checked, and every
// answer would seem to fit: the contract is refused instead.
TEST_F(Validate, RefusesAContractFieldItCannotCheck) {
  const std::string allowed =
      "; the allowed types are string (or text), number (or float, double), integer (or int), bool (or boolean), "
      "date, enum, array (or list) and object";
  struct Case { const char* field; std::string expected; };
  const Case cases[] = {
      {"type = \"Number\"\n", "line 10: field \"total\" has the type \"Number\"" + allowed},
      {"type = \"\"\n", "line 10: field \"total\" has the type \"\"" + allowed},
      {"type = \"strnig\"\n", "line 10: field \"total\" has the type \"strnig\"" + allowed},
      {"type = \"enum\"\n", "line 10: field \"total\" is an enum without values; list the allowed values in \"values\""},
      {"type = \"enum\"\nvalues = []\n", "line 11: field \"total\" is an enum without values"},
  };
  fs::path schema = tmp.path / "answer.schema.toml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    writeText(schema, std::string("[extraction]\nname = \"Receipt\"\n\n[[field]]\nname = \"vendor\"\ntype = \"string\"\n\n"
                                  "[[field]]\nname = \"total\"\n") + c.field);
    auto r = validate(row("input", R"({"vendor":"X","total":1})") + "\n", 128, schema);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(schema.string() + ": " + c.expected), std::string::npos) << r.err;
  }
}

TEST_F(Validate, FailsWithTheFileAndLineWhenItCannotReport) {
  auto missing = runTool({"validate", (tmp.path / "nope.jsonl").string(), "--seq-max", "128", "--json"},
                         {{"CORVANE_ROOT", root.string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope.jsonl"), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.out.empty());

  // What the reader refuses reaches the user with the file and the cause.
  fs::create_directories(tmp.path / "rows");
  for (const auto& [path, cause] : {std::pair{tmp.path / "rows", std::string(": it is a folder, not a file")},
                                    std::pair{fs::path("/dev/zero"), std::string(": it is not a regular file")}}) {
    auto refused = runTool({"validate", path.string(), "--seq-max", "128", "--json"}, {{"CORVANE_ROOT", root.string()}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("could not read " + path.string() + cause), std::string::npos) << refused.err;
  }

  auto seq = validate(row("a", "b"), 2);
  EXPECT_EQ(seq.status, 2);
  EXPECT_NE(seq.err.find("--seq-max"), std::string::npos);

  fs::path badSchema = tmp.path / "bad.schema.toml";
  writeText(badSchema, "[extraction]\nname = \"R\"\n\n[[field]]\nname = \"a\"\ntype = \n");
  auto schema = validate(row("a", "b"), 128, badSchema);
  EXPECT_EQ(schema.status, 1);
  EXPECT_NE(schema.err.find("bad.schema.toml: line 6"), std::string::npos) << schema.err;

  fs::path noFields = tmp.path / "nofields.schema.toml";
  writeText(noFields, "[extraction]\nname = \"R\"\n");
  auto empty = validate(row("a", "b"), 128, noFields);
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("has no [[field]] tables"), std::string::npos) << empty.err;
}

// The shipped sample files as the headless sample job trains and scores them:
// every row whole within its 256 tokens of the shipped model and every answer
// fitting the receipt contract.
TEST(SampleData, EveryShippedRowFitsTheContractWithinTheSampleJobsSequenceLength) {
  const fs::path model = CORVANE_SHIPPED_MODEL_DIR;
  if (!fs::is_regular_file(model / "tokenizer.json")) GTEST_SKIP() << "the shipped model was not built";
  TempDir tmp;
  const fs::path root = makeRoot(tmp.path, model, "stories260K");
  const fs::path examples = CORVANE_EXAMPLES_DIR;
  for (const char* name : {"train-receipts-v2.jsonl", "eval-receipts.jsonl", "eval-receipts-printed.jsonl"}) {
    SCOPED_TRACE(name);
    auto r = runTool({"validate", (examples / name).string(), "--seq-max", "256", "--schema",
                      (examples / "receipt.schema.toml").string(), "--json"},
                     {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["tokenizer"], (root / "models" / "stories260K").string());
    EXPECT_GT(doc["total"], 0);
    EXPECT_EQ(doc["valid"], doc["total"]);
    EXPECT_EQ(doc["over_seq_heuristic"], 0) << doc.value("warning", "");
    EXPECT_TRUE(doc["schema"]["conforms"]) << doc["schema"].dump();
  }
}

// A contract without a record name or with a nameless field checks nothing
// it could name; each is refused with its line.
TEST_F(Validate, RefusesAnEmptyContractOrFieldName) {
  struct Case {
    std::string contract, says;
  };
  const Case cases[] = {
      {"[extraction]\nname = \"\"\n\n[[field]]\nname = \"vendor\"\ntype = \"string\"\n",
       "line 2: [extraction] \"name\" is empty"},
      {"[extraction]\nname = \"Receipt\"\n\n[[field]]\nname = \"\"\ntype = \"string\"\n",
       "line 5: [[field]] 1 \"name\" is empty"},
      {"[extraction]\nname = \"Receipt\"\n\n[[field]]\nname = \"vendor\"\ntype = \"string\"\n\n"
       "[[field]]\nname = \"\"\ntype = \"number\"\n",
       "line 9: [[field]] 2 \"name\" is empty"},
  };
  fs::path schema = tmp.path / "answer.schema.toml";
  for (const auto& c : cases) {
    writeText(schema, c.contract);
    auto r = validate(row("input", R"({"vendor":"X"})") + "\n", 128, schema);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(schema.string() + ": " + c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 300);
  }
}

// Texts of the contract are bounded where they are read, naming the field;
// texts of answers are quoted short in each problem line.
TEST_F(Validate, LongContractTextsAreRefusedAndLongAnswersQuotedShort) {
  fs::path schema = tmp.path / "answer.schema.toml";
  const std::string head = "[extraction]\nname = \"Receipt\"\n\n[[field]]\nname = \"category\"\ntype = \"enum\"\n";
  struct Case {
    std::string contract, says;
  };
  const Case cases[] = {
      {head + "values = [\"food\", \"" + std::string(300'000, 'x') + "\"]\n",
       "line 7: [[field]] 1 \"values\" holds a value of 300000 characters; a contract allows at most 256"},
      {head + "values = [\"food\"]\ndescription = \"" + std::string(5000, 'd') + "\"\n",
       "line 8: [[field]] 1 \"description\" is 5000 characters long; a contract allows at most 4096"},
      {"[extraction]\nname = \"" + std::string(1000, 'R') + "\"\n",
       "line 2: [extraction] \"name\" is 1000 characters long; a contract allows at most 256"},
      {head + "values = [\"food\", \"" + std::string(5'000'000, 'x') + "\"]\n",
       "the file is 5.0 MB, larger than the 1.0 MB this program reads"},
  };
  for (const auto& c : cases) {
    writeText(schema, c.contract);
    auto r = validate(row("input", R"({"category":"food"})") + "\n", 128, schema);
    EXPECT_EQ(r.status, 1) << r.out.substr(0, 300);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 600);
    EXPECT_LT(r.err.size(), 2000u);
  }

  // 30 answers, each with a value of 100,000 characters that fits no field.
  writeText(schema, head + "values = [\"food\", \"fuel\"]\n");
  const std::string value(100'000, 'v');
  std::string rows;
  for (int i = 0; i < 30; ++i)
    rows += row("input " + std::to_string(i), "{\"category\":\"" + value + "\",\"" + value + "\":1}") + "\n";
  auto r = validate(rows, 512, schema);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.out.size(), 30u * 2000) << "each problem line quotes the whole value";
  json doc = json::parse(r.out);
  ASSERT_EQ(doc["schema"]["problems"].size(), 60u);
  EXPECT_EQ(doc["schema"]["problems"][0],
            "line 1: field \"category\" is \"" + std::string(80, 'v') + "…\", which is not one of food, fuel");
  EXPECT_EQ(doc["schema"]["problems"][1],
            "line 1: unexpected field \"" + std::string(80, 'v') + "…\" (not in the Receipt contract)");
}

// The special tokens' texts come into every rendering: one longer than a
// token of the tokenizer can be is refused, naming the key, before any row is read.
TEST_F(Validate, AMegabyteSpecialTokenIsRefusedNamingTheKey) {
  std::string rows;
  for (int i = 0; i < 2000; ++i) rows += row("Lidl " + std::to_string(i), kGoodAnswer) + "\n";
  for (const char* key : {"eos_token", "bos_token"}) {
    SCOPED_TRACE(key);
    TempDir local;
    fs::path longRoot = rootWithCopy(local.path, [&](const fs::path& folder) {
      json config = json::object();
      if (fs::exists(folder / "tokenizer_config.json"))
        config = json::parse(readText(folder / "tokenizer_config.json"));
      config[key] = std::string(1'000'000, 'e');
      writeText(folder / "tokenizer_config.json", config.dump());
    });
    auto r = validateIn(longRoot, rows, 128);
    EXPECT_EQ(r.status, 1) << r.out.substr(0, 300);
    EXPECT_NE(r.err.find("cannot read the base model's tokenizer: " +
                         (local.path / "root" / "models" / "copy" / "tokenizer_config.json").string() + ": field \"" +
                         key + "\": is 1000000 bytes long, longer than a token of "),
              std::string::npos)
        << r.err;
  }
}

// Damaged weights leave the tokenizer usable: rows are measured with it, and
// the report says what is wrong with which file rather than that no model
// was found.
TEST_F(Validate, DamagedWeightsAreNamedAndRowsStillMeasuredWithTheTokenizer) {
  std::string longText;
  for (int i = 0; i < 20; ++i) longText += "receipt line " + std::to_string(i) + " ";
  const std::string rows = row("hi", "ok") + "\n" + row("hi", longText) + "\n";
  json whole = json::parse(validate(rows, 24).out);
  ASSERT_EQ(whole["over_seq_heuristic"], 1) << "a row past the length, within the model's context";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"cut to 16 bytes", [](const fs::path& f) { fs::resize_file(f, 16); },
       "is cut short (16 bytes): its header alone is "},
      {"cut in its data", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 4); },
       "is cut short (" /* its header describes more */},
      {"a pipe",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }, "is cut short (0 bytes): it has no header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    fs::path damagedRoot =
        rootWithCopy(local.path, [&](const fs::path& folder) { c.damage(folder / "model.safetensors"); });
    auto r = validateIn(damagedRoot, rows, 24);
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    const std::string warning = doc.value("warning", "");
    EXPECT_EQ(warning.find("No base model tokenizer was found"), std::string::npos) << warning;
    EXPECT_NE(warning.find("The base model copy cannot be trained on: the weights file " +
                           (local.path / "root" / "models" / "copy" / "model.safetensors").string() + " " + c.says),
              std::string::npos)
        << warning;
    EXPECT_EQ(doc["over_seq_heuristic"], whole["over_seq_heuristic"]);
    EXPECT_EQ(doc["tokenizer"], (local.path / "root" / "models" / "copy").string());
    // The count of ready rows agrees with ok and the summary: none, for a model that cannot be trained.
    EXPECT_EQ(doc["valid"], 0);
    EXPECT_FALSE(doc["ok"]);
    const fs::path data = damagedRoot.parent_path() / "data.jsonl";
    auto said = runTool({"validate", data.string(), "--seq-max", "24"},
                        {{"CORVANE_ROOT", damagedRoot.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    EXPECT_NE(said.out.find(": 0 of 2 rows ready: the base model cannot be trained on."), std::string::npos)
        << said.out;

    auto catalog = runTool({"catalog", "list", "--json"},
                           {{"CORVANE_ROOT", damagedRoot.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    ASSERT_EQ(catalog.status, 0) << catalog.err;
    json list = json::parse(catalog.out);
    const std::string tradeoff = list["recommended"]["tradeoff"];
    EXPECT_EQ(tradeoff.find("No base model is installed"), std::string::npos) << tradeoff;
    EXPECT_NE(tradeoff.find("copy cannot be used, because the weights file"), std::string::npos) << tradeoff;
    EXPECT_NE(tradeoff.find(c.says), std::string::npos) << tradeoff;
    ASSERT_EQ(list["models"].size(), 1u);
    const std::string notes = list["models"][0]["notes"];
    EXPECT_NE(notes.find(c.says), std::string::npos) << notes;
  }
}

// Before training a row whose answer would not be trained whole is a cut
// answer however much of it is lost, even all of it: it is counted, its
// length is the one the way out offers, and a row longer than the model
// reads is named as such.
// What a run does with a row longer than the sequence length, as the row
// judge says it: its answer cut short when part of it is within the length,
// left out (the trainer has nothing of it to learn) when none is.
TEST_F(Validate, ARowLongerThanTheLengthIsCutOrLeftOutAsTheTrainerDoes) {
  const int64_t context = json::parse(readText(model / "config.json"))["max_position_embeddings"];
  std::string longInput;
  for (int i = 0; i < 12; ++i) longInput += "receipt line " + std::to_string(i) + " ";
  std::string rows;
  for (int i = 0; i < 9; ++i) rows += row("hi " + std::to_string(i), "ok") + "\n";
  rows += row(longInput, "ok") + "\n";  // line 10: the longest row, its answer at its very end
  auto whole = validate(rows, int(context));
  ASSERT_TRUE(whole.exited && whole.status == 0) << whole.err;
  const int64_t longest = json::parse(whole.out)["tokens_max"];
  ASSERT_GT(longest, 40);
  ASSERT_LE(longest, context);
  const int64_t fit = std::min<int64_t>(context, (longest + 31) / 32 * 32);

  struct Case {
    int seqMax;
    const char* says;  // of line 10
    const char* reason;
  };
  const Case cases[] = {
      {24, ": its answer would start at token ", "answer_past_limit"},  // nothing of the answer left
      {int(longest) - 2, ": its answer would be cut at ", "answer_cut"},  // the answer's close lost
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("seq_max " + std::to_string(c.seqMax));
    auto r = validate(rows, c.seqMax);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    const bool cut = std::string(c.reason) == "answer_cut";
    EXPECT_EQ(doc["valid"], 9);
    // Only a row the run trains cut is a cut answer, the Train step's count.
    EXPECT_EQ(doc["answers_cut"], cut ? 1 : 0);
    // By its place among the rows that read, the tenth: the place a run's split gives it.
    EXPECT_EQ(doc["answers_cut_rows"], cut ? json::array({9}) : json::array());
    // A row left out is no cut answer: counted with the dropped rows by why,
    // and by its place among the rows that read, as the trainer leaves it out.
    EXPECT_EQ(doc["over_seq_heuristic"], cut ? 1 : 0);
    EXPECT_EQ(doc["left_out_rows"], cut ? json::object() : json({{"answer_past_limit", {9}}}));
    EXPECT_EQ(doc["tokens_max"], longest) << "the fitted length must hold this row";
    EXPECT_EQ(doc["dropped"], json({{c.reason, 1}}));
    ASSERT_EQ(doc["bad_rows"].size(), 1u) << doc.dump(2);
    EXPECT_EQ(doc["bad_rows"][0]["line"], 10);
    EXPECT_EQ(doc["bad_rows"][0]["reason"], c.reason);
    const std::string message = doc["bad_rows"][0]["message"];
    EXPECT_EQ(message.find("line 10 is " + std::to_string(longest) + " tokens long" + c.says), 0u) << message;
    const std::string warning = doc.value("warning", "");
    if (cut)
      EXPECT_NE(warning.find("train with a sequence length of " + std::to_string(fit) + " tokens"), std::string::npos)
          << warning;
    else
      EXPECT_NE(warning.find("1 of 10 rows will be dropped: line 10 is "), std::string::npos) << warning;
  }

  // Longer than the model reads: no sequence length holds it, so a run
  // leaves it out and the check drops it, cutting no answer.
  std::string huge;
  while (huge.size() < size_t(context) * 6) huge += "receipt line " + std::to_string(huge.size()) + " ";
  const std::string over = rows + row(huge, "ok") + "\n";  // line 11
  auto r = validate(over, int(context));
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["answers_cut"], 0);
  EXPECT_EQ(doc["over_seq_heuristic"], 0);
  EXPECT_EQ(doc["dropped"], json({{"past_context", 1}}));
  EXPECT_EQ(doc["left_out_rows"], json({{"past_context", {10}}}));
  ASSERT_EQ(doc["bad_rows"].size(), 1u) << doc.dump(2);
  EXPECT_EQ(doc["bad_rows"][0]["reason"], "past_context");
  const std::string message = doc["bad_rows"][0]["message"];
  EXPECT_EQ(message.find("line 11 is "), 0u) << message;
  EXPECT_NE(message.find(" tokens long, more than the " + std::to_string(context) + " tokens the model reads"),
            std::string::npos)
      << message;
  EXPECT_LE(doc["tokens_max"].get<int64_t>(), context) << "the longest row a run trains";
}

// The trained model is asked under one system turn, so rows that disagree on
// carrying one are not ready, in the words the application uses for them.
TEST_F(Validate, RowsThatDisagreeOnASystemTurnAreNotReady) {
  auto withSystem = [](int n) {
    std::string rows;
    for (int i = 0; i < n; ++i) rows += row("input " + std::to_string(i), kGoodAnswer) + "\n";
    return rows;
  };
  auto without = [](int n) {
    std::string rows;
    for (int i = 0; i < n; ++i)
      rows += json({{"messages", json::array({{{"role", "user"}, {"content", "plain " + std::to_string(i)}},
                                              {{"role", "assistant"}, {"content", kGoodAnswer}}})}})
                  .dump() +
              "\n";
    return rows;
  };
  const std::string emptySystem = row("empty system", kGoodAnswer, "") + "\n";
  // A row that cannot be trained on is no row for the application's reader either.
  const std::string untrainable =
      R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"u"}]})" "\n";
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string> says;
  };
  const Case cases[] = {
      {"eight and two", withSystem(8) + without(2),
       "8 rows carry a system turn and 2 do not. Inference can only send one thing, so every row has to agree."},
      {"an empty system turn is none", withSystem(3) + emptySystem,
       "3 rows carry a system turn and 1 does not. Inference can only send one thing, so every row has to agree."},
      {"rows that cannot be trained on do not count", without(4) + untrainable, std::nullopt},
      {"one without", withSystem(4) + without(1),
       "4 rows carry a system turn and 1 does not. Inference can only send one thing, so every row has to agree."},
      {"all carry one", withSystem(5), std::nullopt},
      {"none carries one", without(5), std::nullopt},
  };
  fs::path schema = fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.rows, 512, schema);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_TRUE(doc["schema"]["conforms"]);
    const std::string warning = doc.value("warning", "");
    if (!c.says) {
      EXPECT_EQ(warning.find("system turn"), std::string::npos) << warning;
      EXPECT_TRUE(doc["ok"]);
      continue;
    }
    EXPECT_FALSE(doc["ok"]) << "mixed rows pass the check";
    EXPECT_NE(warning.find(*c.says), std::string::npos) << warning;
  }
}

// A count of one is said in the singular, and a file whose rows disagree on a
// system turn is said to have no row ready, as its "ok" says.
TEST_F(Validate, SummariesSayOneInTheSingularAndReadyAsOkSaysIt) {
  const fs::path schema = fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml";
  struct Case {
    std::string rows, summary;
  };
  const std::string wrong = R"({"vendor":7,"date":"2024-03-14","total":1,"currency":"EUR","category":"fuel","payment_last4":null})";
  const Case cases[] = {
      {row("input", kGoodAnswer) + "\n", "The one answer fits the Receipt contract (6 fields)."},
      {row("input", kGoodAnswer) + "\n" + row("input 2", wrong) + "\n",
       "1 of 2 answers does not fit the Receipt contract (6 fields)."},
  };
  for (const auto& c : cases) {
    auto r = validate(c.rows, 512, schema);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["schema"]["summary"], c.summary);
  }

  std::string mixed;
  for (int i = 0; i < 3; ++i) mixed += row("input " + std::to_string(i), kGoodAnswer) + "\n";
  mixed += json({{"messages", json::array({{{"role", "user"}, {"content", "plain"}},
                                           {{"role", "assistant"}, {"content", kGoodAnswer}}})}}).dump() + "\n";
  const fs::path data = tmp.path / "mixed.jsonl";
  writeText(data, mixed);
  auto r = runTool({"validate", data.string(), "--seq-max", "512"},
                   {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.out.find(": 0 of 4 rows ready: only some rows carry a system turn."), std::string::npos) << r.out;

  // With no answer checked, the summary says nothing of fitting.
  const fs::path broken = tmp.path / "broken.jsonl";
  writeText(broken, "not json\n");
  auto none = runTool({"validate", broken.string(), "--seq-max", "512", "--schema", schema.string()},
                      {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  ASSERT_TRUE(none.exited) << none.err;
  EXPECT_NE(none.out.find("0 of 1 row ready."), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("do not fit"), std::string::npos) << none.out;
}

// A key the contract reader does not know is a rule nobody checks, and so is
// a rule the check never applies to its field's type ("values" outside an
// enum, "max_len" outside a string): each is refused, naming its line and the
// key, with hidden characters in names and types shown escaped.
TEST_F(Validate, AContractWithAnUnknownKeyARuleNeverAppliedOrABlankNameIsRefused) {
  const std::string sample = readText(fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml");
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = sample;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  auto lineOf = [&](const std::string& text, const std::string& piece) {
    return "line " + std::to_string(1 + std::count(text.begin(), text.begin() + long(text.find(piece)), '\n'));
  };
  const std::string fieldKeys = "; its keys are name, type, max_len, values and description";
  struct Case {
    std::string contract, piece, says;
  };
  const std::vector<Case> cases = {
      {replaced("max_len = 4", "max_lenght = 4"), "max_lenght",
       ": [[field]] 6 has no key \"max_lenght\"" + fieldKeys},
      {replaced("type = \"date\"", "type = \"date\"\nformat = \"YYYY\""), "format",
       ": [[field]] 2 has no key \"format\"" + fieldKeys},
      {replaced("type = \"number\"", "type = \"number\"\nrequired = false"), "required",
       ": [[field]] 3 has no key \"required\"" + fieldKeys},
      {replaced("max_len = 4", "\"max_len\u200b\" = 4"), "\"max_len",
       ": [[field]] 6 has no key \"max_len\\u200B\"" + fieldKeys},
      {replaced("name = \"Receipt\"", "name = \"Receipt\"\nversion = 2"), "version",
       ": [extraction] has no key \"version\"; its keys are name and description"},
      {sample + "\n[extra]\nnote = \"x\"\n", "[extra]",
       ": there is no table [extra] in a contract; its tables are [extraction] and [[field]]"},
      {"strict = true\n" + sample, "strict",
       ": there is no key \"strict\" in a contract; its tables are [extraction] and [[field]]"},
      {replaced("name = \"Receipt\"", "name = \"   \""), "name = \"   \"", ": [extraction] \"name\" is blank"},
      {replaced("name = \"vendor\"", "name = \" \u200b\t\""), "name = \" ", ": [[field]] 1 \"name\" is blank"},
      // A rule the check would never apply to the field's type.
      {replaced("max_len = 64", "max_len = 64\nvalues = [\"Lidl\"]"), "values = [\"Lidl",
       ": [[field]] 1 \"values\" is a rule for fields of the type enum, and field \"vendor\" has the type \"string\""},
      {replaced("type = \"number\"", "type = \"number\"\nmax_len = 8"), "max_len = 8",
       ": [[field]] 3 \"max_len\" is a rule for fields of the type string, and field \"total\" has the type \"number\""},
      {replaced("type = \"date\"", "type = \"date\"\nmax_len = 10"), "max_len = 10",
       ": [[field]] 2 \"max_len\" is a rule for fields of the type string, and field \"date\" has the type \"date\""},
      {replaced("values = [\"USD\"", "max_len = 3\nvalues = [\"USD\""), "max_len = 3",
       ": [[field]] 4 \"max_len\" is a rule for fields of the type string"},
      {replaced("type = \"number\"", "type = \"number\"\nvalues = []"), "values = []",
       ": [[field]] 3 \"values\" is a rule for fields of the type enum"},
      {replaced("type = \"string\"", "type = \"string\u200b\""), "type = \"string\u200b",
       ": field \"vendor\" has the type \"string\\u200B\"; the allowed types are"},
      {"[extraction]\nname = \"R\"\n[[field]]\nname = \"a\u2060\"\ntype = \"number\"\n[[field]]\nname = \"a\u2060\"\n"
       "type = \"number\"\n",
       "", "[[field]] 2 repeats the field name \"a\\u2060\""},
  };
  fs::path schema = tmp.path / "answer.schema.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    writeText(schema, c.contract);
    auto r = validate(row("input", kGoodAnswer) + "\n", 256, schema);
    EXPECT_EQ(r.status, 1) << r.out.substr(0, 300);
    const std::string where = c.piece.empty() ? "" : lineOf(c.contract, c.piece);
    EXPECT_NE(r.err.find(schema.string() + ": " + where + c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 300);
  }
  writeText(schema, sample);
  EXPECT_EQ(validate(row("input", kGoodAnswer) + "\n", 256, schema).status, 0);
}

// Fields are bounded by a stated limit, and problems past those listed are
// counted, not kept.
TEST_F(Validate, ContractFieldsAreBoundedAndProblemsPastTheListedCounted) {
  auto contractOf = [](int fields) {
    std::string text = "[extraction]\nname = \"Wide\"\n";
    for (int i = 0; i < fields; ++i) text += "\n[[field]]\nname = \"f" + std::to_string(i) + "\"\ntype = \"number\"\n";
    return text;
  };
  fs::path schema = tmp.path / "wide.schema.toml";
  writeText(schema, contractOf(15000));
  auto refused = validate(row("input", kGoodAnswer) + "\n", 256, schema);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(schema.string() + ": has 15000 [[field]] tables; a contract holds at most 1000"),
            std::string::npos)
      << refused.err.substr(0, 400);

  writeText(schema, contractOf(1000));
  std::string rows;
  for (int i = 0; i < 50; ++i) rows += row("input " + std::to_string(i), kGoodAnswer) + "\n";
  auto r = validate(rows, 256, schema);
  ASSERT_EQ(r.status, 0) << r.err;
  json report = json::parse(r.out)["schema"];
  EXPECT_EQ(report["summary"], "50 of 50 answers do not fit the Wide contract (1000 fields).");
  ASSERT_EQ(report["problems"].size(), 101u);
  EXPECT_EQ(report["problems"][0], "line 1: missing field \"f0\"");
  EXPECT_EQ(report["problems"][99], "line 1: missing field \"f99\"");
  // Every answer misses 1000 fields and has 6 the contract does not know.
  EXPECT_EQ(report["problems"][100], "… and " + std::to_string(50 * 1006 - 100) + " more problems");
}

// A model file that is there but cannot be read is named with what is wrong;
// rows are measured by estimate only when the model has no tokenizer at all.
TEST_F(Validate, DamagedModelFilesAreNamedAndNeverMeasuredByEstimate) {
  std::string longText;
  for (int i = 0; i < 20; ++i) longText += "receipt line " + std::to_string(i) + " ";
  const std::string rows = row("hi", "ok") + "\n" + row("hi", longText) + "\n";
  json whole = json::parse(validate(rows, 24).out);
  ASSERT_EQ(whole["over_seq_heuristic"], 1) << "a row past the length, within the model's context";
  auto strayByte = [](const fs::path& f) { writeText(f, readText(f) + "x"); };
  auto folderFor = [](const fs::path& f) {
    fs::remove(f);
    fs::create_directory(f);
  };
  auto danglingLink = [](const fs::path& f) {
    fs::remove(f);
    fs::create_symlink(f.parent_path() / "gone.json", f);
  };
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> damage;
    std::string says;
    bool measured;  // the check still measures with the tokenizer
  };
  const std::vector<Case> cases = {
      {"config.json with a stray byte", "config.json", strayByte, "config.json is not valid JSON at line ", true},
      {"config.json a folder", "config.json", folderFor, "config.json is not a regular file", true},
      {"tokenizer.json a folder", "tokenizer.json", folderFor, "tokenizer.json is not a regular file", false},
      {"tokenizer.json with a stray byte", "tokenizer.json", strayByte, "tokenizer.json is not valid JSON at line ",
       false},
      {"tokenizer_config.json a folder", "tokenizer_config.json", folderFor,
       "tokenizer_config.json is not a regular file", false},
      {"tokenizer_config.json a dangling link", "tokenizer_config.json", danglingLink,
       "tokenizer_config.json is a link to a file that is not there", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    fs::path damagedRoot = rootWithCopy(local.path, [&](const fs::path& folder) {
      if (!fs::exists(folder / c.file)) writeText(folder / c.file, "{}");
      c.damage(folder / c.file);
    });
    const fs::path folder = local.path / "root" / "models" / "copy";
    auto r = validateIn(damagedRoot, rows, 24);
    if (c.measured) {
      ASSERT_EQ(r.status, 0) << r.err;
      json doc = json::parse(r.out);
      const std::string warning = doc.value("warning", "");
      EXPECT_EQ(warning.find("No base model tokenizer was found"), std::string::npos) << warning;
      EXPECT_NE(warning.find("The base model copy cannot be trained on: " + c.says), std::string::npos) << warning;
      EXPECT_EQ(doc["over_seq_heuristic"], whole["over_seq_heuristic"]);
      EXPECT_EQ(doc["tokenizer"], folder.string());
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      const std::string file = (folder / c.file).string();
      EXPECT_NE(r.err.find("cannot read the base model's tokenizer: " + file + c.says.substr(c.says.find(' '))),
                std::string::npos)
          << r.err;
    }

    auto catalog = runTool({"catalog", "list", "--json"},
                           {{"CORVANE_ROOT", damagedRoot.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    ASSERT_EQ(catalog.status, 0) << catalog.err;
    json list = json::parse(catalog.out);
    ASSERT_EQ(list["models"].size(), 1u) << list.dump(2);
    EXPECT_EQ(list["models"][0]["status"], "incomplete");
    EXPECT_FALSE(list["models"][0].contains("local_path"));
    const std::string notes = list["models"][0]["notes"];
    EXPECT_NE(notes.find("Not usable yet: " + c.says), std::string::npos) << notes;
    const std::string tradeoff = list["recommended"]["tradeoff"];
    EXPECT_NE(tradeoff.find("copy cannot be used, because " + c.says), std::string::npos) << tradeoff;
  }

  // Without any tokenizer, lengths are estimated and the report says so.
  TempDir local;
  fs::path bare = rootWithCopy(local.path, [](const fs::path& folder) { fs::remove(folder / "tokenizer.json"); });
  auto r = validateIn(bare, rows, 24);
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_NE(doc.value("warning", "").find("No base model tokenizer was found, so token lengths are estimates"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(doc.contains("tokenizer"));
}

// A key that stands twice in a row leaves it unclear which value is meant.
TEST_F(Validate, ARowWithADuplicateKeyIsABadRowNamingTheKey) {
  const std::string rows =
      row("Lidl", kGoodAnswer) + "\n" +
      R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],)"
      R"("messages":[{"role":"user","content":"c"},{"role":"assistant","content":"d"}]})" "\n" +
      R"({"messages":[{"role":"user","content":"a","content":"b"},{"role":"assistant","content":"c"}]})" "\n";
  auto r = validate(rows, 256);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["valid"], 1);
  EXPECT_EQ(doc["dropped"], json({{"duplicate_key", 2}}));
  ASSERT_EQ(doc["bad_rows"].size(), 2u) << doc.dump(2);
  EXPECT_EQ(doc["bad_rows"][0]["message"],
            "line 2 has the key \"messages\" twice in one object, so it is not clear which one is meant");
  EXPECT_EQ(doc["bad_rows"][1]["message"],
            "line 3 has the key \"content\" twice in one object, so it is not clear which one is meant");
}

// A file of many broken lines reports the first of them and counts the rest,
// in a report that stays small; a line that is not UTF-8 is called that, and
// a row of more turns than a row may hold is refused by name instead of
// being rendered turn after turn.
TEST_F(Validate, BadRowsAreNamedForWhatIsWrongAndCountedPastThoseListed) {
  json turns = json::array();
  for (int i = 0; i < 10000; ++i) turns.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "t"}});
  std::string rows = row("Lidl 14.03.2024 12,40 €", kGoodAnswer) + "\n" +
                     "{\"messages\":[{\"role\":\"user\",\"content\":\"caf\xE9\"}]}\n" +  // 2: Latin-1
                     json({{"messages", turns}}).dump() + "\n";                          // 3
  for (int i = 0; i < 300; ++i) rows += "{}\n";
  auto r = validate(rows, 512);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["total"], 303);
  EXPECT_EQ(doc["valid"], 1);
  EXPECT_EQ(doc["dropped"], json({{"not_utf8", 1}, {"too_many_turns", 1}, {"no_messages", 300}}));
  ASSERT_EQ(doc["bad_rows"].size(), 100u);
  EXPECT_EQ(doc["bad_rows_more"], 202);
  EXPECT_EQ(doc["bad_rows"][0]["message"], "line 2 is not UTF-8 text (at byte 43)");
  EXPECT_EQ(doc["bad_rows"][1]["message"], "line 3 has 10000 messages, more than the 500 a row may hold");
  EXPECT_NE(doc.value("warning", "").find("302 of 303 rows will be dropped"), std::string::npos) << doc.dump(2);
  EXPECT_LT(r.out.size(), 32u * 1024) << "the report grows with the broken lines";
}

// The ready count, the one-line summary, "ok" and the warning say one thing:
// why a file is not ready is always among them, and a length past the model's
// context is refused as a run refuses it.
TEST_F(Validate, TheReadyCountTheSummaryAndOkSayOneThing) {
  const int64_t context = json::parse(readText(model / "config.json"))["max_position_embeddings"];
  std::string longAnswer;
  for (int i = 0; i < 400; ++i) longAnswer += "receipt line " + std::to_string(i) + " ";
  std::string mixed;
  for (int i = 0; i < 9; ++i) mixed += row("input " + std::to_string(i), kGoodAnswer) + "\n";
  mixed += json({{"messages", json::array({{{"role", "user"}, {"content", "plain"}},
                                           {{"role", "assistant"}, {"content", kGoodAnswer}}})}}).dump() + "\n";
  const std::string oneOfThree = row("input", kGoodAnswer) + "\n{not json\n{also not json\n";
  struct Case {
    const char* name;
    std::string rows;
    int64_t seqMax;
    int valid;
    bool ok;
    std::vector<std::string> summarySays, warningSays;
  };
  const Case cases[] = {
      {"rows that disagree on a system turn", mixed, 512, 0, false, {"0 of 10 rows ready"}, {"system turn"}},
      {"fewer than half of the rows ready", oneOfThree, 512, 1, false,
       {"1 of 3 rows ready: fewer than half of the rows can be trained on"}, {"Fewer than half of the rows"}},
      {"a length past the model's context", row("input", kGoodAnswer) + "\n", context + 88, 0, false,
       {"0 of 1 row ready: the sequence length of " + std::to_string(context + 88) +
        " is longer than the model's context of " + std::to_string(context) + " tokens"},
       {"a run refuses it: use at most " + std::to_string(context)}},
      {"a row cut at the context, not at the longer length asked", row("input", longAnswer) + "\n", context * 2, 0,
       false, {"the sequence length of " + std::to_string(context * 2) + " is longer than the model's context"}, {}},
      {"a length within the context", row("input", kGoodAnswer) + "\n", context, 1, true,
       {"1 of 1 row ready, all within " + std::to_string(context) + " tokens"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.rows, int(c.seqMax));
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["valid"], c.valid);
    EXPECT_EQ(doc["ok"], c.ok);
    const std::string warning = doc.value("warning", "");
    for (const auto& part : c.warningSays) EXPECT_NE(warning.find(part), std::string::npos) << warning;
    auto text = runTool({"validate", (tmp.path / "data.jsonl").string(), "--seq-max", std::to_string(c.seqMax)},
                        {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    ASSERT_TRUE(text.exited) << text.err;
    for (const auto& part : c.summarySays) EXPECT_NE(text.out.find(part), std::string::npos) << text.out;
    if (c.seqMax <= context) continue;
    // No row is said to be cut at a length the model never reads.
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')).find(std::to_string(c.seqMax) + " tokens"), std::string::npos)
        << text.out;
    for (const auto& bad : doc["bad_rows"])
      EXPECT_EQ(bad["message"].get<std::string>().find(std::to_string(c.seqMax)), std::string::npos) << bad.dump();
  }
}

// A row longer than the model's context fits no length: a run leaves it out,
// so the check drops it by name and offers the rest the length that holds
// them, counting only their answers as cut.
TEST_F(Validate, ARowPastTheContextIsDroppedAndTheRestGetTheirLength) {
  const int64_t context = json::parse(readText(model / "config.json"))["max_position_embeddings"];
  std::string huge, medium;
  for (int i = 0; i < 2000; ++i) huge += "receipt line " + std::to_string(i) + " ";
  for (int i = 0; i < 8; ++i) medium += "receipt line " + std::to_string(i) + " ";
  auto r = validate(row("hi", "ok") + "\n" + row("hi", medium) + "\n" + row("hi", huge) + "\n", 24);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["answers_cut"], 1) << doc.dump(2);
  EXPECT_EQ(doc["dropped"], json({{"answer_cut", 1}, {"past_context", 1}})) << doc.dump(2);
  const int64_t rest = doc["tokens_max"];
  EXPECT_GT(rest, 24);
  EXPECT_LE(rest, context);
  const std::string warning = doc.value("warning", "");
  EXPECT_NE(warning.find("1 of 3 rows will be dropped: line 3 is "), std::string::npos) << warning;
  EXPECT_NE(warning.find(" tokens long, more than the " + std::to_string(context) + " tokens the model reads"),
            std::string::npos)
      << warning;
  const std::string holds = "train with a sequence length of " +
                            std::to_string(std::min<int64_t>(context, (rest + 31) / 32 * 32)) + " tokens";
  EXPECT_NE(warning.find(holds), std::string::npos) << warning;
}

// When no row of a file can be trained on, the warning names the file: a run
// reads a training and a held-out file, and the user must know which one.
TEST_F(Validate, NoRowThatCanBeTrainedOnNamesTheFile) {
  std::string huge;
  for (int i = 0; i < 2000; ++i) huge += "receipt line " + std::to_string(i) + " ";
  auto r = validate(row("hi", huge) + "\n" + row(huge, "ok") + "\n", 64);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["valid"], 0) << doc.dump(2);
  const std::string warning = doc.value("warning", "");
  EXPECT_EQ(warning.rfind("No row of " + base::pathForMessage(tmp.path / "data.jsonl") + " can be trained on: line 1 is ",
                          0),
            0u)
      << warning;
}

// A file that is one JSON document, not a row a line, is told what it is and
// what the check reads, with no count of its lines as broken rows; content
// written as a list of parts is named as such.
TEST_F(Validate, AFileThatIsOneJsonDocumentIsToldWhatTheCheckReads) {
  json list = json::array();
  for (int i = 0; i < 50; ++i) list.push_back(json::parse(row("input " + std::to_string(i), kGoodAnswer)));
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;
  };
  const Case cases[] = {
      {"a pretty-printed list of rows", list.dump(2) + "\n",
       "This file is one JSON document holding 50 rows, and the check reads one example per line (JSON Lines)"},
      {"the list on one line", list.dump(), "one JSON document holding 50 rows"},
      {"one row spread over lines", json::parse(row("input", kGoodAnswer)).dump(2), "one JSON document holding one row"},
      // Rows wrapped in an object are counted where they can be seen, on
      // one line as on many.
      {"rows wrapped in an object", json{{"rows", list}}.dump(2) + "\n",
       "This file is one JSON document holding 50 rows in its \"rows\" list, and the check reads one example per line"},
      {"rows wrapped in an object on one line", json{{"rows", list}}.dump(),
       "one JSON document holding 50 rows in its \"rows\" list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.bytes, 512);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["total"], 1);
    EXPECT_EQ(doc["valid"], 0);
    EXPECT_FALSE(doc["ok"]);
    EXPECT_EQ(doc["dropped"], json({{"json_document", 1}}));
    EXPECT_EQ(doc.value("warning", ""), doc.value("warning", "").substr(0, doc.value("warning", "").find('.') + 1))
        << "one sentence";
    EXPECT_NE(doc.value("warning", "").find(c.says), std::string::npos) << doc.dump(2);
    EXPECT_EQ(doc.value("warning", "").find("line 1"), std::string::npos) << doc.dump(2);
    EXPECT_EQ(doc.value("warning", "").find("more"), std::string::npos) << doc.dump(2);
  }

  // A line of blanks is no line of a document, nor a row: one good row with
  // blanks after it is a file of one ready row.
  for (const std::string blanks : {"   \n", "\t \r\n", "\n  "}) {
    auto r = validate(row("input", kGoodAnswer) + "\n" + blanks, 512);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["total"], 1) << doc.dump(2);
    EXPECT_EQ(doc["valid"], 1) << doc.dump(2);
    EXPECT_TRUE(doc["ok"]) << doc.dump(2);
  }

  const std::string parts =
      R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"{}"}]}]})";
  auto r = validate(parts + "\n", 512);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(json::parse(r.out)["bad_rows"][0]["message"].get<std::string>().find(
                "line 1 message 2 has a list of parts as its \"content\"; a message's content must be text"),
            std::string::npos)
      << r.out;
}

// A file of another format is told what it is and what a row must look
// like, with its rows counted, not named by its first line only.
TEST_F(Validate, AFileOfAnotherFormatIsToldWhatItIs) {
  const std::string chatRow =
      "each line must be a chat row, {\"messages\": [{\"role\": \"user\", …}, {\"role\": \"assistant\", …}]}.";
  auto times = [](int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
  };
  // 30 rows as UTF-16 (little-endian, with its byte order mark, CR LF ends).
  std::string utf16 = "\xff\xfe";
  for (char c : times(30, row("in", "out"))) {
    if (c == '\n') utf16 += std::string("\r\0", 2);
    utf16 += c;
    utf16 += '\0';
  }
  std::string bigEndian;
  for (size_t i = 2; i + 1 < utf16.size(); i += 2) bigEndian += std::string{utf16[i + 1], utf16[i]};
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;
    int total;
  } cases[] = {
      {"alpaca", times(12, R"({"instruction":"Track it","input":"FedEx 123","output":"{}"})"),
       "These rows hold \"instruction\", \"input\" and \"output\": " + chatRow, 12},
      {"prompt and completion", times(5, R"({"prompt":"Track it","completion":"{}"})"),
       "These rows hold \"prompt\" and \"completion\": " + chatRow, 5},
      {"sharegpt", times(3, R"({"conversations":[{"from":"human","value":"hi"},{"from":"gpt","value":"yo"}]})"),
       "These rows hold \"conversations\" (with \"from\" and \"value\" in each turn): " + chatRow, 3},
      {"csv", "input,answer\n" + times(7, "Track my parcel,\"{}\""),
       "This file looks like comma-separated text (CSV): " + chatRow, 7},
      {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + "\x03\xff", "This file is compressed (gzip): unpack it first.", 1},
      {"utf16", utf16, "This file is UTF-16 text: save it as UTF-8.", 30},
      {"utf16 without a byte order mark", utf16.substr(2), "This file is UTF-16 text: save it as UTF-8.", 30},
      {"utf16 big-endian without a byte order mark", bigEndian, "This file is UTF-16 text: save it as UTF-8.", 30},
      {"xz", std::string("\xfd" "7zXZ\0\0\x04\xe6", 9), "This file is compressed (xz): unpack it first.", 1},
      {"bzip2", "BZh91AY&SY\x01\x02", "This file is compressed (bzip2): unpack it first.", 1},
      {"zstd", std::string("\x28\xb5\x2f\xfd\x04\x00", 6), "This file is compressed (zstd): unpack it first.", 1},
      {"tsv", "input\tanswer\n" + times(7, "Track my parcel\t{}"),
       "This file looks like tab-separated text (TSV): " + chatRow, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.bytes, 256);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc.value("warning", ""), c.says);
    EXPECT_EQ(doc["total"], c.total);
    EXPECT_EQ(doc["valid"], 0);
  }
  // Lines not UTF-8 among chat rows are named, and the encoding said once.
  std::string latin = times(3, row("in", "out")) + row("cafe", "out") + "\n";
  latin.replace(latin.find("cafe"), 4, "caf\xe9");
  auto r = validate(latin, 256);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  const std::string warning = json::parse(r.out).value("warning", "");
  EXPECT_NE(warning.find("line 4 is not UTF-8 text"), std::string::npos) << warning;
  EXPECT_NE(warning.find("save the file as UTF-8"), std::string::npos) << warning;

  // A turn's "weight" is not read, and the check says so once.
  std::string weighted = row("in", "out");
  weighted.replace(weighted.rfind("}]}"), 3, R"(,"weight":0}]})");
  auto w = validate(weighted + "\n" + weighted + "\n", 256);
  ASSERT_TRUE(w.exited && w.status == 0) << w.err;
  const std::string says = json::parse(w.out).value("warning", "");
  EXPECT_EQ(says, "The \"weight\" key of a message is not read: every assistant turn is trained on.") << says;
}

// Rows whose turns are out of order (two user turns, or two assistant
// turns, in a row) are trained as written, and the check says so once.
TEST_F(Validate, TurnsOutOfOrderAreSaidOnce) {
  auto turns = [](std::vector<std::pair<const char*, const char*>> list) {
    json messages = json::array({{{"role", "system"}, {"content", "S"}}});
    for (const auto& [role, content] : list) messages.push_back({{"role", role}, {"content", content}});
    return json{{"messages", messages}}.dump() + "\n";
  };
  const std::string twice = turns({{"user", "hi"}, {"user", "room 4"}, {"assistant", "ok"}, {"assistant", "{}"}});
  struct Case {
    const char* name;
    std::string rows;
    std::string says;  // "" when nothing is said
  } cases[] = {
      {"in order", turns({{"user", "hi"}, {"assistant", "which?"}, {"user", "4"}, {"assistant", "{}"}}) + row("in", "out") + "\n", ""},
      {"one", row("in", "out") + "\n" + twice,
       "1 row has two turns of one role in a row (line 2): it is trained as written, every assistant turn as an answer."},
      {"three", twice + row("in", "out") + "\n" + twice + twice,
       "3 rows have two turns of one role in a row (line 1 first): they are trained as written, every assistant turn "
       "as an answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.rows, 256);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    const std::string warning = json::parse(r.out).value("warning", "");
    if (c.says.empty()) EXPECT_EQ(warning.find("two turns of one role"), std::string::npos) << warning;
    else EXPECT_NE(warning.find(c.says), std::string::npos) << warning;
  }
}

// The check measures a multi-turn row by its answer, the last assistant
// turn, as the trainer does: a row whose first reply fits the length but
// whose answer starts past it is dropped, named with where that answer starts.
TEST_F(Validate, AMultiTurnRowIsMeasuredByItsLastAnswer) {
  std::string opening;
  for (int i = 0; i < 6; ++i) opening += "we are a big team and need a quiet room with a whiteboard ";
  const std::string turns =
      json{{"messages", json::array({{{"role", "system"}, {"content", "S"}},
                                     {{"role", "user"}, {"content", "room for 3"}},
                                     {{"role", "assistant"}, {"content", "Which room?"}},
                                     {{"role", "user"}, {"content", opening}},
                                     {{"role", "assistant"}, {"content", R"({"room":"Oak","people":3})"}}})}}
          .dump();
  auto whole = validate(turns + "\n", 512);
  ASSERT_TRUE(whole.exited && whole.status == 0) << whole.err;
  const int64_t longest = json::parse(whole.out)["tokens_max"];
  ASSERT_GT(longest, 64);
  auto r = validate(turns + "\n" + row("in", "out") + "\n", 64);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["valid"], 1) << doc.dump();
  EXPECT_EQ(doc["answers_cut"], 0);
  EXPECT_EQ(doc["dropped"], (json{{"answer_past_limit", 1}}));
  ASSERT_FALSE(doc["bad_rows"].empty()) << doc.dump();
  const std::string message = doc["bad_rows"][0]["message"];
  EXPECT_NE(message.find("line 1 is " + std::to_string(longest) + " tokens long: its answer would start at token "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(", past the limit of 64"), std::string::npos) << message;
}

// An answer that is a JSON array of records is named by line as the array
// it is, as a fenced record is; a list of other values stays a list.
TEST_F(Validate, AnArrayOfRecordsIsNamedAsAnArray) {
  fs::path schema = fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml";
  struct Case {
    std::string answer;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"[" + std::string(kGoodAnswer) + "]", "the answer is a JSON array of records: write one record alone"},
      {"[" + std::string(kGoodAnswer) + "," + std::string(kGoodAnswer) + "]",
       "the answer is a JSON array of records: write one record alone"},
      {"[1,2]", "the answer is list, not a JSON object"},
  };
  std::string rows = row("input", kGoodAnswer) + "\n";
  for (const auto& c : cases) rows += row("input", c.answer) + "\n";
  auto r = validate(rows, 512, schema);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  json report = json::parse(r.out)["schema"];
  std::vector<std::string> problems = report["problems"];
  ASSERT_EQ(problems.size(), cases.size()) << report.dump(2);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(problems[i], "line " + std::to_string(i + 2) + ": " + cases[i].problem) << report.dump(2);
}
