/*
 * Turns JSON text into checked values for the trainer's configuration, request and report records.
 * parseObject yields the document, and the typed readers then fetch one key each, going through
 * require for presence and through the shared base::json helpers for type and range. Those helpers
 * take their message texts from one wording table, whose raise entry throws JsonDecodingError, so
 * a bad field is reported the same way whichever reader met it. The last function serves the
 * writing side instead.
 */
#include "JsonFields.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/JsonFields.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"
#include "training/NativeTrainerError.h"

namespace training::json {
namespace {

namespace bj = base::json;

// Members are named by their key alone: key "rank".
const bj::Wording wording{
    .nullIsMissing = false,
    .member = [](const std::string&, std::string_view key) { return "key \"" + std::string(key) + "\""; },
    .entry = [](const std::string& list, size_t index) { return list + " entry " + std::to_string(index + 1); },
    .missing = [](const std::string& name) { return name + " is missing"; },
    .wrongKind = [](const std::string& name, std::string_view expected, const nlohmann::json&) {
      return name + " must be " + std::string(expected);
    },
    .fraction = [](const std::string& name) { return name + " must be a whole number"; },
    .negative = [](const std::string& name) { return name + " must not be negative"; },
    .outOfRange = [](const std::string& name) { return name + " is out of range"; },
    .raise = [](const std::string& message) { throw JsonDecodingError(message); },
};

[[noreturn]] void fail(const std::string& what) { throw JsonDecodingError(what); }

// Rounds to two significant digits for use in messages: the smallest normal float, about
// 1.17549e-38, is shown as 1.2e-38.
std::string shortestDouble(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 2);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// The list argument is left empty because the member wording ignores it and uses the key alone.
std::string quoted(const char* key) { return wording.member({}, key); }

}  // namespace

std::string describe(const nlohmann::json::exception& error) { return base::jsonErrorText(error.what()); }

nlohmann::json parseObject(std::string_view text) {
  // The parser stops at a NUL byte as at the end of its input, which would
  // leave whatever follows unread; JSON allows none outside a string.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    fail("the JSON is not valid: a NUL byte at column " + std::to_string(nul + 1));
  nlohmann::json document;
  try {
    document = base::parseJsonDocument(text);
  } catch (const nlohmann::json::exception& e) {
    // fail never returns, so document is only used below after a successful parse.
    fail(base::notValidJson(e, text));
  }
  if (!document.is_object()) fail("expected a JSON object");
  return document;
}

const nlohmann::json& require(const nlohmann::json& object, const char* key) {
  return bj::required(wording, object, key, quoted(key));
}

std::string requireString(const nlohmann::json& object, const char* key) {
  return bj::text(wording, require(object, key), quoted(key), "a string");
}

// Whole-number reading is left to bj::whole, instantiated for the result type, so the range
// applied is that of int64_t here and of uint64_t in the next function.
int64_t requireInt64(const nlohmann::json& object, const char* key) {
  return bj::whole<int64_t>(wording, require(object, key), quoted(key), "an integer");
}

uint64_t requireUInt64(const nlohmann::json& object, const char* key) {
  return bj::whole<uint64_t>(wording, require(object, key), quoted(key), "a non-negative integer");
}

double requireDouble(const nlohmann::json& object, const char* key) {
  return bj::number(wording, require(object, key), quoted(key), "a number");
}

float requireFloat(const nlohmann::json& object, const char* key) {
  double d = requireDouble(object, key);
  // Tested before the cast, since converting a double beyond float's range is undefined behaviour.
  // The limit is about 3.4e38, so 3.5e38 and -3.5e38 are both refused, while an exact 0 passes
  // this check and the next.
  if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) fail(wording.outOfRange(quoted(key)));
  // A value this close to 0 would be read as 0 (or lose its digits) and then
  // be refused as not positive though it is.
  if (d != 0 && std::abs(d) < static_cast<double>(std::numeric_limits<float>::min()))
    fail(quoted(key) + " is " + shortestDouble(d) + ", closer to 0 than the trainer can hold; the smallest it takes is " +
         shortestDouble(static_cast<double>(std::numeric_limits<float>::min())));
  return static_cast<float>(d);
}

std::optional<double> optionalDouble(const nlohmann::json& object, const char* key) {
  // Only absence gives an empty result; a value that is present but of the wrong type still fails
  // in requireDouble.
  if (!bj::present(object, key)) return std::nullopt;
  return requireDouble(object, key);
}

// An absent list and an empty one stay distinct: the first returns nullopt, the second an empty
// vector. One bad entry fails the whole read and is named counting from 1, so index 1 is reported
// as entry 2 of the key.
std::optional<std::vector<int64_t>> optionalInt64Array(const nlohmann::json& object, const char* key) {
  const nlohmann::json* list = bj::present(object, key);
  if (!list) return std::nullopt;
  bj::array(wording, *list, quoted(key), "a list of integers or null");
  std::vector<int64_t> values;
  for (size_t i = 0; i < list->size(); ++i)
    values.push_back(bj::whole<int64_t>(wording, (*list)[i], wording.entry(quoted(key), i), "an integer"));
  return values;
}

// Writes the float as the shortest decimal that reads back to it, then parses that text as a
// double. A float 0.1 becomes the text 0.1 and then the double 0.1, which the JSON writer prints
// as 0.1.
nlohmann::json shortestFloat(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Starts as the plain widening, which stays the result if the decimal text could not be made.
  double widened = value;
  if (ec == std::errc()) std::from_chars(buffer, end, widened);
  return widened;
}

}  // namespace training::json
