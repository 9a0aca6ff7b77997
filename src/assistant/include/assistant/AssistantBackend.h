#pragma once
// The one small interface every assistant feature talks through: one request
// (system text, user text, optional reply schema) in, one raw reply out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "assistant/Async.h"

namespace assistant {

struct AssistantRequest {
  std::string system;  // the thread's base instructions
  std::string user;    // the one text input of the turn
  // Carried for the callers' records; the Codex link sends none of these three.
  bool wantsJSON = false;
  std::optional<double> temperature;
  std::optional<int> maxTokens;
  // Sent as the turn's output schema when the bytes parse as one JSON object;
  // otherwise left out without a word.
  std::optional<std::string> outputSchemaJSON;
};

struct AssistantRawResponse {
  std::string text;  // the last agent message, trimmed; never empty
  std::optional<int64_t> tokensIn;
  std::optional<int64_t> tokensOut;
  std::optional<int64_t> reasoningTokens;
  int64_t latencyMS = 0;  // from opening the thread to the end of the turn
  std::optional<std::string> modelReported;
  std::optional<std::string> provider;
};

class AssistantBackend {
 public:
  virtual ~AssistantBackend() = default;
  virtual std::string id() const = 0;
  // Calls `done` once, on the GUI thread, with the reply or the failure.
  virtual void complete(const AssistantRequest& request, Callback<AssistantRawResponse> done) = 0;
};

// Holds nothing: every instance hands its requests to the one process-wide
// Codex link, so all of them queue on the same turn lock.
class CodexBackend : public AssistantBackend {
 public:
  static constexpr const char* kID = "codex:chatgpt";
  std::string id() const override { return kID; }
  void complete(const AssistantRequest& request, Callback<AssistantRawResponse> done) override;
};

}  // namespace assistant
