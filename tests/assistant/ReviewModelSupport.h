#pragma once
// Shared by the tests of the two review models: the real knowledge packs,
// a link to the scripted stand-in Codex server that every review's backend
// goes through, a scratch assistant log, and the script of a run of turns.
#include <fstream>

#include "AssistantTestSupport.h"
#include "LogLines.h"
#include "assistant/AssistantLog.h"
#include "assistant/KnowledgePacks.h"

namespace testsupport {

// One assistant turn of the script: the reply text, how long the server
// waits before answering, and the token counts it reports (none: no usage
// notification).
struct Turn {
  std::string reply;
  int sleepMs = 0;
  std::optional<std::pair<int, int>> tokens = std::make_pair(900, 40);
};

// Signed in; the n-th thread/start answers thread t<n> and the n-th
// turn/start answers with the n-th reply on that thread.
inline json turnsScript(const std::vector<Turn>& turns, bool signedIn = true) {
  json script = json::object();
  json account = signedIn ? json{{"result", {{"account", {{"email", "ana@example.com"}}}}}}
                          : json{{"result", {{"account", nullptr}}}};
  script["on"]["account/read"] = json::array({json::array({account})});
  json threads = json::array(), starts = json::array();
  for (size_t i = 0; i < turns.size(); ++i) {
    const std::string thread = "t" + std::to_string(i + 1);
    json threadResult = {{"thread", {{"id", thread}}}, {"model", "gpt-review"}};
    threads.push_back(json::array({json{{"result", threadResult}}}));
    json turn = json::array();
    turn.push_back(json{{"result", {{"turn", {{"id", "u" + std::to_string(i + 1)}}}}}});
    if (turns[i].sleepMs) turn.push_back(json{{"sleep", turns[i].sleepMs}});
    json item = {{"type", "agentMessage"}, {"text", turns[i].reply}};
    turn.push_back(json{{"notify", "item/completed"}, {"params", {{"threadId", thread}, {"item", item}}}});
    if (turns[i].tokens) {
      json last = {{"inputTokens", turns[i].tokens->first}, {"outputTokens", turns[i].tokens->second}};
      json usage = {{"threadId", thread}, {"tokenUsage", {{"last", last}}}};
      turn.push_back(json{{"notify", "thread/tokenUsage/updated"}, {"params", usage}});
    }
    turn.push_back(json{{"notify", "turn/completed"}, {"params", {{"threadId", thread}}}});
    starts.push_back(turn);
  }
  if (!turns.empty()) {
    script["on"]["thread/start"] = threads;
    script["on"]["turn/start"] = starts;
  }
  return script;
}

// Every backend a review makes goes through this one link to the stand-in.
struct LinkBackend : assistant::AssistantBackend {
  assistant::CodexAppServer& link;
  explicit LinkBackend(assistant::CodexAppServer& l) : link(l) {}
  std::string id() const override { return assistant::CodexBackend::kID; }
  void complete(const assistant::AssistantRequest& r,
                assistant::Callback<assistant::AssistantRawResponse> done) override {
    link.complete(r, done);
  }
};

class ReviewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    dir = scratch();
    home.emplace("CORVANE_CODEX_HOME", (dir / "codex-home").string());
    // The shipped packs, found the way the application finds them.
    assistant::host().resources = fs::path(CORVANE_PACKS_SOURCE).parent_path();
    log = std::make_shared<assistant::AssistantLog>(dir / "assistant-log.jsonl");
  }
  void TearDown() override { assistant::host().resources.reset(); }

  // The link starts its child on first use, so a test scripts the server first.
  void serve(const json& script) {
    server.emplace(script);
    link.emplace(fakeOptions());
  }
  std::function<std::shared_ptr<assistant::AssistantBackend>()> backends() {
    return [this] {
      ++backendsMade;
      return std::make_shared<LinkBackend>(*link);
    };
  }
  std::vector<json> logLines() const { return testsupport::logLines(*log); }
  // The user prompts that reached the server, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const json& turn : server->requests("turn/start")) out.push_back(turn["params"]["input"][0]["text"]);
    return out;
  }
  std::vector<std::string> messages(const LogCapture& capture) const {
    std::vector<std::string> out;
    for (const auto& [tag, message] : capture.lines)
      if (tag == "assistant") out.push_back(message);
    return out;
  }

  fs::path dir;
  std::optional<ScopedEnv> home;
  std::optional<FakeServer> server;
  std::optional<assistant::CodexAppServer> link;
  std::shared_ptr<assistant::AssistantLog> log;
  int backendsMade = 0;
};

}  // namespace testsupport
