#pragma once
// The scoring loops of the Score step without the scores themselves: which
// arm answers which row with which prompt, system turn and token limit, in
// what order, how progress is counted and where a Stop ends the loops. The
// caller scores each answer and summarises each arm with the scoring of the
// inference library; everything here runs on the engine's serial queue.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/CancelGroup.h"
#include "inference/Answer.h"
#include "lm/Chat.h"

namespace engine::evaluation {

enum class Arm { base, trained };

// Every scoring answer is limited to this many tokens.
inline constexpr int kAnswerTokens = 200;

// One answer of the runtime: the conversation before the prompt (user and
// assistant turns; empty for a row of one exchange), prompt, adapter folder
// (none: the bare base model), system turn ("" for none), token limit.
// Throws on failure.
using Generate = std::function<inference::Answer(const lm::Conversation& earlier, const std::string& prompt,
                                                 const std::optional<std::string>& adapter, const std::string& system,
                                                 int maxTokens)>;

enum class Outcome {
  done,       // every arm ran to its end
  stopped,    // a Stop ended the loops; the arms ended with what they had
  noAdapter,  // structured: no adapter folder, only the base arm ran
};

struct StructuredPlan {
  std::vector<std::string> inputs;  // each row's text, in row order
  std::string instruction;          // put before each input of the base arm only
  bool includeBase = false;
  std::string adapterDir;           // the trained arm's adapter; may be empty
  // The trained arm's system turn; may throw (a turn the rows did not carry).
  std::function<std::string()> systemTurn;
  // Each row's conversation before its input, in row order; both arms are
  // asked the input after it. Empty, or shorter than the rows: none.
  std::vector<lm::Conversation> earlier = {};
};

struct StructuredEvents {
  std::function<void(Arm, size_t row, const inference::Answer& raw)> answered;  // score the row
  std::function<void()> progressed;                                        // one answer made
  std::function<void(Arm)> armEnded;  // summarise the arm (a stopped arm from the rows it finished)
};

// Base arm (when asked), then, when there is an adapter, the trained arm.
// A row whose prompt does not fit the model is answered with nothing. Throws
// what else generation or the system turn throws; the run then ends at once.
Outcome runStructured(const StructuredPlan& plan, const Generate& generate, const CancelToken& cancel,
                      const StructuredEvents& events);

// The base arm's prompt: the row's text, after the instruction and a blank line when there is one.
std::string basePrompt(const std::string& instruction, const std::string& input);

struct ProseRow {
  std::string system;  // the row's own system turn, "" for none
  std::string text;
  lm::Conversation earlier = {};  // the conversation before `text`
};

struct ProsePlan {
  std::vector<ProseRow> rows;
  bool includeBase = false;
  std::string adapterDir;               // must not be empty
  std::vector<std::string> knownTurns;  // the training rows' turns; empty: not checked
  std::function<std::string(const std::string&)> tidy;  // white space folded, ends trimmed
};

struct ProseEvents {
  // The row's answer under its own turn, and (rows with a turn only) the
  // answer to the same input without one, shared by rows of equal tidied input.
  std::function<void(Arm, size_t row, const inference::Answer& raw,
                     const std::optional<std::string>& withoutInstruction)>
      answered;
  std::function<void()> progressed;
  std::function<void(Arm)> armEnded;
};

// Answers the run will make: rows plus distinct tidied inputs of the rows
// that carry a system turn, once per arm.
int plannedProseAnswers(const ProsePlan& plan);

// Throws DatasetSystemTurns::Failure for the first row whose turn the
// training rows did not carry (nothing is generated then).
void checkProseTurns(const ProsePlan& plan);

Outcome runProse(const ProsePlan& plan, const Generate& generate, const CancelToken& cancel, const ProseEvents& events);

}  // namespace engine::evaluation
