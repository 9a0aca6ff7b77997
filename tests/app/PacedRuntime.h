#pragma once
// Shared by the Result step's tests and pictures: a stand-in inference
// runtime that hands out its answer piece by piece, each when the caller lets
// it, then fails when told to; it stops early when the answer is cancelled.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/InferenceBackend.h"

namespace apptest {

class PacedRuntime : public engine::InferenceBackend {
 public:
  std::vector<std::string> pieces;
  std::string failure;
  std::string lastSystem, lastPrompt;
  lm::Conversation lastEarlier;  // the conversation the last answer was asked after
  void allow(int n) {
    std::lock_guard lock(mutex_);
    allowed_ += n;
    wake_.notify_all();
  }
  std::string generate(const std::string&, const std::optional<std::string>&, const std::string& prompt, int,
                       const std::string& system, const std::function<bool()>& cancelled,
                       const std::function<void(const std::string&)>& onText) override {
    lastSystem = system;
    lastPrompt = prompt;
    std::string soFar;
    for (const std::string& piece : pieces) {
      {
        std::unique_lock lock(mutex_);
        // A test that never lets the next piece out ends the answer here
        // rather than holding the engine's queue for ever.
        if (!wake_.wait_for(lock, std::chrono::seconds(60), [&] { return allowed_ > 0; }))
          throw std::runtime_error("the test let no further piece out within 60 s");
        --allowed_;
      }
      soFar += piece;
      onText(soFar);
      if (cancelled()) return soFar;
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    return soFar;
  }
  // When set, a whole answer says the model's context of this many tokens
  // stopped it.
  std::optional<int64_t> contextFull;
  inference::Answer answer(const std::string& model, const std::optional<std::string>& adapter,
                           const std::string& prompt, int maxTokens, const std::string& system,
                           const std::function<bool()>& cancelled,
                           const std::function<void(const std::string&)>& onText) override {
    std::string text = generate(model, adapter, prompt, maxTokens, system, cancelled, onText);
    if (!contextFull || cancelled()) return text;
    return {std::move(text), inference::Answer::Stop::contextFull, *contextFull};
  }
  inference::Answer answerAfter(const std::string& model, const std::optional<std::string>& adapter,
                                const lm::Conversation& earlier, const std::string& prompt, int maxTokens,
                                const std::string& system, const std::function<bool()>& cancelled,
                                const std::function<void(const std::string&)>& onText) override {
    lastEarlier = earlier;
    return answer(model, adapter, prompt, maxTokens, system, cancelled, onText);
  }
  void reset() override {}
  bool isLoaded() const override { return true; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  int allowed_ = 0;
};

}  // namespace apptest
