#pragma once
// Strict readers for JSON records: a required key that is missing or null, or
// a value of the wrong kind, fails with a message naming the key's path.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::jsonfields {

using nlohmann::json;

struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::string join(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

inline const char* kindName(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
  if (v.is_number_float()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

inline void requireObject(const json& v, const std::string& path) {
  if (!v.is_object())
    throw FieldError((path.empty() ? std::string("the document") : path) + ": expected an object, found " +
                     kindName(v));
}

inline const json* find(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline const json& required(const json& object, const char* key, const std::string& path) {
  const json* v = find(object, key);
  if (!v) throw FieldError(join(path, key) + ": required key is missing or null");
  return *v;
}

[[noreturn]] inline void wrongKind(const std::string& where, const char* wanted, const json& v) {
  throw FieldError(where + ": expected " + wanted + ", found " + kindName(v));
}

inline std::string asString(const json& v, const std::string& where) {
  if (!v.is_string()) wrongKind(where, "a string", v);
  return v.get<std::string>();
}

inline int64_t asInteger(const json& v, const std::string& where) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  wrongKind(where, "an integer", v);
}

inline double asNumber(const json& v, const std::string& where) {
  if (!v.is_number()) wrongKind(where, "a number", v);
  return v.get<double>();
}

inline bool asBool(const json& v, const std::string& where) {
  if (!v.is_boolean()) wrongKind(where, "a boolean", v);
  return v.get<bool>();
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

inline const json& reqArray(const json& o, const char* k, const std::string& p) {
  const json& v = required(o, k, p);
  if (!v.is_array()) wrongKind(join(p, k), "an array", v);
  return v;
}

inline std::vector<std::string> reqStringList(const json& o, const char* k, const std::string& p) {
  const json& list = reqArray(o, k, p);
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i)
    out.push_back(asString(list[i], join(p, k) + "[" + std::to_string(i) + "]"));
  return out;
}

inline std::map<std::string, int64_t> reqIntegerMap(const json& o, const char* k, const std::string& p) {
  const json& v = required(o, k, p);
  if (!v.is_object()) wrongKind(join(p, k), "an object", v);
  std::map<std::string, int64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it)
    out[it.key()] = asInteger(it.value(), join(p, k) + "." + it.key());
  return out;
}

}  // namespace engine::jsonfields
