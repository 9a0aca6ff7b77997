#pragma once
// The one place a TOML parser's failure becomes a message of our own: the
// parser's line and column, the section and key on that line, and what is
// wrong in plain words, never the parser's own ("Error while parsing …",
// its macro names).
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace coretool {

// "line 7, column 6 ([train] lr): expected '=' after the key, found 'x'".
// `text` is the document the parser read, for the section and key.
std::string tomlProblem(const toml::parse_error& error, std::string_view text);

// The key a line defines (`lr = …` -> "lr"), with the section above it
// ("[train] lr"), or the section a header line opens; empty when neither.
std::string tomlKeyAt(std::string_view text, size_t line);

}  // namespace coretool
