// The three writing tasks send the exact prompts, budgets and schemas, and
// read replies as they are specified, against a scripted backend.
#include "AssistantTestSupport.h"
#include "assistant/ContractSchema.h"
#include "assistant/JsonText.h"
#include "assistant/RemoteCritic.h"

using namespace testsupport;
using assistant::AssistantRequest;
using assistant::GuidePlan;
using assistant::KnowledgePacks;
using assistant::RemoteCritic;
using assistant::Result;

namespace {

// The contract shared by the input and answer tests. The slash in the second description shows
// where text is JSON-escaped: it stays "Amount/paid" in the plain field list of the input prompt
// and becomes "Amount\/paid" in the contract JSON of the answer prompt.
GuidePlan::OutputSchema receipt() {
  // Only this field has an evidence rule, so the prompt must write an "evidence" key for it and
  // leave the key out for the other one.
  GuidePlan::OutputField vendor{"vendor", "string", true, "Shop name", std::nullopt, std::nullopt, "must_appear_in_input"};
  GuidePlan::OutputField total{"total", "number", true, "Amount/paid", std::nullopt, std::nullopt, std::nullopt};
  return {"Receipt", "Fields", {vendor, total}};
}

// Gives each test a fresh scripted backend and a critic that talks to it. A test queues a reply,
// calls one of the three helpers, then reads the outcome and the request that was sent.
class WritingTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    backend = std::make_shared<ScriptedBackend>();
    // Built here rather than as a plain member because the packs have to be installed before the
    // critic can be given them.
    critic.emplace(backend, KnowledgePacks(installTestPacks()));
  }
  // The latest request. At least one must have been sent, as back() on an empty list is undefined.
  const AssistantRequest& sent() const { return backend->requests.back(); }

  // Turns the callback form into a returned result: await supplies the done callback and hands
  // back what it was called with, either a value or an error.
  Result<GuidePlan::OutputSchema> suggest(const std::string& goal) {
    return await<GuidePlan::OutputSchema>([&](auto done) { critic->suggestOutputSchema(goal, done); });
  }
  // The defaults leave out the optional prompt blocks, so a test passes only those it is about.
  Result<RemoteCritic::Inputs> inputs(int count, const std::vector<std::string>& avoid = {}, const std::string& system = {},
                                      const std::optional<std::string>& guidance = std::nullopt,
                                      const std::string& goal = "Read receipts.") {
    return await<RemoteCritic::Inputs>(
        [&](auto done) { critic->generateInputs(goal, receipt(), count, avoid, system, guidance, done); });
  }
  Result<RemoteCritic::Answers> answers(const std::vector<std::string>& in, const std::string& system = {}) {
    return await<RemoteCritic::Answers>([&](auto done) { critic->extractAnswers("Read receipts.", receipt(), in, system, done); });
  }

  std::shared_ptr<ScriptedBackend> backend;
  std::optional<RemoteCritic> critic;
};

// The one message for every reply that arrives but cannot be used. A failure of the backend itself
// keeps its own text instead.
const char* kUnreadable = "Codex sent an answer Corvane couldn't read.";

}  // namespace

TEST_F(WritingTasks, ContractSuggestion) {
  // The prompt keeps the first 4000 characters: 3999 letters and one of the two accented ones. The
  // accented letter takes two bytes, so a cut at 4000 bytes would split it in half.
  std::string goal = std::string(3999, 'g') + "\u00e9\u00e9" + std::string(999, 'h');  // 5000 characters
  // The JSON is wrapped in a sentence and a code fence, which the reader has to look past.
  backend->say("Here it is:\n```json\n{\"output_schema\": {\"record_name\": \"R\", \"description\": \"d\", \"fields\": "
               "[{\"name\": \"a\", \"type\": \"string\", \"required\": true, \"description\": \"x\", \"values\": null, "
               "\"normalization\": null, \"evidence\": null}]}}\n```");
  auto got = suggest(goal);
  ASSERT_TRUE(got.ok()) << errorText(got);
  EXPECT_EQ(got.get().recordName, "R");
  ASSERT_EQ(got.get().fields.size(), 1u);

  EXPECT_EQ(sent().system,
            "Design the smallest useful structured output contract for an app task. Return only JSON.\n"
            "Use stable snake_case field names. Do not invent fields the app does not need. Types are\n"
            "string, number, bool, date, or enum. Enum fields must include their allowed values. Every\n"
            "field needs a plain-language description.");
  EXPECT_EQ(sent().user,
            "Task:\n" + std::string(3999, 'g') + "\u00e9" +
                "\n\nReturn {\"output_schema\":{\"record_name\":string,\"description\":string,\"fields\":[{\"name\":"
                "string,\"type\":string,\"required\":boolean,\"description\":string,\"values\":array|null,"
                "\"normalization\":string|null,\"evidence\":string|null}]}}");
  EXPECT_TRUE(sent().wantsJSON);
  // No temperature is asked for, which is different from asking for zero.
  EXPECT_EQ(sent().temperature, std::nullopt);
  EXPECT_EQ(sent().maxTokens, 3000);
  // Compared as text, so the order of the keys in the schema counts too.
  EXPECT_EQ(sent().outputSchemaJSON, assistant::ContractSchema::suggestion().dump());

  // In turn: no fields, no record name, no output_schema key, and no JSON at all. None of them may
  // come back as a partly filled schema.
  for (const char* bad : {R"({"output_schema": {"record_name": "R", "description": "d", "fields": []}})",
                          R"({"output_schema": {"description": "d", "fields": []}})", R"({"other": 1})",
                          "I would suggest a vendor field."}) {
    backend->say(bad);
    EXPECT_EQ(errorText(suggest("g")), kUnreadable) << bad;
  }
  // An error from the backend reaches the caller word for word and is not replaced by the message
  // for unreadable replies.
  backend->failWith("Codex timed out while turn/start.");
  EXPECT_EQ(errorText(suggest("g")), "Codex timed out while turn/start.");
}

TEST_F(WritingTasks, InputWritingPrompt) {
  backend->say(R"({"inputs": ["a"]})");
  std::vector<std::string> avoid;
  // 55 existing inputs are more than the prompt lists. The slash goes into the last one because
  // the newest are the ones kept.
  for (int i = 1; i <= 55; ++i) avoid.push_back("receipt " + std::to_string(i) + (i == 55 ? " a/b" : ""));
  // The scripted reply holds one input though 20 are asked for; a short batch is still a success.
  ASSERT_TRUE(inputs(20, avoid, "Receipt to JSON.", std::string("More fuel receipts.")).ok());
  std::string listed = "[";
  // Only the last 40 are listed: 55 - 40 = 15 are dropped from the front, so the list begins at
  // 16. It is compact JSON, with the slash written as "\/".
  for (int i = 16; i <= 55; ++i) listed += std::string(i > 16 ? "," : "") + "\"receipt " + std::to_string(i) + (i == 55 ? " a\\/b" : "") + "\"";
  listed += "]";
  EXPECT_EQ(sent().system,
            "You write raw input material for a dataset. You do not answer it, label it, or explain\n"
            "it \u2014 you only write the thing the app will receive. Write what really turns up in this\n"
            "domain: vary length, wording, register, formatting and tidiness the way different\n"
            "sources actually differ. Some inputs must state only part of what the app looks for.\n"
            "Some must state none of it. Include awkward material \u2014 noise, typos, partial text,\n"
            "other formats \u2014 and near-misses that look in scope but are not. Never repeat yourself.");
  // The whole text is compared, so the order of the blocks is fixed as well: task, standing
  // instruction, fields, existing inputs, findings, and the count last.
  EXPECT_EQ(sent().user,
            "Task the app performs:\nRead receipts."
            "\n\nThe model will always be run under this standing instruction, so write inputs for a\n"
            "world where it holds. If it names categories, options or rules, your inputs should be\n"
            "ones those actually apply to:\nReceipt to JSON."
            "\n\nFor context only, the app will later try to find these things in your inputs. Do NOT\n"
            "write your inputs so that each one conveniently contains all of them \u2014 a realistic\n"
            "share must be missing some, and some must be missing all:\nvendor: Shop name\ntotal: Amount/paid"
            "\n\nInputs that already exist. Do not repeat or lightly reword any of them:\n" +
                listed +
                "\n\nA previous batch was reviewed. Take these findings into account:\nMore fuel receipts."
                "\n\nWrite exactly 20 inputs as {\"inputs\":[string]}.");
  EXPECT_EQ(sent().maxTokens, 8000);
  EXPECT_EQ(sent().outputSchemaJSON, assistant::ContractSchema::inputs().dump());
}

TEST_F(WritingTasks, InputWritingBlocksComeAndGo) {
  // Each case pairs the optional arguments with the prompt blocks they should bring in. The second
  // row sits on the edge: a system text of one space and a guidance that is present but empty both
  // still produce their block, so neither is trimmed or tested for content first.
  struct Case {
    std::vector<std::string> avoid;
    std::string system;
    std::optional<std::string> guidance;
    bool avoidBlock, systemBlock, guidanceBlock;
  } cases[] = {
      {{}, "", std::nullopt, false, false, false},
      {{"x"}, " ", std::string(), true, true, true},
  };
  for (const Case& c : cases) {
    backend->say(R"({"inputs": ["a"]})");
    ASSERT_TRUE(inputs(3, c.avoid, c.system, c.guidance).ok());
    // Refers into the backend's list of requests, so it is read before the next round sends
    // another one.
    const std::string& user = sent().user;
    EXPECT_EQ(user.find("Inputs that already exist") != std::string::npos, c.avoidBlock);
    EXPECT_EQ(user.find("standing instruction") != std::string::npos, c.systemBlock);
    EXPECT_EQ(user.find("A previous batch was reviewed. Take these findings into account:\n") != std::string::npos,
              c.guidanceBlock);
    // The closing line stays, set off by a blank line, whichever blocks come before it.
    EXPECT_NE(user.find("\n\nWrite exactly 3 inputs"), std::string::npos);
  }
}

TEST_F(WritingTasks, InputWritingReplies) {
  // Pushed as a whole reply instead of through say, so that it can carry the latency of 40 checked
  // below.
  backend->replies.push_back({std::string(R"(```json
{"inputs": ["  padded text \n", 3, "", "plain", "plain"]}
```)"), "", std::nullopt, 40});
  auto got = inputs(5);
  ASSERT_TRUE(got.ok()) << errorText(got);
  // Texts are trimmed, and the number and the empty string are dropped without failing the reply.
  // The repeated "plain" stays, so removing duplicates is not done at this step.
  EXPECT_EQ(got.get().inputs, (std::vector<std::string>{"padded text", "plain", "plain"}));
  EXPECT_EQ(got.get().model, "codex:chatgpt");
  EXPECT_EQ(got.get().latencyMS, 40);
  // Nothing usable once blanks and non-strings are dropped, a string where the list belongs, a
  // bare list without its object, and no JSON.
  for (const char* bad : {R"({"inputs": [1, " ", null]})", R"({"inputs": "a"})", R"(["a"])", "no"}) {
    backend->say(bad);
    EXPECT_EQ(errorText(inputs(5)), kUnreadable) << bad;
  }
}

TEST_F(WritingTasks, AnswerFillingPrompt) {
  backend->say(R"({"answers": [{"input_index": 0, "answer": {"vendor": "A"}}]})");
  // Only one of the two inputs is answered in the reply, and that is accepted.
  ASSERT_TRUE(answers({"BP 51.36", "Shell"}, "Receipt to JSON.").ok());
  EXPECT_EQ(sent().system,
            "You perform one task: read an input and return the contract filled in from that input.\n"
            "Use only what the input itself says. Never use outside knowledge, never infer a value\n"
            "the text does not support, and never carry anything over from another input. If the\n"
            "input does not state a field, that field's value is an empty string \u2014 an empty answer\n"
            "is correct and expected, and inventing a plausible value instead is the one thing you\n"
            "must not do. Keep every text value at or under 128\n"
            "characters: the app decodes these answers under that hard limit, so a longer one could\n"
            "never be produced at run time. When a field has more detail than fits, keep the part\n"
            "the input states most plainly and drop the rest rather than running over.\n"
            "Return an answer for every input, tagged with its number.");
  // In the contract JSON the outer keys are in alphabetical order while the keys of a field keep
  // the order name, type, required, description, evidence. Keys without a value are left out
  // rather than written as null. Inputs are numbered from 0, the number the answers must return.
  EXPECT_EQ(sent().user,
            "Task:\nRead receipts."
            "\n\nStanding instruction the model always runs under. Treat it as given, and use anything\n"
            "it states \u2014 categories, options, rules \u2014 as available to you:\nReceipt to JSON."
            "\n\nContract to fill:\n"
            R"({"description":"Fields","fields":[{"name":"vendor","type":"string","required":true,"description":"Shop name","evidence":"must_appear_in_input"},{"name":"total","type":"number","required":true,"description":"Amount\/paid"}],"record_name":"Receipt"})"
            "\n\nInputs (2, numbered from 0):\n[0]\nBP 51.36\n\n[1]\nShell"
            "\n\nReturn {\"answers\":[{\"input_index\":number,\"answer\":object}]} with one entry per input.");
  EXPECT_EQ(sent().maxTokens, 12000);
  // Unlike the schemas of the other two tasks, this one is built from the contract, so it changes
  // with the fields asked for.
  EXPECT_EQ(sent().outputSchemaJSON, assistant::jsontext::compact(assistant::ContractSchema::extraction(receipt())));

  // The same call without a system text must leave out the whole standing instruction block,
  // heading included.
  backend->say(R"({"answers": [{"input_index": 0, "answer": {"vendor": "A"}}]})");
  ASSERT_TRUE(answers({"x"}).ok());
  EXPECT_EQ(sent().user.find("Standing instruction"), std::string::npos);
}

TEST_F(WritingTasks, AnswerFillingReplies) {
  // Three inputs make 0 to 2 the valid indexes, and the first entry for an index wins. Index 2
  // gives "C" and its repeat is dropped, as are 3, -1, 1e300 and the index sent as text. The bare
  // string gives no example but still claims index 0, so the later object for 0 is dropped too.
  // Index 1.7 is cut down to 1, and an array is accepted as an answer.
  backend->say(R"({"answers": [
      {"input_index": 2, "answer": {"vendor": "C", "total": 3}},
      {"input_index": 2, "answer": {"vendor": "again"}},
      {"input_index": 3, "answer": {"vendor": "out of range"}},
      {"input_index": -1, "answer": {"vendor": "negative"}},
      {"input_index": 1e300, "answer": {"vendor": "huge"}},
      {"input_index": "0", "answer": {"vendor": "index as text"}},
      {"input_index": 0, "answer": "a bare string"},
      {"input_index": 0, "answer": {"vendor": "claimed already"}},
      {"input_index": 1.7, "answer": [1, "a/b"]}]})");
  auto got = answers({"in0", "in1", "in2"});
  ASSERT_TRUE(got.ok()) << errorText(got);
  ASSERT_EQ(got.get().examples.size(), 2u);
  // Examples follow the order of the reply, not of the inputs: "in2" was answered first.
  EXPECT_EQ(got.get().examples[0].input, "in2");
  // The answer is written out again as compact JSON with sorted keys, so "total" now comes before
  // "vendor".
  EXPECT_EQ(got.get().examples[0].answerJSON, R"({"total":3,"vendor":"C"})");
  EXPECT_EQ(got.get().examples[1].input, "in1");
  EXPECT_EQ(got.get().examples[1].answerJSON, R"([1,"a\/b"])");
  EXPECT_NE(got.get().examples[0].id, got.get().examples[1].id);
  EXPECT_EQ(got.get().model, "test-model");

  // An entry that is not an object spoils the whole reply, even next to a good one. An index out
  // of range is only skipped, but here that leaves no example at all, which is also an error.
  for (const char* bad : {R"({"answers": [{"input_index": 0, "answer": {}}, 5]})",
                          R"({"answers": [{"input_index": 9, "answer": {}}]})", R"({"answers": {}})"}) {
    backend->say(bad);
    EXPECT_EQ(errorText(answers({"in0"})), kUnreadable) << bad;
  }

  // With no inputs there is nothing to ask: the result is an empty success and the count of
  // requests must not move.
  size_t before = backend->requests.size();
  auto none = answers({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.get().examples.empty());
  // No reply was there to name a model, so this is the critic's own name for it.
  EXPECT_EQ(none.get().model, "codex:chatgpt");
  EXPECT_EQ(none.get().latencyMS, 0);
  EXPECT_EQ(backend->requests.size(), before);
}

TEST(RemoteCriticEntry, AMissingPackFolderStopsItBeforeAnyRequest) {
  fs::path empty = scratch("resources");
  assistant::host().resources = empty;
  // Set to a subfolder so that the path in the message tells which root was searched: it must
  // contain "core".
  assistant::host().coreToolRoot = [empty] { return empty / "core"; };
  auto backend = std::make_shared<ScriptedBackend>();
  try {
    RemoteCritic critic(backend);
    // Reached only if the constructor did not throw.
    FAIL() << "made an entry without packs";
  } catch (const KnowledgePacks::PackError& e) {
    EXPECT_EQ(std::string(e.what()), "Assistant knowledge pack missing: " + (empty / "core/assistant/packs/VERSION").string());
  }
  assistant::host().coreToolRoot = nullptr;
  assistant::host().resources.reset();
}

TEST_F(WritingTasks, AReplyNestedTooDeepIsRefusedNamingTheTask) {
  // Reading such a reply copies and rewrites it by recursion; 300,000 levels
  // used to end the process. The bound is 512 levels.
  const std::string tooDeep = " from Codex: it nests more than 512 levels deep.";
  // 512 is already too deep because the arrays sit inside the reply's own objects and lists:
  // within the answers reply four levels surround them, which makes 516. The larger depths check
  // that the refusal itself does not run out of stack.
  for (size_t depth : {size_t{512}, size_t{100000}, size_t{300000}}) {
    const std::string deep = nestedArrays(depth);
    backend->say("{\"output_schema\":{\"record_name\":\"R\",\"description\":\"d\",\"fields\":[{\"name\":\"a\",\"type\":"
                 "\"string\",\"required\":true,\"description\":\"x\",\"values\":" + deep + "}]}}");
    // Each task puts its own name in front of the shared ending, so the three messages are checked
    // separately.
    EXPECT_EQ(errorText(suggest("Read receipts.")),
              "Corvane refused the output schema it suggested for this task" + tooDeep) << depth;
    backend->say("{\"inputs\":[\"one\"," + deep + "]}");
    EXPECT_EQ(errorText(inputs(2)), "Corvane refused the example inputs it wrote for this task" + tooDeep) << depth;
    backend->say("{\"answers\":[{\"input_index\":0,\"answer\":{\"a\":" + deep + "}}]}");
    EXPECT_EQ(errorText(answers({"x"})), "Corvane refused the answers it filled in for the example inputs" + tooDeep)
        << depth;
  }
  // Within the bound the reply is read as before.
  backend->say("{\"answers\":[{\"input_index\":0,\"answer\":{\"a\":" + nestedArrays(508) + "}}]}");
  auto got = answers({"x"});
  ASSERT_TRUE(got.ok()) << errorText(got);
  EXPECT_EQ(got.get().examples.at(0).answerJSON, "{\"a\":" + nestedArrays(508) + "}");
}
