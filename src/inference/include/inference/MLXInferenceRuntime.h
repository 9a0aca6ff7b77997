#pragma once
// Runs a base model, with at most one LoRA adapter applied, inside the
// application and turns a prompt into a greedy answer. One instance per
// engine; it has no lock of its own, so its calls must not overlap.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/SerialQueue.h"
#include "inference/Answer.h"
#include "inference/MLXLoRAAdapter.h"
#include "lm/Model.h"

namespace inference {

// One value handed from a background task to the thread waiting for it;
// every read or write holds the lock for that one access.
template <class T>
class LockedBox {
 public:
  explicit LockedBox(T initial = T()) : storage(std::move(initial)) {}
  T value() const {
    std::lock_guard<std::mutex> guard(lock);
    return storage;
  }
  void setValue(T v) {
    std::lock_guard<std::mutex> guard(lock);
    storage = std::move(v);
  }

 private:
  mutable std::mutex lock;
  T storage;
};

class MLXInferenceRuntime {
 public:
  // Inline, so that code which only reads its case needs no tensor library.
  struct RuntimeError : std::runtime_error {
    // promptTooLong: this one input does not fit the model; the next may.
    enum class Case { missingModel, failed, promptTooLong };
    Case kind;
    std::string payload;
    // "MLX model directory is incomplete: <path>"
    static RuntimeError missingModel(const std::string& path) {
      return RuntimeError(Case::missingModel, path, "MLX model directory is incomplete: " + path);
    }
    // The message itself.
    static RuntimeError failed(const std::string& message) { return RuntimeError(Case::failed, message, message); }
    static RuntimeError promptTooLong(const std::string& message) {
      return RuntimeError(Case::promptTooLong, message, message);
    }

   private:
    RuntimeError(Case kind, std::string payload, const std::string& message)
        : std::runtime_error(message), kind(kind), payload(std::move(payload)) {}
  };

  MLXInferenceRuntime();
  ~MLXInferenceRuntime();

  // Answers `prompt` (the user turn, after a system turn when `system` is not
  // empty and after the `earlier` turns of the conversation) greedily and blocks until the answer is complete. Loads
  // `modelPath` unless it is the folder loaded last; applies, swaps or
  // removes the adapter (absent or empty: the base model alone). After every
  // token `onText` receives the whole answer so far, then `cancelled` is
  // asked; the answer ends when it says so or after `maxTokens` tokens (at
  // least one) or where the prompt and the answer fill the model's context.
  // Throws RuntimeError.
  Answer answer(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                const std::string& prompt, int maxTokens, const std::optional<std::string>& system,
                const std::function<bool()>& cancelled,
                const std::function<void(const std::string&)>& onText = {}, const lm::Conversation& earlier = {});
  // The answer's text alone.
  std::string generate(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                       const std::string& prompt, int maxTokens, const std::optional<std::string>& system,
                       const std::function<bool()>& cancelled,
                       const std::function<void(const std::string&)>& onText = {});

  // Forgets the model and the adapter (without taking the adapter off first:
  // the model goes with it).
  void reset();
  bool isLoaded() const { return container_ != nullptr; }

  const std::string& loadedModelPath() const { return loadedModelPath_; }
  const std::string& loadedAdapterPath() const { return loadedAdapterPath_; }

 private:
  void loadIfNeeded(const std::string& path);
  void applyAdapter(const std::optional<std::string>& path, lm::ModelContext& context);

  // The thread every load and generation runs on while the caller waits. One
  // long-lived thread: the tensor library's worker threads and its thread
  // count belong to the thread that calls it, so they are set up once.
  base::SerialQueue tasks_{"inference"};
  std::shared_ptr<lm::ModelContainer> container_;
  std::string loadedModelPath_;
  std::optional<MLXLoRAAdapter> loadedAdapter_;
  std::string loadedAdapterPath_;
};

}  // namespace inference
