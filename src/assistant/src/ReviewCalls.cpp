// The two assistant calls whose system prompt comes from the knowledge packs
// and which are recorded in the assistant log: a second-opinion review and
// the Task step's planning call.
#include <QUuid>

#include "assistant/AssistantLog.h"
#include "assistant/CriticPrompt.h"
#include "assistant/RemoteCritic.h"

namespace assistant {

namespace {

const char* const kPlanOpening =
    "Someone opened Corvane and answered the question \"what do you want the AI in your app to do?\" like this:\n\n";
const char* const kPlanClosing = "\n\nGive them the plan, or the honest no.";

// Everything but the verdict, the raw text and the parse error, which differ
// between reviews and plans.
CriticOutcome outcomeOf(std::string job, const AssistantBackend& backend, const KnowledgePacks::Assembled& system,
                        const AssistantRawResponse& reply) {
  CriticOutcome outcome;
  // A fresh id per outcome; the log entry and the caller's copy share it, which is how later
  // feedback finds the entry.
  outcome.logID = newLogID();
  outcome.job = std::move(job);
  outcome.backend = backend.id();
  outcome.modelReported = reply.modelReported;
  outcome.promptVersion = system.version;
  outcome.promptSHA = system.sha;
  outcome.tokensIn = reply.tokensIn;
  outcome.tokensOut = reply.tokensOut;
  outcome.reasoningTokens = reply.reasoningTokens;
  outcome.latencyMS = reply.latencyMS;
  return outcome;
}

AssistantRequest jsonRequest(std::string system, std::string user) {
  AssistantRequest request;
  request.system = std::move(system);
  request.user = std::move(user);
  request.wantsJSON = true;
  return request;
}

}  // namespace

// An uppercase UUID with hyphens and without braces, 36 characters long.
std::string newLogID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

std::string reviewLiveFacts(const std::vector<LiveContext::CatalogModel>& catalog) {
  return LiveContext::catalogBlock(catalog) + "\n\n" + LiveContext::docIndex();
}

// Assembles the system prompt from the job's packs and the live facts, sends it with the rendered
// job, then decodes, logs and delivers the reply. Failures to assemble and failed replies both
// arrive through done, so callers have one place to handle them.
void critique(const CriticJob& job, const std::shared_ptr<AssistantBackend>& backend, const KnowledgePacks& packs,
              const std::vector<LiveContext::CatalogModel>& catalog, std::shared_ptr<const AssistantLog> log,
              std::optional<std::string> session, Callback<CriticOutcome> done) {
  KnowledgePacks::Assembled system;
  try {
    system = packs.assemble(job.packs(), reviewLiveFacts(catalog));
  } catch (...) {
    return done(Result<CriticOutcome>::failure(std::current_exception()));
  }
  std::string user = CriticPrompt::render(job);
  // The callback owns copies of what it needs, because the reply may come after this function has
  // returned. Its share of the backend keeps that object alive for backend->id().
  backend->complete(jsonRequest(system.text, user), [job, backend, system, user, log = std::move(log),
                                                      session = std::move(session),
                                                      done = std::move(done)](Result<AssistantRawResponse> reply) {
    if (!reply.ok()) return done(Result<CriticOutcome>::failure(reply.error()));
    CriticOutcome outcome = outcomeOf(job.name(), *backend, system, reply.get());
    outcome.raw = reply.get().text;
    // A reply that does not decode is still a success: the verdict stays empty, parseError says
    // why and raw keeps the text. Callers must therefore check the verdict even when the result is
    // ok.
    try {
      outcome.verdict = CriticPrompt::decode(job, outcome.raw);
    } catch (const std::exception& e) {
      outcome.parseError = e.what();
    }
    // Recording has to come before the next line, which moves the outcome away. A null log skips
    // it.
    if (log) log->record(outcome, user, session);
    done(Result<CriticOutcome>::success(std::move(outcome)));
  });
}

// Passes an empty model catalog, so the live facts are built without catalog entries from the
// caller.
void RemoteCritic::critique(const CriticJob& job, const std::optional<std::string>& session,
                            std::shared_ptr<const AssistantLog> log, Callback<CriticOutcome> done) const {
  assistant::critique(job, backend_, packs_, {}, std::move(log), session, std::move(done));
}

// The fixed packs for plan(); critique() takes its list from the job instead.
std::vector<std::string> RemoteCritic::planningPacks() {
  return {"core-brief", "role-guide", "data-doctrine", "job-plan", "shots-plan"};
}

// Sends the conversation as a planning request and returns the JSON part of the reply as raw.
// Unlike critique() it does not decode a verdict, so reading the plan is left to the caller.
void RemoteCritic::plan(const PlanningConversation& conversation, const std::optional<std::string>& session,
                        std::shared_ptr<const AssistantLog> log, Callback<CriticOutcome> done) const {
  KnowledgePacks::Assembled system;
  try {
    system = packs_.assemble(planningPacks());
  } catch (...) {
    return done(Result<CriticOutcome>::failure(std::current_exception()));
  }
  // The newest turns and the closing instruction always reach the
  // assistant; a long conversation loses its oldest turns instead.
  AssistantRequest request =
      jsonRequest(system.text, kPlanOpening + conversation.fitted(kGoalCharacters) + kPlanClosing);
  // Caps the length of the reply; the length of the conversation was bounded separately by
  // fitted() above.
  request.maxTokens = kPlanBudget;
  // The full conversation is captured for the log, so an entry can hold turns that fitted()
  // dropped from the request.
  backend_->complete(request, [backend = backend_, system, whole = conversation.text(), log = std::move(log), session,
                               done = std::move(done)](Result<AssistantRawResponse> reply) {
    if (!reply.ok()) return done(Result<CriticOutcome>::failure(reply.error()));
    CriticOutcome outcome = outcomeOf("plan", *backend, system, reply.get());
    outcome.raw = CriticPrompt::extractJSON(reply.get().text);
    if (log) log->record(outcome, whole, session);
    done(Result<CriticOutcome>::success(std::move(outcome)));
  });
}

}  // namespace assistant
