// The Codex link's transport and account operations against the scripted
// stand-in server: framing, matching, time-outs, exits, restarts, the home
// folder and where the executable is found.
#include <sys/stat.h>

#include "AssistantTestSupport.h"
#include "assistant/ServerText.h"

using namespace testsupport;
using assistant::CodexAccount;
using assistant::CodexAppServer;
using assistant::CodexError;
using assistant::Done;
using assistant::Result;

namespace {

class CodexLink : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    home_.emplace("CORVANE_CODEX_HOME", (scratch("codex-home")).string());
  }
  std::unique_ptr<CodexAppServer> link(CodexAppServer::Options options = fakeOptions()) {
    return std::make_unique<CodexAppServer>(std::move(options));
  }
  static Result<std::optional<CodexAccount>> account(CodexAppServer& link) {
    return await<std::optional<CodexAccount>>([&](auto done) { link.account(done); });
  }
  // Starts the child first and hands a failed start to the same callback, so the wait ends
  // whichever step fails. The time-out given here covers the request alone; the greeting has its
  // own limit in the options. Capturing the link by reference works because await() runs the event
  // loop right here until the callback has come.
  static Result<json> request(CodexAppServer& link, const std::string& method, double timeout = 5) {
    return await<json>([&](auto done) {
      link.ensureStarted([&link, method, timeout, done](Result<Done> started) {
        if (!started.ok()) return done(Result<json>::failure(started.error()));
        link.request(method, json::object(), timeout, done);
      });
    });
  }
  // Optional because a ScopedEnv takes its name and value when it is made, and the value is known
  // only in SetUp. The fixture outlives the locals of the test body, so the old value returns
  // after the link has gone.
  std::optional<ScopedEnv> home_;
};

// A script whose `method` is answered with one action of `kind`.
json answering(const std::string& method, const std::string& kind, json value) {
  json action = json::object();
  action[kind] = std::move(value);
  json script = json::object();
  // The outer array holds one entry per request for the method, the inner one the actions played
  // in order for that request. With "probe", "result" and {} the script becomes {"on": {"probe":
  // [[{"result": {}}]]}}.
  script["on"][method] = json::array({json::array({action})});
  return script;
}

}  // namespace

TEST_F(CodexLink, GreetsOnceAndReusesTheChild) {
  FakeServer server;
  auto codex = link();
  ASSERT_TRUE(account(*codex).ok());
  qint64 pid = codex->childProcessId();
  ASSERT_TRUE(account(*codex).ok());
  // An unchanged process id shows that the second call found the running child; a restart between
  // the two would have given another.
  EXPECT_EQ(codex->childProcessId(), pid);

  EXPECT_EQ(server.headers().size(), 1u);
  json header = server.headers().front();
  EXPECT_EQ(header["argv"][1], "app-server");
  EXPECT_EQ(header["argv"][2], "--stdio");
  // SetUp put the scratch home into CORVANE_CODEX_HOME. The child has to see that same folder
  // under the name CODEX_HOME.
  EXPECT_EQ(header["env"]["CODEX_HOME"], std::getenv("CORVANE_CODEX_HOME"));
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "initialized", "account/read", "account/read"}));

  auto received = server.received();
  json hello = received[0];
  EXPECT_EQ(hello["id"], 1);
  EXPECT_EQ(hello["params"], json::parse(R"({"clientInfo": {"name": "corvane", "title": "Corvane", "version": "0.5.0"},
                                            "capabilities": {"experimentalApi": true}})"));
  EXPECT_FALSE(received[1].contains("id"));
  EXPECT_EQ(received[1]["params"], json::object());
  // Messages have the shape of JSON-RPC but go out without its version member.
  EXPECT_FALSE(received[1].contains("jsonrpc"));
  EXPECT_EQ(received[2]["params"], json::parse(R"({"refreshToken": false})"));
  // Only requests use up an id: initialize takes 1, the initialized notification none, and the two
  // account reads 2 and 3. The record's fourth entry therefore has id 3.
  EXPECT_EQ(received[3]["id"], 3);
}

TEST_F(CodexLink, ReadsTheAccount) {
  struct Case {
    const char* result;
    // No value means nobody is signed in, which is still a successful answer: a null, missing or
    // non-object account all read so. An empty object is an account with neither field known, and
    // a field of the wrong type is dropped by itself, so the numeric email leaves the plan "pro"
    // in place.
    std::optional<CodexAccount> expected;
  } cases[] = {
      {R"({"account": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"account": "someone"})", std::nullopt},
      {R"({"account": {}})", CodexAccount{}},
      {R"({"account": {"email": "ana@example.com", "planType": "plus"}})", CodexAccount{"ana@example.com", "plus"}},
      {R"({"account": {"email": 3, "planType": "pro"}})", CodexAccount{std::nullopt, "pro"}},
  };
  for (const Case& c : cases) {
    FakeServer server(answering("account/read", "result", json::parse(c.result)));
    auto codex = link();
    auto got = account(*codex);
    ASSERT_TRUE(got.ok()) << c.result << ": " << errorText(got);
    EXPECT_EQ(got.get(), c.expected) << c.result;
  }
}

TEST_F(CodexLink, ErrorResponsesCarryTheirText) {
  struct Case {
    const char* error;
    // The data member, when there is one, follows in parentheses: the number 42 as it is, the
    // string without its quotes. An error without a message gets a fixed phrase instead, and its
    // code is not shown.
    const char* description;
  } cases[] = {
      {R"({"message": "boom", "data": 42})", "Codex couldn't complete the request: boom (42)"},
      {R"({"message": "boom"})", "Codex couldn't complete the request: boom"},
      {R"({"code": -32600})", "Codex couldn't complete the request: unknown JSON-RPC error"},
      {R"({"data": "why"})", "Codex couldn't complete the request: unknown JSON-RPC error (why)"},
  };
  for (const Case& c : cases) {
    FakeServer server(answering("account/read", "error", json::parse(c.error)));
    auto codex = link();
    auto got = account(*codex);
    // errorText() gives "(no error)" for a success, so this comparison also catches a request that
    // should have failed and did not.
    EXPECT_EQ(errorText(got), c.description);
  }
}

TEST_F(CodexLink, ARequestHoldingTextThatIsNotUtf8FailsInPlainWords) {
  FakeServer server;
  auto codex = link();
  auto got = await<json>([&](auto done) {
    codex->ensureStarted([&codex, done](Result<Done> started) {
      if (!started.ok()) return done(Result<json>::failure(started.error()));
      // The byte 0xE9 opens a three-byte UTF-8 sequence that never follows. The JSON library takes
      // such a string when the value is built and objects only when it is written out, so the
      // failure arises inside request(), with the child already running.
      codex->request("turn/start", json{{"text", std::string("caf\xe9")}}, 5, done);
    });
  });
  EXPECT_EQ(errorText(got), CodexAppServer::kNotUtf8);
  // Nothing half-sent: the link goes on.
  EXPECT_TRUE(account(*codex).ok());
  // The refused turn/start is missing from the record, so not even its beginning reached the
  // child.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "initialized", "account/read"}));
}

TEST_F(CodexLink, ATimedOutRequestFailsAndItsLateAnswerIsDropped) {
  // The first answer comes after its request gave up; the second request
  // must get its own answer, not the late one.
  FakeServer server(json::parse(R"({"on": {"slow": [[{"sleep": 600}, {"result": {"which": "late"}}],
                                                     [{"result": {"which": "second"}}]]}})"));
  auto codex = link();
  auto first = request(*codex, "slow", 0.2);
  EXPECT_EQ(errorText(first), "Codex timed out while waiting for an answer.");
  // The first request gives up after 0.2 s and its answer is due at about 0.6 s. Running the loop
  // for 0.7 s more lets that answer arrive while no request is waiting, which is the moment under
  // test.
  spinFor(700);
  auto second = request(*codex, "slow");
  ASSERT_TRUE(second.ok()) << errorText(second);
  EXPECT_EQ(second.get()["which"], "second");
}

TEST_F(CodexLink, SplitsLinesAcrossChunksAndDropsWhatIsNoMessage) {
  // One response written in two pieces; before it, lines that are not JSON,
  // not objects, or answers nobody waits for.
  FakeServer server(json::parse(R"({"on": {"probe": [[
      {"raw": "garbage\n[1,2]\n\n{\"id\": 999, \"result\": {}}\n{\"id\": $id, \"res"},
      {"sleep": 100},
      {"raw": "ult\": {\"ok\": true}}\n"}]]}})"));
  auto codex = link();
  auto got = request(*codex, "probe");
  ASSERT_TRUE(got.ok()) << errorText(got);
  EXPECT_EQ(got.get(), json::parse(R"({"ok": true})"));
}

TEST_F(CodexLink, QueuesNotificationsOldestFirst) {
  // Three lines in one chunk: two notifications and the response.
  FakeServer server(answering("probe", "raw",
                              "{\"method\":\"a\",\"params\":{}}\n{\"method\":\"b\",\"id\":7,\"params\":{}}\n"
                              "{\"id\":$id,\"result\":[1]}\n"));
  auto codex = link();
  auto got = request(*codex, "probe");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.get(), json::object());  // a result that is no object reads as empty
  // Both notifications came ahead of the response in the same chunk, so they are already queued by
  // the time the request completes and these two reads need no further traffic.
  auto first = await<json>([&](auto done) { codex->nextEvent(1, done); });
  auto second = await<json>([&](auto done) { codex->nextEvent(1, done); });
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.get()["method"], "a");
  EXPECT_EQ(second.get()["method"], "b");  // a request from the server is just another notification
  // The queue is now empty but the child still lives, so the reader waits its full 0.2 s and times
  // out. Without a child it would fail at once with another text.
  auto none = await<json>([&](auto done) { codex->nextEvent(0.2, done); });
  EXPECT_EQ(errorText(none), "Codex timed out while waiting for an answer.");
}

TEST_F(CodexLink, ATimerOfAnEarlierWaitNeverFailsALaterOne) {
  FakeServer server(json::parse(R"({"on": {"ping": [[{"notify": "one"}, {"result": {}}],
                                                     [{"sleep": 500}, {"notify": "two"}, {"result": {}}]]}})"));
  auto codex = link();
  ASSERT_TRUE(request(*codex, "ping").ok());
  // Satisfied at once from the queue; its 0.3 s timer must not touch the next wait.
  ASSERT_TRUE(await<json>([&](auto done) { codex->nextEvent(0.3, done); }).ok());
  std::optional<Result<json>> later;
  // Not await(), because this wait must already be pending when the next request goes out. The
  // notification comes about 0.5 s later, after the 0.3 s timer of the earlier read would have
  // fired and well within the 3 s allowed here. A timer not tied to its own wait would fail this
  // one.
  codex->nextEvent(3, [&](Result<json> r) { later.emplace(std::move(r)); });
  codex->request("ping", json::object(), 5, [](Result<json>) {});
  ASSERT_TRUE(spinUntil([&] { return later.has_value(); }));
  ASSERT_TRUE(later->ok()) << errorText(*later);
  EXPECT_EQ(later->get()["method"], "two");
}

TEST_F(CodexLink, AnExitFailsEveryWaiterAndTheNextCallStartsAfresh) {
  // `die` ends the child while the two requests behind it and a reader wait.
  FakeServer server(json::parse(R"({"on": {"die": [[{"sleep": 300}, {"exit": 3}]]}})"));
  auto codex = link();
  // Brings the child up and through its greeting first, since the calls below go straight to
  // request() and nextEvent() without ensureStarted().
  ASSERT_TRUE(account(*codex).ok());
  std::vector<std::string> failures;
  // One collector serves the three requests and the reader. Each waits up to 30 s while the child
  // exits after 0.3 s, so the failures counted below come from the exit and not from a time-out.
  auto collect = [&](Result<json> r) { failures.push_back(errorText(r)); };
  codex->request("die", json::object(), 30, collect);
  codex->request("after/one", json::object(), 30, collect);
  codex->request("after/two", json::object(), 30, collect);
  codex->nextEvent(30, collect);
  ASSERT_TRUE(spinUntil([&] { return failures.size() == 4; }));
  EXPECT_EQ(failures, std::vector<std::string>(4, "Codex stopped unexpectedly. Try the request again."));
  EXPECT_FALSE(codex->hasChild());

  ASSERT_TRUE(account(*codex).ok());
  EXPECT_EQ(server.headers().size(), 2u);
  auto greetings = server.requests("initialize");
  ASSERT_EQ(greetings.size(), 2u);
  // Ids go on from where they were: the new greeting comes after the three lost requests.
  EXPECT_EQ(greetings[1]["id"].get<int>(), server.requests("after/two")[0]["id"].get<int>() + 1);
}

TEST_F(CodexLink, AMessageNestedTooDeepIsRefusedByNameAndTheLinkGoesOn) {
  // Copying such a value recurses once per level; 300,000 levels used to end
  // the process. Every kind of message, past the bound and far past it.
  const std::string refusedAnswer =
      "Corvane refused the answer to a request from Codex: it nests more than 512 levels deep.";
  // A good answer that follows the refused line in the same chunk. The request can complete only
  // if the link drops the one line and goes on reading after it.
  const std::string answered = "{\"id\":$id,\"result\":{\"after\":true}}\n";
  struct Kind {
    const char* name;
    std::string before, after;  // around the nested value
    bool answer;                // it is the answer to the request
  } kinds[] = {
      {"result", "{\"id\":$id,\"result\":{\"a\":", "}}\n", true},
      {"error", "{\"id\":$id,\"error\":{\"message\":\"x\",\"data\":", "}}\n", true},
      {"notification", "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"t1\",\"n\":3,\"item\":",
       "}}\n" + answered, false},
      {"request from the server", "{\"id\":77,\"method\":\"ask\",\"params\":", "}\n" + answered, false},
      {"answer nobody waits for", "{\"id\":999,\"result\":", "}\n" + answered, false},
  };
  // The smallest depth sits just past the bound once the enclosing objects are counted. In the
  // request from the server the array is directly the params, so 1 + 512 = 513 levels; in the
  // result it lies one object deeper, which makes 514.
  for (size_t depth : {size_t{512}, size_t{100000}, size_t{300000}}) {
    for (const Kind& kind : kinds) {
      const std::string name = std::string(kind.name) + " " + std::to_string(depth) + " deep";
      FakeServer server(answering("probe", "raw", kind.before + nestedArrays(depth) + kind.after));
      // Declared before the link, so the capture is still in place for anything the link logs up
      // to its own destruction.
      LogCapture log;
      auto codex = link();
      auto got = request(*codex, "probe");
      if (kind.answer) {
        EXPECT_EQ(errorText(got), refusedAnswer) << name;
      } else {
        ASSERT_TRUE(got.ok()) << name << ": " << errorText(got);
        EXPECT_EQ(got.get(), json::parse(R"({"after": true})")) << name;
      }
      bool logged = false;
      for (const auto& [tag, line] : log.lines)
        logged |= tag == "codex" && line.find("nests more than 512") != std::string::npos;
      EXPECT_TRUE(logged) << name;
      if (std::string(kind.name) == "notification") {
        // The reader hears of it by name, with the members that tell whose it is.
        auto event = await<json>([&](auto done) { codex->nextEvent(1, done); });
        ASSERT_TRUE(event.ok()) << name << ": " << errorText(event);
        // Only the nested item is left out. The plain members of params stay, and "refused" lets a
        // reader tell this from a complete notification whose item is merely absent.
        EXPECT_EQ(event.get(), json::parse(R"({"method": "item/completed", "refused": true,
                                               "params": {"threadId": "t1", "n": 3}})"))
            << name;
      }
      qint64 pid = codex->childProcessId();
      ASSERT_TRUE(account(*codex).ok()) << name;
      EXPECT_EQ(codex->childProcessId(), pid) << name << ": the link is kept";
    }
  }
  // Within the bound, a message is taken whole.
  FakeServer server(answering("probe", "raw", "{\"id\":$id,\"result\":{\"a\":" + nestedArrays(510) + "}}\n"));
  // The message object and the result object add two levels to the 510, which makes exactly 512:
  // the deepest message still accepted.
  auto codex = link();
  auto got = request(*codex, "probe");
  ASSERT_TRUE(got.ok()) << errorText(got);
  EXPECT_EQ(got.get()["a"].dump(), nestedArrays(510));
}

TEST_F(CodexLink, ALongLineIsReadOffTheGuiThreadInTurnWithTheLinesAroundIt) {
  // Long lines are read on a worker; what came after them waits for them,
  // and a child that ends right after its long answer has it delivered first.
  const std::string big(CodexAppServer::kReadOffThread + 1000, 'b');
  auto note = [](const std::string& name, const std::string& text) {
    return json{{"method", name}, {"params", {{"text", text}}}}.dump() + "\n";
  };
  const std::string answer = "{\"id\":$id,\"result\":{\"text\":\"" + big + "\"}}\n";
  // Four lines in a single write: small, long, small, long. If the short note "c" were handled as
  // soon as it was split off, it would overtake "b", which is still being read.
  FakeServer server(answering("probe", "raw", note("a", "small") + note("b", big) + note("c", "small") + answer));
  for (bool exits : {false, true}) {
    if (exits) {
      json script = answering("probe", "raw", note("a", "small") + answer);
      script["on"]["probe"][0].push_back({{"exit", 0}});
      // Rewritten before the second link is made, because a child reads the script that is there
      // when it starts. This one sends a note and the long answer and then exits at once.
      server.rewrite(script);
    }
    auto codex = link();
    auto got = request(*codex, "probe");
    // In the exiting round, success means the child's end did not fail the request while its
    // answer was still being read.
    ASSERT_TRUE(got.ok()) << (exits ? "exiting: " : "") << errorText(got);
    EXPECT_EQ(got.get()["text"], big);
    std::vector<std::string> order;
    // The exiting child sent one note, the other three. By the time the reader asks, that child
    // may be gone; what is already queued is handed out all the same.
    for (int i = 0; i < (exits ? 1 : 3); ++i) {
      auto event = await<json>([&](auto done) { codex->nextEvent(2, done); });
      ASSERT_TRUE(event.ok()) << errorText(event);
      order.push_back(event.get()["method"]);
    }
    EXPECT_EQ(order, exits ? std::vector<std::string>{"a"} : (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST_F(CodexLink, AReaderWithNothingQueuedAndNoChildFailsAtOnce) {
  // Nothing can come: never started, or the child has gone. The guard of the
  // wait is far below the reader's own time-out, which it must not wait out.
  FakeServer server(json::parse(R"({"on": {"die": [[{"exit": 0}]]}})"));
  for (bool started : {false, true}) {
    auto codex = link();
    if (started) {
      ASSERT_TRUE(account(*codex).ok());
      codex->request("die", json::object(), 30, [](Result<json>) {});
      ASSERT_TRUE(spinUntil([&] { return !codex->hasChild(); }, 10000));
    }
    std::optional<Result<json>> got;
    codex->nextEvent(120, [&](Result<json> r) { got.emplace(std::move(r)); });
    ASSERT_TRUE(spinUntil([&] { return got.has_value(); }, 3000)) << "started " << started << ": still waiting";
    EXPECT_EQ(errorText(*got), "Codex stopped unexpectedly. Try the request again.");
  }
}

TEST_F(CodexLink, AServerPastTheLinksBoundsLosesTheLinkNotTheProcess) {
  // One piece more than the bound holds. With the 16 MB named in the failure text that makes 17
  // pieces of 1 MB, whatever else the line contains.
  const int megabytes = static_cast<int>(CodexAppServer::kLongestLine >> 20) + 1;
  const std::string megabyte(size_t{1} << 20, 'x');
  // One more than the queue may hold, so 4097 for the 4096 in the failure text. At 30 bytes a line
  // that is only some 120 KB, so the count is reached long before the 64 MB limit.
  const int flood = static_cast<int>(CodexAppServer::kMostUnreadEvents) + 1;
  struct Case {
    const char* name;
    // The first line has no newline at all, so its length must be checked while it is still
    // growing. The second does end, but past the bound. Each list closes with a long sleep, which
    // keeps the child alive: the link has to end it, and the waiter must get that reason instead
    // of the text for an unexpected exit.
    json actions;
    std::string failure;
  } cases[] = {
      {"a line that never ends", json::array({{{"raw", megabyte}, {"times", megabytes}}, {{"sleep", 20000}}}),
       "Corvane ended the link to Codex because it sent a line longer than 16 MB. Try the request again."},
      {"a line that ends too late",
       json::array({{{"raw", "{\"id\":$id,\"result\":\""}}, {{"raw", megabyte}, {"times", megabytes}},
                    {{"raw", "\"}\n"}}, {{"sleep", 20000}}}),
       "Corvane ended the link to Codex because it sent a line longer than 16 MB. Try the request again."},
      {"notifications nobody reads",
       json::array({{{"raw", "{\"method\":\"spam\",\"params\":{}}\n"}, {"times", flood}},
                    {{"raw", "{\"id\":$id,\"result\":{}}\n"}}, {{"sleep", 20000}}}),
       "Corvane ended the link to Codex because more than 4096 of its notifications (or 64 MB of them) went unread. "
       "Try the request again."},
  };
  for (const Case& c : cases) {
    json script = json::object();
    script["on"]["probe"] = json::array({c.actions});
    FakeServer server(script);
    LogCapture log;
    auto codex = link();
    auto got = request(*codex, "probe", 30);
    EXPECT_EQ(errorText(got), c.failure) << c.name;
    EXPECT_FALSE(codex->hasChild()) << c.name;
    bool logged = false;
    for (const auto& [tag, line] : log.lines) logged |= tag == "codex" && line == c.failure;
    EXPECT_TRUE(logged) << c.name;
    // The next call starts a fresh child, which answers.
    ASSERT_TRUE(account(*codex).ok()) << c.name;
    EXPECT_EQ(server.headers().size(), 2u) << c.name;
  }
}

TEST_F(CodexLink, AFailedGreetingStopsTheChildAndTheNextCallStartsAfresh) {
  struct Case {
    json initialize;
    // The limit for the greeting alone. The second case allows 0.2 s against an answer due after 2
    // s, so the child is still alive when the link gives it up.
    double timeout;
    const char* description;
  } cases[] = {
      {json::parse(R"([{"error": {"message": "not now"}}])"), 5, "Codex couldn't complete the request: not now"},
      {json::parse(R"([{"sleep": 2000}])"), 0.2, "Codex timed out while starting up."},
  };
  for (const Case& c : cases) {
    json script = json::object();
    script["on"]["initialize"] = json::array({c.initialize});
    FakeServer server(script);
    auto options = fakeOptions();
    options.timeouts.initialize = c.timeout;
    auto codex = link(options);
    EXPECT_EQ(errorText(account(*codex)), c.description);
    EXPECT_FALSE(codex->hasChild());
    // The call that triggered the start fails with the greeting's error, and its own request is
    // never written.
    EXPECT_TRUE(server.requests("account/read").empty());

    // Only a child started from now on reads this script, so the success below needs a new one.
    // The record goes on across children, hence two headers and two greetings.
    server.rewrite(json::object());
    ASSERT_TRUE(account(*codex).ok());
    EXPECT_EQ(server.headers().size(), 2u);
    EXPECT_EQ(server.requests("initialize").size(), 2u);
  }
}

TEST_F(CodexLink, CallsDuringTheGreetingWaitForIt) {
  FakeServer server(json::parse(R"({"on": {"initialize": [[{"sleep": 300}, {"result": {}}]]}})"));
  auto codex = link();
  std::vector<Result<std::optional<CodexAccount>>> results;
  // The event loop does not run between these two calls, so the second arrives while the first is
  // still starting the child. It must join that start: a child of its own would show up as a
  // second header.
  for (int i = 0; i < 2; ++i) codex->account([&](auto r) { results.push_back(r); });
  ASSERT_TRUE(spinUntil([&] { return results.size() == 2; }));
  EXPECT_TRUE(results[0].ok() && results[1].ok());
  EXPECT_EQ(server.headers().size(), 1u);
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "initialized", "account/read", "account/read"}));
}

TEST_F(CodexLink, StartFailures) {
  auto missing = fakeOptions();
  missing.locate = [] { return std::optional<fs::path>(); };
  // The temporary link lives until the end of the full expression, so it is still there while
  // account() waits on it.
  EXPECT_EQ(errorText(account(*link(missing))), "Codex isn't installed. Install the Codex CLI, then reopen Corvane.");

  fs::path notRunnable = scratch() / "codex";
  // The mode set below makes the file executable, but its text is neither a program nor a #!
  // script, so it is the system that refuses to run it.
  writeFile(notRunnable, "not a program");
  ::chmod(notRunnable.c_str(), 0755);
  auto broken = fakeOptions();
  broken.locate = [notRunnable] { return std::optional<fs::path>(notRunnable); };
  std::string text = errorText(account(*link(broken)));
  // rfind() from position 0 tests for a prefix. The system's own reason follows the last colon and
  // is left unchecked, since its wording may differ.
  EXPECT_EQ(text.rfind("Codex couldn't complete the request: could not start " + notRunnable.string() + ": ", 0), 0u)
      << text;
}

TEST_F(CodexLink, StandardErrorGoesToTheLogOneLinePerLineCleanedABlankOneEmpty) {
  LogCapture log;
  FakeServer server(json::parse(R"({"start": [{"stderr": "  \n"}],
                                     "on": {"account/read": [[{"sleep": 100}, {"stderr": " warming "},
                                                              {"sleep": 100}, {"stderr": "up \n\u001b[31mred\u001b[0m\n"},
                                                              {"sleep": 100}, {"result": {}}]]}})"));
  auto codex = link();
  ASSERT_TRUE(account(*codex).ok());
  // Standard error is a separate pipe from the answers, so its last line may be read after the
  // account call has already returned.
  ASSERT_TRUE(spinUntil([&] { return log.lines.size() >= 3; }, 5000));
  // The blank line gives an empty entry. " warming " and "up \n" arrive in separate writes, are
  // joined at the newline and lose their outer spaces; the colour codes around "red" are removed.
  std::vector<std::pair<std::string, std::string>> expected = {{"codex", ""}, {"codex", "warming up"}, {"codex", "red"}};
  EXPECT_EQ(log.lines, expected);
}

TEST_F(CodexLink, TheLogKeepsTheFirstAndLastLinesOfEndlessErrorOutputAndCountsTheRest) {
  // 20,000 lines, the first of them 1 MB long, then the child ends.
  const int lines = 20000;
  const std::string line = "noise from the server\n";
  const std::string huge = std::string(size_t{1} << 20, 'z') + "\n";
  json script = json::object();
  script["on"]["account/read"] = json::array({json::array(
      {{{"stderr", huge}}, {{"stderr", line}, {"times", lines - 2}},
       {{"stderr", "the last word\n"}}, {{"result", json::object()}}, {{"sleep", 200}}, {{"exit", 0}}})});
  FakeServer server(script);
  LogCapture log;
  auto codex = link();
  ASSERT_TRUE(account(*codex).ok());
  // The count and the last lines are written only when the stream ends, so the log is complete
  // only once the child has gone.
  ASSERT_TRUE(spinUntil([&] { return !codex->hasChild(); }, 10000)) << "the child never ended";
  size_t bytes = 0;
  for (const auto& [tag, text] : log.lines) bytes += text.size();
  const size_t kept = CodexAppServer::kStderrFirstLines + CodexAppServer::kStderrLastLines;
  // The kept lines, the note that the rest is left out, and the count.
  EXPECT_EQ(log.lines.size(), kept + 2);
  // The child wrote about 1.4 MB: 1 MB in the first line and 19,998 lines of 22 bytes. The log
  // must stay under 100 KB, which takes both the cap on lines and the cut of a long one.
  EXPECT_LT(bytes, size_t{100} << 10);
  const size_t leftOut = lines - kept;
  const std::string count = "left out " + std::to_string(leftOut) + " lines (";
  bool counted = false;
  for (const auto& [tag, text] : log.lines) counted |= text.rfind(count, 0) == 0;
  EXPECT_TRUE(counted) << count;
  ASSERT_FALSE(log.lines.empty());
  // An overlong line still counts as one of the first lines; it is cut to the character limit and
  // ends in an ellipsis.
  EXPECT_EQ(log.lines.front().second, std::string(assistant::kServerMessageCharacters, 'z') + "\u2026");
  EXPECT_EQ(log.lines.back().second, "the last word");
}

// The log says lines were left out only once one was, and counts them only
// then: a stream that ends within its first and last lines is logged whole.
TEST_F(CodexLink, TheCappedLogSaysWhatWasLeftOutOnlyWhenSomethingWas) {
  struct Case {
    size_t lines, first, last;
    size_t leftOut;
  } cases[] = {{100, 100, 20, 0}, {120, 100, 20, 0}, {121, 100, 20, 1}, {5, 5, 0, 0}, {6, 5, 0, 1}, {9, 5, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.first) + " first, " + std::to_string(c.last) +
                 " last");
    LogCapture log;
    assistant::CappedLog capped("codex", c.first, c.last,
                                {"NOTE", [](size_t lines, size_t bytes) {
                                   return "COUNT " + std::to_string(lines) + " " + std::to_string(bytes);
                                 }});
    // The size is passed in separately from the text, here a flat 7 per line, so the count must
    // report 7 times the lines left out: "COUNT 1 7" for 121 lines, "COUNT 4 28" for 9.
    for (size_t i = 0; i < c.lines; ++i) capped.add("line " + std::to_string(i), 7);
    // The last lines are held back until the stream ends, since until then a newer line may still
    // displace them.
    capped.end();
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.first; ++i) expected.push_back("line " + std::to_string(i));
    if (c.leftOut > 0) {
      expected.push_back("NOTE");
      expected.push_back("COUNT " + std::to_string(c.leftOut) + " " + std::to_string(7 * c.leftOut));
    }
    // After the gap the log resumes with the held lines. For 121 lines that is from 100 + 1 = 101
    // up to 120, twenty in all.
    for (size_t i = c.first + c.leftOut; i < c.lines; ++i) expected.push_back("line " + std::to_string(i));
    std::vector<std::string> said;
    for (const auto& [tag, text] : log.lines) said.push_back(text);
    EXPECT_EQ(said, expected);
  }
}

// One line left out is said as one: "left out 1 line (6 bytes)".
TEST_F(CodexLink, TheCountOfLinesLeftOutSaysOneLineInTheSingular) {
  // One line more than the log keeps, so exactly one is left out. The 6 bytes expected below are
  // "noise" with its newline.
  const int lines = CodexAppServer::kStderrFirstLines + CodexAppServer::kStderrLastLines + 1;
  json script = json::object();
  script["on"]["account/read"] = json::array(
      {json::array({{{"stderr", "noise\n"}, {"times", lines}}, {{"result", json::object()}}, {{"sleep", 200}},
                    {{"exit", 0}}})});
  FakeServer server(script);
  LogCapture log;
  auto codex = link();
  ASSERT_TRUE(account(*codex).ok());
  ASSERT_TRUE(spinUntil([&] { return !codex->hasChild(); }, 10000)) << "the child never ended";
  std::vector<std::string> counts;
  for (const auto& [tag, text] : log.lines)
    if (text.rfind("left out ", 0) == 0) counts.push_back(text);
  EXPECT_EQ(counts, std::vector<std::string>{"left out 1 line (6 bytes) of Codex's error output; its last lines:"});
}

// A child that lives as long as the application: its last lines and the
// count follow when the application quits.
TEST_F(CodexLink, TheLastLinesOfAChildThatOutlivesTheLogAreWrittenAtQuit) {
  // Fifty more than the log keeps, "the last word" included. The script has no exit, so the end of
  // the child cannot be what brings the last lines out.
  const int lines = CodexAppServer::kStderrFirstLines + CodexAppServer::kStderrLastLines + 50;
  json script = json::object();
  script["on"]["account/read"] =
      json::array({json::array({{{"stderr", "noise\n"}, {"times", lines - 1}}, {{"stderr", "the last word\n"}},
                                {{"result", json::object()}}})});
  FakeServer server(script);
  LogCapture log;
  auto codex = link();
  ASSERT_TRUE(account(*codex).ok());
  // The first lines plus the note that others are being left out. After that the log stops growing
  // while the child writes on, so there is no further count to wait for and the fixed pause below
  // lets the rest be read.
  ASSERT_TRUE(spinUntil([&] { return log.lines.size() >= size_t(CodexAppServer::kStderrFirstLines) + 1; }, 5000));
  spinFor(200);
  ASSERT_TRUE(codex->hasChild());
  ASSERT_NE(log.lines.back().second, "the last word");
  // Raises the signal by name without really quitting, so the application stays usable for later
  // tests. The direct connection runs the handlers before this returns, and the log can be checked
  // straight away.
  QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().second, "the last word") << "the last lines did not follow at quit";
  const std::string count = "left out 50 lines (";
  bool counted = false;
  for (const auto& [tag, text] : log.lines) counted |= text.rfind(count, 0) == 0;
  EXPECT_TRUE(counted) << count;
}

TEST_F(CodexLink, SignInOpensOnlyHttpsAddresses) {
  struct Case {
    json result;
    // No value means the sign-in must fail. Another scheme, text that is no address, a number and
    // a missing member all end in the same message, so the caller gets either an https address or
    // an error.
    std::optional<std::string> url;
  } cases[] = {
      {{{"authUrl", "https://auth.example.com/oauth?x=1"}}, "https://auth.example.com/oauth?x=1"},
      {{{"authUrl", "http://auth.example.com/"}}, std::nullopt},
      {{{"authUrl", "file:///etc/passwd"}}, std::nullopt},
      {{{"authUrl", "javascript:alert(1)"}}, std::nullopt},
      {{{"authUrl", "not a url at all"}}, std::nullopt},
      {{{"authUrl", 7}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeServer server(answering("account/login/start", "result", c.result));
    auto codex = link();
    auto got = await<QUrl>([&](auto done) { codex->beginLogin(done); });
    if (c.url) {
      ASSERT_TRUE(got.ok()) << errorText(got);
      EXPECT_EQ(got.get().toString().toStdString(), *c.url);
      EXPECT_EQ(server.requests("account/login/start")[0]["params"],
                json::parse(R"({"type": "chatgpt", "appBrand": "codex", "useHostedLoginSuccessPage": true})"));
    } else {
      EXPECT_EQ(errorText(got), "Codex couldn't complete the request: login did not return a browser URL") << c.result;
    }
  }
}

TEST_F(CodexLink, SignsOut) {
  FakeServer server;
  auto codex = link();
  ASSERT_TRUE(await<Done>([&](auto done) { codex->logout(done); }).ok());
  auto sent = server.requests("account/logout");
  ASSERT_EQ(sent.size(), 1u);
  // Even without arguments the params are sent, as an empty object. The logout was the first call
  // on this link, so it also had to start the child itself.
  EXPECT_EQ(sent[0]["params"], json::object());
}

// ---------------------------------------------------------------- home folder

class CodexHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home = scratch("home");
    homeEnv_.emplace("HOME", home.string());
    // Unset, so that the default home below HOME is used even if the developer has chosen another.
    // With HOME itself in the scratch folder, the real sign-in is not touched.
    chosen_.emplace("CORVANE_CODEX_HOME", std::nullopt);
  }
  fs::path home;
  std::optional<ScopedEnv> homeEnv_, chosen_;
};

TEST_F(CodexHome, TheDefaultHomeIsCreatedAndLinksTheToolsSignIn) {
  writeFile(home / ".codex" / "auth.json", "{}");
  fs::path made = CodexAppServer::preparedHome();
  EXPECT_EQ(made, home / ".corvane" / "codex");
  EXPECT_TRUE(fs::is_symlink(made / "auth.json"));
  // The link holds the full path of the tool's own file, so both programs read one and the same
  // sign-in instead of two copies that could drift apart.
  EXPECT_EQ(fs::read_symlink(made / "auth.json"), home / ".codex" / "auth.json");
}

TEST_F(CodexHome, AnExistingSignInIsLeftAlone) {
  writeFile(home / ".codex" / "auth.json", "{}");
  // Different text from the tool's file, so replacing it, or writing through it, would show in the
  // contents.
  writeFile(home / ".corvane" / "codex" / "auth.json", "mine");
  CodexAppServer::preparedHome();
  EXPECT_FALSE(fs::is_symlink(home / ".corvane" / "codex" / "auth.json"));
  std::ifstream in(home / ".corvane" / "codex" / "auth.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

TEST_F(CodexHome, ADanglingLinkIsReplaced) {
  writeFile(home / ".codex" / "auth.json", "{}");
  fs::create_directories(home / ".corvane" / "codex");
  // The target does not exist. A check that follows links reports nothing here although the name
  // is taken, so the old link has to be removed before a new one can be made.
  fs::create_symlink(home / "gone.json", home / ".corvane" / "codex" / "auth.json");
  CodexAppServer::preparedHome();
  EXPECT_EQ(fs::read_symlink(home / ".corvane" / "codex" / "auth.json"), home / ".codex" / "auth.json");
}

TEST_F(CodexHome, ALinkThatCannotBeMadeIsLoggedNotFatal) {
  // The home is a folder nobody may create files in, root included.
  writeFile(home / ".codex" / "auth.json", "{}");
  fs::create_directories(home / ".corvane");
  // The home itself exists through this link, so preparing it gets as far as the sign-in and only
  // that step fails.
  fs::create_directory_symlink("/proc/self", home / ".corvane" / "codex");
  LogCapture log;
  EXPECT_NO_THROW(CodexAppServer::preparedHome());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "codex");
  EXPECT_NE(log.lines[0].second.find("could not link"), std::string::npos) << log.lines[0].second;
}

TEST_F(CodexHome, AHomeThatCannotBeMadeStopsTheStart) {
  // A plain file holds the name of the parent folder, so the home cannot be created. The caller
  // must hear of it through its callback, before a child is started.
  writeFile(home / ".corvane", "a file where the folder should be");
  FakeServer server;
  CodexAppServer codex(fakeOptions());
  auto got = await<std::optional<CodexAccount>>([&](auto done) { codex.account(done); });
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(server.headers().empty());  // nothing was started
}

TEST_F(CodexHome, AChosenHomeIsUsedAsItIs) {
  // No shell is involved, so the link has to expand the "~" itself. It does so from HOME, which
  // here is the scratch folder.
  ScopedEnv chosen("CORVANE_CODEX_HOME", "~/elsewhere/codex");
  writeFile(home / ".codex" / "auth.json", "{}");
  EXPECT_EQ(CodexAppServer::preparedHome(), home / "elsewhere" / "codex");
  // For a chosen home the path is only worked out: the folder is not created and no sign-in is
  // linked into it, although the tool has one.
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
  EXPECT_FALSE(fs::exists(home / ".corvane"));

  FakeServer server;
  CodexAppServer codex(fakeOptions());
  ASSERT_TRUE(await<std::optional<CodexAccount>>([&](auto done) { codex.account(done); }).ok());
  EXPECT_EQ(server.headers()[0]["env"]["CODEX_HOME"], (home / "elsewhere" / "codex").string());
}

// ---------------------------------------------------------------- finding codex

TEST(CodexBinary, TheUsualFoldersComeFirst) {
  fs::path home = scratch("home");
  ScopedEnv homeEnv("HOME", home.string());
  // Gives the third candidate a known place; without it that entry would depend on the machine's
  // own npm settings.
  ScopedEnv npm("npm_config_prefix", (home / "npm-global").string());
  auto candidates = CodexAppServer::binaryCandidates();
  ASSERT_GE(candidates.size(), 6u);
  EXPECT_EQ(candidates[0], home / ".local" / "bin" / "codex");
  EXPECT_EQ(candidates[1], home / ".codex" / "bin" / "codex");
  EXPECT_EQ(candidates[2], home / "npm-global" / "bin" / "codex");
  EXPECT_EQ(candidates[3], "/usr/local/bin/codex");
  EXPECT_EQ(candidates[4], "/usr/bin/codex");
  EXPECT_EQ(candidates[5].filename(), "codex");
  // Only the two ends of this path are checked, node_modules/(some folder)/codex, because what
  // lies above depends on where the program runs.
  EXPECT_EQ(candidates[5].parent_path().parent_path().filename(), "node_modules");

  fs::path mine = home / ".local" / "bin" / "codex";
  writeFile(mine, "#!/bin/sh\n");
  ::chmod(mine.c_str(), 0755);
  // The first candidate that can be run wins, so this holds even on a machine with Codex installed
  // in a system folder.
  EXPECT_EQ(CodexAppServer::resolveBinary(1), mine);
}

TEST(CodexBinary, TheLoginShellIsAskedLastAndNotWaitedForForEver) {
  fs::path dir = scratch();
  fs::path found = dir / "codex";
  writeFile(found, "#!/bin/sh\n");
  ::chmod(found.c_str(), 0755);
  // A shell that reads its input would hang without /dev/null there.
  fs::path answering = dir / "answering-shell";
  // Prints the path only if called with exactly -lc and the lookup command. The spaces around it
  // check that the output is trimmed before use, and the read returns at once when the input is
  // /dev/null.
  writeFile(answering, "#!/bin/sh\nread -r ignored\n[ \"$1\" = -lc ] && [ \"$2\" = 'command -v codex' ] && echo '  " +
                           found.string() + "  '\n");
  fs::path hanging = dir / "hanging-shell";
  // With exec the sleep takes the shell's place, so ending the process that was started ends the
  // sleep too and leaves nothing behind.
  writeFile(hanging, "#!/bin/sh\nexec sleep 30\n");
  fs::path wrong = dir / "wrong-shell";
  // This shell answers in time and without error, but names a file that does not exist. Its word
  // alone must not be taken for a find.
  writeFile(wrong, "#!/bin/sh\necho " + (dir / "nothing-here").string() + "\n");
  for (const auto& p : {answering, hanging, wrong}) ::chmod(p.c_str(), 0755);

  {
    ScopedEnv shell("SHELL", answering.string());
    EXPECT_EQ(CodexAppServer::loginShellLookup("command -v codex", 10), found);
  }
  {
    ScopedEnv shell("SHELL", hanging.string());
    EXPECT_EQ(CodexAppServer::loginShellLookup("command -v codex", 0.3), std::nullopt);
  }
  {
    ScopedEnv shell("SHELL", wrong.string());
    EXPECT_EQ(CodexAppServer::loginShellLookup("command -v codex", 10), std::nullopt);
  }
}

TEST(CodexBinary, TheChildsPathGainsNodesFolder) {
  fs::path dir = scratch();
  fs::path node = dir / "bin" / "node";
  writeFile(node, "#!/bin/sh\n");
  ::chmod(node.c_str(), 0755);
  ScopedEnv path("PATH", "/nonexistent-folder");
  // PATH has no node, but there is one beside the Codex executable, so that folder is added. It
  // goes at the end, which leaves the user's own folders first.
  EXPECT_EQ(CodexAppServer::childPath(dir / "bin" / "codex", 0.5), "/nonexistent-folder:" + (dir / "bin").string());
  ScopedEnv withNode("PATH", "/nonexistent-folder:" + (dir / "bin").string());
  // Here node can already be found through PATH, so the value comes back unchanged and the folder
  // is not listed twice.
  EXPECT_EQ(CodexAppServer::childPath("/somewhere/codex", 0.5), "/nonexistent-folder:" + (dir / "bin").string());
}
