#pragma once
// The in-process model runtime that the generation and scoring drivers call.
// It holds at most one base model and one adapter; it has no lock of its own,
// so the engine calls it from its serial queue only, one call at a time.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "inference/Answer.h"
#include "lm/Chat.h"

namespace engine {

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;

  // Answers `prompt` greedily and blocks until the answer is complete. Loads
  // `modelPath` when another folder (or none) is loaded and applies, swaps or
  // removes the adapter (absent or empty: the base model alone). `system`
  // empty means no system turn. `cancelled` is asked after every token and
  // ends the answer early without a failure; `onText`, when given, receives
  // the whole answer so far after every token. Failures are thrown as
  // exceptions whose what() is the text shown to the user.
  virtual std::string generate(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                               const std::string& prompt, int maxTokens, const std::string& system,
                               const std::function<bool()>& cancelled,
                               const std::function<void(const std::string&)>& onText) = 0;

  // The same answer with how it ended, so that the place showing it can say
  // when the model's context cut it short. A backend that cannot tell says
  // the answer ended by itself.
  virtual inference::Answer answer(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                                   const std::string& prompt, int maxTokens, const std::string& system,
                                   const std::function<bool()>& cancelled,
                                   const std::function<void(const std::string&)>& onText) {
    return generate(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText);
  }

  // The same answer to `prompt` asked after the `earlier` turns of a
  // conversation (user and assistant turns, in order). A backend that reads
  // no conversation refuses one rather than answer the question alone.
  virtual inference::Answer answerAfter(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                                        const lm::Conversation& earlier, const std::string& prompt, int maxTokens,
                                        const std::string& system, const std::function<bool()>& cancelled,
                                        const std::function<void(const std::string&)>& onText) {
    if (!earlier.empty()) throw std::runtime_error("This model runtime cannot answer after earlier turns.");
    return answer(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText);
  }

  // Forgets the model and the adapter.
  virtual void reset() = 0;
  virtual bool isLoaded() const = 0;
};

}  // namespace engine
