// The Task step's planning conversation over a scripted backend: the length
// rule, turns and follow-up questions, the conversation sent, every failure
// ending in the failed state with its log line, the summary line, ratings,
// and starting over.
#include "AssistantTestSupport.h"
#include "LogLines.h"
#include "assistant/AssistantLog.h"
#include "assistant/KnowledgePacks.h"
#include "assistant/PlanModel.h"
#include "assistant/RemoteCritic.h"
#include "assistant/ServerText.h"

using namespace testsupport;
using namespace assistant;
using Kind = PlanModel::State::Kind;
using Speaker = PlanModel::Turn::Speaker;

namespace {

// Compared word for word with the end of the conversation sent, so a change of this wording in the
// model must be made here too.
const char* const kClosing =
    "Use all of the conversation to produce the plan. If it is still unclear, ask exactly one focused follow-up "
    "question.";

// Gives each test its own model, scripted backend, log file and pack folder. A test queues a reply
// or a failure on the backend first, then asks or replies, and inspects the state, the turns and
// the captured lines.
class PlanModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    packs = installTestPacks();
    // The planning packs are written by the list the model's side publishes, so a pack added to
    // that list needs no change here.
    for (const std::string& pack : RemoteCritic::planningPacks()) writeFile(packs / (pack + ".md"), "# " + pack + "\n");
    backend = std::make_shared<ScriptedBackend>();
    log = std::make_shared<AssistantLog>(scratch("log") / "assistant-log.jsonl");
    model = std::make_unique<PlanModel>(backend, log);
  }
  void TearDown() override { host().resources.reset(); }

  // Runs until the exchange in flight has ended.
  void settle() { ASSERT_TRUE(spinUntil([&] { return !model->isRunning(); })); }
  // Sets the goal, starts the exchange and waits for its end. A goal that is refused starts
  // nothing, and settle then returns at once because the model is not running.
  void ask(const std::string& goal) {
    model->setGoal(goal);
    model->ask();
    settle();
  }
  // Goes through the draft, as typing would, because reply takes its text from there.
  void reply(const std::string& text) {
    model->setDraftReply(text);
    model->reply();
    settle();
  }
  // Keeps the lines tagged "assistant", in the order they were captured, so tests can index them
  // or take the last one.
  std::vector<std::string> assistantLines() const {
    std::vector<std::string> out;
    for (const auto& [tag, message] : capture.lines)
      if (tag == "assistant") out.push_back(message);
    return out;
  }
  std::vector<json> logLines() const { return testsupport::logLines(*log); }
  // Computed from the pack files as they are now, so it matches a logged hash as long as no pack
  // was changed since that request.
  std::string sha() const { return KnowledgePacks(packs).assemble(RemoteCritic::planningPacks()).sha; }

  fs::path packs;
  LogCapture capture;
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<AssistantLog> log;
  // Declared last so that it is destroyed first, while the backend, the log and the capture still
  // exist.
  std::unique_ptr<PlanModel> model;
};

}  // namespace

TEST_F(PlanModelTest, TooShortATextFailsWithoutATurnALogLineOrARequest) {
  // The length rule counts what is left after trimming, so padding with spaces does not help.
  ask("         a");  // ten characters, one once trimmed
  EXPECT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(model->state().message, "Tell it a little more about what you want the AI to do.");
  EXPECT_TRUE(model->turns().empty());
  EXPECT_TRUE(assistantLines().empty());
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(model->goal(), "         a") << "the goal is never trimmed in place";

  // Nine user-perceived characters are enough, however many bytes they take.
  backend->say(R"({"verdict": "rag"})");
  // Three of the nine characters are accented and take two bytes each in UTF-8, twelve bytes in
  // all.
  ask("caf\u00e9 \u00e9t\u00e9s");
  EXPECT_EQ(model->state().kind, Kind::done);
}

TEST_F(PlanModelTest, AFollowUpQuestionBecomesTavisTurnAndTheReplySendsTheWholeConversation) {
  backend->say(R"({"verdict": "unclear", "why": "Which fields do you need?"})");
  // The outer spaces and the newline are dropped from the turn, though the goal itself keeps them.
  ask("  Read my receipts for me\n");
  ASSERT_EQ(model->state().kind, Kind::done);
  ASSERT_EQ(model->turns().size(), 2u);
  EXPECT_EQ(model->turns()[0].speaker, Speaker::user);
  EXPECT_EQ(model->turns()[0].text, "Read my receipts for me");
  EXPECT_EQ(model->turns()[1].speaker, Speaker::tavi);
  EXPECT_EQ(model->turns()[1].text, "Which fields do you need?");
  EXPECT_NE(model->turns()[0].id, model->turns()[1].id);
  ASSERT_TRUE(model->plan());
  // Copied now, since the next exchange replaces the state this outcome belongs to.
  const std::string firstID = model->state().outcome->logID;
  EXPECT_EQ(model->lastLoggedID(), firstID);

  backend->say(R"({"verdict": "fine_tune", "task": "Receipts to totals"})");
  reply(" the total and the date ");
  EXPECT_EQ(model->draftReply(), "");
  ASSERT_EQ(backend->requests.size(), 2u);
  // Turns are labelled by speaker and separated by blank lines, with the closing instruction after
  // the last one. The question asked in between has to be sent as well, or the reply "the total
  // and the date" would have nothing to refer to.
  EXPECT_NE(backend->requests[1].user.find("Conversation so far:\n\nUser: Read my receipts for me\n\nTavi: Which fields "
                                           "do you need?\n\nUser: the total and the date\n\n" +
                                           std::string(kClosing)),
            std::string::npos)
      << backend->requests[1].user;
  EXPECT_EQ(model->turns().size(), 3u) << "only an unclear plan adds a turn";
  // Joins the user's turns by newlines and leaves Tavi's question out.
  EXPECT_EQ(model->userDescription(), "Read my receipts for me\nthe total and the date");
  auto lines = assistantLines();
  // An exchange writes two lines, one when it is requested and one when it ends, so the requests
  // sit at 0 and 2. The number in them counts user turns: two by the second request, although
  // three turns exist.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "plan requested (1 user turns)");
  EXPECT_EQ(lines[2], "plan requested (2 user turns)");

  // One session for every call of the model's life.
  auto logged = logLines();
  // The log file gets one object for each exchange, and its id is the one the outcome carried.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["session"], model->session());
  EXPECT_EQ(logged[1]["session"], model->session());
  EXPECT_EQ(logged[0]["id"], firstID);
}

TEST_F(PlanModelTest, RepliesTooShortOrEmptyKeepWhatWasTyped) {
  backend->say(R"({"verdict": "unclear", "why": "Which fields?"})");
  ask("Read my receipts for me");
  // Spaces and a newline trim to nothing, which is treated as no reply at all: no failure, no
  // turn, and the draft is left alone. The six characters of "totals" below are a real reply that
  // is too short, so that one does fail.
  reply("   \n ");
  EXPECT_EQ(model->state().kind, Kind::done) << "an empty reply changes nothing";
  EXPECT_EQ(model->draftReply(), "   \n ");

  reply("totals");
  EXPECT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(model->state().message, PlanModel::kTooShort);
  EXPECT_EQ(model->draftReply(), "totals") << "a rejected reply stays in the editor";
  EXPECT_EQ(model->turns().size(), 2u);
  // The refused reply reached neither the turns nor the backend; the one request is the goal's.
  EXPECT_EQ(backend->requests.size(), 1u);
}

TEST_F(PlanModelTest, TheSummaryLineNamesVerdictKindCountsTokensAndPrompt) {
  backend->say(R"({"verdict": "fine_tune"})");
  ask("Pull the totals out of receipts");
  const std::string id = model->state().outcome->logID;
  auto lines = assistantLines();
  ASSERT_EQ(lines.size(), 2u);
  // The parts stand in a fixed order: verdict, kind, collect count, output tokens, time, backend
  // and model, pack hash, log id. A plan with no task_kind reads "no kind", and a missing collect
  // list counts as 0.
  EXPECT_EQ(lines[1], "plan fine_tune \u00b7 no kind \u00b7 0 collect items \u00b7 -1out \u00b7 7ms \u00b7 test:scripted "
                      "test-1/" + sha() + " \u00b7 id " + id);

  backend->say(R"({"verdict": "both", "task_kind": "extraction", "collect": ["a", "b"]})");
  ask("Pull the totals out of receipts");
  // The comparison stops before the time, so the rest of the line, with its new id, plays no part.
  EXPECT_TRUE(assistantLines().back().starts_with("plan both \u00b7 extraction \u00b7 2 collect items \u00b7 -1out"));
}

// Walks one conversation through an unreadable reply, a backend error and a missing pack. The last
// readable plan stays the one a rating refers to, and a failed goal is retried without adding its
// turn again.
TEST_F(PlanModelTest, EveryFailureEndsInTheFailedStateWithTheTurnKept) {
  backend->say(R"({"verdict": "rag"})");
  ask("Answer questions about our wiki");
  // Kept to prove that the failures below leave it in place.
  const std::string readID = *model->lastLoggedID();

  backend->say("I can't help with that.");
  ask("Answer questions about our wiki");
  EXPECT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(model->state().message, "The advice came back in a shape we couldn't read. It's been logged.");
  // The first goal was answered, so asking the same text again added a second turn, and that turn
  // stays although its answer could not be read.
  EXPECT_EQ(model->turns().size(), 2u);
  EXPECT_EQ(model->lastLoggedID(), readID) << "an unreadable plan is not the one a rating is for";
  auto logged = logLines();
  // An unreadable reply is still written to the log, and the captured line gives its id so that
  // the raw reply can be found.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(assistantLines().back(), "plan unreadable \u2014 id " + logged[1]["id"].get<std::string>());

  backend->failWith("Codex is not signed in.");
  ask("Answer questions about our wiki");
  EXPECT_EQ(model->state().message, "Codex is not signed in.");
  EXPECT_EQ(assistantLines().back(), "plan failed: Codex is not signed in.");
  EXPECT_EQ(model->turns().size(), 2u) << "asking again after a failure retries it, without a second copy of its turn";

  // Packs are read again for each exchange, so removing one now makes the next ask fail. That
  // happens before the backend is called, which is why the count stays at 3: the readable plan,
  // the unreadable one and the backend error.
  fs::remove(packs / "job-plan.md");
  ask("Answer questions about our wiki");
  const std::string missing = "Assistant knowledge pack missing: " + (packs / "job-plan.md").string();
  EXPECT_EQ(model->state().message, missing);
  EXPECT_EQ(assistantLines().back(), "plan failed: " + missing);
  EXPECT_EQ(backend->requests.size(), 3u);
}

// Follows one goal through a failure, a follow-up question, a short reply and a failed reply,
// counting requests and labelled lines. Once a follow-up is open, ask does nothing, and the way on
// is reply.
TEST_F(PlanModelTest, TheGoalIsNeverSentTwice) {
  // Counts how often a text appears as the start of a user's turn. The search moves on by one
  // character after a match, so a repeated turn is found as well.
  auto userLines = [](const std::string& conversation, const std::string& text) {
    size_t count = 0;
    for (size_t at = conversation.find("User: " + text); at != std::string::npos;
         at = conversation.find("User: " + text, at + 1))
      ++count;
    return count;
  };
  const std::string goal = "Read my receipts for me";

  // A first exchange that fails, asked again: one turn, sent once.
  backend->failWith("Codex is not signed in.");
  ask(goal);
  ASSERT_EQ(model->state().kind, Kind::failed);
  backend->say(R"({"verdict": "unclear", "why": "Which fields do you need?"})");
  ask(goal);
  ASSERT_EQ(model->state().kind, Kind::done);
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_EQ(userLines(backend->requests[1].user, goal), 1u) << backend->requests[1].user;
  ASSERT_EQ(model->turns().size(), 2u);
  EXPECT_TRUE(model->hasFollowUp());

  // After the follow-up question the goal is never sent again: not after a
  // reply too short to send, nor after an exchange that failed.
  reply("totals");
  ASSERT_EQ(model->state().kind, Kind::failed);
  // With the follow-up open this call sends nothing and leaves state and draft as they were: two
  // requests, still failed, "totals" still in the draft.
  model->ask();
  settle();
  EXPECT_EQ(backend->requests.size(), 2u);
  EXPECT_EQ(model->state().kind, Kind::failed);
  EXPECT_EQ(model->draftReply(), "totals");

  backend->failWith("The assistant did not answer in time.");
  reply(" the total and the date ");
  ASSERT_EQ(model->state().kind, Kind::failed);
  // The draft comes back trimmed, since it is restored from the text that was sent.
  EXPECT_EQ(model->draftReply(), "the total and the date") << "the sent reply comes back to be sent again";
  model->ask();
  settle();
  EXPECT_EQ(backend->requests.size(), 3u);

  // Sending the reply again retries its exchange.
  backend->say(R"({"verdict": "fine_tune", "task": "Receipts to totals"})");
  // No draft is set here: the text that came back after the failure is what gets sent.
  model->reply();
  settle();
  ASSERT_EQ(model->state().kind, Kind::done);
  ASSERT_EQ(backend->requests.size(), 4u);
  EXPECT_EQ(userLines(backend->requests[3].user, goal), 1u) << backend->requests[3].user;
  EXPECT_EQ(userLines(backend->requests[3].user, "the total and the date"), 1u) << backend->requests[3].user;
  // The goal, the question and the reply. The failed attempt and its retry share a single turn.
  EXPECT_EQ(model->turns().size(), 3u);
  EXPECT_EQ(model->userDescription(), goal + "\nthe total and the date");
  EXPECT_EQ(model->draftReply(), "");
}

TEST_F(PlanModelTest, AnUnclearPlanWithoutAQuestionAddsNoTurn) {
  // An empty question would show as a blank turn, so the exchange ends as done with the user's
  // turn alone.
  backend->say(R"({"verdict": "unclear", "why": ""})");
  ask("Something with my data");
  EXPECT_EQ(model->state().kind, Kind::done);
  EXPECT_EQ(model->turns().size(), 1u);
}

TEST_F(PlanModelTest, AnUnclearPlanWithoutAQuestionStillTakesTheWayOnThroughAReply) {
  const std::string goal = "Read my receipts for me";
  backend->say(R"({"verdict": "unclear"})");
  ask(goal);
  ASSERT_EQ(model->state().kind, Kind::done);
  // This follows the unclear verdict, not the presence of a Tavi turn. With no question there is a
  // single turn, yet the next step is still a reply.
  EXPECT_TRUE(model->hasFollowUp()) << "the planner asked for more, even without a question";

  // The reply's exchange fails; asking again must not put the goal after it.
  backend->failWith("The assistant did not answer in time.");
  reply("the total and the date");
  ASSERT_EQ(model->state().kind, Kind::failed);
  EXPECT_TRUE(model->hasFollowUp()) << "the way on stays the reply box";
  model->ask();
  settle();
  EXPECT_EQ(backend->requests.size(), 2u) << "the goal is not sent a second time";

  backend->say(R"({"verdict": "fine_tune"})");
  model->reply();
  settle();
  ASSERT_EQ(backend->requests.size(), 3u);
  const std::string& sent = backend->requests[2].user;
  // The two user turns follow each other directly, because no question was there to stand between
  // them.
  EXPECT_NE(sent.find("User: " + goal + "\n\nUser: the total and the date\n\n" + std::string(kClosing)),
            std::string::npos)
      << sent;
  // The first and the last match being at the same place means the goal appears exactly once.
  EXPECT_EQ(sent.find("User: " + goal), sent.rfind("User: " + goal)) << sent;
  EXPECT_EQ(model->userDescription(), goal + "\nthe total and the date");

  // Starting over forgets it: the goal is the way in again.
  model->reset();
  EXPECT_FALSE(model->hasFollowUp());
}

// A rating belongs to the last logged plan. It is written as a separate log line, cleared when a
// new call starts and ignored once the conversation has been started over.
TEST_F(PlanModelTest, ARatingIsRecordedOncePerPlanAndNotAfterStartingOver) {
  model->recordFeedback("good", std::nullopt);
  EXPECT_FALSE(model->feedbackGiven()) << "nothing logged yet: nothing to rate";

  backend->say(R"({"verdict": "fine_tune"})");
  ask("Pull the totals out of receipts");
  const std::string id = *model->lastLoggedID();
  // An empty note is a note: it is written as "" and does not block the rating.
  model->recordFeedback("wrong", "");
  EXPECT_TRUE(model->feedbackGiven());
  auto logged = logLines();
  ASSERT_EQ(logged.size(), 2u);
  // The plan's own line is left as it was; the rating line points back to it by id.
  EXPECT_EQ(logged[1]["corrects"], id);
  EXPECT_EQ(logged[1]["rating"], "wrong");
  EXPECT_EQ(logged[1]["note"], "");
  EXPECT_EQ(assistantLines().back(), "user marked plan " + id + " wrong");

  backend->say(R"({"verdict": "fine_tune"})");
  model->ask();
  // Checked before settling, so the rating must be cleared when the call starts, not when its
  // answer arrives.
  EXPECT_FALSE(model->feedbackGiven()) << "a new call clears the rating";
  settle();

  model->setDraftReply("leftover text");
  model->reset();
  EXPECT_EQ(model->state().kind, Kind::idle);
  EXPECT_TRUE(model->turns().empty());
  EXPECT_EQ(model->draftReply(), "");
  // Starting over empties the turns, the draft and the rating's target but leaves the goal, so it
  // can be asked again.
  EXPECT_EQ(model->goal(), "Pull the totals out of receipts");
  EXPECT_FALSE(model->plan());
  EXPECT_FALSE(model->lastLoggedID());
  model->recordFeedback("good", std::nullopt);
  EXPECT_FALSE(model->feedbackGiven());
  // Two plans and one rating. The rating after the reset had no plan to refer to and wrote
  // nothing.
  EXPECT_EQ(logLines().size(), 3u);
  // With no turns left, the description falls back to the goal.
  EXPECT_EQ(model->userDescription(), "Pull the totals out of receipts");
}

// Starts over while the exchange is running. A late answer must not bring back a plan, a turn or a
// log id for a conversation that is gone.
TEST_F(PlanModelTest, AnAnswerToAConversationStartedOverIsDropped) {
  backend->say(R"({"verdict": "fine_tune"})");
  model->setGoal("Pull the totals out of receipts");
  model->ask();
  EXPECT_TRUE(model->isRunning());
  model->reset();
  // Gives the scripted answer time to arrive, so the checks below would catch it being applied.
  spinFor(50);
  EXPECT_EQ(model->state().kind, Kind::idle);
  EXPECT_TRUE(model->turns().empty());
  EXPECT_FALSE(model->lastLoggedID());
}

TEST_F(PlanModelTest, APlanNestedTooDeepFailsNamingWhatWasRefused) {
  // An example's answer is written back by recursion: 300,000 levels used to
  // end the process.
  const std::string refused =
      "Corvane refused the plan it wrote for this task from Codex: it nests more than 512 levels deep.";
  // The first depth lies just past the limit of 512, so it would catch a limit set too high; the
  // other two are far beyond it.
  for (size_t depth : {size_t{520}, size_t{100000}, size_t{300000}}) {
    const std::string deep = nestedArrays(depth);
    // A plan can carry its example in a list or as a single member, and both ways in must meet the
    // same limit.
    const std::string plans[] = {"{\"verdict\":\"fine_tune\",\"examples\":[{\"input\":\"x\",\"output\":" + deep + "}]}",
                                 "{\"verdict\":\"fine_tune\",\"example\":{\"input\":\"x\",\"output\":" + deep + "}}"};
    for (const std::string& reply : plans) {
      // Without this the goal would join the turns of the previous round; each plan is to be read
      // in a fresh conversation.
      model->reset();
      backend->say(reply);
      ask("Pull the vendor and the total out of a receipt.");
      EXPECT_EQ(model->state().kind, Kind::failed) << depth;
      EXPECT_EQ(model->state().message, refused) << depth;
      EXPECT_FALSE(model->plan().has_value());
    }
  }
  bool logged = false;
  // A match at position 0 means the line begins with the refusal; anything may follow it.
  for (const std::string& line : assistantLines()) logged |= line.rfind(refused, 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(PlanModelTest, EveryTextOfAPlanIsCleanedAndCutBeforeItIsPublished) {
  // A 15 MB reason, a follow-up question and an example of 100,000
  // characters, a task coloured with terminal escapes: what the Task step
  // shows is cut to kServerTextCharacters and plain.
  const std::string huge(15u << 20, 'w');
  // The mark of a cut comes on top of the limit: kServerTextCharacters letters, then one ellipsis.
  const std::string cut = std::string(kServerTextCharacters, 'w') + "\u2026";
  json plan = {{"verdict", "fine_tune"},
               {"why", huge},
               {"task", "\u001b[31mRead receipts\u001b[0m"},
               {"examples", json::array({{{"input", huge.substr(0, 100000)}, {"output", "{}"}}})}};
  backend->say(plan.dump());
  ask("Pull the vendor and the total out of a receipt.");
  ASSERT_TRUE(model->plan().has_value()) << model->state().message;
  EXPECT_EQ(model->plan()->why, cut);
  // The whole escape sequences go, including their printable "[31m" and "[0m" parts, not just the
  // escape character.
  EXPECT_EQ(model->plan()->task, "Read receipts");
  ASSERT_EQ(model->plan()->previewExamples().size(), 1u);
  EXPECT_EQ(model->plan()->previewExamples()[0].input, cut);

  // Tavi's follow-up question becomes a turn of the conversation: cut the same.
  model->reset();
  // The question reaches the user through the turns, not through the plan's fields, so its length
  // is checked there too.
  backend->say(json{{"verdict", "unclear"}, {"why", huge.substr(0, 100000)}}.dump());
  ask("Pull the vendor and the total out of a receipt.");
  ASSERT_FALSE(model->turns().empty());
  EXPECT_EQ(model->turns().back().speaker, Speaker::tavi);
  EXPECT_EQ(model->turns().back().text, cut);
}
