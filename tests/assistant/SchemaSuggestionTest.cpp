/*
 * Runs a schema suggestion model against a backend whose replies are queued beforehand, and checks
 * both the answer handed to the callback and the state the model is left in. A reply arrives
 * through the event loop, so the tests spin it until the callback has run; refusals made before
 * any request come back inside the call itself. The assistant host settings are shared by the
 * whole process, so each test sets them first and puts them back at its end.
 */
#include "AssistantTestSupport.h"
#include "assistant/SchemaSuggestionModel.h"

using namespace testsupport;
using assistant::GuidePlan;
using assistant::SchemaSuggestionModel;
using State = SchemaSuggestionModel::State;

namespace {
const char* kContract = R"({"output_schema": {"record_name": "R", "description": "d", "fields": [
    {"name": "a", "type": "string", "required": true, "description": "x", "values": null, "normalization": null,
     "evidence": null}]}})";

// The outer optional is empty when the callback never ran; the inner one is empty when the model
// answered without a schema. Callers check the outer one first, since the result of the wait is
// not looked at here.
std::optional<std::optional<GuidePlan::OutputSchema>> suggest(SchemaSuggestionModel& model, const std::string& goal) {
  std::optional<std::optional<GuidePlan::OutputSchema>> out;
  model.suggest(goal, [&](std::optional<GuidePlan::OutputSchema> s) { out.emplace(std::move(s)); });
  spinUntil([&] { return out.has_value(); });
  return out;
}
}  // namespace

TEST(SchemaSuggestion, ASuccessAfterAFailureClearsTheMessage) {
  app();
  installTestPacks();
  auto backend = std::make_shared<ScriptedBackend>();
  backend->failWith("Codex isn't installed. Install the Codex CLI, then reopen Corvane.");
  // Replies are used in the order they were queued: the first request meets the failure, the
  // second gets this contract.
  backend->say(kContract);
  SchemaSuggestionModel model(backend);

  auto failed = suggest(model, "Read receipts.");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::nullopt);
  EXPECT_EQ(model.state(), (State{State::Kind::failed, "Codex isn't installed. Install the Codex CLI, then reopen Corvane."}));

  auto proposed = suggest(model, "Read receipts.");
  ASSERT_TRUE(proposed && *proposed);
  EXPECT_EQ((*proposed)->fields.at(0).name, "a");
  // Comparing the whole state also catches a message left over from the failure.
  EXPECT_EQ(model.state(), State{});
  EXPECT_NE(backend->requests.back().user.find("Task:\nRead receipts."), std::string::npos);
  assistant::host().resources.reset();
}

TEST(SchemaSuggestion, MissingPacksFailAtOnce) {
  app();
  fs::path empty = scratch("nothing");
  assistant::host().resources = empty;
  assistant::host().coreToolRoot = [empty] { return empty; };
  auto backend = std::make_shared<ScriptedBackend>();
  SchemaSuggestionModel model(backend);
  bool answered = false;
  model.suggest("x", [&](auto s) { answered = !s.has_value(); });
  EXPECT_TRUE(answered);  // without waiting for the event loop
  EXPECT_EQ(model.state().message, "Assistant knowledge pack missing: " + (empty / "assistant/packs/VERSION").string());
  EXPECT_TRUE(backend->requests.empty());
  assistant::host().coreToolRoot = nullptr;
  assistant::host().resources.reset();
}

TEST(SchemaSuggestion, ACallWhileOneRunsIsIgnored) {
  app();
  installTestPacks();
  auto backend = std::make_shared<ScriptedBackend>();
  backend->say(kContract);
  // A second reply is queued so that a request sent by mistake would be answered and show up in
  // the count below.
  backend->say(kContract);
  SchemaSuggestionModel model(backend);
  std::vector<bool> answers;
  model.suggest("first", [&](auto s) { answers.push_back(s.has_value()); });
  model.suggest("second", [&](auto s) { answers.push_back(s.has_value()); });
  EXPECT_EQ(answers, std::vector<bool>{false});  // the second, at once
  EXPECT_EQ(model.state().kind, State::Kind::running);
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
  // Answers are kept in order of arrival, so index 1 belongs to the first call, which outlived the
  // refused second one.
  EXPECT_TRUE(answers[1]);
  EXPECT_EQ(backend->requests.size(), 1u);
  assistant::host().resources.reset();
}
