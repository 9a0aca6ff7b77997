#include "base/ContractTypes.h"

#include "base/JsonProblem.h"

namespace base::contract {

std::string_view typeOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return {};
  }
}

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trimmed(std::string_view s) {
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// The object `s` is, or nothing.
std::optional<nlohmann::json> objectOf(std::string_view s) {
  nlohmann::json value = parseJsonDocument(s, /*allowExceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Where the object that opens `s` closes (one past its "}"), strings and
// their escapes skipped; npos when it never closes.
size_t objectEnd(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<WrappedRecord> wrappedRecord(std::string_view answer) {
  const std::string_view text = trimmed(answer);
  if (text.starts_with("```")) {
    // The opening fence's line may name a language ("```json").
    const size_t bodyStart = text.find('\n');
    if (bodyStart == std::string_view::npos || text.size() < 6 || !text.ends_with("```")) return std::nullopt;
    const size_t bodyEnd = text.size() - 3;
    if (bodyEnd <= bodyStart) return std::nullopt;
    if (auto record = objectOf(text.substr(bodyStart + 1, bodyEnd - bodyStart - 1)))
      return WrappedRecord{std::move(*record), "the answer is a record inside a ``` fence: write the record alone"};
    return std::nullopt;
  }
  if (!text.starts_with("{")) return std::nullopt;
  const size_t end = objectEnd(text);
  // A NUL is no sentence: bytes hidden after a record stay "not JSON".
  if (end == std::string_view::npos || end == text.size() || text.find('\0', end) != std::string_view::npos)
    return std::nullopt;
  if (auto record = objectOf(text.substr(0, end)))
    return WrappedRecord{std::move(*record),
                         "the answer is a record followed by other text: write the record alone"};
  return std::nullopt;
}

}  // namespace base::contract
