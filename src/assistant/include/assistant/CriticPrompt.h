#pragma once
// The review-prompt namespace: writing review jobs into prompts and reading
// replies back. `extractJSON` is shared by every assistant task.
#include <string>
#include <string_view>

namespace assistant::CriticPrompt {

// Cuts the JSON object out of a reply that may be fenced in Markdown or
// wrapped in prose: the first balanced {...} (braces inside strings do not
// count), everything from the first "{" when it never closes, or the trimmed,
// unfenced text when there is no "{". Never fails; callers decode the result.
std::string extractJSON(std::string_view reply);

}  // namespace assistant::CriticPrompt
