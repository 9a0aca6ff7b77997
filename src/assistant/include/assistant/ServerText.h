#pragma once
// Texts that come from Codex, made fit to show and to log. Whatever the
// server writes (an error's message, a plan's sentence, a verdict's note, a
// line of its error output) passes through serverText before any model
// publishes it: laying out megabytes of text on the GUI thread freezes the
// window, and a terminal escape or a control character means nothing on
// screen and garbles the log.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace assistant {

// The most characters of one text from a reply that are kept: a sentence of a
// plan, a verdict's note, a generated input or answer. As long as the
// longest goal sent (RemoteCritic::kGoalCharacters).
inline constexpr size_t kServerTextCharacters = 4000;
// The most characters of a message the server gives as the reason for a
// failure, and of one line of its error output in the application log.
inline constexpr size_t kServerMessageCharacters = 600;

// `text` with ill-formed UTF-8 replaced by U+FFFD, terminal escape sequences
// and control characters removed (a tab becomes a space; line breaks stay),
// and, past `limit` characters, cut and ended with "…".
std::string serverText(std::string_view text, size_t limit = kServerTextCharacters);

// Every string value in `value`, at any depth, through serverText. Object
// keys stay as sent: the checks that compare them quote them shortened.
void boundServerTexts(nlohmann::json& value, size_t limit = kServerTextCharacters);

}  // namespace assistant
