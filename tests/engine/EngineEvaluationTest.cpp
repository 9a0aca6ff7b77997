// Structured and prose scoring runs of the engine against a scripted runtime,
// with the real scoring and evaluation history.
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EngineTestSupport.h"
#include "inference/EvalLedger.h"

using namespace enginetest;
using engine::CoreCLI;
using engine::Engine;
using engine::EngineOptions;

namespace {

// The tests share one order: the run's files go to disk, recoverLastAdapter() reads them into the
// engine, an eval is started, and finish() waits for it before any result is read.
class EngineEvaluationTest : public EngineFixture {
 protected:
  Engine& make() { return makeEngine(); }
  // A recovered run named `name` trained under the system turn "Extract.".
  void recoverRun(const std::string& name, const std::string& base = "/models/base") {
    writeFile(file(name + ".jsonl"), chatRow("Extract.", "u", "{}"));
    // The 1234 given here is the adapter size that the history line must later report as
    // adapterSize.
    writeRun(name, base, file(name + ".jsonl"), true, 1234);
  }
  // The two rows expect different values for "a", so one fixed reply of {"a":"1"} gets the first
  // right and the second wrong. The rows carry no system turn, which means a turn seen in a call
  // came from the training rows. eval.jsonl stays on disk, and a prose run reads it again later.
  std::vector<inference::EvalRow> evalRows() {
    writeFile(file("eval.jsonl"), chatRow("", "Kiosk 4.20", "{\"a\":\"1\"}") + chatRow("", "Bar 3.00", "{\"a\":\"2\"}"));
    return inference::EvalRow::load(file("eval.jsonl"));
  }
  // A history file that does not exist yields an empty list, because getline fails at once on the
  // unopened stream. A test can thus expect empty() without creating the file. A line that is not
  // valid JSON throws from parse and fails the test.
  std::vector<nlohmann::json> history() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(inference::EvalLedger::path());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // Waits on the fixture's current `engine`, not on a reference held by the test. A failed ASSERT
  // here returns from this helper alone, so the calling test goes on to its own checks.
  void finish() {
    ASSERT_TRUE(waitUntil([&] { return !engine->evalRunning(); }));
    spin(20);
  }
};

}  // namespace

TEST_F(EngineEvaluationTest, AStructuredRunScoresBothArmsAndWritesOneHistoryLine) {
  recoverRun("model-x");
  Engine& e = make();
  e.recoverLastAdapter();
  auto rows = evalRows();
  ASSERT_EQ(rows.size(), 2u);
  // Joined, the two tokens read {"a":"1"}, and every call in both arms gets this same reply.
  runtime->tokens = {"{\"a\":", "\"1\"}"};
  e.runEval(rows, "Return JSON.", true, "held-out file");
  // Two rows for each of two arms make 4. The total and the phase are checked before finish(), so
  // runEval has to set them before it returns.
  EXPECT_EQ(e.evalTotal(), 4);
  EXPECT_EQ(e.evalPhase(), "Scoring the base model\u2026");
  finish();
  EXPECT_EQ(e.evalDone(), 4);
  EXPECT_EQ(e.evalPhase(), "Done.");
  // Both scorecards are optional and are dereferenced below, so the test has to stop here if
  // either is missing.
  ASSERT_TRUE(e.evalBase() && e.evalAdapted());
  EXPECT_EQ(e.evalAdapted()->rows, 2);
  EXPECT_EQ(e.evalAdapted()->fieldsCorrect(), 1) << "row 1 expects 1, row 2 expects 2";
  EXPECT_EQ(e.evalResults().size(), 2u);
  EXPECT_FALSE(e.evalError());
  EXPECT_EQ(e.attachedAdapters(), std::vector<std::string>{e.lastAdapterDir()});

  auto calls = runtime->callsSoFar();
  ASSERT_EQ(calls.size(), 4u);
  // The base arm runs first, so calls 0 and 1 are its rows and calls 2 and 3 the trained arm's.
  // The base model gets the instruction and a blank line ahead of the question; the trained arm
  // gets the bare question under its training system turn.
  EXPECT_EQ(calls[0].prompt, "Return JSON.\n\nKiosk 4.20");
  EXPECT_EQ(calls[0].system, "");
  EXPECT_FALSE(calls[0].adapterPath);
  EXPECT_EQ(calls[2].prompt, "Kiosk 4.20");
  EXPECT_EQ(calls[2].system, "Extract.");
  EXPECT_EQ(calls[2].maxTokens, 200);

  auto lines = history();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["job"], "model-x");
  EXPECT_EQ(lines[0]["baseModel"], "base");
  EXPECT_EQ(lines[0]["evalSource"], "held-out file");
  EXPECT_EQ(lines[0]["adapterSize"], 1234);
  EXPECT_FALSE(lines[0].contains("rounds")) << "a reopened run's rounds are not known";
  EXPECT_EQ(e.evalSource(), "held-out file");
}

TEST_F(EngineEvaluationTest, AStopPublishesWhatWasScoredAndWritesNoHistory) {
  recoverRun("model-x");
  Engine& e = make();
  e.recoverLastAdapter();
  // Counts answers by their first token: the test on `i` short-circuits, so the count rises once
  // per answer and just the first one triggers the Stop.
  std::atomic<int> answers{0};
  runtime->afterToken = [&](int i) {
    if (i == 0 && ++answers == 1) {
      // Stop while the first base row is being answered; another activity's Stop first.
      QMetaObject::invokeMethod(engine.get(), [&] { engine->cancelGeneration(); engine->cancelEval(); }, Qt::QueuedConnection);
      // Holds the answer open while the queued Stop is handled on the engine's thread. Without the
      // pause the reply could finish and further rows be scored before the Stop arrives, and the
      // count of 1 below would not hold.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  e.runEval(evalRows(), "", true, "");
  finish();
  EXPECT_EQ(e.evalPhase(), "Stopped.");
  ASSERT_TRUE(e.evalBase());
  EXPECT_EQ(e.evalBase()->rows, 1) << "the row being answered is scored";
  // An arm the Stop kept from starting still has a scorecard, with 0 rows. That differs from a
  // model without an adapter, where the adapted scorecard is absent.
  ASSERT_TRUE(e.evalAdapted());
  EXPECT_EQ(e.evalAdapted()->rows, 0);
  EXPECT_TRUE(history().empty());

  // The next run starts with its own Stop untouched.
  runtime->afterToken = nullptr;
  // Passing false leaves the base arm out, so this run asks the trained arm alone.
  e.runEval(evalRows(), "", false, "");
  finish();
  EXPECT_EQ(e.evalPhase(), "Done.");
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(EngineEvaluationTest, RefusalsAndARunWithoutAnAdapter) {
  Engine& e = make();
  // Rows are supplied here and a model is supplied for the empty list below, so each refusal has a
  // single cause. Both are checked without finish(), since a refusal takes effect within the call.
  e.runEval(evalRows(), "", true, "s");
  EXPECT_EQ(e.evalError(), "No base model selected.");
  EXPECT_FALSE(e.evalRunning());
  recoverRun("model-x");
  e.recoverLastAdapter();
  e.runEval({}, "", true, "");
  EXPECT_EQ(e.evalError(), "No eval rows loaded.");

  // A model whose run left no adapter (a first run that failed): the base arm only.
  fs::remove_all(engine::Workspace::root() / "runs");
  Engine& fresh = make();
  fs::path root = dir / "resources";
  // The script fails at once and leaves no adapter, yet the job still makes /models/base the
  // current model. That gets the eval below past the "No base model selected." refusal.
  writeScript(root / "bin/corvane", "exit 1\n");
  engine::JobSpecInput in;
  in.baseModelPath = "/models/base";
  in.datasetPath = file("model-x.jsonl").string();
  fresh.runJob(CoreCLI(root, root / "bin/corvane", true), in, true);
  ASSERT_TRUE(waitUntil([&] { return !fresh.training(); }));
  EXPECT_EQ(fresh.lastAdapterDir(), "");
  fresh.runEval(evalRows(), "", true, "");
  finish();
  // The base scorecard stays even though the run ends with an error about the missing adapter.
  EXPECT_TRUE(fresh.evalBase());
  EXPECT_FALSE(fresh.evalAdapted());
  EXPECT_EQ(fresh.evalError(), "Train a model first \u2014 there's nothing to score yet.");
  fresh.runProseEval(inference::ProseEvalRow::load(file("eval.jsonl")), true, "");
  EXPECT_EQ(fresh.evalError(), "Train a model first \u2014 there's nothing to score yet.");
  EXPECT_FALSE(fresh.evalRunning());
}

TEST_F(EngineEvaluationTest, ARunThatEndedNormallyRecordsItsStepsAsRounds) {
  Engine& e = make();
  fs::path root = dir / "resources";
  // The script takes its fourth argument as the run directory, leaves an adapter file there and
  // names it in run_end. It reports three train_step events while the job asks for 9 steps, so a
  // count taken from the events would give 3 instead of 9.
  writeScript(root / "bin/corvane",
              "RUN=\"$4\"; mkdir -p \"$RUN/adapter\"; echo w > \"$RUN/adapter/adapters.safetensors\"\n"
              "for i in 0 1 2; do echo \"{\\\"event\\\":\\\"train_step\\\",\\\"step\\\":$i}\"; done\n"
              "echo \"{\\\"event\\\":\\\"run_end\\\",\\\"adapter\\\":\\\"$RUN/adapter\\\"}\"\n");
  writeFile(file("train.jsonl"), chatRow("", "u", "{}"));
  engine::JobSpecInput in;
  in.baseModelPath = "/models/base";
  in.datasetPath = file("train.jsonl").string();
  in.train.steps = 9;  // reported every few steps: 3 loss points
  e.runJob(CoreCLI(root, root / "bin/corvane", true), in, true);
  ASSERT_TRUE(waitUntil([&] { return !e.training(); }));
  ASSERT_EQ(e.phase(), "done");
  e.runEval(evalRows(), "", false, "");
  finish();
  auto lines = history();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["rounds"], 9) << "the run's steps, not its loss points";
  EXPECT_EQ(e.trainedSteps(), 9);
  EXPECT_EQ(lines[0]["job"], fs::path(e.adapterRunDir()).filename().string());
}

// The history and the Result step count the steps the adapter holds by one
// rule: a reopened run's from its own files.
TEST_F(EngineEvaluationTest, AReopenedRunRecordsTheStepsItsAdapterHolds) {
  recoverRun("model-x");
  const fs::path run = engine::Workspace::root() / "runs" / "model-x";
  // Has to be on disk before recoverLastAdapter() reads the run. Steps 601 to 720 came after the
  // last checkpoint and are not in the adapter, so the message's 720 must come out as 600.
  writeFile(run / ".corvane/train.json",
            nlohmann::json{{"message", "stopped after step 720 of 3000; the latest checkpoint is the adapter"}}.dump());
  // The run's training file holds a single row, so a trainingRows of 7 can come from this text and
  // not from counting the file.
  writeFile(run / ".corvane/prepare.json", nlohmann::json{{"detail", "7 training rows, 2 held back"}}.dump());
  Engine& e = make();
  e.recoverLastAdapter();
  EXPECT_EQ(e.trainedSteps(), 600) << "the checkpoint saved before the stop";
  EXPECT_TRUE(e.lossPoints().empty());
  e.runEval(evalRows(), "", false, "");
  finish();
  auto lines = history();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["rounds"], 600);
  EXPECT_EQ(lines[0]["trainingRows"], 7) << "the rows its prepare stage kept, as the trained-models card says";
}

TEST_F(EngineEvaluationTest, AProseRunAnswersEachInputOnceWithoutItsTurn) {
  recoverRun("model-x");
  Engine& e = make();
  e.recoverLastAdapter();
  // The first two inputs differ just in spacing and count as one input when asked without the
  // system turn.
  writeFile(file("prose.jsonl"), chatRow("Extract.", "Tell  me", "A") + chatRow("Extract.", "Tell me", "B") +
                                     chatRow("Extract.", "Other", "C"));
  auto rows = inference::ProseEvalRow::load(file("prose.jsonl"));
  e.runProseEval(rows, true, "");
  // Three rows under their turn plus two distinct inputs without it make 5 answers per arm, 10 for
  // both.
  EXPECT_EQ(e.evalTotal(), (3 + 2) * 2);
  finish();
  EXPECT_EQ(e.evalDone(), e.evalTotal());
  EXPECT_EQ(e.evalPhase(), "Done.");
  ASSERT_TRUE(e.proseBase() && e.proseAdapted());
  EXPECT_EQ(e.proseResults().size(), 3u);
  EXPECT_EQ(e.proseBaseResults().size(), 3u);
  ASSERT_TRUE(e.proseResults()[0].withoutInstruction);
  EXPECT_TRUE(history().empty()) << "prose runs write no history";

  // A row under a turn the training rows never carried fails before any answer.
  size_t before = runtime->callsSoFar().size();
  writeFile(file("prose.jsonl"), chatRow("Summarise.", "x", "A"));
  e.runProseEval(inference::ProseEvalRow::load(file("prose.jsonl")), false, "");
  finish();
  // value_or("") turns a missing error into a failed search, where dereferencing an empty optional
  // would be undefined.
  EXPECT_NE(e.evalError().value_or("").find("The system turn about to be sent is not one the model was trained on."),
            std::string::npos);
  EXPECT_EQ(runtime->callsSoFar().size(), before);
  EXPECT_FALSE(e.proseBase()) << "a new prose run clears the last one's results";
  EXPECT_FALSE(e.evalRunning());
}

// A scored reply the model's context cut short keeps the word saying so,
// structured and prose alike; one the model ended has none.
TEST_F(EngineEvaluationTest, AReplyTheContextCutShortKeepsItsWordWithItsScore) {
  recoverRun("model-x");
  Engine& e = make();
  e.recoverLastAdapter();
  runtime->tokens = {"{\"a\":", "\"1\"}"};
  // The tokens still form complete JSON, so the reply can be scored and carry the note at once.
  runtime->endsWith = inference::Answer::Stop::contextFull;
  e.runEval(evalRows(), "", false, "");
  finish();
  ASSERT_EQ(e.evalResults().size(), 2u);
  EXPECT_EQ(e.evalResults()[0].stopNote, lm::contextFullText(512));
  writeFile(file("prose.jsonl"), chatRow("Extract.", "Tell me", "A"));
  e.runProseEval(inference::ProseEvalRow::load(file("prose.jsonl")), false, "");
  finish();
  ASSERT_EQ(e.proseResults().size(), 1u);
  EXPECT_EQ(e.proseResults()[0].stopNote, lm::contextFullText(512));

  // The same rows are scored again, so a note left over from the earlier results would show up
  // here.
  runtime->endsWith = inference::Answer::Stop::end;
  e.runEval(evalRows(), "", false, "");
  finish();
  ASSERT_EQ(e.evalResults().size(), 2u);
  EXPECT_EQ(e.evalResults()[0].stopNote, std::nullopt);
}

// A held-out row is asked the conversation before its last assistant turn,
// as training renders it before that answer: a row of one exchange is asked
// its question alone, a multi-turn row its earlier turns in order and then
// the user turn the answer replies to. Both arms of a structured run and a
// prose run alike.
TEST_F(EngineEvaluationTest, ARowIsAskedTheWholeConversationBeforeItsAnswer) {
  const std::string multiTurn =
      nlohmann::json{{"messages",
                      {{{"role", "system"}, {"content", "Extract."}},
                       {{"role", "user"}, {"content", "Where is my parcel?"}},
                       {{"role", "assistant"}, {"content", "Which parcel do you mean, the one from FedEx?"}},
                       {{"role", "user"}, {"content", "Yes, tracking 1000."}},
                       {{"role", "assistant"}, {"content", "{\"tracking\":\"1000\"}"}}}}}
          .dump() +
      "\n";
  using C = lm::Conversation;
  struct Case {
    const char* name;
    std::string line;
    C trained;  // what the trained arm is asked under the turn "Extract."
  };
  const std::vector<Case> cases = {
      {"one exchange", chatRow("Extract.", "Parcel 1000 from FedEx", "{\"tracking\":\"1000\"}"),
       C{{"system", "Extract."}, {"user", "Parcel 1000 from FedEx"}}},
      {"multi-turn", multiTurn,
       C{{"system", "Extract."},
         {"user", "Where is my parcel?"},
         {"assistant", "Which parcel do you mean, the one from FedEx?"},
         {"user", "Yes, tracking 1000."}}},
  };
  recoverRun("model-x");
  Engine& e = make();
  e.recoverLastAdapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("eval.jsonl"), c.line);
    // The runtime's call list keeps growing across cases, so each case reads its four calls from
    // this offset.
    const size_t before = runtime->callsSoFar().size();
    e.runEval(inference::EvalRow::load(file("eval.jsonl")), "Return JSON.", true, "held-out file");
    finish();
    e.runProseEval(inference::ProseEvalRow::load(file("eval.jsonl")), false, "");
    finish();
    const auto calls = runtime->callsSoFar();
    // Structured: base, trained; prose: the row under its turn, then without it.
    ASSERT_EQ(calls.size(), before + 4);
    C base(c.trained.begin() + 1, c.trained.end());
    // The instruction goes before the last user turn, not the first: the multi-turn row ends in
    // "Return JSON.\n\nYes, tracking 1000." and its earlier turns stay as they were.
    base.back().content = "Return JSON.\n\n" + base.back().content;
    EXPECT_EQ(calls[before].asked(), base) << "the base arm: no system turn, the instruction before the question";
    EXPECT_EQ(calls[before + 1].asked(), c.trained);
    EXPECT_EQ(calls[before + 2].asked(), c.trained) << "prose, under the row's own turn";
    EXPECT_EQ(calls[before + 3].asked(), C(c.trained.begin() + 1, c.trained.end())) << "prose, without the turn";
  }
}

TEST_F(EngineEvaluationTest, OpeningAnotherModelClearsTheScoresOfTheLastOne) {
  recoverRun("model-a", "/models/a");
  Engine& e = make();
  e.recoverLastAdapter();
  e.runEval(evalRows(), "", true, "");
  finish();
  ASSERT_TRUE(e.evalAdapted());
  // Written after the engine recovered model-a, so that one is the model scored first. Both runs
  // share the base /models/a, which means the scores must be cleared for a change of trained model
  // even when the base stays the same.
  recoverRun("model-b", "/models/a");
  auto records = e.trainedModels();
  // `b` points into `records`, so the list has to stay alive until selectTrainedModel has been
  // called.
  auto b = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.name == "model-b"; });
  ASSERT_NE(b, records.end());
  e.selectTrainedModel(*b);
  EXPECT_FALSE(e.evalBase());
  EXPECT_FALSE(e.evalAdapted());
  EXPECT_TRUE(e.evalResults().empty());
}

ENGINE_TEST_MAIN()
