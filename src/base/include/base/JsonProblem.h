#pragma once
// The one place a JSON parser's failure becomes a message of our own: where
// (the parser's line and column, and the key it was reading) and what is
// wrong, in plain words, never the parser's own ("syntax error while parsing
// object key - invalid literal; last read: …").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// One whole JSON document: nothing but white space may follow it. The parser
// alone takes a NUL byte for the end of the text, so "{}" followed by a NUL
// and any bytes at all would read as "{}". Failures are the parser's own
// exceptions (parse_error, with the byte where the document should have
// ended), or a discarded value when `allowExceptions` is false, so callers
// handle them as they handle any other malformed document.
nlohmann::json parseJsonDocument(std::string_view text, bool allowExceptions = true);
nlohmann::ordered_json parseOrderedJsonDocument(std::string_view text, bool allowExceptions = true);

// The failure for bytes after the document that the parser took for its end,
// when there are any: a NUL at byte `nul` (counted from 0).
std::optional<nlohmann::json::parse_error> bytesAfterDocument(std::string_view text);

// The same rule for a reader that takes the document event by event: the
// bytes after it reach `sax` as a parse error, as any other failure does.
template <class Sax>
bool saxParseJsonDocument(std::string_view text, Sax* sax) {
  if (!nlohmann::json::sax_parse(text, sax)) return false;
  if (auto error = bytesAfterDocument(text)) return sax->parse_error(error->byte, "<U+0000>", *error);
  return true;
}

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
