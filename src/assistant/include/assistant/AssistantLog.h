#pragma once
// The assistant log, assistant-log.jsonl in the workspace: one compact JSON
// object with sorted keys per line for every review, planning call and
// judged pair sent to the assistant, and for every rating the user gives one
// of those answers. It ties each answer to the prompt version and digest
// that produced it; the application writes it and never reads it back.
//
// Handing a line over returns at once; the lines are written in hand-over
// order on one writer queue shared by every log object. Logging never fails
// its caller: a line that cannot be encoded or written is dropped.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/CriticOutcome.h"

namespace assistant {

class AssistantLog {
 public:
  // Creates the file's folder (and its parents); a failure is ignored. The
  // file itself is created by the first line.
  explicit AssistantLog(std::filesystem::path url);

  // A new log object for "assistant-log.jsonl" in the workspace folder.
  static std::shared_ptr<AssistantLog> defaultLog();

  const std::filesystem::path& url() const { return url_; }

  // A call line: "id", "ts", "role" "critic", "task", "backend",
  // "prompt_version", "system_prompt_sha", "input", "output_raw",
  // "parse_ok", "latency_ms", then "session", "parse_error", the token
  // figures, "blocks" and "unknown_codes" when there is something to say.
  void record(const CriticOutcome& outcome, const std::string& input, const std::optional<std::string>& session) const;

  // A rating line for the call line `id` ("good" or "wrong").
  void recordCorrection(const std::string& id, const std::string& rating, const std::optional<std::string>& corrected,
                        const std::optional<std::string>& note) const;

  // Waits until the lines handed over so far are written (for tests: the
  // application never waits for the log).
  void waitForPendingWrites() const;

 private:
  void append(nlohmann::json record) const;
  std::filesystem::path url_;
};

}  // namespace assistant
