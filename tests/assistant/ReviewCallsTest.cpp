// The review and planning calls: what they send, the outcome they build,
// what they log, how they fail, and how a long planning conversation is
// fitted into its prompt.
#include "AssistantTestSupport.h"
#include "assistant/AssistantLog.h"
#include "assistant/CriticPrompt.h"
#include "assistant/RemoteCritic.h"
#include "assistant/Text.h"

using namespace testsupport;
using namespace assistant;

namespace {

// File names without the .md. A call fails when a pack it needs has no file, so a pack added to a
// job's list has to be added here too.
const std::vector<std::string> kAllPacks = {"core-brief", "role-critic",   "role-guide", "data-doctrine",
                                            "case-file",  "playbook",      "job-validity", "job-quality",
                                            "job-evalset", "job-results",  "job-answer", "job-plan",
                                            "shots-quality", "shots-plan"};

// The version ends in a newline, and the outcomes report it as "7", without it. Each pack's text
// is made from its own name, so no two packs read alike.
fs::path writePacks(const fs::path& folder, const std::string& version = "7\n") {
  writeFile(folder / "VERSION", version);
  for (const std::string& pack : kAllPacks) writeFile(folder / (pack + ".md"), "# " + pack + "\n\nText of " + pack + ".\n");
  return folder;
}

// Waits first, because entries may still be on their way to the file. A log that was never written
// opens as a failed stream and gives an empty list, which the failure test relies on.
std::vector<json> logLines(const AssistantLog& log) {
  log.waitForPendingWrites();
  std::vector<json> out;
  std::ifstream in(log.url());
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Prose on both sides of a fenced object, so the parser has to find the verdict inside the reply.
const char* const kQualityReply =
    "Here is my view.\n```json\n{\"verdict\": \"fix_first\", \"issues\": [{\"code\": \"near_duplicates\", "
    "\"severity\": \"high\", \"evidence\": \"rows 1 and 2\", \"fix\": \"vary them\"}]}\n```\nGood luck.";

// In each pair, true marks a user turn and false one of Tavi's.
PlanningConversation conversation(std::initializer_list<std::pair<bool, std::string>> turns) {
  PlanningConversation c;
  for (const auto& [user, text] : turns)
    c.turns.push_back({user ? PlanningConversation::Turn::Speaker::user : PlanningConversation::Turn::Speaker::tavi, text});
  return c;
}

class ReviewCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    dir = scratch();
    // The folder is written before KnowledgePacks is built on it; some tests later change the
    // files behind the same object.
    packs.emplace(writePacks(dir / "packs"));
    backend = std::make_shared<ScriptedBackend>();
    log = std::make_shared<AssistantLog>(dir / "assistant-log.jsonl");
  }
  // Made anew for each call and gone at the end of that expression, so a call must carry what it
  // needs and not reach back to the critic when the reply arrives.
  RemoteCritic critic() const { return RemoteCritic(backend, *packs); }
  Result<CriticOutcome> review(const CriticJob& job, const std::optional<std::string>& session = std::nullopt,
                               std::shared_ptr<AssistantLog> to = nullptr) {
    // A null log means the fixture's log here, so a test without logging must call critique()
    // directly.
    return await<CriticOutcome>([&](auto done) { critic().critique(job, session, to ? to : log, done); });
  }
  Result<CriticOutcome> plan(const PlanningConversation& c, std::shared_ptr<AssistantLog> to = nullptr) {
    return await<CriticOutcome>([&](auto done) { critic().plan(c, "plan-session", to ? to : log, done); });
  }

  fs::path dir;
  std::optional<KnowledgePacks> packs;
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<AssistantLog> log;
};

}  // namespace

TEST_F(ReviewCalls, AReviewSendsItsPacksAndPromptAndRecordsTheOutcome) {
  CriticJob job = CriticJob::quality(std::nullopt, {"row a", "row b"}, "receipt totals");
  backend->say(kQualityReply);
  auto outcome = review(job, "s-1");
  ASSERT_TRUE(outcome.ok()) << errorText(outcome);

  ASSERT_EQ(backend->requests.size(), 1u);
  const AssistantRequest& sent = backend->requests[0];
  // Given an empty argument, reviewLiveFacts() says that the catalogue is unavailable and forbids
  // naming a model id, which is the text checked below.
  auto assembled = packs->assemble(job.packs(), reviewLiveFacts({}));
  EXPECT_EQ(sent.system, assembled.text);
  EXPECT_TRUE(sent.system.ends_with(
      "# Current facts (as of this session \u2014 trust these over anything you recall)\n\n"
      "Base-model catalogue: unavailable this session. Do not name a specific model id.\n\n" +
      LiveContext::docIndex()));
  EXPECT_EQ(sent.user, CriticPrompt::render(job));
  EXPECT_TRUE(sent.wantsJSON);
  EXPECT_FALSE(sent.temperature || sent.maxTokens || sent.outputSchemaJSON);

  const CriticOutcome& o = outcome.get();
  // 36 characters without a lowercase letter: the length of a UUID, in capitals.
  EXPECT_EQ(o.logID.size(), 36u);
  EXPECT_EQ(o.logID, QString::fromStdString(o.logID).toUpper().toStdString());
  EXPECT_EQ(o.job, "quality");
  ASSERT_TRUE(o.parseOK());
  EXPECT_EQ(std::get<DataQualityVerdict>(o.verdict->value).issues.at(0).code.raw(), "near_duplicates");
  EXPECT_EQ(o.raw, kQualityReply);  // the whole reply, prose and fence included
  EXPECT_FALSE(o.parseError);
  EXPECT_EQ(o.backend, "test:scripted");
  EXPECT_EQ(o.modelReported, "test-model");
  EXPECT_EQ(o.promptVersion, "7");
  EXPECT_EQ(o.promptSHA, assembled.sha);
  EXPECT_EQ(o.latencyMS, 7);

  auto lines = logLines(*log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], o.logID);
  EXPECT_EQ(lines[0]["input"], sent.user);
  EXPECT_EQ(lines[0]["output_raw"], kQualityReply);
  EXPECT_EQ(lines[0]["session"], "s-1");
  EXPECT_EQ(lines[0]["blocks"], true);
  EXPECT_EQ(lines[0]["system_prompt_sha"], assembled.sha);
}

TEST_F(ReviewCalls, AnUnreadableReplyIsAnOutcomeWithAParseError) {
  backend->say("I would rather not say.");
  auto outcome = review(CriticJob::validity(std::nullopt, {"r"}, std::nullopt));
  // The call itself succeeded, so this is an outcome and not an error; the trouble with the reply
  // is told by parseError and the log entry.
  ASSERT_TRUE(outcome.ok()) << errorText(outcome);
  EXPECT_FALSE(outcome.get().parseOK());
  ASSERT_TRUE(outcome.get().parseError);
  EXPECT_FALSE(outcome.get().parseError->empty());
  auto lines = logLines(*log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["parse_ok"], false);
  EXPECT_EQ(lines[0]["parse_error"], *outcome.get().parseError);
  // The key is left out, not written as false: without a verdict there is no answer to whether it
  // blocks.
  EXPECT_FALSE(lines[0].contains("blocks"));
}

TEST_F(ReviewCalls, FailuresSendAndLogNothing) {
  // The results job needs this pack, so assembling the system text fails before the backend is
  // asked.
  fs::remove(dir / "packs" / "playbook.md");
  auto missing = review(CriticJob::results("b", "a", "c", std::nullopt));
  EXPECT_EQ(errorText(missing), "Assistant knowledge pack missing: " + (dir / "packs" / "playbook.md").string());
  EXPECT_TRUE(backend->requests.empty());

  backend->failWith("Codex is not signed in.");
  // An answer job does not use the playbook, so it gets past the packs although the file is still
  // gone, and fails at the backend. That makes one request in total.
  auto failed = review(CriticJob::answer("i", "x", std::nullopt, "a", "b"));
  EXPECT_EQ(errorText(failed), "Codex is not signed in.");
  EXPECT_EQ(backend->requests.size(), 1u);
  EXPECT_TRUE(logLines(*log).empty());
  // Not even an empty file: a log without entries is not created.
  EXPECT_FALSE(fs::exists(log->url()));
}

TEST_F(ReviewCalls, TheDigestFollowsThePackFilesAndTheVersionDoesNot) {
  CriticJob job = CriticJob::answer("i", "x", std::nullopt, "a", "b");
  const char* verdict = R"({"one": {"followed": true}, "two": {"followed": true}, "preference": "tie"})";
  for (int i = 0; i < 3; ++i) backend->say(verdict);
  auto first = review(job), second = review(job);
  // Edited between calls on the same KnowledgePacks, so the new digest shows that the change is
  // picked up without building the packs again. VERSION is left alone, which is why promptVersion
  // stays while promptSHA moves.
  writeFile(dir / "packs" / "job-answer.md", "# job-answer\n\nEdited.\n");
  auto third = review(job);
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(first.get().promptSHA, second.get().promptSHA);
  EXPECT_NE(third.get().promptSHA, first.get().promptSHA);
  EXPECT_EQ(third.get().promptSHA.size(), 16u);
  EXPECT_EQ(third.get().promptVersion, first.get().promptVersion);
  EXPECT_NE(first.get().logID, second.get().logID);
}

TEST_F(ReviewCalls, WithoutALogNothingIsWritten) {
  backend->say(kQualityReply);
  auto outcome = await<CriticOutcome>(
      [&](auto done) { critic().critique(CriticJob::quality({}, {}, {}), std::nullopt, nullptr, done); });
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.get().parseOK());
  EXPECT_FALSE(fs::exists(log->url()));
}

TEST_F(ReviewCalls, APlanningCallSendsTheConversationAndKeepsOnlyTheJSON) {
  auto c = conversation({{true, "Pull the total and the date out of a receipt."}});
  backend->say("Sure thing:\n{\"verdict\": \"fine_tune\", \"why\": \"a fixed shape\"} hope it helps");
  auto outcome = plan(c);
  ASSERT_TRUE(outcome.ok()) << errorText(outcome);

  const AssistantRequest& sent = backend->requests.at(0);
  // Planning gets no live facts, so its system text is the packs alone.
  EXPECT_EQ(sent.system, packs->assemble(RemoteCritic::planningPacks()).text);
  EXPECT_EQ(sent.system.find("Current facts"), std::string::npos);
  EXPECT_EQ(sent.user,
            "Someone opened Corvane and answered the question \"what do you want the AI in your app to do?\" like "
            "this:\n\nConversation so far:\n\nUser: Pull the total and the date out of a receipt.\n\n"
            "Use all of the conversation to produce the plan. If it is still unclear, ask exactly one focused "
            "follow-up question.\n\nGive them the plan, or the honest no.");
  EXPECT_TRUE(sent.wantsJSON);
  EXPECT_EQ(sent.maxTokens, 6000);
  EXPECT_FALSE(sent.temperature || sent.outputSchemaJSON);

  EXPECT_EQ(outcome.get().job, "plan");
  // parseOK() is false without a parseError: the planning call cuts the JSON object out of the
  // reply but does not turn it into a verdict. An unreadable review, by contrast, sets parseError.
  EXPECT_FALSE(outcome.get().parseOK());
  EXPECT_FALSE(outcome.get().parseError);
  EXPECT_EQ(outcome.get().raw, "{\"verdict\": \"fine_tune\", \"why\": \"a fixed shape\"}");
  auto lines = logLines(*log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["task"], "plan");
  EXPECT_EQ(lines[0]["parse_ok"], false);
  EXPECT_FALSE(lines[0].contains("blocks"));
  // The log gets the conversation text, not the framed prompt that was sent.
  EXPECT_EQ(lines[0]["input"], c.text());
  EXPECT_EQ(lines[0]["session"], "plan-session");

  fs::remove(dir / "packs" / "shots-plan.md");
  EXPECT_EQ(errorText(plan(c)), "Assistant knowledge pack missing: " + (dir / "packs" / "shots-plan.md").string());
  // Still the one request from before: the missing pack stops the call ahead of sending.
  EXPECT_EQ(backend->requests.size(), 1u);
}

TEST_F(ReviewCalls, ALongConversationLosesItsOldestTurnsNotItsNewest) {
  std::string goal = "I want receipts turned into totals.";
  // The last two long turns hold 1,907 and 1,919 characters. With the goal, the final turn, the
  // labels and the frame they come to 4,049, just over the limit of 4,000, so the "Euros." turn
  // goes as well as the "Which currency?" one.
  auto c = conversation({{true, goal},
                         {false, "Which currency? " + std::string(1900, 'a')},
                         {true, "Euros. " + std::string(1900, 'b')},
                         {false, "Which date format? " + std::string(1900, 'c')},
                         {true, "Day first, please."}});
  ASSERT_GT(text::characterCount(c.text()), 4000);
  backend->say("{}");
  ASSERT_TRUE(plan(c).ok());

  std::string user = backend->requests.at(0).user;
  const std::string opening =
      "Someone opened Corvane and answered the question \"what do you want the AI in your app to do?\" like this:\n\n";
  const std::string closing = "\n\nGive them the plan, or the honest no.";
  ASSERT_TRUE(user.starts_with(opening) && user.ends_with(closing));
  // What lies between the opening and the closing is the fitted conversation; the 4,000 limit is
  // checked on that part and not on the whole prompt.
  std::string sentText = user.substr(opening.size(), user.size() - opening.size() - closing.size());
  EXPECT_LE(text::characterCount(sentText), 4000);
  EXPECT_EQ(sentText, "Conversation so far:\n\nUser: " + goal + "\n\nTavi: Which date format? " + std::string(1900, 'c') +
                          "\n\nUser: Day first, please.\n\nUse all of the conversation to produce the plan. If it is "
                          "still unclear, ask exactly one focused follow-up question.");
  EXPECT_EQ(logLines(*log).at(0)["input"], c.text()) << "the log keeps the whole conversation";
}

TEST(PlanningConversationFit, CountsCharactersAsPeopleSeeThem) {
  // "e" with a combining acute accent, and a family emoji of seven code points: one character each.
  const std::string accent = "e\u0301", family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  PlanningConversation c;
  c.turns.push_back({PlanningConversation::Turn::Speaker::user, "First goal " + std::string(200, 'g')});
  // The accents make 100 characters from 200 code points and 300 bytes; the emoji make 100
  // characters from 2,500 bytes. Counting bytes or code points would misjudge the room for both
  // turns.
  std::string older;
  for (int i = 0; i < 100; ++i) older += accent;
  c.turns.push_back({PlanningConversation::Turn::Speaker::tavi, older});
  std::string newest;
  for (int i = 0; i < 100; ++i) newest += family;
  c.turns.push_back({PlanningConversation::Turn::Speaker::user, newest});
  const long long whole = text::characterCount(c.text());

  // Everything fits: unchanged.
  EXPECT_EQ(c.fitted(whole), c.text());
  // One character short: the middle turn goes; the first user turn still fits.
  std::string fitted = c.fitted(whole - 1);
  // An excess of one character costs the whole middle turn of 100, since older turns are dropped
  // and not shortened.
  EXPECT_EQ(fitted.find(older), std::string::npos);
  EXPECT_NE(fitted.find("User: First goal"), std::string::npos);
  EXPECT_NE(fitted.find("User: " + newest), std::string::npos);
  // Too little room beside the newest turn for the goal: the goal goes too.
  const long long frame = text::characterCount(PlanningConversation{}.text());
  // The frame is the text of a conversation without turns. The newest turn takes 6 characters of
  // label and 100 emoji, 106 of the 110, and the 4 left cannot hold the goal.
  fitted = c.fitted(frame + 110);
  EXPECT_EQ(fitted.find("First goal"), std::string::npos);
  EXPECT_NE(fitted.find("User: " + newest), std::string::npos);
  // The newest turn alone too long: it is cut, the closing instruction stays.
  fitted = c.fitted(frame + 50);
  // The cut uses the room to the last character. It has to fall between whole emoji, because a
  // split family would count as a character and still be broken.
  EXPECT_EQ(text::characterCount(fitted), frame + 50);
  EXPECT_TRUE(fitted.ends_with("ask exactly one focused follow-up question."));
  size_t kept = 0;
  // Looks for the full seven code points and steps past each match, so a partial emoji at the cut
  // is not counted.
  for (size_t at = fitted.find(family); at != std::string::npos; at = fitted.find(family, at + family.size())) ++kept;
  EXPECT_EQ(kept, 44u);  // "User: " and 44 of the 100
}

// Through the link itself, against the scripted stand-in server: the prompt
// texts arrive as the thread's instructions and the turn's input.
TEST_F(ReviewCalls, AReviewThroughTheCodexLink) {
  ScopedEnv home("CORVANE_CODEX_HOME", scratch("codex-home").string());
  const std::string verdict = R"({"one": {"followed": true}, "two": {"followed": false}, "preference": "one"})";
  // Under each method stands a list of answers, one per call, and each answer is a list of steps.
  json script = json::object();
  script["on"]["account/read"] = json::parse(R"([[{"result": {"account": {"email": "ana@example.com"}}}]])");
  script["on"]["thread/start"] = json::parse(R"([[{"result": {"thread": {"id": "t1"}, "model": "gpt-judge"}}]])");
  // One turn, played in order: the answer to turn/start, the agent message, the token counts and
  // the end of the turn. turn/completed stays last, so the text and the counts have arrived by the
  // time the turn is over.
  script["on"]["turn/start"] = json::array({json::array(
      {json{{"result", {{"turn", {{"id", "u1"}}}}}},
       json{{"notify", "item/completed"},
            {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", "```json\n" + verdict + "\n```"}}}}}},
       json{{"notify", "thread/tokenUsage/updated"},
            {"params", {{"threadId", "t1"}, {"tokenUsage", {{"last", {{"inputTokens", 900}, {"outputTokens", 40}}}}}}}},
       json{{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}})});
  FakeServer server(script);
  CodexAppServer codex(fakeOptions());

  // Forwards to a link it does not own: codex has to outlive the backend and a call under way.
  struct LinkBackend : AssistantBackend {
    CodexAppServer& link;
    explicit LinkBackend(CodexAppServer& l) : link(l) {}
    std::string id() const override { return CodexBackend::kID; }
    void complete(const AssistantRequest& r, Callback<AssistantRawResponse> done) override { link.complete(r, done); }
  };
  CriticJob job = CriticJob::answer("Be brief.", "2+2?", "4", "Four.", "It is four, as you can see.");
  auto outcome = await<CriticOutcome>([&](auto done) {
    RemoteCritic(std::make_shared<LinkBackend>(codex), *packs).critique(job, std::nullopt, log, done);
  });
  ASSERT_TRUE(outcome.ok()) << errorText(outcome);
  EXPECT_EQ(outcome.get().backend, "codex:chatgpt");
  EXPECT_EQ(outcome.get().modelReported, "gpt-judge");
  EXPECT_EQ(outcome.get().tokensIn, 900);
  EXPECT_EQ(outcome.get().tokensOut, 40);
  ASSERT_TRUE(outcome.get().parseOK());
  EXPECT_TRUE(std::get<AnswerVerdict>(outcome.get().verdict->value).one.followed);

  auto turns = server.requests("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["params"]["input"][0]["text"], CriticPrompt::render(job));
  std::string instructions = server.requests("thread/start").at(0)["params"]["baseInstructions"];
  // Compared by prefix, so text that follows the packs in the instructions does not fail the
  // check.
  EXPECT_TRUE(instructions.starts_with(packs->assemble(job.packs(), reviewLiveFacts({})).text));
  EXPECT_EQ(logLines(*log).at(0)["tokens_in"], 900);
}
