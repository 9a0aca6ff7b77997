#include "JsonFields.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "training/NativeTrainerError.h"

namespace training::json {
namespace {

[[noreturn]] void fail(const std::string& what) { throw JsonDecodingError(what); }

std::string quoted(const char* key) { return std::string("key \"") + key + "\""; }

// An integral value of the given range, whichever way nlohmann stored it.
template <class T>
T integral(const nlohmann::json& value, const std::string& where, const char* expected) {
  using limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(limits::max())) fail(where + " is out of range");
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i < 0 && !limits::is_signed) fail(where + " must not be negative");
    return static_cast<T>(i);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::trunc(d) != d) fail(where + " must be a whole number");
    // 2^63 and 2^64 are exact doubles, so these bounds are safe to compare.
    double upper = limits::is_signed ? 9223372036854775808.0 : 18446744073709551616.0;
    if (d < 0 && !limits::is_signed) fail(where + " must not be negative");
    if (d >= upper || d < (limits::is_signed ? -upper : 0.0)) fail(where + " is out of range");
    return static_cast<T>(d);
  }
  fail(where + " must be " + expected);
}

}  // namespace

std::string describe(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

nlohmann::json parseObject(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    fail("the JSON is not valid: " + describe(e));
  }
  if (!document.is_object()) fail("expected a JSON object");
  return document;
}

const nlohmann::json& require(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) fail(quoted(key) + " is missing");
  return *it;
}

std::string requireString(const nlohmann::json& object, const char* key) {
  const auto& value = require(object, key);
  if (!value.is_string()) fail(quoted(key) + " must be a string");
  return value.get<std::string>();
}

int64_t requireInt64(const nlohmann::json& object, const char* key) {
  return integral<int64_t>(require(object, key), quoted(key), "an integer");
}

uint64_t requireUInt64(const nlohmann::json& object, const char* key) {
  return integral<uint64_t>(require(object, key), quoted(key), "a non-negative integer");
}

double requireDouble(const nlohmann::json& object, const char* key) {
  const auto& value = require(object, key);
  if (!value.is_number()) fail(quoted(key) + " must be a number");
  return value.get<double>();
}

float requireFloat(const nlohmann::json& object, const char* key) {
  double d = requireDouble(object, key);
  if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    fail(quoted(key) + " is out of range");
  return static_cast<float>(d);
}

std::optional<double> optionalDouble(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return requireDouble(object, key);
}

std::optional<std::vector<int64_t>> optionalInt64Array(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) fail(quoted(key) + " must be a list of integers or null");
  std::vector<int64_t> values;
  for (size_t i = 0; i < it->size(); ++i)
    values.push_back(integral<int64_t>((*it)[i], quoted(key) + " entry " + std::to_string(i + 1), "an integer"));
  return values;
}

nlohmann::json shortestFloat(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = value;
  if (ec == std::errc()) std::from_chars(buffer, end, widened);
  return widened;
}

}  // namespace training::json
