/*
 * Puts the inference library's runtime behind the engine's backend interface. A call to generate
 * goes on to answer and from there to answerAfter, the one place that asks the runtime, so all
 * three load, stream and cancel alike. The runtime is a member and outlives each call, which lets
 * one backend serve many questions.
 */
#include "engine/MLXInferenceBackend.h"

#include "inference/MLXInferenceRuntime.h"

namespace engine {

namespace {

class MLXInferenceBackend : public InferenceBackend {
 public:
  // Keeps the text alone; a caller that must know how the answer ended calls answer.
  std::string generate(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                       const std::string& prompt, int maxTokens, const std::string& system,
                       const std::function<bool()>& cancelled,
                       const std::function<void(const std::string&)>& onText) override {
    // RuntimeError's what() is the text the user reads.
    return answer(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText).text;
  }
  inference::Answer answer(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                           const std::string& prompt, int maxTokens, const std::string& system,
                           const std::function<bool()>& cancelled,
                           const std::function<void(const std::string&)>& onText) override {
    return answerAfter(modelPath, adapterPath, {}, prompt, maxTokens, system, cancelled, onText);
  }
  // Replaces the base class's refusal of earlier turns: they are handed to the runtime with the
  // question.
  inference::Answer answerAfter(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                                const lm::Conversation& earlier, const std::string& prompt, int maxTokens,
                                const std::string& system, const std::function<bool()>& cancelled,
                                const std::function<void(const std::string&)>& onText) override {
    // An empty `system` becomes nullopt, since the interface takes it to mean no system turn.
    return runtime_.answer(modelPath, adapterPath, prompt, maxTokens,
                           system.empty() ? std::nullopt : std::optional<std::string>(system), cancelled, onText,
                           earlier);
  }
  void reset() override { runtime_.reset(); }
  bool isLoaded() const override { return runtime_.isLoaded(); }

 private:
  inference::MLXInferenceRuntime runtime_;
};

}  // namespace

// Each call builds a backend with its own runtime.
std::shared_ptr<InferenceBackend> makeMLXInferenceBackend() { return std::make_shared<MLXInferenceBackend>(); }

}  // namespace engine
