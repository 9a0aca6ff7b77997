#pragma once
// The Result step: the trained model reads one sample input and its answer
// streams in, laid out field by field when it is a JSON object. The rules
// the screen draws from live here so they can be checked without a window.
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/CatalogModels.h"
#include "engine/JobSpec.h"
#include "lm/Chat.h"

namespace engine {
class Engine;
}

namespace app {
class WizardModel;
}

namespace app::ResultStep {

// The input read when nothing better is known: a short coffee-shop receipt.
extern const char* const sampleReceipt;

// The engine's baseline input when it has one, else the first input of the
// wizard's generated seed examples, else the sample receipt.
std::string tryInput(const engine::Engine& engine);
// The sample input (tryInput) with the conversation it is asked after: the
// turns before it of a row of several exchanges, else none.
struct TrySample {
  std::string input;
  lm::Conversation earlier;
};
TrySample trySample(const engine::Engine& engine);
// What the input box shows: each earlier turn on a line of its own after its
// speaker ("User: ", "Assistant: "), then the input after "User: "; the input
// alone for a row of one exchange.
std::string sampleText(const lm::Conversation& earlier, const std::string& input);

// The examples a run trained on and whether their answers are prose: the
// run's own prepared rows, or its examples file when it left none.
struct RunExamples {
  int count = 0;
  bool prose = false;
  bool operator==(const RunExamples&) const = default;
};
// It reads the file, so it is for a worker thread.
RunExamples runExamples(const std::filesystem::path& runDir, const std::optional<engine::JobSpecInput>& job);
// The file runExamples reads (none without either).
std::filesystem::path runExamplesFile(const std::filesystem::path& runDir,
                                      const std::optional<engine::JobSpecInput>& job);

// An adapter of at least one step, but fewer than the Train step asks for
// the examples it trained on (the rule of its "won't teach this task").
bool undertrained(std::optional<int64_t> trainedSteps, const RunExamples& examples,
                  const engine::ModelEntry* model = nullptr);

// The "trained for" fact: the steps the current adapter holds ("0 steps"
// with none, or one the wizard may not use for its chosen model, "\u2014"
// when its run does not say), on this computer.
QString trainedForText(const engine::Engine& engine, const WizardModel& wizard);

// The "final loss trend" fact: the smoothed loss of the current adapter at
// the step it was saved, "%.4f"; "\u2014" when there is none or its run
// does not say, or the wizard may not use the adapter for its chosen model.
QString lossText(const engine::Engine& engine, const WizardModel& wizard);

// 1-based position of `selected` among `prompts`; 1 when it is none of them.
int selectedInstructionNumber(const std::vector<std::string>& prompts, const std::string& selected);

// An instruction on one line, white space collapsed; longer than 64
// characters it keeps its last 60 behind an ellipsis.
QString shortLabel(const QString& instruction);

using FieldRows = std::vector<std::pair<QString, QString>>;
// The answer's rows when, from its first "{" on, it is one JSON object (known
// receipt fields first); none otherwise.
std::optional<FieldRows> parseFields(const std::string& answer);

// The answer without a multi-byte character cut off at its end, so a token
// that ends mid-character never shows as a replacement mark.
std::string wholeCharacters(const std::string& text);

// The engine's status after a reading that ended well (a stopped one too).
inline constexpr const char* kLoaded = "MLX model loaded.";

}  // namespace app::ResultStep

namespace app {

// How the last try-it ended. It hangs on the engine, not on the screen, so a
// failure is still shown when the step is left and shown again, and a
// generation that ends after its screen was closed finds someone to tell.
class TryItOutcome : public QObject {
  Q_OBJECT
 public:
  // The record of `engine`, made on first use.
  static TryItOutcome& of(engine::Engine& engine);
  // Asks the engine for an answer to `input`, after the `earlier` turns of
  // its conversation, and follows it to its end.
  void start(const std::string& input, int maxTokens, const lm::Conversation& earlier = {});
  // The engine's message for the last try when it was refused or failed and
  // its answer is still the engine's output; empty otherwise.
  QString failure() const;

 signals:
  void changed();

 private:
  explicit TryItOutcome(engine::Engine& engine);
  void settle();
  engine::Engine& engine_;
  bool following_ = false;
  QString failure_;
  std::string failedOutput_;
};

}  // namespace app
