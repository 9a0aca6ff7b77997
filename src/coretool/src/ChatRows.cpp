#include "coretool/ChatRows.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include "base/ErrorText.h"
#include "base/Files.h"

namespace coretool {
namespace {

// Length of the line break starting at i, or 0. Rows end where the trainer
// ends them: at LF, CR, CR LF, VT and FF, none of which JSON allows raw inside
// a string. U+0085, U+2028 and U+2029 may stand raw inside one, so they are
// text: splitting there would tear a valid row in two.
size_t newlineAt(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  return 0;
}

void parse(ChatRow& row) {
  auto fail = [&row](std::string key, std::string detail) {
    row.problem = std::move(key);
    row.problemDetail = std::move(detail);
  };
  // The JSON parser takes a NUL byte for the end of its input, so whatever
  // follows one would go unread; JSON allows none outside a string, and raw
  // inside one neither.
  if (auto nul = row.text.find('\0'); nul != std::string::npos)
    return fail("bad_json", "is not valid JSON (a NUL byte at column " + std::to_string(nul + 1) + ")");
  nlohmann::json value;
  // The parser keeps one value of a key that stands twice in an object, so
  // the row would train on whichever it kept: the row is refused instead.
  std::vector<std::set<std::string>> keysOfOpenObjects;
  std::optional<std::string> repeated;
  auto noteKeys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) keysOfOpenObjects.emplace_back();
    else if (event == Event::object_end && !keysOfOpenObjects.empty()) keysOfOpenObjects.pop_back();
    else if (event == Event::key && !repeated && !keysOfOpenObjects.empty() &&
             !keysOfOpenObjects.back().insert(parsed.get<std::string>()).second)
      repeated = parsed.get<std::string>();
    return true;
  };
  try {
    value = nlohmann::json::parse(row.text, noteKeys);
  } catch (const nlohmann::json::parse_error& e) {
    return fail("bad_json", "is not valid JSON (column " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // A number past the range of a double (-1e309): this row only, not the file.
    return fail("bad_json", "is not valid JSON (a number is out of range)");
  }
  if (!value.is_object()) return fail("bad_json", "is not a JSON object");
  auto it = value.find("messages");
  if (it != value.end() && it->is_array() &&
      std::all_of(it->begin(), it->end(), [](const nlohmann::json& m) { return m.is_object(); })) {
    bool carries = false;
    for (const auto& m : *it) {
      auto role = m.find("role");
      if (role == m.end() || !role->is_string() || role->get<std::string>() != "system") continue;
      auto content = m.find("content");
      carries = content != m.end() && content->is_string() && !content->get<std::string>().empty();
      break;
    }
    row.carriesSystem = carries;
  }
  if (repeated)
    return fail("duplicate_key", "has the key \"" + base::textForMessage(*repeated) +
                                     "\" twice in one object, so it is not clear which one is meant");
  if (it == value.end() || !it->is_array()) return fail("no_messages", "has no \"messages\" list");
  int index = 0;
  for (const auto& m : *it) {
    ++index;
    if (!m.is_object()) return fail("bad_message", "message " + std::to_string(index) + " is not an object");
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || !role->is_string())
      return fail("bad_message", "message " + std::to_string(index) + " has no text \"role\"");
    if (content == m.end() || !content->is_string())
      return fail("bad_message", "message " + std::to_string(index) + " has no text \"content\"");
    row.messages.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  row.hasMessages = true;
  index = 0;
  for (const auto& m : row.messages) {
    ++index;
    if (m.role != "system" && m.role != "user" && m.role != "assistant")
      return fail("unknown_role", "message " + std::to_string(index) + " has the role \"" +
                                      base::textForMessage(m.role) + "\" (expected system, user or assistant)");
  }
  if (!row.first("user")) return fail("missing_user", "has no user turn");
  auto answer = row.first("assistant");
  if (!answer) return fail("missing_assistant", "has no assistant turn");
  if (answer->empty()) return fail("empty_answer", "has an empty assistant turn");
}

}  // namespace

std::optional<std::string> ChatRow::first(std::string_view role) const {
  for (const auto& m : messages)
    if (m.role == role) return m.content;
  return std::nullopt;
}

std::optional<std::string> ChatRow::last(std::string_view role) const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == role) return it->content;
  return std::nullopt;
}

std::vector<ChatRow> splitRows(std::string_view s) {
  std::vector<ChatRow> rows;
  int line = 1;
  size_t start = 0;
  auto cut = [&](size_t end) {
    if (end > start) {
      ChatRow row;
      row.line = line;
      row.text = std::string(s.substr(start, end - start));
      rows.push_back(std::move(row));
    }
  };
  for (size_t i = 0; i < s.size();) {
    size_t n = newlineAt(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    cut(i);
    ++line;
    i += n;
    start = i;
  }
  cut(s.size());
  return rows;
}

std::vector<ChatRow> readChatRows(std::string_view fileText) {
  auto rows = splitRows(fileText);
  for (auto& row : rows) parse(row);
  return rows;
}

std::vector<ChatRow> readChatFile(const std::filesystem::path& file) {
  return readChatRows(base::readFile(file, kMaxChatFileBytes));
}

std::vector<std::string> systemTurns(const std::vector<ChatRow>& rows) {
  std::vector<std::string> turns;
  for (const auto& row : rows) {
    if (!row.usable()) continue;
    auto system = row.first("system");
    if (system && !system->empty() && std::find(turns.begin(), turns.end(), *system) == turns.end())
      turns.push_back(*system);
  }
  return turns;
}

}  // namespace coretool
