/*
 * Looks keys up in a JSON object, checks their types and returns the values, or throws
 * TokenizerError with the place of the fault. Callers pass the JsonPlace of the enclosing object,
 * and the readers add the key to it themselves. The require functions go through requireField, so
 * a missing key is an error there; the optional ones take a missing key and an explicit null alike
 * as the fallback, but still reject a value of the wrong type.
 */
#pragma once
// Reading tokenizer.json / tokenizer_config.json fields with errors that name
// the file and the field.
#include <string>

#include <nlohmann/json.hpp>

#include "lm/Tokenizer.h"

namespace lm {

// A field inside a JSON file, e.g. file "…/tokenizer.json", path "model.merges[3]".
struct JsonPlace {
  std::string file;
  std::string path;

  // At the root the path is empty, so the key stands alone without a dot: child("model"),
  // child("merges"), index(3) builds "model.merges[3]".
  JsonPlace child(const std::string& key) const { return {file, path.empty() ? key : path + "." + key}; }
  JsonPlace index(size_t i) const { return {file, path + "[" + std::to_string(i) + "]"}; }
  [[noreturn]] void fail(const std::string& problem) const {
    throw TokenizerError(path.empty() ? file + ": " + problem : file + ": field \"" + path + "\": " + problem);
  }
};

// The reference points into `object`, so the parsed document must outlive it. A null value counts
// as present here and is left to the caller's type check.
inline const nlohmann::json& requireField(const nlohmann::json& object, const std::string& key,
                                          const JsonPlace& place) {
  if (!object.is_object()) place.fail("expected an object");
  auto it = object.find(key);
  if (it == object.end()) place.child(key).fail("missing");
  return *it;
}

inline std::string requireString(const nlohmann::json& object, const std::string& key, const JsonPlace& place) {
  const auto& value = requireField(object, key, place);
  if (!value.is_string()) place.child(key).fail("expected a string");
  return value.get<std::string>();
}

// find() on a value that is not an object gives end(), so such a value yields the fallback instead
// of an error.
inline std::string optionalString(const nlohmann::json& object, const std::string& key, const JsonPlace& place,
                                  const std::string& fallback = {}) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) place.child(key).fail("expected a string");
  return it->get<std::string>();
}

inline bool optionalBool(const nlohmann::json& object, const std::string& key, const JsonPlace& place,
                         bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) place.child(key).fail("expected true or false");
  return it->get<bool>();
}

// A number written as 3.0 is parsed as floating point and is rejected.
inline long long requireInteger(const nlohmann::json& object, const std::string& key, const JsonPlace& place) {
  const auto& value = requireField(object, key, place);
  if (!value.is_number_integer()) place.child(key).fail("expected an integer");
  return value.get<long long>();
}

// A "pattern" object: {"String": "..."} or {"Regex": "..."}.
struct JsonPattern {
  bool isRegex = false;
  std::string text;
};

inline JsonPattern requirePattern(const nlohmann::json& object, const JsonPlace& place) {
  const auto& pattern = requireField(object, "pattern", place);
  JsonPlace at = place.child("pattern");
  // "String" wins when both keys are there. `pattern` is const, and operator[] on a const object
  // must not be given a missing key, hence contains() first.
  if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string())
    return {false, pattern["String"].get<std::string>()};
  if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string())
    return {true, pattern["Regex"].get<std::string>()};
  at.fail("expected {\"String\": ...} or {\"Regex\": ...}");
}

}  // namespace lm
