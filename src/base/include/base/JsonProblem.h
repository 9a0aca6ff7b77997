#pragma once
// The one place a JSON parser's failure becomes a message of our own: where
// (the parser's line and column, and the key it was reading) and what is
// wrong, in plain words, never the parser's own ("syntax error while parsing
// object key - invalid literal; last read: …").
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// "line 3, column 9, in "model.vocab": expected ':' after the key". `what` is
// the parser's message, `text` the document it read (for the key; empty when
// unknown) and `byte` the parser's position in it (0 when unknown).
std::string jsonProblem(std::string_view what, std::string_view text = {}, size_t byte = 0);
std::string jsonProblem(const nlohmann::json::exception& error, std::string_view text);

// The same as a sentence of its own: "not valid JSON at line 3, column 9, in
// "model.vocab": expected ':' after the key".
std::string notValidJson(std::string_view what, std::string_view text = {}, size_t byte = 0);
std::string notValidJson(const nlohmann::json::exception& error, std::string_view text);

// Whether `what` is a JSON parser's failure (a syntax error, a number past
// what can be read).
bool isJsonParseFailure(std::string_view what);

}  // namespace base
