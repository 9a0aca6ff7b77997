/*
 * Binds the shared JSON readers of base::json to one set of messages and one exception type,
 * FieldError. The as functions check a value already in hand, while the req and opt functions
 * first look up a key and then pass its value to the matching as function. Callers hand down the
 * path of the enclosing object, empty at the top level, and each reader extends it with the key so
 * that a message can name the exact place.
 */
#pragma once
// Strict readers for JSON records, in the engine's wording: a required key
// that is missing or null, or a value of the wrong kind, fails with a message
// naming the key's path.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/JsonFields.h"

namespace engine::jsonfields {

using nlohmann::json;

// A type of its own lets callers tell a badly shaped record from other runtime errors.
struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// With an empty path, "base" stays "base"; with path "base", the key "layers" gives "base.layers".
inline std::string join(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

using base::json::kindName;

// Members are named by their path ("base.layers", "labels[2]"), at the head
// of the message.
inline const base::json::Wording wording{
    .nullIsMissing = true,
    .member = [](const std::string& path, std::string_view key) {
      return path.empty() ? std::string(key) : path + "." + std::string(key);
    },
    .entry = [](const std::string& list, size_t index) { return list + "[" + std::to_string(index) + "]"; },
    .missing = [](const std::string& name) { return name + ": required key is missing or null"; },
    .wrongKind = [](const std::string& name, std::string_view expected, const json& found) {
      // A string under "steps" in "train" yields a message that starts "train.steps: expected an
      // integer, found".
      return name + ": expected " + std::string(expected) + ", found " + kindName(found);
    },
    .raise = [](const std::string& message) { throw FieldError(message); },
};

// The top-level value has no path, so the message calls it "the document" instead of starting with
// an empty name.
inline void requireObject(const json& v, const std::string& path) {
  base::json::object(wording, v, path.empty() ? std::string("the document") : path, "an object");
}

inline const json* find(const json& object, const char* key) { return base::json::present(object, key); }

inline const json& required(const json& object, const char* key, const std::string& path) {
  return base::json::required(wording, object, key, join(path, key));
}

// The [[noreturn]] promise holds only while the raise hook above throws, so that hook must not be
// changed to log and return.
[[noreturn]] inline void wrongKind(const std::string& where, const char* wanted, const json& v) {
  base::json::wrongKind(wording, where, wanted, v);
}

inline std::string asString(const json& v, const std::string& where) {
  return base::json::text(wording, v, where, "a string");
}

inline int64_t asInteger(const json& v, const std::string& where) {
  return base::json::whole<int64_t>(wording, v, where, "an integer");
}

inline double asNumber(const json& v, const std::string& where) {
  return base::json::number(wording, v, where, "a number");
}

inline bool asBool(const json& v, const std::string& where) {
  return base::json::boolean(wording, v, where, "a boolean");
}

inline std::string reqString(const json& o, const char* k, const std::string& p) {
  return asString(required(o, k, p), join(p, k));
}
inline int64_t reqInteger(const json& o, const char* k, const std::string& p) {
  return asInteger(required(o, k, p), join(p, k));
}
inline double reqNumber(const json& o, const char* k, const std::string& p) {
  return asNumber(required(o, k, p), join(p, k));
}
inline bool reqBool(const json& o, const char* k, const std::string& p) {
  return asBool(required(o, k, p), join(p, k));
}
// Only a key without a value gives nullopt; a value of another kind still fails, so a mistyped
// field is not mistaken for an absent one. The other opt readers work the same way.
inline std::optional<std::string> optString(const json& o, const char* k, const std::string& p) {
  const json* v = find(o, k);
  if (!v) return std::nullopt;
  return asString(*v, join(p, k));
}
inline std::optional<int64_t> optInteger(const json& o, const char* k, const std::string& p) {
  const json* v = find(o, k);
  if (!v) return std::nullopt;
  return asInteger(*v, join(p, k));
}
inline std::optional<double> optNumber(const json& o, const char* k, const std::string& p) {
  const json* v = find(o, k);
  if (!v) return std::nullopt;
  return asNumber(*v, join(p, k));
}

// Hands back a reference, not a copy, so the document passed in has to outlive its use.
inline const json& reqArray(const json& o, const char* k, const std::string& p) {
  return base::json::array(wording, required(o, k, p), join(p, k), "an array");
}

inline std::vector<std::string> reqStringList(const json& o, const char* k, const std::string& p) {
  const json& list = reqArray(o, k, p);
  std::vector<std::string> out;
  // Each entry is checked under its own index, so a bad third entry of "labels" is reported as
  // "labels[2]". One bad entry fails the whole list.
  for (size_t i = 0; i < list.size(); ++i)
    out.push_back(asString(list[i], join(p, k) + "[" + std::to_string(i) + "]"));
  return out;
}

inline std::map<std::string, int64_t> reqIntegerMap(const json& o, const char* k, const std::string& p) {
  const json& v = base::json::object(wording, required(o, k, p), join(p, k), "an object");
  std::map<std::string, int64_t> out;
  // The entry's key joins the path, so a bad value under "a" in "counts" is reported as
  // "counts.a".
  for (auto it = v.begin(); it != v.end(); ++it)
    out[it.key()] = asInteger(it.value(), join(p, k) + "." + it.key());
  return out;
}

}  // namespace engine::jsonfields
