#include "assistant/AssistantLog.h"

#include <ctime>

#include "assistant/JsonText.h"
#include "base/Files.h"
#include "base/SerialQueue.h"
#include "base/WorkspaceRoot.h"

namespace assistant {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One writer for every log object, so lines of different owners never
// interleave, whichever files they go to. It lives until the process ends
// and writes what is still queued then.
base::SerialQueue& writer() {
  static base::SerialQueue queue("com.corvane.assistant-log");
  return queue;
}

// ISO 8601 in UTC to the second: 2025-01-31T09:05:00Z.
std::string timestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

AssistantLog::AssistantLog(fs::path url) : url_(std::move(url)) {
  std::error_code ignored;
  if (url_.has_parent_path()) fs::create_directories(url_.parent_path(), ignored);
}

std::shared_ptr<AssistantLog> AssistantLog::defaultLog() {
  return std::make_shared<AssistantLog>(base::workspaceRoot() / "assistant-log.jsonl");
}

void AssistantLog::record(const CriticOutcome& outcome, const std::string& input,
                          const std::optional<std::string>& session) const {
  json line = {{"id", outcome.logID},
               {"ts", timestampNow()},
               {"role", "critic"},
               {"task", outcome.job},
               {"backend", outcome.backend},
               {"prompt_version", outcome.promptVersion},
               {"system_prompt_sha", outcome.promptSHA},
               {"input", input},
               {"output_raw", outcome.raw},
               {"parse_ok", outcome.parseOK()},
               {"latency_ms", outcome.latencyMS}};
  if (session) line["session"] = *session;
  if (outcome.parseError) line["parse_error"] = *outcome.parseError;
  if (outcome.tokensIn) line["tokens_in"] = *outcome.tokensIn;
  if (outcome.tokensOut) line["tokens_out"] = *outcome.tokensOut;
  if (outcome.reasoningTokens) line["reasoning_tokens"] = *outcome.reasoningTokens;
  if (outcome.verdict) {
    line["blocks"] = outcome.verdict->blocks();
    if (auto unknown = outcome.verdict->unknownCodes(); !unknown.empty()) line["unknown_codes"] = unknown;
  }
  append(std::move(line));
}

void AssistantLog::recordCorrection(const std::string& id, const std::string& rating,
                                    const std::optional<std::string>& corrected,
                                    const std::optional<std::string>& note) const {
  json line = {{"id", newLogID()}, {"corrects", id}, {"ts", timestampNow()}, {"rating", rating}};
  if (corrected) line["corrected_output"] = *corrected;
  if (note) line["note"] = *note;
  append(std::move(line));
}

void AssistantLog::append(json record) const {
  writer().async([url = url_, record = std::move(record)] {
    std::string text;
    try {
      // nlohmann::json keeps its keys sorted; text that is not UTF-8 cannot be encoded.
      text = jsontext::compact(record) + "\n";
    } catch (const json::exception&) {
      return;
    }
    // Appends, creating the file only when it is absent: a log that exists
    // but cannot be opened loses this line rather than its earlier ones.
    base::appendToFile(url, text);
  });
}

void AssistantLog::waitForPendingWrites() const {
  writer().sync([] {});
}

}  // namespace assistant
