/*
 * Reads typed members out of a JSON object and throws a DecodingError that names the exact place
 * when something does not fit. A Fields object remembers the path to its value, and the readers
 * look a member up through any() or optional(), then check its type before converting. Required
 * readers throw on a missing member, while optional ones return nullopt.
 */
#include "VerdictFields.h"

#include <cmath>
#include <limits>

namespace assistant::verdictfields {
using nlohmann::json;

namespace {

[[noreturn]] void wrongType(const std::string& path, std::string_view expected, const json& found) {
  throw DecodingError("\"" + path + "\" must be " + std::string(expected) + ", found " + found.type_name());
}

// A whole JSON number in the 64-bit range (a writer may put 8.0 for 8).
int64_t integerAt(const json& v, const std::string& path) {
  // Tested first because the library's is_number_integer() is also true for unsigned values. One
  // above the int64 maximum falls through to the error at the end instead of wrapping to a
  // negative number.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is excluded because 2^63 is one more than int64_t can hold, while -2^63 just
    // fits. So 8.0 becomes 8, and 8.5 is refused.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isfinite(d) && d == std::floor(d) && d >= -limit && d < limit) return static_cast<int64_t>(d);
  }
  wrongType(path, "a whole number", v);
}

std::string textAt(const json& v, const std::string& path) {
  if (!v.is_string()) wrongType(path, "text", v);
  return v.get<std::string>();
}

}  // namespace

// An empty path means the top of the reply, which the message then names in words.
Fields::Fields(const json& value, std::string path) : value_(value), path_(std::move(path)) {
  if (!value.is_object())
    throw DecodingError((path_.empty() ? std::string("the reply") : "\"" + path_ + "\"") + " must be a JSON object, found " +
                        value.type_name());
}

// Key "b" under path "a" gives "a.b"; at the top it is just "b".
std::string Fields::pathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// A member that is present but null is returned like any other, so a required reader reports it as
// a wrong type, not as missing.
const json& Fields::any(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end()) throw DecodingError("missing member \"" + pathOf(key) + "\"");
  return *it;
}

// Treats an absent member and an explicit null alike.
const json* Fields::optional(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Fields::boolean(std::string_view key) const {
  const json& v = any(key);
  if (!v.is_boolean()) wrongType(pathOf(key), "true or false", v);
  return v.get<bool>();
}

std::string Fields::text(std::string_view key) const { return textAt(any(key), pathOf(key)); }

std::optional<bool> Fields::optionalBoolean(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(pathOf(key), "true or false", *v);
  return v->get<bool>();
}

std::optional<int64_t> Fields::optionalInteger(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  return integerAt(*v, pathOf(key));
}

std::optional<std::string> Fields::optionalText(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  return textAt(*v, pathOf(key));
}

// An empty list gives an empty vector, distinct from the nullopt of an absent one. One bad item
// rejects the whole list.
std::optional<std::vector<int64_t>> Fields::optionalIntegers(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongType(pathOf(key), "a list", *v);
  std::vector<int64_t> out;
  // The index goes into the path, so a bad third item of "rows" is reported as "rows[2]".
  for (size_t i = 0; i < v->size(); ++i) out.push_back(integerAt((*v)[i], pathOf(key) + "[" + std::to_string(i) + "]"));
  return out;
}

std::optional<std::vector<std::string>> Fields::optionalTexts(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongType(pathOf(key), "a list", *v);
  std::vector<std::string> out;
  for (size_t i = 0; i < v->size(); ++i) out.push_back(textAt((*v)[i], pathOf(key) + "[" + std::to_string(i) + "]"));
  return out;
}

std::optional<std::map<std::string, int64_t>> Fields::optionalCounts(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrongType(pathOf(key), "an object of counts", *v);
  std::map<std::string, int64_t> out;
  // The member's name extends the path here, as in "counts.email".
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = integerAt(it.value(), pathOf(key) + "." + it.key());
  return out;
}

}  // namespace assistant::verdictfields
