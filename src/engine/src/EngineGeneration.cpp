// The generation driver: the Result step's try-it answer, streamed into
// `output`, on the engine's serial queue.
#include "engine/Engine.h"

namespace engine {

namespace {
const char* const kTrainingRunsForGeneration = "Training is running \u2014 try the model when the run has ended.";
}

void Engine::runExtraction(const std::string& sampleUserText, int maxTokens, const lm::Conversation& earlier) {
  generate(sampleUserText, maxTokens, false, earlier);
}

void Engine::cancelGeneration() { generationCancel_.cancelAll(); }

void Engine::generationEnded() {
  if (--generationsQueued_ == 0) setGenerating(false);
}

void Engine::generate(const std::string& text, int maxTokens, bool asBaseline, const lm::Conversation& earlier) {
  if (training_) {
    setStatus(kTrainingRunsForGeneration);
    return;
  }
  if (model_.baseModelPath.empty()) {
    setStatus("No base model selected.");
    return;
  }
  auto token = generationCancel_.begin();
  if (!asBaseline) {
    clearAnswer();
  }
  ++generationsQueued_;
  setGenerating(true);

  // Everything the work reads is taken now, on the GUI thread.
  const std::string base = model_.baseModelPath;
  const std::string adapter = model_.adapterDir;
  const SharedTurns turns = model_.turns;
  const std::string selected = selectedSystemPrompt_;
  const uint64_t epoch = modelEpoch_;
  enqueue([=, this] {
    try {
      std::optional<std::string> adapterPath;
      std::string system;
      if (!asBaseline) {
        if (!adapter.empty()) adapterPath = adapter;
        // The model's turns may still be read on the file queue.
        system = chooseSystemTurn(turns.get(), selected, std::nullopt);
      }
      // A sample of several exchanges is asked after its conversation, as
      // the row was trained and is scored.
      const inference::Answer answer = runtime().answerAfter(
          base, adapterPath, earlier, text, maxTokens, system, [token] { return token->cancelled(); },
          [this, asBaseline, epoch](const std::string& soFar) {
            onMain([this, asBaseline, epoch, soFar] {
              if (epoch != modelEpoch_) return;  // another model was opened meanwhile
              if (asBaseline)
                setBaselineOutput(soFar);
              else
                setOutput(soFar);
            });
          });
      const std::string stopNote = answer.stopNote().value_or("");
      onMain([this, base, adapterPath, asBaseline, epoch, stopNote] {
        if (!asBaseline && epoch == modelEpoch_) setOutputStopNote(stopNote);
        setModelLoaded(true);
        setModelPath(base);
        setAttachedAdapters(adapterPath ? std::vector<std::string>{*adapterPath} : std::vector<std::string>{});
        generationEnded();
        setStatus("MLX model loaded.");
      });
    } catch (const std::exception& e) {
      std::string message = e.what();
      onMain([this, message] {
        generationEnded();
        setStatus(message);
      });
    }
  });
}

}  // namespace engine
