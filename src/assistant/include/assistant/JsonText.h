#pragma once
// The few JSON conventions the assistant's wire formats share: integers read
// from any JSON number, the plain text of a number, and the compact writer
// whose output goes into prompts, reply schemas and generated answers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace assistant::jsontext {

// The deepest nesting of arrays and objects taken from Codex, in a message
// or in a reply's text. Copying and writing a JSON value recurse once per
// level, so a deeper value would exhaust the stack; nothing Codex sends in
// earnest comes near it.
constexpr int kDeepestNesting = 512;

// True when the arrays and objects of the JSON text `text` nest more than
// `levels` deep. A scan of the bytes, without recursion and without parsing,
// so any text, valid JSON or not, is safe to ask about.
bool nestsDeeperThan(std::string_view text, int levels = kDeepestNesting);

// The sentence that refuses `what` for nesting too deep: "Corvane refused
// <what> from Codex: it nests more than 512 levels deep."
std::string tooDeepMessage(const std::string& what);

// An integer from a JSON value: an integer, or any other number taken as its
// whole part. Out of the 64-bit range, not finite, or not a number: none.
std::optional<int64_t> integerValue(const nlohmann::json& value);

// A number as a person writes it: whole values without a fraction, others in
// the shortest decimal form that reads back to the same value.
std::string plainNumber(const nlohmann::json& number);

// Escapes every "/" as "\/" in JSON text (where "/" only occurs in strings).
std::string escapeSlashes(const std::string& json);

// Compact JSON (no spaces, no line breaks) with "/" written "\/", as the
// assistant's peers expect it. json sorts object keys; ordered_json keeps the
// insertion order. Throws nlohmann::json::type_error for text that is not UTF-8.
template <class Json>
std::string compact(const Json& value) {
  return escapeSlashes(value.dump());
}

}  // namespace assistant::jsontext
