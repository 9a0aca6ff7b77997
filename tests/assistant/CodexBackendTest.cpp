// The backend every assistant feature uses hands its requests to the one
// process-wide link, found the way the application finds it.
#include <sys/stat.h>

#include "AssistantTestSupport.h"

using namespace testsupport;
using assistant::AssistantRawResponse;
using assistant::AssistantRequest;
using assistant::CodexBackend;
using assistant::Result;

// Two backend objects, one scripted child. Each request has its own thread and turn ids in the
// script, so the texts "one" and "two" show which scripted turn answered which call, and the
// server's record shows how many children were started.
TEST(CodexBackend, EveryInstanceGoesThroughTheOneSharedLink) {
  app();
  // The shared link looks in ~/.local/bin first: put the stand-in there.
  fs::path home = scratch("home");
  // The folders come first, because create_symlink does not make missing parents.
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FakeServer::binary(), home / ".local" / "bin" / "codex");
  // Both variables are set before the first request, so the lookup and the Codex home stay inside
  // the scratch folder.
  ScopedEnv homeEnv("HOME", home.string());
  ScopedEnv codexHome("CORVANE_CODEX_HOME", (home / "codex-home").string());

  // Each method holds a list of replies, and each reply is a list of actions. The first turn/start
  // plays u1 on t1, the second u2 on t2.
  json script = json::parse(R"({"on": {
      "account/read": [[{"result": {"account": {"email": "ana@example.com"}}}]],
      "thread/start": [[{"result": {"thread": {"id": "t1"}}}], [{"result": {"thread": {"id": "t2"}}}]],
      "turn/start": [[{"result": {"turn": {"id": "u1"}}},
                      {"notify": "item/completed", "params": {"threadId": "t1", "item": {"type": "agentMessage", "text": "one"}}},
                      {"notify": "turn/completed", "params": {"threadId": "t1"}}],
                     [{"result": {"turn": {"id": "u2"}}},
                      {"notify": "item/completed", "params": {"threadId": "t2", "item": {"type": "agentMessage", "text": "two"}}},
                      {"notify": "turn/completed", "params": {"threadId": "t2"}}]]}})");
  FakeServer server(script);

  std::shared_ptr<assistant::AssistantBackend> first = std::make_shared<CodexBackend>();
  std::shared_ptr<assistant::AssistantBackend> second = std::make_shared<CodexBackend>();
  EXPECT_EQ(first->id(), "codex:chatgpt");
  AssistantRequest request;
  request.system = "s";
  request.user = "u";
  std::vector<std::string> answers;
  // Nothing waits between the two calls, so the second is made while the first may still be
  // running.
  first->complete(request, [&](Result<AssistantRawResponse> r) { answers.push_back(r.ok() ? r.get().text : errorText(r)); });
  second->complete(request, [&](Result<AssistantRawResponse> r) { answers.push_back(r.ok() ? r.get().text : errorText(r)); });
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
  // The order holds because the shared link runs turns in order of arrival.
  EXPECT_EQ(answers, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(server.headers().size(), 1u);  // one child for both
  EXPECT_EQ(server.requests("initialize").size(), 1u);
}
