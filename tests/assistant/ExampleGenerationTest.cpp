// Example generation over a scripted backend: passes, rejection of repeats
// and bad rows, retries, giving up, the published results and the file rows.
#include "AssistantTestSupport.h"
#include "assistant/ExampleGenerationModel.h"

using namespace testsupport;
using assistant::ChatRow;
using assistant::ExampleGenerationModel;
using assistant::GeneratedExample;
using assistant::GuidePlan;
using State = ExampleGenerationModel::State;

namespace {

// Both fields are required and tied to the input, so a row can fail for a missing field, for a
// wrong type, or for a value that its input does not contain.
GuidePlan::OutputSchema receipt() {
  GuidePlan::OutputField vendor{"vendor", "string", true, "Shop", std::nullopt, std::nullopt, "must_appear_in_input"};
  GuidePlan::OutputField total{"total", "number", true, "Paid", std::nullopt, std::nullopt, "must_appear_in_input"};
  return {"Receipt", "", {vendor, total}};
}

// input(1) is "Shop1 receipt number 7 total 1.50" and answer(1) is Shop1 with 1.5, so a matching
// pair passes the checks. Two different numbers share only the words "receipt number total", too
// few to count as near-duplicates.
std::string input(int n) { return "Shop" + std::to_string(n) + " receipt number " + std::to_string(n * 7) + " total " + std::to_string(n) + ".50"; }
json answer(int n) { return {{"vendor", "Shop" + std::to_string(n)}, {"total", n + 0.5}}; }

std::string inputsReply(const std::vector<std::string>& inputs) { return json{{"inputs", inputs}}.dump(); }

// Answers for the inputs sent, in order, from `answers` (null: no entry).
std::string answersReply(const std::vector<json>& answers) {
  json list = json::array();
  // The index is the place among the inputs sent for answering, not among those the model wrote:
  // inputs rejected earlier have no number. A null entry leaves its index out and does not shift
  // the later ones.
  for (size_t i = 0; i < answers.size(); ++i)
    if (!answers[i].is_null()) list.push_back({{"input_index", i}, {"answer", answers[i]}});
  return json{{"answers", list}}.dump();
}

// One pass that writes inputs `from`..`to` and answers all of them correctly.
void goodPass(ScriptedBackend& backend, int from, int to) {
  std::vector<std::string> inputs;
  std::vector<json> answers;
  for (int n = from; n <= to; ++n) {
    inputs.push_back(input(n));
    answers.push_back(answer(n));
  }
  // A pass makes two requests, inputs first and then answers, and the backend replies in the order
  // scripted. Swapping these two lines would hand the answers to the wrong request.
  backend.say(inputsReply(inputs));
  backend.say(answersReply(answers));
}

// One model and one backend serve the whole test, so replies left unused by one run are still
// queued for the next.
class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installTestPacks();
    backend = std::make_shared<ScriptedBackend>();
  }
  // host() is shared by all tests, so the resource folder is cleared here to keep one test's
  // setting from reaching the next.
  void TearDown() override { assistant::host().resources.reset(); }
  void run(int count, const std::vector<GeneratedExample>& seed = {}, GuidePlan::OutputSchema schema = receipt()) {
    model.generate("Read receipts.", schema, count, seed, std::nullopt, "Receipt to JSON.", backend);
    ASSERT_TRUE(spinUntil([&] { return !model.isRunning(); }));
  }
  // Keeps the order of rejection, which lets a test check that input checks come before answer
  // checks.
  std::vector<std::string> rejectionReasons() const {
    std::vector<std::string> out;
    for (const auto& r : model.rejected()) out.push_back(r.reason);
    return out;
  }
  std::shared_ptr<ScriptedBackend> backend;
  ExampleGenerationModel model;
};

}  // namespace

TEST_F(Generation, ACountOfZeroOrLessMakesNoRequest) {
  for (int count : {0, -3}) {
    run(count);
    // Nothing to do counts as success: an empty batch with placeholder values, since no reply has
    // named a model or taken any time.
    EXPECT_EQ(model.state(), State::ready({{}, "unknown", 0}));
    EXPECT_TRUE(model.rejected().empty());
    EXPECT_TRUE(model.thinFields().empty());
  }
  EXPECT_TRUE(backend->requests.empty());
}

TEST_F(Generation, FillsTheSetInPassesOfTwenty) {
  GeneratedExample seedRow;
  seedRow.input = "Seed receipt from Aldi total 3.20";
  goodPass(*backend, 1, 20);
  // The second pass asks for 5 and gets 7 usable rows: the extra two are neither kept nor rejected.
  goodPass(*backend, 21, 27);
  // 25 rows take a pass of 20 and one of 5. Inputs 26 and 27 are surplus, so they must not appear
  // among the rejected rows.
  run(25, {seedRow});
  ASSERT_EQ(model.state().kind, State::Kind::ready) << model.state().message;
  ASSERT_NE(model.batch(), nullptr);
  const auto& batch = *model.batch();
  ASSERT_EQ(batch.examples.size(), 25u);
  EXPECT_EQ(batch.examples[0].input, input(1));
  EXPECT_EQ(batch.examples[24].input, input(25));
  EXPECT_EQ(batch.model, "test-model");
  // Two passes of two requests make four, at 7 each. The batch reports the sum and not the time of
  // the last request.
  EXPECT_EQ(batch.latencyMS, 4 * 7);
  EXPECT_TRUE(model.rejected().empty());

  // Requests 0 and 2 ask for inputs, 1 and 3 for answers.
  ASSERT_EQ(backend->requests.size(), 4u);
  EXPECT_NE(backend->requests[0].user.find("Write exactly 20 inputs"), std::string::npos);
  EXPECT_NE(backend->requests[0].user.find("[\"Seed receipt from Aldi total 3.20\"]"), std::string::npos);
  EXPECT_NE(backend->requests[2].user.find("Write exactly 5 inputs"), std::string::npos);
  // Seed inputs, then the accepted ones, are not to be repeated.
  EXPECT_NE(backend->requests[2].user.find("[\"Seed receipt from Aldi total 3.20\",\"" + input(1) + "\""), std::string::npos);
  // The closing bracket right after input(20) shows that the list of inputs to avoid ends with the
  // last accepted one.
  EXPECT_NE(backend->requests[2].user.find(input(20) + "\"]"), std::string::npos);
}

TEST_F(Generation, RejectsRepeatsAndBadRowsAndReplacesThem) {
  GeneratedExample seedRow;
  seedRow.input = input(100);
  // The second input repeats the seed row. The third has the same words as the first once case and
  // punctuation are ignored, hence the 100%. Inputs 1, 2, 3 and 4 go on to be answered.
  backend->say(inputsReply({input(1), input(100), "shop1 RECEIPT number 7 total 1.50!", input(2), input(3), input(4)}));
  // Matched by position to inputs 1 to 4: the first is right, the second is an array, the third
  // has a vendor and a total that input 3 does not contain, and the fourth lacks the total. One
  // row is kept, so the next pass needs three.
  backend->say(answersReply({answer(1), json::array({1, 2}), {{"vendor", "Nowhere"}, {"total", 9}}, {{"vendor", "Shop4"}}}));
  goodPass(*backend, 5, 7);
  run(4, {seedRow});
  ASSERT_EQ(model.state().kind, State::Kind::ready) << model.state().message;
  std::vector<std::string> inputs;
  for (const auto& e : model.batch()->examples) inputs.push_back(e.input);
  EXPECT_EQ(inputs, (std::vector<std::string>{input(1), input(5), input(6), input(7)}));
  // Inputs are judged before any answer is asked for, so their two reasons come first. A row with
  // two problems is one entry, joined by a semicolon.
  EXPECT_EQ(rejectionReasons(),
            (std::vector<std::string>{
                "input repeats an earlier example",
                "input is a near-duplicate of an earlier example (100% same words)",
                "answer is not a JSON object",
                "`vendor` = \"Nowhere\" is not supported by the input; `total` = 9 does not appear in the input",
                "missing field `total`",
            }));
  // The rejected text is kept as it was written, not in the form used for comparing.
  EXPECT_EQ(model.rejected()[1].input, "shop1 RECEIPT number 7 total 1.50!");
}

TEST_F(Generation, GivesUpAfterTwoPassesOfOnlyRepeats) {
  GeneratedExample seedRow;
  seedRow.input = input(1);
  for (int pass = 0; pass < 2; ++pass) backend->say(inputsReply({input(1), input(1) + " "}));
  run(20, {seedRow});
  // Two passes with two repeats each make the 4 dropped.
  EXPECT_EQ(model.state(), State::failed("Codex kept producing rows that failed Corvane's checks (4 dropped). Most "
                                         "common reason: input repeats an earlier example."));
  EXPECT_EQ(backend->requests.size(), 2u);  // no answer filling for a pass that kept nothing
  EXPECT_EQ(model.rejected().size(), 4u);
  EXPECT_TRUE(model.thinFields().empty());
}

TEST_F(Generation, OneRowAPassIsProgressButTheRunStillEnds) {
  // Each pass answers only its first input; the rest get no answer at all.
  for (int pass = 0; pass < 6; ++pass) {
    // Every number is new, so no input is ever rejected as a repeat and each pass adds exactly one
    // row.
    backend->say(inputsReply({input(pass * 2 + 1), input(pass * 2 + 2)}));
    backend->say(answersReply({answer(pass * 2 + 1)}));
  }
  run(20);
  // An input left without an answer is not a rejected row, so 0 are dropped and there is no reason
  // to name. The five rows gained do not make a batch: a run that falls short is failed.
  EXPECT_EQ(model.state(), State::failed("Codex kept producing rows that failed Corvane's checks (0 dropped). Most "
                                         "common reason: no rows were returned."));
  // The sixth scripted pass is never asked for, which shows that the run stops at its own limit
  // and not because the replies ran out.
  EXPECT_EQ(backend->requests.size(), 10u);  // five passes for a count of 20
}

TEST_F(Generation, TheMostCommonReasonCountsEachProblemOfARow) {
  // Two rows fail on both fields, one on the vendor only: the vendor problem wins.
  for (int pass = 0; pass < 2; ++pass) {
    int base = pass * 10;
    backend->say(inputsReply({input(base + 1), input(base + 2), input(base + 3)}));
    // In each pass the vendor is wrong three times and the total twice, so over two passes it is 6
    // against 4. Counting joined reasons instead would give the pair of problems 4 and the vendor
    // alone 2, and the wrong text would win.
    backend->say(answersReply({{{"vendor", 1}, {"total", "x"}}, {{"vendor", 2}, {"total", "y"}}, {{"vendor", 3}, {"total", base + 3.5}}}));
  }
  run(5);
  EXPECT_EQ(model.state().message, "Codex kept producing rows that failed Corvane's checks (6 dropped). Most common "
                                   "reason: `vendor` should be text.");
}

TEST_F(Generation, AnErrorEndsTheRunWithWhatWasRejectedSoFar) {
  GeneratedExample seedRow;
  seedRow.input = input(1);
  backend->say(inputsReply({input(1), input(2)}));
  // The inputs arrive but the request for answers fails. The repeat found before that must still
  // be listed afterwards.
  backend->failWith("Codex timed out while waiting for an answer.");
  run(3, {seedRow});
  EXPECT_EQ(model.state(), State::failed("Codex timed out while waiting for an answer."));
  EXPECT_EQ(rejectionReasons(), std::vector<std::string>{"input repeats an earlier example"});

  // The same model can run again after a failure. A reply without JSON ends the run at once and is
  // not retried as a bad pass.
  backend->say("no json here");
  run(3);
  EXPECT_EQ(model.state(), State::failed("Codex sent an answer Corvane couldn't read."));
}

TEST_F(Generation, MissingPacksFailBeforeAnyRequest) {
  fs::path empty = scratch("nothing");
  // Both places are pointed at the empty folder, so the packs cannot be found through either of
  // them.
  assistant::host().resources = empty;
  assistant::host().coreToolRoot = [empty] { return empty; };
  run(3);
  // TearDown clears only `resources`, so this hook has to be undone here or later tests would look
  // in the empty folder.
  assistant::host().coreToolRoot = nullptr;
  EXPECT_EQ(model.state(), State::failed("Assistant knowledge pack missing: " + (empty / "assistant/packs/VERSION").string()));
  EXPECT_TRUE(backend->requests.empty());
}

TEST_F(Generation, ACallWhileRunningIsIgnored) {
  goodPass(*backend, 1, 2);
  int finished = 0;
  QObject::connect(&model, &ExampleGenerationModel::finished, [&] { ++finished; });
  // Calls generate() directly, because run() would wait for the end and the second call would no
  // longer overlap.
  model.generate("Read receipts.", receipt(), 2, {}, std::nullopt, "", backend);
  model.generate("Something else.", receipt(), 50, {}, std::nullopt, "", backend);
  ASSERT_TRUE(spinUntil([&] { return !model.isRunning(); }));
  ASSERT_EQ(model.state().kind, State::Kind::ready) << model.state().message;
  EXPECT_EQ(model.batch()->examples.size(), 2u);
  EXPECT_EQ(backend->requests.size(), 2u);
  EXPECT_EQ(backend->requests[0].user.find("Something else."), std::string::npos);
  // The ignored call is neither queued nor answered with a signal of its own: only the first run
  // reports its end.
  EXPECT_EQ(finished, 1);
}

TEST_F(Generation, AContractNoAnswerCanMeetIsRefusedNamingTheField) {
  auto noValues = receipt();
  // An enum field with no values given can never be filled correctly, so every row would be
  // rejected. It is refused before any request is spent on it.
  noValues.fields.push_back({"category", "enum", true, "Kind", std::nullopt, std::nullopt, std::nullopt});
  run(5, {}, noValues);
  EXPECT_EQ(model.state().kind, State::Kind::failed);
  EXPECT_NE(model.state().message.find("\"category\""), std::string::npos) << model.state().message;

  auto twice = receipt();
  // The same field name twice cannot be met by one JSON object, so this contract is refused as
  // well.
  twice.fields.push_back(twice.fields[0]);
  run(5, {}, twice);
  EXPECT_EQ(model.state().kind, State::Kind::failed);
  EXPECT_NE(model.state().message.find("\"vendor\""), std::string::npos) << model.state().message;
  EXPECT_TRUE(backend->requests.empty());
}

TEST(ThinFields, FieldsEmptyInNineOfTenRows) {
  GuidePlan::OutputSchema contract{"", "", {}};
  for (const char* name : {"nine", "eight", "filled", "blank"})
    contract.fields.push_back({name, "string", true, "", std::nullopt, std::nullopt, std::nullopt});
  std::vector<GeneratedExample> rows;
  for (int i = 0; i < 10; ++i) {
    // Zero, false and an empty array count as filled, so "filled" is never reported. A string of
    // only white space counts as empty.
    json a = {{"filled", i % 3 == 0 ? json(0) : i % 3 == 1 ? json(false) : json::array()}, {"blank", " \n "}};
    if (i == 0) a["nine"] = "x";
    // A null value and a missing key are both empty. "eight" is empty in 8 of 10 rows and stays
    // below the limit; "nine" is empty in 9 of 10 and just reaches it.
    if (i < 2) a["eight"] = "y";
    else a["eight"] = nullptr;
    rows.push_back({QUuid::createUuid(), "in", a.dump()});
  }
  using Thin = ExampleGenerationModel::ThinField;
  EXPECT_EQ(ExampleGenerationModel::thinFields(rows, contract), (std::vector<Thin>{{"nine", 9, 10}, {"blank", 10, 10}}));
  // A row that does not parse counts in the total only.
  rows.back().answerJSON = "not json";
  // With the last row unreadable, "nine" is empty in 8 of 10 and drops out, while "blank" has 9 of
  // 10 and stays.
  EXPECT_EQ(ExampleGenerationModel::thinFields(rows, contract), (std::vector<Thin>{{"blank", 9, 10}}));
  // No rows means no thin fields, even though none of the fields was ever filled.
  EXPECT_TRUE(ExampleGenerationModel::thinFields({}, contract).empty());
}

TEST_F(Generation, EditsOnlyInTheReadyState) {
  GeneratedExample stray;
  model.update(stray);
  model.remove(stray);
  EXPECT_EQ(model.state().kind, State::Kind::idle);

  goodPass(*backend, 1, 3);
  run(3);
  ASSERT_EQ(model.state().kind, State::Kind::ready);
  // A copy, because update() and remove() change the batch that batch() points to.
  auto rows = model.batch()->examples;
  int changed = 0;
  QObject::connect(&model, &ExampleGenerationModel::stateChanged, [&] { ++changed; });
  GeneratedExample edited = rows[1];
  // Only the answer text differs, so the row must be found by its identity and not by comparing
  // contents.
  edited.answerJSON = R"({"vendor": "Shop2", "total": 2.5})";
  model.update(edited);
  EXPECT_EQ(model.batch()->examples[1].answerJSON, edited.answerJSON);
  model.remove(rows[0]);
  EXPECT_EQ(model.batch()->examples.size(), 2u);
  EXPECT_EQ(model.batch()->model, "test-model");
  // One signal for the update and one for the removal; an edit that matches no row must stay
  // silent.
  EXPECT_EQ(changed, 2);
  model.update(stray);  // no such row
  EXPECT_EQ(changed, 2);
}

TEST_F(Generation, DatasetRowsUseTheContractsKeyOrder) {
  std::vector<std::pair<std::vector<ChatRow>, fs::path>> written;
  // The writer is replaced by one that records what it gets, so no file is made and the paths need
  // not exist. It refers to a local variable, which is why the hook must be cleared before the
  // test ends.
  assistant::host().writeChatFile = [&](const std::vector<ChatRow>& rows, const fs::path& to) { written.emplace_back(rows, to); };
  // With no finished batch there is nothing to write, and that is an error, not an empty file.
  EXPECT_THROW(model.writeDataset("/nowhere/x.jsonl", receipt(), ""), ExampleGenerationModel::DatasetError);

  goodPass(*backend, 1, 2);
  run(2);
  ASSERT_EQ(model.state().kind, State::Kind::ready);
  auto rows = model.batch()->examples;
  // The keys are out of order and one is not in the contract. The row written has vendor before
  // total, no `extra`, and the slash escaped as \/.
  rows[0].answerJSON = R"({"total": 1.5, "extra": 1, "vendor": "Shop/1"})";
  model.update(rows[0]);
  model.writeDataset("/somewhere/generated-seed.jsonl", receipt(), "Receipt to JSON.");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].second, "/somewhere/generated-seed.jsonl");
  EXPECT_EQ(written[0].first[0], (ChatRow{"Receipt to JSON.", input(1), R"({"vendor":"Shop\/1","total":1.5})"}));
  EXPECT_EQ(written[0].first[1].assistant, R"({"vendor":"Shop2","total":2.5})");

  // The first text is cut short and the second is valid JSON but not an object. Either one refuses
  // the whole dataset, although row 0 is still fine, so the writer never gets part of a set.
  for (const char* bad : {"{\"vendor\": ", "[1, 2]"}) {
    rows[1].answerJSON = bad;
    model.update(rows[1]);
    EXPECT_THROW(model.writeDataset("/somewhere/generated-seed.jsonl", receipt(), ""), ExampleGenerationModel::DatasetError);
  }
  EXPECT_EQ(written.size(), 1u);  // nothing more was handed to the writer
  assistant::host().writeChatFile = nullptr;
}

TEST_F(Generation, AnAnswerNestedTooDeepEndsTheRunNamingWhatWasRefused) {
  // Both depths are over the limit of 512. The larger one would exhaust the stack of a reader that
  // calls itself for each level, so the depth has to be found without such recursion.
  for (size_t depth : {size_t{600}, size_t{300000}}) {
    backend->say(inputsReply({input(1)}));
    backend->say("{\"answers\":[{\"input_index\":0,\"answer\":{\"a\":" + nestedArrays(depth) + "}}]}");
    run(1);
    // Only one pass is scripted for each depth: a refused reply ends the run and is not tried
    // again.
    EXPECT_EQ(model.state(), State::failed("Corvane refused the answers it filled in for the example inputs from "
                                           "Codex: it nests more than 512 levels deep."))
        << depth;
  }
}

TEST_F(Generation, AReplyOfThousandsOfInputsIsReadOnlyAsFarAsAPassCanUse) {
  // 4,000 inputs (about 250 KB) once froze the window for seconds while each
  // was compared with all before it; only the first 40 are looked at now.
  std::vector<std::string> many;
  for (int n = 0; n < 4000; ++n) many.push_back(input(n));
  std::vector<GeneratedExample> seed;
  for (int n = 5000; n < 7000; ++n) {
    GeneratedExample row;
    row.input = input(n);
    seed.push_back(row);
  }
  many[3] = input(6999);  // a seed repeated
  many[5] = input(4);     // a repeat within the reply
  backend->say(inputsReply(many));
  std::vector<json> answers;  // for the 38 inputs kept, in order
  // Leaving out 3 and 5 keeps the answers in step with the inputs sent. Input 4 is the fourth one
  // kept, so its answer must have index 3.
  for (int n = 0; n < 40; ++n)
    if (n != 3 && n != 5) answers.push_back(answer(n));
  backend->say(answersReply(answers));
  run(20, seed);
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_NE(backend->requests[1].user.find("\n\nInputs (38, numbered from 0):\n"), std::string::npos);
  // Only the two repeats among the first 40 inputs are listed; the 3,960 never looked at are not
  // reported as rejected.
  EXPECT_EQ(rejectionReasons(), (std::vector<std::string>{"input repeats an earlier example",
                                                          "input repeats an earlier example"}));
  ASSERT_NE(model.batch(), nullptr);
  // All 38 answers are usable, but only the 20 asked for are kept.
  EXPECT_EQ(model.batch()->examples.size(), 20u);
}
