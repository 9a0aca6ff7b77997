#pragma once
// Strict reading of the members of one reply object, as the review records
// need it: a required key that is missing, or any value of another JSON type
// (null included where the key is required), throws DecodingError naming the
// key's path ("issues[2].fix"); an optional key that is missing or null is
// absent. No conversion is tried: "true" is no Boolean, "3" no integer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/JsonFields.h"

namespace assistant::verdictfields {

class Fields {
 public:
  // Throws when `value` is not an object.
  Fields(const nlohmann::json& value, std::string path);

  // The value of a present key, null included; throws when the key is missing.
  const nlohmann::json& any(std::string_view key) const;
  // Missing or null: none.
  const nlohmann::json* optional(std::string_view key) const;

  bool boolean(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;
  std::optional<int64_t> optionalInteger(std::string_view key) const;
  std::optional<std::string> optionalText(std::string_view key) const;
  std::optional<std::vector<int64_t>> optionalIntegers(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalTexts(std::string_view key) const;
  std::optional<std::map<std::string, int64_t>> optionalCounts(std::string_view key) const;

  // Each element read by `read(Fields)`; one bad element fails the whole list.
  template <class Read>
  auto objects(std::string_view key, Read read) const {
    return readList(any(key), pathOf(key), read);
  }
  template <class Read>
  auto optionalObjects(std::string_view key, Read read) const -> std::optional<decltype(objects(key, read))> {
    const nlohmann::json* v = optional(key);
    if (!v) return std::nullopt;
    return readList(*v, pathOf(key), read);
  }

  std::string pathOf(std::string_view key) const;

 private:
  template <class Read>
  static auto readList(const nlohmann::json& list, const std::string& path, Read read) {
    using T = decltype(read(std::declval<Fields>()));
    if (!list.is_array()) throw DecodingError("\"" + path + "\" must be a list, found " + list.type_name());
    std::vector<T> out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(read(Fields(list[i], path + "[" + std::to_string(i) + "]")));
    return out;
  }

  const nlohmann::json& value_;
  std::string path_;
};

// Absent optional values are left out when writing a record back.
template <class T>
void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace assistant::verdictfields
