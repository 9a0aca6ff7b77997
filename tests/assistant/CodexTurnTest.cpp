// One assistant turn over the link, against the scripted stand-in server:
// what it sends, how it reads the notifications, every way it ends, and the
// turn lock.
#include <sys/stat.h>

#include "AssistantTestSupport.h"
#include "assistant/ServerText.h"
#include "base/WorkspaceRoot.h"

using namespace testsupport;
using assistant::AssistantRawResponse;
using assistant::AssistantRequest;
using assistant::CodexAppServer;
using assistant::Result;

namespace {

// The params come as JSON text and are parsed here, so a mistyped literal throws in the test
// itself and is not taken for a link failure.
json notify(const std::string& method, const std::string& params) {
  return {{"notify", method}, {"params", json::parse(params)}};
}

// The default ids are those turnScript hands out, so a plain call speaks for the running turn.
// Passing "t0" or "u0" makes the same message somebody else's.
json agentMessage(const std::string& text, const std::string& thread = "t1", const std::string& turn = "u1") {
  json params = {{"threadId", thread}, {"turnId", turn}, {"item", {{"type", "agentMessage"}, {"text", text}}}};
  return {{"notify", "item/completed"}, {"params", params}};
}

// Only threadId stands at the top level; the turn's id sits inside the turn object and is u1
// whatever the thread. ALaterTurnSkipsWhatATimedOutTurnLeftBehind sends this for t2 and expects it
// to end turn u2, so the thread is what ties it to a turn.
json completed(const std::string& thread = "t1") {
  return {{"notify", "turn/completed"}, {"params", {{"threadId", thread}, {"turn", {{"id", "u1"}, {"status", "completed"}}}}}};
}

// Signed in; thread t1; turn u1 answered, then `events` written.
json turnScript(json events, json threadResult = json::parse(R"({"thread": {"id": "t1", "model": "thread-model"},
                                                                 "model": "gpt-test"})")) {
  // "on" maps a method to a list of replies, each a list of actions. There is one reply per method
  // here, and tests that run several turns on one server rely on it being played again for later
  // requests.
  json script = json::object();
  json account = {{"result", {{"account", {{"email", "ana@example.com"}, {"planType", "plus"}}}}}};
  // json::array is spelled out because a plain brace list whose elements are all pairs starting
  // with a string would become an object, not a list.
  script["on"]["account/read"] = json::array({json::array({account})});
  script["on"]["thread/start"] = json::array({json::array({json{{"result", threadResult}}})});
  json turn = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}});
  // The events join the same action list as the turn's answer, so they are written after it and
  // the link has been told u1 before it reads them.
  for (auto& e : events) turn.push_back(e);
  script["on"]["turn/start"] = json::array({turn});
  return script;
}

// The defaults include a schema, so an ordinary turn also covers outputSchema; tests change single
// fields of the copy they get.
AssistantRequest request(const std::string& user = "Say hi") {
  AssistantRequest r;
  r.system = "You are terse.";
  r.user = user;
  r.wantsJSON = true;
  r.outputSchemaJSON = R"({"type":"object","properties":{"a":{"type":"string"}}})";
  return r;
}

// Gives every turn test a private Codex home and an environment that chooses neither model nor
// effort. Each test then makes its own FakeServer and its own CodexAppServer, in that order, and
// nothing is shared with the process-wide link.
class CodexTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    home_.emplace("CORVANE_CODEX_HOME", scratch("codex-home").string());
    // A model or effort set in the developer's shell would add fields to thread/start and
    // turn/start and break the exact comparisons below.
    model_.emplace("CORVANE_CODEX_MODEL", std::nullopt);
    effort_.emplace("CORVANE_CODEX_REASONING", std::nullopt);
  }
  // Waits for the callback and returns its result, for tests with one turn at a time. Tests that
  // need overlapping turns or their own waiting limit call codex.complete directly.
  Result<AssistantRawResponse> complete(CodexAppServer& codex, const AssistantRequest& r = request()) {
    return await<AssistantRawResponse>([&](auto done) { codex.complete(r, done); });
  }
  // Optional because the values are only set in SetUp, after app(); they stay in force until the
  // fixture is destroyed at the end of the test.
  std::optional<ScopedEnv> home_, model_, effort_;
};

}  // namespace

// Compares both requests as whole objects, so a field added to or dropped from either one fails
// here and the change has to be made on purpose.
TEST_F(CodexTurn, OpensAnEphemeralThreadWithoutToolsInAnEmptyPrivateFolder) {
  ScopedEnv workspace("XDG_DATA_HOME", scratch("xdg").string());
  fs::path folder = base::workspaceRoot() / "codex-turn";
  // Planted so that the emptiness check further down proves the link clears the folder; without it
  // a folder that was merely new would pass too.
  writeFile(folder / "left-over.txt", "from before");
  FakeServer server(turnScript({agentMessage("hello"), completed()}));
  CodexAppServer codex(fakeOptions());
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok()) << errorText(reply);

  // The order matters: greeting, then the account check, and only for a signed-in account a thread
  // and its turn.
  EXPECT_EQ(server.methods(),
            (std::vector<std::string>{"initialize", "initialized", "account/read", "thread/start", "turn/start"}));
  json thread = server.requests("thread/start")[0]["params"];
  // The system text and the sentence about tools are joined by a blank line into baseInstructions.
  // There is no "model" because the fixture cleared the variable.
  EXPECT_EQ(thread, json({{"cwd", folder.string()},
                          {"approvalPolicy", "never"},
                          {"sandbox", "read-only"},
                          {"environments", json::array()},
                          {"dynamicTools", json::array()},
                          {"ephemeral", true},
                          {"baseInstructions", "You are terse.\n\nDo not use tools. Answer only the request below."},
                          {"config", {{"web_search", "disabled"}}}}));
  EXPECT_TRUE(fs::is_empty(folder));
  // Masked with perms::all to compare only the permission bits; owner_all is 0700, so group and
  // others have no access.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  json turn = server.requests("turn/start")[0]["params"];
  // The schema arrives as a JSON object, although the request carries it as text. The user's text
  // goes here and the system text does not, as it already went with the thread.
  EXPECT_EQ(turn, json({{"threadId", "t1"},
                        {"input", json::array({{{"type", "text"}, {"text", "Say hi"}}})},
                        {"approvalPolicy", "never"},
                        {"environments", json::array()},
                        {"outputSchema", json::parse(*request().outputSchemaJSON)}}));
}

// Runs two requests that differ in temperature, token limit and wantsJSON, and expects identical
// params. wantsJSON therefore has no effect on the wire either; what asks for structured output is
// the schema.
TEST_F(CodexTurn, TemperatureAndTokenBudgetNeverReachTheWire) {
  FakeServer server(turnScript({agentMessage("hello"), completed()}));
  CodexAppServer codex(fakeOptions());
  AssistantRequest plain = request(), tuned = request();
  tuned.temperature = 0.2;
  tuned.maxTokens = 300;
  tuned.wantsJSON = false;
  ASSERT_TRUE(complete(codex, plain).ok());
  ASSERT_TRUE(complete(codex, tuned).ok());
  // Both turns get thread t1 from the repeated script, so threadId cannot cause a difference of
  // its own.
  for (const char* method : {"thread/start", "turn/start"}) {
    auto sent = server.requests(method);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["params"], sent[1]["params"]) << method;
  }
}

TEST_F(CodexTurn, TheEnvironmentChoosesModelAndEffort) {
  FakeServer server(turnScript({agentMessage("hello"), completed()}));
  // Built before either pair of variables is set. Both turns go through this one link and still
  // differ, so the variables are read for each turn and not once at construction.
  CodexAppServer codex(fakeOptions());
  {
    // The leading blank is deliberate: the value must reach the server exactly as set, without
    // trimming.
    ScopedEnv model("CORVANE_CODEX_MODEL", " gpt-chosen");
    ScopedEnv effort("CORVANE_CODEX_REASONING", "high");
    ASSERT_TRUE(complete(codex).ok());
  }
  {
    // An empty value counts as unset: the field is left out altogether instead of being sent as
    // "".
    ScopedEnv model("CORVANE_CODEX_MODEL", "");
    ScopedEnv effort("CORVANE_CODEX_REASONING", "");
    ASSERT_TRUE(complete(codex).ok());
  }
  auto threads = server.requests("thread/start");
  auto turns = server.requests("turn/start");
  // The model belongs to the thread and the effort to the turn, so each is looked for in a
  // different request.
  EXPECT_EQ(threads[0]["params"]["model"], " gpt-chosen");
  EXPECT_EQ(turns[0]["params"]["effort"], "high");
  EXPECT_FALSE(threads[1]["params"].contains("model"));
  EXPECT_FALSE(turns[1]["params"].contains("effort"));
}

TEST_F(CodexTurn, ASchemaThatIsNoObjectIsLeftOut) {
  FakeServer server(turnScript({agentMessage("hello"), completed()}));
  CodexAppServer codex(fakeOptions());
  // Two ways of being no object: text that does not parse, and valid JSON that is a list. Either
  // way the turn runs on without a schema instead of failing.
  for (const char* bytes : {"not json {", "[1, 2]"}) {
    AssistantRequest r = request();
    r.outputSchemaJSON = bytes;
    ASSERT_TRUE(complete(codex, r).ok()) << bytes;
  }
  for (const json& turn : server.requests("turn/start")) EXPECT_FALSE(turn["params"].contains("outputSchema"));
}

// Later reports replace earlier ones whole. The reply's text is the second agent message, the
// reasoning item is no answer, and the token figures come from "last" in the second report, never
// from "total".
TEST_F(CodexTurn, ReadsTheLastAgentMessageModelAndTokenFigures) {
  FakeServer server(turnScript({
      agentMessage("first"),
      notify("thread/tokenUsage/updated",
             R"({"threadId": "t1", "turnId": "u1", "tokenUsage": {"last": {"inputTokens": 10, "outputTokens": 5,
                 "reasoningOutputTokens": 2}, "total": {"inputTokens": 99}}})"),
      notify("item/completed", R"({"threadId": "t1", "item": {"type": "reasoning", "text": "thinking"}})"),
      agentMessage("  second answer \n"),
      notify("thread/tokenUsage/updated",
             R"({"threadId": "t1", "tokenUsage": {"last": {"inputTokens": 12.9, "outputTokens": 1e30}}})"),
      completed(),
  }));
  CodexAppServer codex(fakeOptions());
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok()) << errorText(reply);
  // The blanks and the line break around "  second answer \n" are trimmed.
  EXPECT_EQ(reply.get().text, "second answer");
  // A fraction is cut, not rounded: 12.9 becomes 12.
  EXPECT_EQ(reply.get().tokensIn, 12);
  EXPECT_EQ(reply.get().tokensOut, std::nullopt);        // out of range is no integer
  EXPECT_EQ(reply.get().reasoningTokens, std::nullopt);  // the last report lacked it
  // The thread's answer names two models; the one at the top level wins over "thread-model" inside
  // the thread.
  EXPECT_EQ(reply.get().modelReported, "gpt-test");
  EXPECT_EQ(reply.get().provider, "ChatGPT");
  EXPECT_GE(reply.get().latencyMS, 0);
}

TEST_F(CodexTurn, TheModelFallsBackToTheThreadsAndTokensStayAbsentWithoutAReport) {
  // This thread answer has no top-level model, so the one inside the thread is all there is to
  // report.
  FakeServer server(turnScript({agentMessage("ok"), completed()}, json::parse(R"({"thread": {"id": "t1", "model": "m2"}})")));
  CodexAppServer codex(fakeOptions());
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.get().modelReported, "m2");
  // One check for all three: it fails as soon as any figure holds a value, even 0, as an optional
  // tests true whenever it is set.
  EXPECT_FALSE(reply.get().tokensIn || reply.get().tokensOut || reply.get().reasoningTokens);
}

// Each row is a list of events played after the turn's answer, with the one outcome it must give.
// Three rules are at work: an event counts only if it belongs to this thread and turn, a notice
// with willRetry true does not end the turn, and a completed turn without readable text is still a
// failure.
TEST_F(CodexTurn, HowATurnEnds) {
  const std::string failed = "Codex couldn't complete the request: ";
  struct Case {
    const char* name;
    json events;
    std::string expected;  // the reply's text, or the error's description
    // Kept apart from the expected text, so an error whose description happened to match could not
    // pass for an answer.
    bool ok;
  } cases[] = {
      {"error of this thread", {notify("error", R"({"threadId": "t1", "message": "quota"})")}, failed + "quota", false},
      {"error of this turn, nested message",
       {notify("error", R"({"turnId": "u1", "error": {"message": "overloaded"}})")}, failed + "overloaded", false},
      {"error without a message", {notify("error", R"({"threadId": "t1"})")}, failed + "unknown error", false},
      {"reconnect notices are skipped",
       {notify("error", R"({"threadId": "t1", "turnId": "u1", "willRetry": true, "error": {"message": "retrying 1/5"}})"),
        agentMessage("made it"), completed()},
       "made it", true},
      {"the final failure after retries still ends it",
       {notify("error", R"({"threadId": "t1", "turnId": "u1", "willRetry": true, "error": {"message": "retrying"}})"),
        notify("error", R"({"threadId": "t1", "turnId": "u1", "willRetry": false, "error": {"message": "gave up"}})")},
       failed + "gave up", false},
      {"error naming neither thread nor turn is skipped",
       {notify("error", R"({"message": "elsewhere"})"), agentMessage("fine"), completed()}, "fine", true},
      {"another thread's notifications are skipped",
       {notify("error", R"({"threadId": "t0", "message": "old"})"), agentMessage("stale", "t0"), completed("t0"),
        agentMessage("mine"), completed()},
       "mine", true},
      {"another turn's notifications are skipped",
       {notify("turn/completed", R"({"threadId": "t1", "turnId": "u0", "turn": {"status": "failed"}})"),
        agentMessage("mine"), completed()},
       "mine", true},
      {"failed turn with a message",
       {notify("turn/completed", R"({"threadId": "t1", "turn": {"status": "failed", "error": {"message": "denied"}}})")},
       failed + "denied", false},
      {"failed turn without a message",
       {notify("turn/completed", R"({"threadId": "t1", "turn": {"status": "interrupted"}})")},
       failed + "turn ended with status interrupted", false},
      {"completion without a turn object", {agentMessage("done"), notify("turn/completed", R"({"threadId": "t1"})")},
       "done", true},
      {"malformed notifications are skipped",
       {notify("item/completed", R"([])"), json{{"raw", "{\"method\": 5, \"params\": {}}\n"}}, agentMessage("ok"),
        completed()},
       "ok", true},
      {"no answer at all", {completed()}, "Codex finished without returning an answer.", false},
      {"only blanks", {agentMessage(" \n\t "), completed()}, "Codex finished without returning an answer.", false},
      {"silence", {}, "Codex timed out while waiting for an answer.", false},
      {"the child exits", {json{{"exit", 1}}}, "Codex stopped unexpectedly. Try the request again.", false},
  };
  auto options = fakeOptions();
  // Short, since the silent row has to wait it out in full; the other rows end on an event or on
  // the child's exit.
  options.timeouts.event = 0.3;
  for (const Case& c : cases) {
    // A fresh server and link for each row, so a failed turn or an ended child cannot influence
    // the next one. The silent row's events are a null value, and looping over that adds nothing.
    FakeServer server(turnScript(c.events));
    CodexAppServer codex(options);
    auto reply = complete(codex);
    EXPECT_EQ(reply.ok(), c.ok) << c.name << ": " << errorText(reply);
    EXPECT_EQ(reply.ok() ? reply.get().text : errorText(reply), c.expected) << c.name;
  }
}

// What happens depends on whose message is refused. An awaited answer or this turn's own agent
// message fails the turn with an error naming it; a message of another thread, or of none, is
// dropped and the turn goes on to "mine".
TEST_F(CodexTurn, WhatIsNestedTooDeepIsRefusedByNameAndTheTurnEndsOrGoesOn) {
  // Far above the limit of 512, so reading it with an ordinary recursive parser would be a real
  // strain on the stack, not just a number over a threshold.
  const std::string deep = nestedArrays(300000);
  // The deep text travels as one string, so the script itself stays shallow. "$id" marks where the
  // id of the request being answered goes, and the line break ends the message.
  auto raw = [](const std::string& text) { return json{{"raw", text + "\n"}}; };
  const std::string refused = "Corvane refused the ";
  const std::string tooDeep = " from Codex: it nests more than 512 levels deep.";
  struct Case {
    const char* name;
    // "start" is the exception: it is a key of the script and not a request, for lines tied to the
    // greeting.
    const char* method;  // the request whose answer is replaced; none: `events` after the turn's start
    json actions;
    std::string expected;
    bool ok;
  } cases[] = {
      {"the greeting is followed by a deep notification", "start",
       json::array({raw("{\"method\":\"mcp/ready\",\"params\":{\"x\":" + deep + "}}")}), "hello", true},
      {"the account answer", "account/read", json::array({raw("{\"id\":$id,\"result\":{\"account\":" + deep + "}}")}),
       refused + "answer to checking your account" + tooDeep, false},
      {"the thread's answer", "thread/start",
       json::array({raw("{\"id\":$id,\"result\":{\"thread\":{\"id\":\"t1\",\"x\":" + deep + "}}}")}),
       refused + "answer to starting a conversation" + tooDeep, false},
      {"the turn's answer", "turn/start", json::array({raw("{\"id\":$id,\"result\":{\"turn\":" + deep + "}}")}),
       refused + "answer to your request" + tooDeep, false},
      {"this turn's agent message", nullptr,
       json::array({raw("{\"method\":\"item/completed\",\"params\":{\"threadId\":\"t1\",\"turnId\":\"u1\",\"item\":{"
                        "\"type\":\"agentMessage\",\"text\":\"x\",\"extra\":" + deep + "}}}"),
                    completed()}),
       "Corvane refused a progress message" + tooDeep, false},
      {"another thread's notification", nullptr,
       json::array({raw("{\"method\":\"item/completed\",\"params\":{\"threadId\":\"t0\",\"item\":" + deep + "}}"),
                    agentMessage("mine"), completed()}),
       "mine", true},
      {"a notification naming no thread", nullptr,
       json::array({raw("{\"method\":\"item/started\",\"params\":" + deep + "}"), agentMessage("mine"), completed()}),
       "mine", true},
  };
  for (const Case& c : cases) {
    json script = turnScript({agentMessage("hello"), completed()});
    if (!c.method) {
      // The turn's reply is rebuilt from nothing, because the base script's "hello" and its
      // completion would otherwise be played as well.
      json turn = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}});
      for (const json& e : c.actions) turn.push_back(e);
      script["on"]["turn/start"] = json::array({turn});
    } else if (std::string(c.method) == "start") {
      // Only adds to the base script, so the turn still answers "hello", which is what this row
      // expects.
      script["start"] = c.actions;
    } else {
      // Replaces the reply to this one method; the steps before it keep their good answers, so the
      // turn gets as far as the step under test.
      script["on"][c.method] = json::array({c.actions});
    }
    FakeServer server(script);
    CodexAppServer codex(fakeOptions());
    auto reply = complete(codex);
    EXPECT_EQ(reply.ok(), c.ok) << c.name << ": " << errorText(reply);
    EXPECT_EQ(reply.ok() ? reply.get().text : errorText(reply), c.expected) << c.name;
    // A refused message costs at most the turn. The child stays, and a later turn could use it.
    EXPECT_TRUE(codex.hasChild()) << c.name << ": the link is kept";
  }
}

TEST_F(CodexTurn, TextThatIsNotUtf8IsReportedAsSuchNotAsATimeOut) {
  // "$xff" is a byte no UTF-8 text holds; the JSON reader drops such a line.
  auto raw = [](const std::string& text) { return json{{"raw", text + "\n"}}; };
  // The shared ending; what stands before it names the step the link was waiting on, so the user
  // learns which answer was unreadable.
  const std::string notUtf8 = " from Codex: it holds text that is not UTF-8.";
  struct Case {
    const char* name;
    const char* method;  // the request whose answer is replaced; none: `events` after the turn's start
    json actions;
    std::string expected;
  } cases[] = {
      {"the account answer", "account/read",
       json::array({raw("{\"id\":$id,\"result\":{\"account\":{\"email\":\"ana$xff@example.com\"}}}")}),
       "Corvane refused the answer to checking your account" + notUtf8},
      {"the turn's answer", "turn/start", json::array({raw("{\"id\":$id,\"result\":{\"turn\":{\"id\":\"u$xff\"}}}")}),
       "Corvane refused the answer to your request" + notUtf8},
      {"this turn's agent message", nullptr,
       json::array({raw("{\"method\":\"item/completed\",\"params\":{\"threadId\":\"t1\",\"turnId\":\"u1\",\"item\":{"
                        "\"type\":\"agentMessage\",\"text\":\"caf$xff\"}}}"),
                    completed()}),
       "Corvane refused a progress message" + notUtf8},
  };
  // Every row must fail, so there is no flag for success. In the last row a normal completion
  // follows the bad message, and the turn must still report the refusal and not a missing answer.
  for (const Case& c : cases) {
    json script = turnScript({agentMessage("hello"), completed()});
    if (!c.method) {
      json turn = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}});
      for (const json& e : c.actions) turn.push_back(e);
      script["on"]["turn/start"] = json::array({turn});
    } else {
      // The bad line is the only reply to this request. If the link just dropped it, the wait
      // would run out and the error would speak of a time-out.
      script["on"][c.method] = json::array({c.actions});
    }
    FakeServer server(script);
    CodexAppServer codex(fakeOptions());
    auto reply = complete(codex);
    EXPECT_EQ(errorText(reply), c.expected) << c.name;
    EXPECT_TRUE(codex.hasChild()) << c.name << ": the link is kept";
  }
}

TEST_F(CodexTurn, TheServersMessagesAreShownCleanedAndCut) {
  // A message of any length or bytes reaches the screen and the log only
  // cut to a readable length, without terminal escapes; an answer too long
  // for any request is refused before anything reads it.
  const std::string failed = "Codex couldn't complete the request: ";
  const std::string huge(2000000, 'm');
  // The limit covers the server's words only: our own prefix comes before it and the ellipsis
  // after it. In the row with a detail, "no (" uses four characters of the limit, so
  // kServerMessageCharacters - 4 of the detail follow and the closing bracket is cut off.
  const std::string cut = failed + std::string(assistant::kServerMessageCharacters, 'm') + "\u2026";
  // Takes the message as a value, unlike notify, so the JSON library does the escaping of the
  // control characters in the colour row.
  auto errorParams = [](const std::string& message) {
    return json{{"notify", "error"}, {"params", {{"threadId", "t1"}, {"message", message}}}};
  };
  struct Case {
    const char* name;
    const char* method;  // the request that fails; none: `events` after the turn's start
    json actions;
    // Size decides between cutting and refusing. An error of 2,000,000 characters is still read
    // and then cut, but an agent message of 1,500,000 is refused as an answer, and one of
    // 3,000,000 is already refused as a progress message.
    std::string expected;
  } cases[] = {
      {"the turn's start refused with 2,000,000 characters", "turn/start",
       json::array({json{{"error", {{"code", -32000}, {"message", huge}}}}}), cut},
      {"the thread's start refused with a long detail", "thread/start",
       json::array({json{{"error", {{"message", "no"}, {"data", huge}}}}}),
       failed + "no (" + std::string(assistant::kServerMessageCharacters - 4, 'm') + "\u2026"},
      {"an error notification of 2,000,000 characters", nullptr, json::array({errorParams(huge)}), cut},
      {"a failed turn of 100,000 characters", nullptr,
       json::array({json{{"notify", "turn/completed"},
                         {"params", {{"threadId", "t1"},
                                     {"turn", {{"status", "failed"}, {"error", {{"message", huge.substr(0, 100000)}}}}}}}}}),
       cut},
      {"colours and a bell", nullptr, json::array({errorParams("\u001b[31mred\u001b[0m alert\u0007")}),
       failed + "red alert"},
      {"an answer of 1,500,000 characters", nullptr, json::array({agentMessage(huge.substr(0, 1500000)), completed()}),
       "Corvane refused the answer to your request from Codex: it is longer than 1 MB."},
      {"a message of 3 MB", nullptr, json::array({agentMessage(huge + huge.substr(0, 1000000)), completed()}),
       "Corvane refused a progress message from Codex: it is longer than 1 MB."},
  };
  // Turn rows are played after a good start of turn u1; the others replace the reply of the
  // request they name, so the error is met at that step.
  for (const Case& c : cases) {
    json script = turnScript({agentMessage("hello"), completed()});
    if (!c.method) {
      json turn = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}});
      for (const json& e : c.actions) turn.push_back(e);
      script["on"]["turn/start"] = json::array({turn});
    } else {
      script["on"][c.method] = json::array({c.actions});
    }
    FakeServer server(script);
    CodexAppServer codex(fakeOptions());
    auto reply = complete(codex);
    EXPECT_EQ(errorText(reply), c.expected) << c.name;
  }
}

TEST_F(CodexTurn, NotificationsForOtherTurnsNeverPutOffATurnsEnd) {
  // Every 100 ms, for 30 s, a notification of another turn of the same
  // thread, of another thread, or of none; the turn's own silence ends it
  // after its limit. The guard is far below the 30 s of notifications.
  auto options = fakeOptions();
  // Six times the 100 ms between notifications: if one of them restarted the limit, it could never
  // run out while they last.
  options.timeouts.event = 0.6;
  // The first shares the thread but not the turn, the second shares neither, and the third names
  // none, so a check of the thread alone would fail on the first.
  const json others[] = {agentMessage("not yours", "t1", "u0"), agentMessage("not yours", "t0", "u9"),
                         notify("account/updated", R"({"authMode": "chatgpt"})")};
  for (const json& other : others) {
    json events = json::array();
    for (int i = 0; i < 300; ++i) {
      events.push_back(other);
      events.push_back(json{{"sleep", 100}});
    }
    FakeServer server(turnScript(events));
    CodexAppServer codex(options);
    std::optional<Result<AssistantRawResponse>> reply;
    // Called directly and not through the fixture, so that the wait below can have its own limit
    // of 8000 ms.
    codex.complete(request(), [&](Result<AssistantRawResponse> r) { reply.emplace(std::move(r)); });
    // A turn kept alive by the others would still be waiting at 8 s, while a correct one has ended
    // after about 0.6 s; the gap leaves room for a slow machine.
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }, 8000)) << other.dump() << ": the turn is still waiting";
    EXPECT_EQ(errorText(*reply), "Codex timed out while waiting for an answer.") << other.dump();
  }
}

TEST_F(CodexTurn, ItsOwnNotificationsKeepATurnGoing) {
  // Progress of its own every 200 ms for 1.5 s, past its 0.6 s limit, then the answer.
  auto options = fakeOptions();
  // The limit is on silence, not on the whole turn: each notification of this turn starts it
  // again. Gaps of 200 ms stay well under 600 ms.
  options.timeouts.event = 0.6;
  json events = json::array();
  // Eight pauses of 200 ms put the answer about 1.6 s after the turn's start, so a limit counted
  // from the start would have ended the turn long before.
  for (int i = 0; i < 8; ++i) {
    events.push_back(notify("item/started", R"({"threadId": "t1", "turnId": "u1", "item": {"type": "reasoning"}})"));
    events.push_back(json{{"sleep", 200}});
  }
  events.push_back(agentMessage("made it"));
  events.push_back(completed());
  FakeServer server(turnScript(events));
  CodexAppServer codex(options);
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok()) << errorText(reply);
  EXPECT_EQ(reply.get().text, "made it");
}

// Each row breaks one step before any event of the turn is read and checks that the error names
// that step. A thread id that is missing and one that is a number are treated alike: no
// conversation was started.
TEST_F(CodexTurn, FailuresBeforeTheTurn) {
  const std::string failed = "Codex couldn't complete the request: ";
  struct Case {
    const char* name;
    const char* method;
    json actions;
    std::string expected;
  } cases[] = {
      {"signed out", "account/read", json::parse(R"([{"result": {"account": null}}])"),
       "Sign in with ChatGPT through Codex Account\u2026 in Corvane's File menu first."},
      {"no thread", "thread/start", json::parse(R"([{"result": {"thread": {"model": "x"}}}])"),
       failed + "it started no conversation"},
      {"thread id not text", "thread/start", json::parse(R"([{"result": {"thread": {"id": 7}}}])"),
       failed + "it started no conversation"},
      {"thread refused", "thread/start", json::parse(R"([{"error": {"message": "bad params"}}])"), failed + "bad params"},
      {"thread silent", "thread/start", json::parse(R"([{"sleep": 1500}])"), "Codex timed out while starting a conversation."},
      {"turn silent", "turn/start", json::parse(R"([{"sleep": 1500}])"), "Codex timed out while sending your request."},
      {"account silent", "account/read", json::parse(R"([{"sleep": 1500}])"), "Codex timed out while checking your account."},
  };
  auto options = fakeOptions();
  // The silent rows only sleep and send no reply, for 1.5 s against a limit of 0.3 s. The limit
  // for events is left alone, as no row gets that far.
  options.timeouts.account = options.timeouts.threadStart = options.timeouts.turnStart = 0.3;
  for (const Case& c : cases) {
    // "never" is the answer a turn would give if it got past the broken step, so it should not
    // turn up in any row.
    json script = turnScript({agentMessage("never"), completed()});
    script["on"][c.method] = json::array({c.actions});
    FakeServer server(script);
    CodexAppServer codex(options);
    EXPECT_EQ(errorText(complete(codex)), c.expected) << c.name;
    // Being signed out must stop the turn before anything is opened on the server.
    if (std::string(c.name) == "signed out") EXPECT_TRUE(server.requests("thread/start").empty());
  }
}

TEST_F(CodexTurn, TurnsRunOneAtATimeInArrivalOrder) {
  // The first turn's answer comes late; nothing of the second may be sent before it.
  json script = turnScript({json{{"sleep", 300}}, agentMessage("one"), completed()});
  FakeServer server(script);
  CodexAppServer codex(fakeOptions());
  std::vector<std::string> order;
  // Reading the account is the first thing a turn sends once the child is greeted, so this count
  // shows whether another turn has begun.
  size_t accountReadsWhenFirstEnded = 0;
  // The count is taken inside the callback, at the moment the first turn ends. It must be 1; had
  // the second turn started meanwhile, it would be 2.
  codex.complete(request("1"), [&](Result<AssistantRawResponse> r) {
    order.push_back(r.ok() ? "1:" + r.get().text : errorText(r));
    accountReadsWhenFirstEnded = server.requests("account/read").size();
  });
  // Queued while the first turn is still open. All three turns get the same scripted answer, so
  // these callbacks note only their number.
  codex.complete(request("2"), [&](Result<AssistantRawResponse> r) { order.push_back(r.ok() ? "2" : errorText(r)); });
  codex.complete(request("3"), [&](Result<AssistantRawResponse> r) { order.push_back(r.ok() ? "3" : errorText(r)); });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"1:one", "2", "3"}));
  EXPECT_EQ(accountReadsWhenFirstEnded, 1u);
  std::vector<std::string> users;
  // The order of the callbacks alone could hide requests sent out of order, so the user texts are
  // compared as the server received them.
  for (const json& turn : server.requests("turn/start")) users.push_back(turn["params"]["input"][0]["text"]);
  EXPECT_EQ(users, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(CodexTurn, ALaterTurnSkipsWhatATimedOutTurnLeftBehind) {
  json script = turnScript({});
  // Two threads, so that late events of the first turn can be told from those of the second by
  // their id.
  script["on"]["thread/start"] = json::parse(R"([[{"result": {"thread": {"id": "t1"}}}],
                                                 [{"result": {"thread": {"id": "t2"}}}]])");
  // The first turn gives up after 0.25 s, and its events are written 0.5 s after its start. Taken
  // for the second turn's, "too late" would fail it, "old" would be its text, and the completion
  // would end it early.
  json late = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}, json{{"sleep", 500}},
                           notify("error", R"({"threadId": "t1", "message": "too late"})"), agentMessage("old"),
                           completed("t1")});
  json second = json::array({json{{"result", {{"turn", {{"id", "u2"}}}}}}, json{{"sleep", 100}},
                             agentMessage("new", "t2", "u2"), completed("t2")});
  script["on"]["turn/start"] = json::array({late, second});
  FakeServer server(script);
  auto options = fakeOptions();
  // Must stay below the 500 ms pause, or the first turn would get its events in time, and above
  // the second turn's pause of 100 ms.
  options.timeouts.event = 0.25;
  CodexAppServer codex(options);
  EXPECT_EQ(errorText(complete(codex)), "Codex timed out while waiting for an answer.");
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok()) << errorText(reply);
  EXPECT_EQ(reply.get().text, "new");
}

// What a child wrote for a turn nobody reads any more is gone with that
// child: a new child may name its thread and turn the same way (the
// stand-in always does), and its turn must hear only its own answer.
TEST_F(CodexTurn, ANewChildsTurnHearsNothingTheLastChildLeftBehind) {
  // The child writes its late events only after the turn has timed out, and then exits by itself.
  // They carry t1 and u1, the very ids the next child uses, so comparing ids cannot keep them
  // apart.
  json late = json::array({json{{"result", {{"turn", {{"id", "u1"}}}}}}, json{{"sleep", 500}}, agentMessage("old"),
                           completed(), json{{"exit", 0}}});
  json script = turnScript({});
  script["on"]["turn/start"] = json::array({late});
  FakeServer server(script);
  auto options = fakeOptions();
  options.timeouts.event = 0.25;
  CodexAppServer codex(options);
  EXPECT_EQ(errorText(complete(codex)), "Codex timed out while waiting for an answer.");
  // The next turn must not start before this: with the first child still there it would go to that
  // child, and the test would prove nothing about a new one.
  ASSERT_TRUE(spinUntil([&] { return !codex.hasChild(); })) << "the first child never ended";

  // Changed only once the old child has gone, so the new script is there for the child that the
  // next turn starts.
  server.rewrite(turnScript({agentMessage("new"), completed()}));
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok()) << errorText(reply);
  EXPECT_EQ(reply.get().text, "new");
  // One header for each child started: the first and its replacement.
  EXPECT_EQ(server.headers().size(), 2u);
}

TEST_F(CodexTurn, MessagesRefusedWithoutEndAreLoggedAFewTimesAndCounted) {
  // During the turn, 20,000 notifications that are not UTF-8 and name no
  // thread, and as many answers to an id nobody waits for; then the answer.
  const int flood = 20000;
  // "times" repeats one action, so the script stays small. Neither kind may end the turn: the
  // first names no thread, and 999999 is an id no request here waits for.
  json events = json::array({json{{"raw", "{\"method\":\"x/y\",\"params\":{\"t\":\"$xff\"}}\n"}, {"times", flood}},
                             json{{"raw", "{\"id\":999999,\"result\":{\"t\":\"$xff\"}}\n"}, {"times", flood}},
                             agentMessage("made it"), completed()});
  FakeServer server(turnScript(events));
  // Set up before the link, so that no line the link logs is missed by the total at the end.
  LogCapture log;
  CodexAppServer codex(fakeOptions());
  auto reply = complete(codex);
  ASSERT_TRUE(reply.ok()) << errorText(reply);
  EXPECT_EQ(reply.get().text, "made it");

  const std::string notUtf8 = " from Codex: it holds text that is not UTF-8.";
  // The two kinds are limited and counted separately, so a flood of one cannot use up the other's
  // few lines.
  for (const std::string what : {"a progress message", "a message nobody waits for"}) {
    const std::string refusal = "Corvane refused " + what + notUtf8;
    size_t logged = 0, counts = 0;
    for (const auto& [tag, line] : log.lines) {
      // Only lines equal to the refusal count here. The note and the closing count also belong to
      // each kind, but their wording differs and they are left to the other checks.
      logged += line == refusal;
      if (line.rfind("left out ", 0) == 0 && line.find(refusal) != std::string::npos) {
        ++counts;
        // The count covers just what was not logged: 20,000 less the kRefusalsLogged lines already
        // written in full. The blank after "more" also makes sure the number is matched to its
        // last digit.
        const std::string count = "left out " + std::to_string(flood - CodexAppServer::kRefusalsLogged) + " more ";
        EXPECT_EQ(line.rfind(count, 0), 0u) << line;
      }
    }
    EXPECT_EQ(logged, CodexAppServer::kRefusalsLogged) << what;
    // One count for each kind and not one per batch, so the log's length does not grow with the
    // flood. The exact total below would also fail on any other line logged during the turn.
    EXPECT_EQ(counts, 1u) << what << ": the count comes when the turn ends";
  }
  // The few refusals, one note and one count of each kind.
  EXPECT_EQ(log.lines.size(), 2 * (CodexAppServer::kRefusalsLogged + 2));
}
