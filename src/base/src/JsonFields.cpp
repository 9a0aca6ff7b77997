/*
 * Reads typed values out of parsed JSON and reports what does not fit in the caller's own wording.
 * A member is looked up with present or required, then handed to a reader such as text or whole,
 * which tests its kind before converting. Mismatches go through wrongKind to fail, which never
 * returns; the readers rely on that, as they use the value right after the test.
 */
#include "base/JsonFields.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace base::json {

const char* kindName(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
  if (v.is_number_float()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// An absent member and a null one both give nullptr. The pointer leads into the object, so it
// holds only while that object lives unchanged.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unless the wording counts null as missing, a null is returned, and the typed readers then reject
// it by kind.
const nlohmann::json& required(const Wording& wording, const nlohmann::json& object, std::string_view key,
                               const std::string& name) {
  auto it = object.find(key);
  if (it == object.end() || (wording.nullIsMissing && it->is_null())) fail(wording, wording.missing(name));
  return *it;
}

void fail(const Wording& wording, const std::string& message) {
  wording.raise(message);
  std::abort();  // a wording whose raise returns is a programming error
}

void wrongKind(const Wording& wording, const std::string& name, std::string_view expected,
               const nlohmann::json& found) {
  fail(wording, wording.wrongKind(name, expected, found));
}

std::string text(const Wording& wording, const nlohmann::json& value, const std::string& name,
                 std::string_view expected) {
  if (!value.is_string()) wrongKind(wording, name, expected, value);
  return value.get<std::string>();
}

bool boolean(const Wording& wording, const nlohmann::json& value, const std::string& name,
             std::string_view expected) {
  if (!value.is_boolean()) wrongKind(wording, name, expected, value);
  return value.get<bool>();
}

// Integers pass too; beyond 2^53 the double may be rounded.
double number(const Wording& wording, const nlohmann::json& value, const std::string& name,
              std::string_view expected) {
  if (!value.is_number()) wrongKind(wording, name, expected, value);
  return value.get<double>();
}

const nlohmann::json& object(const Wording& wording, const nlohmann::json& value, const std::string& name,
                             std::string_view expected) {
  if (!value.is_object()) wrongKind(wording, name, expected, value);
  return value;
}

const nlohmann::json& array(const Wording& wording, const nlohmann::json& value, const std::string& name,
                            std::string_view expected) {
  if (!value.is_array()) wrongKind(wording, name, expected, value);
  return value;
}

template <class T>
T whole(const Wording& wording, const nlohmann::json& value, const std::string& name, std::string_view expected) {
  using limits = std::numeric_limits<T>;
  // A wording may leave a specific message null; the general wrong-kind message then takes its
  // place.
  auto reject = [&](std::string (*specific)(const std::string&)) {
    if (specific) fail(wording, specific(name));
    wrongKind(wording, name, expected, value);
  };
  // Comes first because is_number_integer is true for unsigned values as well.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(limits::max())) reject(wording.outOfRange);
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0 && !limits::is_signed) reject(wording.negative);
    // Skipped for an unsigned T, whose largest value would turn into -1 in the cast to int64_t.
    if (limits::is_signed && (i < static_cast<std::int64_t>(limits::min()) || i > static_cast<std::int64_t>(limits::max())))
      reject(wording.outOfRange);
    return static_cast<T>(i);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // NaN equals nothing and is rejected here; infinity passes and meets the range test below.
    if (!(std::trunc(d) == d)) reject(wording.fraction);
    if (d < 0 && !limits::is_signed) reject(wording.negative);
    // One past the largest value, a power of two and so an exact double.
    double upper = std::ldexp(1.0, limits::digits);
    // For int, upper is 2147483648.0 and -upper is exactly the smallest int, hence >= above but <
    // below.
    if (d >= upper || d < (limits::is_signed ? -upper : 0.0)) reject(wording.outOfRange);
    return static_cast<T>(d);
  }
  wrongKind(wording, name, expected, value);
}

// The template's body is in this source file, so a further T needs its own line here to link.
template int whole<int>(const Wording&, const nlohmann::json&, const std::string&, std::string_view);
template std::int64_t whole<std::int64_t>(const Wording&, const nlohmann::json&, const std::string&, std::string_view);
template std::uint64_t whole<std::uint64_t>(const Wording&, const nlohmann::json&, const std::string&,
                                            std::string_view);

}  // namespace base::json
