// The engine's judged comparison: its refusals, and a comparison of three
// pairs through the application's own Codex backend, answered by the
// scripted stand-in server, in the seeded call order, with its published
// progress and scorecard.
#include <QThread>

#include "AssistantTestSupport.h"
#include "EngineTestSupport.h"
#include "assistant/AssistantLog.h"
#include "assistant/CriticPrompt.h"
#include "engine/AssistantHost.h"

using enginetest::EngineFixture;
using enginetest::waitUntil;
using testsupport::FakeServer;
using testsupport::ScopedEnv;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Both arms answer with their own words, or alike when `same` is set.
class ArmRuntime : public enginetest::FakeRuntime {
 public:
  std::atomic<bool> same{false};
  inference::Answer answer(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                           const std::string& prompt, int maxTokens, const std::string& system,
                           const std::function<bool()>& cancelled,
                           const std::function<void(const std::string&)>& onText) override {
    FakeRuntime::answer(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText);
    return {(same || !adapterPath || adapterPath->empty() ? "base says " : "tuned says ") + prompt};
  }
};

json turn(const json& events) {
  json actions = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}});
  for (const json& e : events) actions.push_back(e);
  return actions;
}

json message(const std::string& text) {
  return {{"notify", "item/completed"},
          {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}};
}

json completed() { return {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}; }

std::string verdict(const std::string& preference) {
  return json{{"one", {{"followed", true}}}, {"two", {{"followed", true}}}, {"preference", preference}}.dump();
}

class EngineJudge : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    runtime = arms;
    engine::installAssistantHost();
    // Packs come from the core tool's root, with the shipped pack files.
    root = dir / "root";
    fs::create_directories(root / "assistant");
    fs::copy(CORVANE_PACKS_SOURCE, root / "assistant" / "packs", fs::copy_options::recursive);
    corvaneRoot.emplace("CORVANE_ROOT", root.string());
    assistant::host().resources = dir / "no-resources";
  }
  void TearDown() override {
    assistant::host() = assistant::Host{};
    corvaneRoot.reset();
    EngineFixture::TearDown();
  }
  // A recovered model trained under "Extract.", scored on `inputs` by both arms.
  engine::Engine& scored(const std::vector<std::string>& inputs, bool includeBase = true) {
    engine::Engine& e = engine ? *engine : makeEngine();
    if (e.adapterRunDir().empty()) {
      enginetest::writeFile(file("train.jsonl"), enginetest::chatRow("Extract.", "u", "a"));
      enginetest::writeRun("model-j", "/models/base", file("train.jsonl"));
      e.recoverLastAdapter();
    }
    std::string rows;
    for (const std::string& input : inputs) rows += enginetest::chatRow("Extract.", input, "the total");
    enginetest::writeFile(file("prose.jsonl"), rows);
    e.runProseEval(inference::ProseEvalRow::load(file("prose.jsonl")), includeBase, "");
    EXPECT_TRUE(waitUntil([&] { return !e.evalRunning(); }));
    return e;
  }

  std::shared_ptr<ArmRuntime> arms = std::make_shared<ArmRuntime>();
  fs::path root;
  std::optional<ScopedEnv> corvaneRoot;
};

}  // namespace

TEST_F(EngineJudge, RefusalsNameWhatIsMissing) {
  engine::Engine& e = makeEngine();
  std::vector<std::string> errors;
  QObject::connect(&e, &engine::Engine::judgeErrorChanged, [&] { errors.push_back(e.judgeError().value_or("(none)")); });

  fs::rename(root / "assistant" / "packs" / "VERSION", root / "VERSION.away");
  e.runProseJudge();
  EXPECT_EQ(e.judgeError(), "Assistant knowledge pack missing: " + (root / "assistant" / "packs" / "VERSION").string());
  fs::rename(root / "VERSION.away", root / "assistant" / "packs" / "VERSION");

  scored({"Receipt A", "Receipt B"}, false);
  e.runProseJudge();
  EXPECT_EQ(e.judgeError(), "Score the base model alongside yours first \u2014 the judge compares two answers, and "
                            "only one arm has answered.");
  // The same input twice (once with other spacing) is in neither arm's index.
  scored({"Receipt  A", "Receipt A"});
  ASSERT_EQ(e.proseBaseResults().size(), 2u);
  e.runProseJudge();
  EXPECT_EQ(e.judgeError(), "No held-out row was answered by both arms, so there is nothing to compare.");
  EXPECT_FALSE(e.judgeRunning());
  EXPECT_EQ(e.judgeTotal(), 0);
  EXPECT_FALSE(e.judged());

  scored({"Receipt C"});
  EXPECT_EQ(e.judgeError(), std::nullopt) << "a prose run clears what described the last one";
  EXPECT_EQ(errors.size(), 6u) << "each change once: set, cleared by each prose run, set again";
}

TEST_F(EngineJudge, AComparisonThroughTheCodexBackend) {
  // The application's backend finds "codex" in ~/.local/bin: the stand-in.
  fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FakeServer::binary(), home / ".local" / "bin" / "codex");
  ScopedEnv homeEnv("HOME", home.string());
  ScopedEnv codexHome("CORVANE_CODEX_HOME", (home / "codex-home").string());

  // Calls go (0,A) (1,A) (1,B) (2,A) (0,B) (2,B). Pair 0: arm A both times.
  // Pair 1: arm B both times. Pair 2: its A-first call fails, its B-first
  // call says tie. The first turn waits, so a prose run can end meanwhile.
  json script = json::object();
  script["on"]["account/read"] = json::parse(R"([[{"result": {"account": {"email": "ana@example.com"}}}]])");
  script["on"]["thread/start"] = json::parse(R"([[{"result": {"thread": {"id": "t1"}, "model": "gpt-judge"}}]])");
  json failure = {{"notify", "error"}, {"params", {{"threadId", "t1"}, {"message", "quota"}}}};
  script["on"]["turn/start"] = json::array({
      turn({json{{"sleep", 1500}}, message("```json\n" + verdict("one") + "\n```"), completed()}),
      turn({message(verdict("two")), completed()}),
      turn({message(verdict("one")), completed()}),
      turn(json::array({failure})),
      turn({message(verdict("two")), completed()}),
      turn({message(verdict("tie")), completed()}),
  });
  FakeServer server(script);

  engine::Engine& e = scored({"Receipt A", "Receipt B", "Receipt C"});
  const auto base = e.proseBaseResults(), tuned = e.proseResults();
  const auto pairs = inference::ProseJudging::pairs(base, tuned);
  ASSERT_EQ(pairs.size(), 3u);

  std::vector<int> done;
  std::vector<bool> running;
  bool offThread = false;
  QObject::connect(&e, &engine::Engine::judgeDoneChanged, [&] {
    done.push_back(e.judgeDone());
    offThread |= QThread::currentThread() != e.thread();
  });
  QObject::connect(&e, &engine::Engine::judgeRunningChanged, [&] { running.push_back(e.judgeRunning()); });

  e.runProseJudge("session-9");
  EXPECT_TRUE(e.judgeRunning());
  EXPECT_EQ(e.judgeTotal(), 6);
  EXPECT_EQ(e.judgeDone(), 0);

  // A new prose run while the judge works: it clears the judged fields, and
  // the comparison still sums up the results its pairs came from.
  arms->same = true;
  scored({"Receipt A", "Receipt B"});
  ASSERT_TRUE(e.judgeRunning()) << "the prose run was meant to end first";

  ASSERT_TRUE(waitUntil([&] { return !e.judgeRunning(); }, 60000));
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(running, (std::vector<bool>{true, false}));
  EXPECT_FALSE(offThread);
  EXPECT_EQ(e.judgeError(), std::nullopt);

  auto order = inference::ProseJudging::callOrder(3, engine::Engine::kJudgeSeed);
  auto turns = server.requests("turn/start");
  ASSERT_EQ(turns.size(), 6u);
  for (size_t k = 0; k < 6; ++k)
    EXPECT_EQ(turns[k]["params"]["input"][0]["text"],
              assistant::CriticPrompt::render(inference::ProseJudging::job(pairs[order[k].first], order[k].second)))
        << "call " << k;

  ASSERT_EQ(e.judgedPairs().size(), 3u);
  EXPECT_EQ(e.judgedPairs()[0].pair, pairs[0]);
  EXPECT_EQ(e.judgedPairs()[0].preferredArm(), inference::PreferredArm::armA);
  EXPECT_EQ(e.judgedPairs()[1].preferredArm(), inference::PreferredArm::armB);
  EXPECT_FALSE(e.judgedPairs()[2].armAFirst);
  ASSERT_TRUE(e.judged());
  const inference::JudgedScorecard& card = *e.judged();
  EXPECT_EQ(card.pairs, 3);
  EXPECT_EQ(card.pairsJudged, 2);
  EXPECT_EQ(card.callsAttempted, 6);
  EXPECT_EQ(card.callsUsable, 5);
  EXPECT_EQ(card.preferredArmA, 1);
  EXPECT_EQ(card.preferredArmB, 1);
  EXPECT_EQ(card.decisiveCalls, 4);
  EXPECT_EQ(card.slotOnePreferred, 2);
  EXPECT_EQ(std::make_pair(card.identicalReplies, card.comparedReplies), std::make_pair(int64_t(0), int64_t(3)))
      << "the lists the pairs came from, not the newer prose run's";
  ASSERT_TRUE(card.judge);
  EXPECT_EQ(card.judge->backend, "codex:chatgpt");
  EXPECT_EQ(card.judge->model, "gpt-judge");
  EXPECT_EQ(card.judge->promptSHA.size(), 16u);
  EXPECT_FALSE(card.judge->promptVersion.empty());

  // Five outcomes in the workspace's assistant log; the failed call has none.
  assistant::AssistantLog::defaultLog()->waitForPendingWrites();
  std::ifstream in(engine::Workspace::root() / "assistant-log.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 5u);
  for (const json& line : lines) {
    EXPECT_EQ(line["task"], "answer");
    EXPECT_EQ(line["session"], "session-9");
    EXPECT_EQ(line["system_prompt_sha"], card.judge->promptSHA);
  }
}

// A judged comparison belongs to the model whose answers it judged: opening
// another model clears it, and a comparison still running then is dropped.
TEST_F(EngineJudge, AnotherModelClearsTheComparisonAndDropsALateOne) {
  fs::path home = dir / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FakeServer::binary(), home / ".local" / "bin" / "codex");
  ScopedEnv homeEnv("HOME", home.string());
  ScopedEnv codexHome("CORVANE_CODEX_HOME", (home / "codex-home").string());
  json script = json::object();
  script["on"]["account/read"] = json::parse(R"([[{"result": {"account": {"email": "ana@example.com"}}}]])");
  script["on"]["thread/start"] = json::parse(R"([[{"result": {"thread": {"id": "t1"}, "model": "gpt-judge"}}]])");
  // The second comparison's first call waits, whether a new server or the
  // first one answers it.
  auto turns = [&](bool firstWaits) {
    json slow = turn({json{{"sleep", 1500}}, message(verdict("one")), completed()});
    json quick = turn({message(verdict("one")), completed()});
    script["on"]["turn/start"] = json::array({firstWaits ? slow : quick, quick, slow, quick});
    return script;
  };
  FakeServer server(turns(false));

  engine::Engine& e = scored({"Receipt A"});
  e.runProseJudge();
  ASSERT_TRUE(waitUntil([&] { return !e.judgeRunning(); }, 60000));
  ASSERT_TRUE(e.judged());
  ASSERT_EQ(e.judgedPairs().size(), 1u);

  enginetest::writeRun("model-k", "/models/base", file("train.jsonl"));
  auto open = [&](const std::string& name) {
    for (const auto& record : e.trainedModels())
      if (record.name == name) return e.selectTrainedModel(record);
    FAIL() << name << " is not listed";
  };
  open("model-k");
  EXPECT_FALSE(e.judged());
  EXPECT_TRUE(e.judgedPairs().empty());
  EXPECT_FALSE(e.judgeError());

  // The opened model is scored and judged; another model is opened while
  // its comparison runs.
  scored({"Receipt A"});
  server.rewrite(turns(true));
  e.runProseJudge();
  ASSERT_TRUE(e.judgeRunning());
  open("model-j");
  ASSERT_TRUE(waitUntil([&] { return !e.judgeRunning(); }, 60000));
  EXPECT_EQ(server.requests("turn/start").size(), 4u);
  EXPECT_FALSE(e.judged()) << "a comparison of the earlier model's answers was published on the new one";
  EXPECT_TRUE(e.judgedPairs().empty());
}

ENGINE_TEST_MAIN()
