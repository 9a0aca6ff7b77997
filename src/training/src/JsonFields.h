#pragma once
// Strict reading of JSON record fields: a missing key, a wrong type or a number
// that does not fit the field fails with a message naming the key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace training::json {

// Parses a whole document that must be an object; throws JsonDecodingError.
nlohmann::json parseObject(std::string_view text);
// nlohmann's exception text without its "[json.exception...] " prefix.
std::string describe(const nlohmann::json::exception& error);

const nlohmann::json& require(const nlohmann::json& object, const char* key);
std::string requireString(const nlohmann::json& object, const char* key);
int64_t requireInt64(const nlohmann::json& object, const char* key);
uint64_t requireUInt64(const nlohmann::json& object, const char* key);
float requireFloat(const nlohmann::json& object, const char* key);
double requireDouble(const nlohmann::json& object, const char* key);
std::optional<double> optionalDouble(const nlohmann::json& object, const char* key);
// Absent or null: nothing.
std::optional<std::vector<int64_t>> optionalInt64Array(const nlohmann::json& object, const char* key);

// A 32-bit float as the JSON number with the shortest text that reads back as
// the same float ("0.1", not 0.10000000149011612).
nlohmann::json shortestFloat(float value);

}  // namespace training::json
