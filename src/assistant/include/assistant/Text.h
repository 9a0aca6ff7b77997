#pragma once
// Text measures as a person reads them: user-perceived characters (grapheme
// clusters) and Unicode white space, for prompts, limits and the row checks.
#include <string>
#include <string_view>

namespace assistant::text {

// White space and line breaks (Unicode spaces, U+0085, U+2028 included)
// removed from both ends.
std::string trimmed(std::string_view text);

long long characterCount(std::string_view text);

// The first `count` user-perceived characters, with nothing marking a cut.
std::string prefix(std::string_view text, long long count);

std::string lowercased(std::string_view text);

}  // namespace assistant::text
