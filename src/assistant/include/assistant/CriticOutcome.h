#pragma once
// The record of one review or planning call, kept, shown and rated by the
// review models, the planning model and the prose judge; and the review
// routine that makes one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/AssistantBackend.h"
#include "assistant/Async.h"
#include "assistant/CriticJob.h"
#include "assistant/CriticVerdict.h"
#include "assistant/GuidePlan.h"
#include "assistant/KnowledgePacks.h"

namespace assistant {

class AssistantLog;

struct CriticOutcome {
  std::string logID;  // made when the reply arrived; the call's log line "id"
  std::string job;    // the job's name, or "plan"
  std::optional<CriticVerdict> verdict;  // never for a planning call
  std::string raw;  // a review: the reply as received; a plan: the JSON cut out of it
  std::optional<std::string> parseError;
  std::string backend;
  std::optional<std::string> modelReported;
  std::string promptVersion;
  std::string promptSHA;
  std::optional<int64_t> tokensIn;
  std::optional<int64_t> tokensOut;
  std::optional<int64_t> reasoningTokens;
  int64_t latencyMS = 0;

  bool parseOK() const { return verdict.has_value(); }
  // A planning call's plan: read from the JSON cut out of `raw`, else from
  // `raw` as a whole; none when neither reads. Logs nothing.
  std::optional<GuidePlan> plan() const;
};

// A new identifier in its 36-character upper-case form.
std::string newLogID();

// The live facts a review states: the catalogue block (none given: the
// catalogue is unavailable), a blank line, the documentation index.
std::string reviewLiveFacts(const std::vector<LiveContext::CatalogModel>& catalog);

// One review: the job's packs with the live facts as system prompt, the
// rendered job as user prompt, one request, the reply read into the job's
// verdict (an unreadable reply is an outcome with `parseError`, not a
// failure), one log line when a log is given. Fails, before anything is sent
// or logged, with KnowledgePacks::PackError when a pack cannot be read, and
// with the backend's own error when the request fails.
void critique(const CriticJob& job, const std::shared_ptr<AssistantBackend>& backend, const KnowledgePacks& packs,
              const std::vector<LiveContext::CatalogModel>& catalog, std::shared_ptr<const AssistantLog> log,
              std::optional<std::string> session, Callback<CriticOutcome> done);

}  // namespace assistant
