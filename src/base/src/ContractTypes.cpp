#include "base/ContractTypes.h"

#include "base/JsonProblem.h"

#include <optional>
#include <string>
#include <utility>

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

namespace {

// A markdown code fence in `text`: an opening line of three or more backticks
// or tildes (with an info string such as "json" after it), the body, and a
// closing line of the same character at least as long (or the end of the
// text, as markdown allows). The fence as written ("```", "~~~~") and where
// its body and the whole fence lie.
struct Fence {
  std::string marker;
  size_t bodyStart = 0, bodyEnd = 0, fenceStart = 0, fenceEnd = 0;
};

std::optional<Fence> findFence(std::string_view text) {
  size_t lineStart = 0;
  std::optional<Fence> open;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    // Up to three spaces of indentation, as markdown allows.
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && indent <= 3 && (line[indent] == '`' || line[indent] == '~')) {
      const char c = line[indent];
      const size_t run = line.find_first_not_of(c, indent);
      const size_t count = (run == std::string_view::npos ? line.size() : run) - indent;
      const std::string_view rest = run == std::string_view::npos ? std::string_view() : line.substr(run);
      if (!open && count >= 3 && (c == '~' || rest.find('`') == std::string_view::npos)) {
        open = Fence{std::string(count, c), lineEnd + 1, 0, lineStart, 0};
      } else if (open && c == open->marker[0] && count >= open->marker.size() &&
                 trimmed(rest).empty()) {
        open->bodyEnd = lineStart;
        open->fenceEnd = lineEnd;
        return open;
      }
    }
    if (lineEnd == text.size()) break;
    lineStart = lineEnd + 1;
  }
  if (open && open->bodyStart <= text.size()) {
    // An unclosed fence runs to the end of the text.
    open->bodyEnd = text.size();
    open->fenceEnd = text.size();
    return open;
  }
  return std::nullopt;
}

// The first record that starts a line of `text` or follows text on its line
// (a few tries, so that an answer of many braces stays cheap), with where it lies.
std::optional<std::pair<nlohmann::json, std::pair<size_t, size_t>>> firstRecord(std::string_view text) {
  size_t from = 0;
  for (int tries = 0; tries < 8; ++tries) {
    const size_t open = text.find('{', from);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t end = objectEnd(text.substr(open));
    if (end != std::string_view::npos)
      if (auto record = objectOf(text.substr(open, end))) return std::pair{std::move(*record), std::pair{open, open + end}};
    from = open + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WrappedRecord> wrappedRecord(std::string_view answer) {
  const std::string_view text = trimmed(answer);
  // A NUL is no sentence: bytes hidden around a record stay "not JSON".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A JSON array of records, as a model that lists its answers writes one:
  // meant as its first record, and named as the array it is.
  if (text.starts_with("[")) {
    const nlohmann::json list = parseJsonDocument(text, /*allowExceptions=*/false);
    if (list.is_array()) {
      for (const auto& item : list)
        if (item.is_object())
          return WrappedRecord{item, "the answer is a JSON array of records: write one record alone"};
      return std::nullopt;
    }
  }
  if (std::optional<Fence> fence = findFence(text)) {
    const std::string_view body = text.substr(fence->bodyStart, fence->bodyEnd - fence->bodyStart);
    std::optional<nlohmann::json> record = objectOf(body);
    if (!record) return std::nullopt;
    const bool around = !trimmed(text.substr(0, fence->fenceStart)).empty() ||
                        (fence->fenceEnd < text.size() && !trimmed(text.substr(fence->fenceEnd)).empty());
    return WrappedRecord{std::move(*record), "the answer is a record inside a " + fence->marker + " fence" +
                                                 (around ? " with other text around it" : "") +
                                                 ": write the record alone"};
  }
  if (text.starts_with("{")) {
    const size_t end = objectEnd(text);
    if (end == std::string_view::npos || end == text.size()) return std::nullopt;
    if (auto record = objectOf(text.substr(0, end)))
      return WrappedRecord{std::move(*record),
                           "the answer is a record followed by other text: write the record alone"};
    return std::nullopt;
  }
  // A sentence before the record ("Here is the booking: {...}").
  if (auto found = firstRecord(text))
    return WrappedRecord{std::move(found->first), "the answer is a record with other text before it: write the "
                                                  "record alone"};
  return std::nullopt;
}

}  // namespace base::contract
