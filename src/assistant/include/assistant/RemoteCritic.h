#pragma once
// The one entry through which the application asks the cloud assistant for
// anything. This file's part: the three writing tasks that produce training
// material (contract suggestion, input writing, answer filling). Each sends
// one request with a fixed system text, a prompt built from its arguments and
// a strict reply schema, cuts the JSON out of the reply and reads it, or
// fails with one fixed message. They use no knowledge packs, log nothing and
// retry nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assistant/AssistantBackend.h"
#include "assistant/Async.h"
#include "assistant/CriticOutcome.h"
#include "assistant/GeneratedExample.h"
#include "assistant/GuidePlan.h"
#include "assistant/KnowledgePacks.h"
#include "assistant/PlanningConversation.h"

namespace assistant {

class RemoteCritic {
 public:
  struct LocalError : std::runtime_error {
    LocalError() : std::runtime_error("Codex sent an answer Corvane couldn't read.") {}
  };

  // Fixed numbers of the writing tasks.
  static constexpr long long kGoalCharacters = 4000;
  static constexpr long long kInstructionCharacters = 2000;
  static constexpr size_t kAvoidListed = 40;
  static constexpr int kSuggestionBudget = 3000;
  static constexpr int kInputsBudget = 8000;
  static constexpr int kAnswersBudget = 12000;

  struct Inputs {
    std::vector<std::string> inputs;
    std::string model;
    int64_t latencyMS = 0;
  };
  struct Answers {
    std::vector<GeneratedExample> examples;  // in reply order; one per input at most
    std::string model;
    int64_t latencyMS = 0;
  };

  // Without packs, finds them afresh (KnowledgePacks::discover()); throws
  // KnowledgePacks::PackError when no pack folder loads.
  explicit RemoteCritic(std::shared_ptr<AssistantBackend> backend,
                        std::optional<KnowledgePacks> packs = std::nullopt);

  const std::shared_ptr<AssistantBackend>& backend() const { return backend_; }
  const KnowledgePacks& packs() const { return packs_; }

  // A contract with at least one field.
  void suggestOutputSchema(const std::string& goal, Callback<GuidePlan::OutputSchema> done) const;

  // Up to `count` raw inputs for the task, trimmed, in reply order; repeats
  // are left for the caller to find. An empty `systemPrompt` leaves its block
  // out; a present `reviewGuidance`, even empty, adds its block.
  void generateInputs(const std::string& goal, const GuidePlan::OutputSchema& schema, int count,
                      const std::vector<std::string>& avoiding, const std::string& systemPrompt,
                      const std::optional<std::string>& reviewGuidance, Callback<Inputs> done) const;

  // The contract filled in for each input; inputs without a usable entry get
  // no example. With no inputs, answers at once without a request.
  void extractAnswers(const std::string& goal, const GuidePlan::OutputSchema& schema,
                      const std::vector<std::string>& inputs, const std::string& systemPrompt,
                      Callback<Answers> done) const;

  // ---- the calls recorded in the assistant log (ReviewCalls.cpp)

  // One second opinion on `job`, its system prompt stating that no base-model
  // catalogue is at hand. See `critique` in CriticOutcome.h.
  void critique(const CriticJob& job, const std::optional<std::string>& session,
                std::shared_ptr<const AssistantLog> log, Callback<CriticOutcome> done) const;

  // The planning call: the conversation, fitted to kGoalCharacters, as the
  // user prompt; the whole conversation as the logged input. The outcome
  // has no verdict; its `raw` is the JSON cut out of the reply. Fails with
  // PackError before anything is sent, or with the backend's error.
  void plan(const PlanningConversation& conversation, const std::optional<std::string>& session,
            std::shared_ptr<const AssistantLog> log, Callback<CriticOutcome> done) const;

  static std::vector<std::string> planningPacks();
  static constexpr int kPlanBudget = 6000;

 private:
  std::shared_ptr<AssistantBackend> backend_;
  KnowledgePacks packs_;
};

}  // namespace assistant
