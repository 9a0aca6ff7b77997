#pragma once
// The review-prompt namespace: writing review jobs into prompts and reading
// replies back. `extractJSON` is shared by every assistant task.
#include <string>
#include <string_view>
#include <vector>

#include "assistant/CriticJob.h"
#include "assistant/CriticVerdict.h"

namespace assistant::CriticPrompt {

// The user prompt of a review: the material to judge under headings. The
// reply's shape is asked for by the job's packs, not here.
std::string render(const CriticJob& job);

// The first `limit` rows as "[<index from 0>] <row>" lines.
std::string numbered(const std::vector<std::string>& rows, size_t limit);

// A few lines describing a validation report.
std::string summarize(const ValidationReport& report);

// The reply read into the verdict of the job's kind; throws DecodingError
// (malformed JSON, a missing required key, a wrong value type).
CriticVerdict decode(const CriticJob& job, std::string_view reply);

// Cuts the JSON object out of a reply that may be fenced in Markdown or
// wrapped in prose: the first balanced {...} (braces inside strings do not
// count), everything from the first "{" when it never closes, or the trimmed,
// unfenced text when there is no "{". Never fails; callers decode the result.
std::string extractJSON(std::string_view reply);

}  // namespace assistant::CriticPrompt
