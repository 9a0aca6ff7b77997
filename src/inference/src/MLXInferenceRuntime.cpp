#include "inference/MLXInferenceRuntime.h"

#include <algorithm>
#include <filesystem>
#include <semaphore>
#include <vector>

namespace inference {
namespace fs = std::filesystem;

namespace {

// The caught error as plain text: adapter errors by their case and payload,
// everything else by its own description.
std::string describe(const std::exception& e) {
  if (auto adapter = dynamic_cast<const MLXLoRAAdapter::AdapterError*>(&e)) return adapter->description();
  return e.what();
}

// Runs `work` on the runtime's task thread while the calling thread waits
// for its signal; results come back through the caller's boxes.
template <class Work>
void runAndWait(base::SerialQueue& tasks, Work&& work) {
  std::binary_semaphore done(0);
  tasks.async([&] {
    work();
    done.release();
  });
  done.acquire();
}

// config.json and at least one direct entry whose extension is exactly
// "safetensors" (an index file "model.safetensors.index.json" does not count).
bool isCompleteModelFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "config.json", ec) || ec) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  bool weights = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() == ".safetensors") weights = true;
  }
  return !ec && weights;
}

}  // namespace

MLXInferenceRuntime::MLXInferenceRuntime() {
  // The thread count applies to the thread that sets it: this one does the work.
  tasks_.async([] { lm::configureThreads(); });
}

MLXInferenceRuntime::~MLXInferenceRuntime() = default;

void MLXInferenceRuntime::reset() {
  container_.reset();
  loadedAdapter_.reset();
  loadedAdapterPath_.clear();
  loadedModelPath_.clear();
  // Dropping the model gives its memory back to the system (lm::LanguageModel).
}

void MLXInferenceRuntime::loadIfNeeded(const std::string& path) {
  if (path == loadedModelPath_ && container_) return;
  // Checked before anything changes: a model loaded earlier stays loaded.
  if (!isCompleteModelFolder(path)) throw RuntimeError::missingModel(path);
  reset();
  LockedBox<std::shared_ptr<lm::ModelContainer>> containerBox;
  LockedBox<std::optional<std::string>> failureBox;
  runAndWait(tasks_, [&] {
    try {
      std::shared_ptr<lm::ModelContainer> loaded = lm::ModelContainer::load(path);
      // The runtime shows nothing itself; a folder without a chat template
      // still answers.
      loaded->perform([](lm::ModelContext& context) { context.processor->setNoticeSink([](const std::string&) {}); });
      containerBox.setValue(std::move(loaded));
    } catch (const std::exception& e) {
      failureBox.setValue("MLX load failed: " + describe(e));
    } catch (...) {
      failureBox.setValue("MLX load failed: an unknown error");
    }
  });
  if (auto failure = failureBox.value()) throw RuntimeError::failed(*failure);
  container_ = containerBox.value();
  loadedModelPath_ = path;
}

void MLXInferenceRuntime::applyAdapter(const std::optional<std::string>& path, lm::ModelContext& context) {
  const std::string wanted = path.value_or("");
  if (wanted == loadedAdapterPath_) return;
  if (loadedAdapter_) loadedAdapter_->unload(*context.model);
  loadedAdapter_.reset();
  loadedAdapterPath_.clear();
  if (wanted.empty()) return;
  MLXLoRAAdapter adapter = MLXLoRAAdapter::from(wanted);
  adapter.load(*context.model);
  loadedAdapter_ = std::move(adapter);
  loadedAdapterPath_ = wanted;
}

std::string MLXInferenceRuntime::generate(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                                          const std::string& prompt, int maxTokens,
                                          const std::optional<std::string>& system,
                                          const std::function<bool()>& cancelled,
                                          const std::function<void(const std::string&)>& onText) {
  return answer(modelPath, adapterPath, prompt, maxTokens, system, cancelled, onText).text;
}

Answer MLXInferenceRuntime::answer(const std::string& modelPath, const std::optional<std::string>& adapterPath,
                                   const std::string& prompt, int maxTokens, const std::optional<std::string>& system,
                                   const std::function<bool()>& cancelled,
                                   const std::function<void(const std::string&)>& onText,
                                   const lm::Conversation& earlier) {
  loadIfNeeded(modelPath);
  if (!container_) throw RuntimeError::failed("MLX model did not load");
  LockedBox<std::string> answerBox;
  // Written on the task thread, read after it has finished.
  Answer::Stop stop = Answer::Stop::end;
  int64_t contextTokens = 0;
  LockedBox<std::optional<std::string>> failureBox;
  bool tooLong = false;  // written on the task thread, read after it has finished
  runAndWait(tasks_, [&] {
    try {
      container_->perform([&](lm::ModelContext& context) {
        applyAdapter(adapterPath, context);
        const std::vector<int32_t> input =
            context.processor->prepare(lm::promptConversation(system.value_or(std::string()), earlier, prompt));

        lm::GenerateParameters parameters;
        parameters.temperature = 0.0f;
        parameters.topP = 1.0f;
        parameters.maxTokens = std::max(maxTokens, 1);
        // The configuration's end tokens stop by themselves; the tokenizer's
        // end token may differ, and a model that produces the unknown token
        // has nothing more to say.
        if (auto eos = context.tokenizer->eosTokenId()) parameters.stopTokens.push_back(*eos);
        if (auto unk = context.tokenizer->unkTokenId()) parameters.stopTokens.push_back(*unk);

        std::vector<int32_t> tokens;
        const lm::GenerateResult result = context.model->generate(input, parameters, [&](int32_t token) {
          tokens.push_back(token);
          // Special tokens are the model's control symbols, not text: a
          // stray "<s>" is neither shown nor scored as part of the answer
          // (the constrained decoder gives them no bytes either).
          std::string text = context.tokenizer->decode(tokens, /*skipSpecialTokens=*/true);
          answerBox.setValue(text);
          if (onText) onText(text);
          return cancelled && cancelled() ? lm::TokenDecision::stop : lm::TokenDecision::next;
        });
        using Stop = lm::GenerateResult::Stop;
        switch (result.stop) {
          case Stop::endOfSequence: stop = Answer::Stop::end; break;
          case Stop::maxTokens: stop = Answer::Stop::tokenLimit; break;
          case Stop::callback: stop = Answer::Stop::cancelled; break;
          case Stop::contextFull: stop = Answer::Stop::contextFull; break;
        }
        contextTokens = context.model->config().maxPositionEmbeddings;
      });
    } catch (const lm::PromptTooLongError& e) {
      tooLong = true;
      failureBox.setValue("MLX generation failed: " + describe(e));
    } catch (const std::exception& e) {
      failureBox.setValue("MLX generation failed: " + describe(e));
    } catch (...) {
      failureBox.setValue("MLX generation failed: an unknown error");
    }
  });
  if (auto failure = failureBox.value()) throw tooLong ? RuntimeError::promptTooLong(*failure) : RuntimeError::failed(*failure);
  return Answer(answerBox.value(), stop, contextTokens);
}

}  // namespace inference
