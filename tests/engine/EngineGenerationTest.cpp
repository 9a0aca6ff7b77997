// The generation driver against a scripted runtime, and the held-out loss
// run against a scripted trainer.
#include "engine/Engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "EngineTestSupport.h"

using namespace enginetest;
using engine::CoreCLI;
using engine::Engine;
using engine::EngineOptions;

namespace {

std::string row(const std::string& system) { return chatRow(system, "u", "{}"); }

class EngineGenerationTest : public EngineFixture {
 protected:
  void TearDown() override {
    ::unsetenv("CORVANE_MLX_TRAINER");
    EngineFixture::TearDown();
  }
  // An engine whose current model is a recovered run trained on `rows`.
  Engine& make(const std::string& rows, const std::string& base = "/models/base") {
    writeFile(file("train.jsonl"), rows);
    writeRun("model-x", base, file("train.jsonl"));
    makeEngine().recoverLastAdapter();
    EXPECT_TRUE(waitUntil([&] { return engine->systemTurnsPublished(); }));
    return *engine;
  }
  void generate(const std::string& text) {
    engine->runExtraction(text, 160);
    ASSERT_TRUE(engine->generating());
    ASSERT_TRUE(waitUntil([&] { return !engine->generating(); }));
    spin(20);
  }
};

}  // namespace

TEST_F(EngineGenerationTest, AnswersWithTheAdapterUnderTheTrainingSystemTurn) {
  Engine& e = make(row("Extract A.") + row("Extract B.") + row("Extract A."));
  EXPECT_EQ(e.datasetSystemPrompts(), (std::vector<std::string>{"Extract A.", "Extract B."}));
  e.setSelectedSystemPrompt("Extract B.");
  std::vector<std::string> streamed;
  QObject::connect(&e, &Engine::outputChanged, [&] { streamed.push_back(e.output()); });
  generate("Total 4.20 at Cafe");
  EXPECT_EQ(e.output(), "{\"a\":1}");
  EXPECT_EQ(streamed.back(), "{\"a\":1}");
  EXPECT_GE(streamed.size(), 3u) << "the answer streams in";
  EXPECT_EQ(e.status(), "MLX model loaded.");
  EXPECT_TRUE(e.modelLoaded());
  EXPECT_EQ(e.modelPath(), "/models/base");
  EXPECT_EQ(e.attachedAdapters(), std::vector<std::string>{e.lastAdapterDir()});
  auto calls = runtime->callsSoFar();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt, "Total 4.20 at Cafe");
  EXPECT_EQ(calls[0].maxTokens, 160);
  EXPECT_EQ(calls[0].system, "Extract B.");
  EXPECT_EQ(calls[0].adapterPath, e.lastAdapterDir());
}

TEST_F(EngineGenerationTest, StopEndsTheAnswerAtTheNextTokenAndReachesOnlyGenerations) {
  Engine& e = make(row(""));
  std::atomic<bool> stop{false};
  runtime->tokens = {"a", "b", "c", "d", "e"};
  runtime->afterToken = [&](int i) {
    if (i == 1) stop = true;
    while (stop && i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  e.runExtraction("x", 160);
  ASSERT_TRUE(waitUntil([&] { return stop.load(); }));
  e.cancelEval();  // another activity's Stop
  e.cancelGeneration();
  stop = false;
  ASSERT_TRUE(waitUntil([&] { return !e.generating(); }));
  spin(20);
  EXPECT_EQ(e.output(), "ab");
  EXPECT_EQ(e.status(), "MLX model loaded.");
  EXPECT_EQ(runtime->callsSoFar()[0].system, "") << "rows without a system turn send none";

  // A Stop before a generation starts does not reach it.
  runtime->afterToken = nullptr;
  e.cancelGeneration();
  generate("y");
  EXPECT_EQ(e.output(), "abcde");
}

// An answer that ran into the model's context is shown with a word saying
// so; the next answer, ended by the model, clears it as soon as it starts.
TEST_F(EngineGenerationTest, AnAnswerTheContextCutShortSaysSo) {
  Engine& e = make(row(""));
  runtime->endsWith = inference::Answer::Stop::contextFull;
  generate("a long receipt");
  EXPECT_EQ(e.output(), "{\"a\":1}");
  EXPECT_EQ(e.outputStopNote(), "the answer stopped at the model's context: the prompt and the answer together "
                                "reached the 512 tokens this model reads");
  EXPECT_EQ(e.status(), "MLX model loaded.") << "a cut answer is still an answer";

  runtime->endsWith = inference::Answer::Stop::end;
  std::vector<std::string> notes;
  QObject::connect(&e, &Engine::outputStopNoteChanged, [&] { notes.push_back(e.outputStopNote()); });
  generate("a short one");
  EXPECT_EQ(notes, std::vector<std::string>{""});
}

TEST_F(EngineGenerationTest, RefusalsAndFailuresBecomeTheStatus) {
  Engine& e = make(row("S") + row(""));  // rows disagree: no system turn can be chosen
  EXPECT_TRUE(e.datasetSystemPrompts().empty());
  generate("x");
  EXPECT_EQ(e.status(), "1 row carries a system turn and 1 does not. Inference can only send one thing, so every row has to agree.");
  EXPECT_TRUE(runtime->callsSoFar().empty());
  EXPECT_THROW(e.systemTurnForInference(), engine::DatasetSystemTurns::Failure);

  e.adoptSystemTurns(file("train.jsonl").string());
  writeFile(file("train.jsonl"), row("S"));
  e.adoptSystemTurns(file("train.jsonl").string());
  EXPECT_EQ(e.systemTurnForInference(), "S");
  EXPECT_THROW(e.systemTurnForInference(std::string("other")), engine::DatasetSystemTurns::Failure);
  runtime->failWith = "MLX model directory is incomplete: /models/base";
  generate("x");
  EXPECT_EQ(e.status(), "MLX model directory is incomplete: /models/base");
  EXPECT_FALSE(e.generating());

  Engine bare;
  bare.runExtraction("x", 160);
  EXPECT_EQ(bare.status(), "No base model selected.");
  EXPECT_FALSE(bare.generating());
}

// A run's training file may hold a hundred thousand rows, each with a turn of
// its own: at launch its turns are read on the file queue while the GUI
// thread answers, and a generation asked for before they are there waits for
// them instead of running under none.
TEST_F(EngineGenerationTest, ARunsSystemTurnsAreReadOffTheGuiThreadAndAGenerationWaitsForThem) {
  const int count = 20000;
  std::string rows;
  for (int i = 0; i < count; ++i) rows += row("Extract variant " + std::to_string(i) + ".");
  writeFile(file("train.jsonl"), rows);
  writeRun("model-x", "/models/base", file("train.jsonl"));
  Engine& e = makeEngine();
  // Queued before the read starts, so it runs before anything the read hands back.
  std::optional<bool> publishedWhenAnswered;
  QMetaObject::invokeMethod(&e, [&] { publishedWhenAnswered = e.systemTurnsPublished(); }, Qt::QueuedConnection);
  e.recoverLastAdapter();
  EXPECT_TRUE(e.datasetSystemPrompts().empty()) << "read on the GUI thread";
  e.runExtraction("Total 4.20 at Cafe", 160);
  ASSERT_TRUE(waitUntil([&] { return publishedWhenAnswered.has_value(); }));
  EXPECT_FALSE(*publishedWhenAnswered) << "the GUI thread answered only once the rows were read";

  ASSERT_TRUE(waitUntil([&] { return !e.generating() && e.systemTurnsPublished(); }));
  ASSERT_EQ(e.datasetSystemPrompts().size(), size_t(count));
  EXPECT_EQ(e.datasetSystemPrompts().back(), "Extract variant 19999.");
  EXPECT_EQ(e.selectedSystemPrompt(), "Extract variant 0.");
  ASSERT_EQ(runtime->callsSoFar().size(), 1u);
  EXPECT_EQ(runtime->callsSoFar()[0].system, "Extract variant 0.") << "the run's own turn, once read";
  EXPECT_NE(appLog().find("dataset carries 20000 distinct system turn(s) on 20000/20000 rows"), std::string::npos);
}

// ---------------------------------------------------------------- held-out loss

namespace {

// The stand-in trainer keeps a copy of its request beside the test.
std::string trainer(const fs::path& dir, const std::string& body) {
  fs::path path = dir / "trainer";
  // ... and of the rows it was given to measure.
  writeScript(path, "[ \"$1\" = score ] || exit 64\ncp \"$2\" '" + (dir / "request.json").string() + "'\necho \"$2\" > '" +
                        (dir / "request.path").string() + "'\n" +
                        "data=$(grep -o '\"data\":\"[^\"]*\"' \"$2\" | cut -d'\"' -f4)\ncp \"$data\" '" +
                        (dir / "scored.jsonl").string() + "'\n" + body);
  return path.string();
}

}  // namespace

TEST_F(EngineGenerationTest, HeldOutLossRunsTheTrainersScoreCommand) {
  Engine& e = make(row(""));
  writeFile(file("valid.jsonl"), row(""));
  CoreCLI cli(dir, dir / "corvane", true);
  ::setenv("CORVANE_MLX_TRAINER",
           trainer(dir, "for i in $(seq 4000); do echo \"progress line $i of the held-out scoring\" >&2; done\n"
                        "echo '{\"base\":2.5,\"rows\":40,\"target_tokens\":900,\"tuned\":1.25}'\n")
               .c_str(),
           1);
  e.runHeldOutLoss(cli, file("valid.jsonl").string(), 96);
  EXPECT_TRUE(e.heldOutLossRunning());
  ASSERT_TRUE(waitUntil([&] { return !e.heldOutLossRunning(); }));
  ASSERT_TRUE(e.heldOutLoss()) << e.heldOutLossError().value_or("");
  EXPECT_EQ(e.heldOutLoss()->rows, 40);
  EXPECT_EQ(e.heldOutLoss()->improvement(), 1.25);
  auto request = nlohmann::json::parse(readFile(dir / "request.json"));
  EXPECT_EQ(request["model"], "/models/base");
  // The rows measured are the held-out file's rows as they are asked, in a
  // file of their own that goes with the request.
  const std::string data = request["data"];
  EXPECT_NE(data.find("held-out-rows-"), std::string::npos) << data;
  EXPECT_EQ(nlohmann::json::parse(readFile(dir / "scored.jsonl")), nlohmann::json::parse(row("")));
  EXPECT_FALSE(fs::exists(data)) << "the rows file is removed";
  EXPECT_EQ(request["adapter_path"], e.lastAdapterDir());
  EXPECT_EQ(request["max_sequence_length"], 96);
  std::string requestPath = text(readFile(dir / "request.path"));
  EXPECT_NE(requestPath.find("held-out-loss-"), std::string::npos);
  EXPECT_FALSE(fs::exists(requestPath)) << "the request file is removed";
}

// The same rows held out as flat rows and as chat rows under the training
// rows' standing instruction are measured as the same rows: the flat row is
// asked under the instruction the Score step answers under, with the
// expected record as the file writes it, spaces and key order kept.
TEST_F(EngineGenerationTest, HeldOutLossAsksFlatAndChatRowsAlike) {
  Engine& e = make(chatRow("Book the room.", "3 of us, 30 min", R"({"room": "4", "people": 3})") +
                   chatRow("Book the room.", "2 of us", R"({"room": "1", "people": 2})"));
  CoreCLI cli(dir, dir / "corvane", true);
  ::setenv("CORVANE_MLX_TRAINER", trainer(dir, "echo '{\"base\":2.5,\"rows\":2,\"target_tokens\":30,\"tuned\":1.25}'\n").c_str(), 1);
  struct Case {
    const char* name;
    std::string rows;
  } cases[] = {
      {"flat.jsonl", "{\"text\": \"Room for 5 at noon\", \"expected\": {\"room\": \"7\",  \"people\": 5}}\n"
                     "{\"expected\": {\"people\": 1, \"room\": \"2\"}, \"text\": \"Just me\", \"category\": \"solo\"}\n"},
      {"chat.jsonl", chatRow("Book the room.", "Room for 5 at noon", R"({"room": "7",  "people": 5})") +
                         chatRow("Book the room.", "Just me", R"({"people": 1, "room": "2"})")},
      {"chat without its system turn.jsonl",
       chatRow("", "Room for 5 at noon", R"({"room": "7",  "people": 5})") +
           chatRow("", "Just me", R"({"people": 1, "room": "2"})")},
  };
  std::vector<std::string> measured;
  for (const Case& c : cases) {
    writeFile(file(c.name), c.rows);
    fs::remove(dir / "scored.jsonl");
    e.runHeldOutLoss(cli, file(c.name).string(), 128);
    ASSERT_TRUE(waitUntil([&] { return !e.heldOutLossRunning(); })) << c.name;
    ASSERT_TRUE(e.heldOutLoss()) << c.name << ": " << e.heldOutLossError().value_or("");
    measured.push_back(readFile(dir / "scored.jsonl"));
  }
  EXPECT_EQ(measured[0], measured[1]) << "flat rows are asked as the chat rows they stand for";
  EXPECT_EQ(measured[2], measured[1]) << "a row without a system turn is asked under the standing instruction";
  auto rowsOf = [](const std::string& lines) {
    std::vector<nlohmann::json> rows;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
    return rows;
  };
  EXPECT_EQ(rowsOf(measured[1]), rowsOf(chatRow("Book the room.", "Room for 5 at noon", R"({"room": "7",  "people": 5})") +
                                        chatRow("Book the room.", "Just me", R"({"people": 1, "room": "2"})")));
}

TEST_F(EngineGenerationTest, HeldOutLossFailures) {
  Engine& e = make(row(""));
  writeFile(file("valid.jsonl"), row(""));
  CoreCLI cli(dir, dir / "corvane", true);
  struct Case {
    const char* script;
    std::string error;
  } cases[] = {
      {"echo 'note: loading' >&2; printf 'error: no rows fit\\n\\n' >&2; exit 1\n", "error: no rows fit"},
      {"exit 3\n", "the trainer exited with 3"},
      {"kill -9 $$\n", "the trainer was killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    ::setenv("CORVANE_MLX_TRAINER", trainer(dir, c.script).c_str(), 1);
    e.runHeldOutLoss(cli, file("valid.jsonl").string(), 128);
    ASSERT_TRUE(waitUntil([&] { return !e.heldOutLossRunning(); }));
    EXPECT_EQ(e.heldOutLossError(), c.error);
    EXPECT_FALSE(e.heldOutLoss());
    EXPECT_FALSE(fs::exists(text(readFile(dir / "request.path")))) << c.script;
  }
  ::setenv("CORVANE_MLX_TRAINER", trainer(dir, "echo 'not a report'\n").c_str(), 1);
  e.runHeldOutLoss(cli, file("valid.jsonl").string(), 128);
  ASSERT_TRUE(waitUntil([&] { return !e.heldOutLossRunning(); }));
  EXPECT_TRUE(e.heldOutLossError() && !e.heldOutLossError()->empty());

  e.runHeldOutLoss(cli, file("missing.jsonl").string(), 128);
  EXPECT_EQ(e.heldOutLossError(), "No held-out file to score.");
  ::unsetenv("CORVANE_MLX_TRAINER");
  e.runHeldOutLoss(cli, file("valid.jsonl").string(), 128);
  EXPECT_EQ(e.heldOutLossError(), "The trainer executable was not found.");
  Engine bare;
  bare.runHeldOutLoss(cli, file("valid.jsonl").string(), 128);
  EXPECT_EQ(bare.heldOutLossError(), "No base model selected.");
}

// A trainer that hangs, ignores SIGTERM and has started a helper: Stop and
// quit end both, so neither rescoring nor the application's exit waits for
// it. (It gives up by itself after about twelve seconds, so that a fault
// fails the test instead of hanging it.)
TEST_F(EngineGenerationTest, StopAndQuitEndAHungHeldOutLossTrainerAndWhatItStarted) {
  Engine& e = make(row(""));
  writeFile(file("valid.jsonl"), row(""));
  CoreCLI cli(dir, dir / "corvane", true);
  const fs::path pids = dir / "trainer.pids";
  ::setenv("CORVANE_MLX_TRAINER",
           trainer(dir, "trap '' TERM\nsleep 60 &\necho $$ $! > '" + pids.string() + "'\n"
                        "for i in $(seq 240); do sleep 0.05; done\n")
               .c_str(),
           1);
  struct Strays {
    std::vector<pid_t> pids;
    ~Strays() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } strays;
  std::vector<pid_t>& started = strays.pids;
  auto startMeasurement = [&] {
    fs::remove(pids);
    e.runHeldOutLoss(cli, file("valid.jsonl").string(), 128);
    if (!waitUntil([&] { return pidsIn(pids).size() == 2; }, 10000)) return std::vector<pid_t>{};
    std::vector<pid_t> these = pidsIn(pids);
    started.insert(started.end(), these.begin(), these.end());
    return these;
  };

  std::vector<pid_t> stopped = startMeasurement();
  ASSERT_EQ(stopped.size(), 2u);
  e.cancelEval();
  EXPECT_TRUE(waitUntil([&] { return !e.heldOutLossRunning(); }, 8000)) << "Stop did not end the measurement";
  EXPECT_TRUE(e.heldOutLossStopped()) << "a stop the user asked for is not a failure";
  EXPECT_FALSE(e.heldOutLossError()) << *e.heldOutLossError();
  for (pid_t p : stopped) EXPECT_TRUE(waitUntil([&] { return !alive(p); }, 3000)) << "pid " << p << " survived Stop";

  std::vector<pid_t> quit = startMeasurement();
  ASSERT_EQ(quit.size(), 2u);
  e.terminateForQuit();
  engine.reset();  // joins the engine queue
  for (pid_t p : quit) EXPECT_TRUE(waitUntil([&] { return !alive(p); }, 3000)) << "pid " << p << " survived quit";
}

ENGINE_TEST_MAIN()
