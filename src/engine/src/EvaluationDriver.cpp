/*
 * Puts the rows of an evaluation plan to a caller-supplied generate function, first without an
 * adapter (the base arm, when asked for) and then with the trained one, and hands each answer to
 * the caller's event callbacks. Structured and prose plans have separate run functions. Both look
 * at the cancel token between rows, and an arm cut short still reports its end.
 */
#include "engine/EvaluationDriver.h"

#include <map>

#include "engine/DatasetSystemTurns.h"
#include "inference/MLXInferenceRuntime.h"

namespace engine::evaluation {

namespace {

// A row whose prompt is longer than the model reads has no answer, which
// scores as one that is not usable; the rows after it are still asked. Any
// other failure ends the run.
inference::Answer answerOf(const Generate& generate, const lm::Conversation& earlier, const std::string& prompt,
                           const std::optional<std::string>& adapter, const std::string& system) {
  using RuntimeError = inference::MLXInferenceRuntime::RuntimeError;
  try {
    return generate(earlier, prompt, adapter, system, kAnswerTokens);
  } catch (const RuntimeError& e) {
    if (e.kind != RuntimeError::Case::promptTooLong) throw;
    return {};
  }
}

// A plan may carry fewer earlier conversations than inputs; rows past the end get an empty one,
// static because a reference to it is returned.
const lm::Conversation& earlierOf(const StructuredPlan& plan, size_t row) {
  static const lm::Conversation none;
  return row < plan.earlier.size() ? plan.earlier[row] : none;
}

}  // namespace

std::string basePrompt(const std::string& instruction, const std::string& input) {
  return instruction.empty() ? input : instruction + "\n\n" + input;
}

Outcome runStructured(const StructuredPlan& plan, const Generate& generate, const CancelToken& cancel,
                      const StructuredEvents& events) {
  if (plan.includeBase) {
    for (size_t i = 0; i < plan.inputs.size() && !cancel.cancelled(); ++i) {
      inference::Answer raw = answerOf(generate, earlierOf(plan, i), basePrompt(plan.instruction, plan.inputs[i]),
                                       std::nullopt, "");
      // A row too long for the model arrives here as an empty answer, so indexes stay in step with
      // the plan's inputs.
      events.answered(Arm::base, i, raw);
      events.progressed();
    }
    events.armEnded(Arm::base);
  }
  if (plan.adapterDir.empty()) return Outcome::noAdapter;
  const std::string system = plan.systemTurn ? plan.systemTurn() : std::string();
  for (size_t i = 0; i < plan.inputs.size() && !cancel.cancelled(); ++i) {
    // The trained arm is asked the bare input under the training system turn.
    inference::Answer raw = answerOf(generate, earlierOf(plan, i), plan.inputs[i], plan.adapterDir, system);
    events.answered(Arm::trained, i, raw);
    events.progressed();
  }
  events.armEnded(Arm::trained);
  return cancel.cancelled() ? Outcome::stopped : Outcome::done;
}

// Mirrors the progress calls of an uncancelled proseArm: one per row, plus one per distinct tidied
// text among rows with a system turn. Three rows, two of them with a turn and the same text, give
// 3 + 1 = 4, or 8 with the base arm.
int plannedProseAnswers(const ProsePlan& plan) {
  std::map<std::string, bool> inputs;
  for (const auto& row : plan.rows)
    if (!row.system.empty()) inputs[plan.tidy(row.text)] = true;
  int perArm = static_cast<int>(plan.rows.size() + inputs.size());
  return plan.includeBase ? perArm * 2 : perArm;
}

// Called ahead of both arms, so whatever assertSendable throws ends the run before an answer is
// generated. Without known turns nothing is checked.
void checkProseTurns(const ProsePlan& plan) {
  if (plan.knownTurns.empty()) return;
  DatasetSystemTurns known;
  known.prompts = plan.knownTurns;
  for (const auto& row : plan.rows) known.assertSendable(row.system);
}

namespace {

void proseArm(Arm arm, const std::optional<std::string>& adapter, const ProsePlan& plan, const Generate& generate,
              const CancelToken& cancel, const ProseEvents& events) {
  std::map<std::string, std::string> withoutTurn;  // tidied input -> answer; this arm only
  for (size_t i = 0; i < plan.rows.size() && !cancel.cancelled(); ++i) {
    const ProseRow& row = plan.rows[i];
    inference::Answer raw = answerOf(generate, row.earlier, row.text, adapter, row.system);
    std::optional<std::string> bare;
    if (!row.system.empty()) {
      const std::string key = plan.tidy(row.text);
      auto it = withoutTurn.find(key);
      // Rows sharing a tidied text reuse one answer given without the turn; progress is reported
      // just when it is generated, matching plannedProseAnswers.
      if (it == withoutTurn.end()) {
        it = withoutTurn.emplace(key, answerOf(generate, row.earlier, row.text, adapter, "").text).first;
        events.progressed();
      }
      bare = it->second;
    }
    events.answered(arm, i, raw, bare);
    events.progressed();
  }
  events.armEnded(arm);
}

}  // namespace

Outcome runProse(const ProsePlan& plan, const Generate& generate, const CancelToken& cancel, const ProseEvents& events) {
  checkProseTurns(plan);
  if (plan.includeBase) proseArm(Arm::base, std::nullopt, plan, generate, cancel, events);
  proseArm(Arm::trained, plan.adapterDir, plan, generate, cancel, events);
  return cancel.cancelled() ? Outcome::stopped : Outcome::done;
}

}  // namespace engine::evaluation
