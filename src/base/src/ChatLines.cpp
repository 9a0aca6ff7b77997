#include "base/ChatLines.h"

#include <nlohmann/json.hpp>

#include <set>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"

namespace base::chat {
namespace fs = std::filesystem;

std::string readText(const fs::path& path) { return readFile(path); }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r' && c != '\v' && c != '\f') continue;
    if (i > start) lines.push_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

int lineNumberAt(std::string_view text, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r' && c != '\v' && c != '\f') continue;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++line;
  }
  return line;
}

std::string wholeDocumentProblem(std::string_view text) {
  // Cheap for JSON Lines: the parser stops where the first row ends and the
  // next begins.
  const nlohmann::json document = parseJsonDocument(text, /*allowExceptions=*/false);
  if (document.is_discarded()) return {};
  size_t rows = 0;
  if (document.is_array()) rows = document.size();
  else if (document.is_object() && splitLines(text).size() > 1) rows = 1;
  else return {};
  const std::string holding = rows == 0   ? "no rows"
                              : rows == 1 ? "one row"
                                          : std::to_string(rows) + " rows";
  return "This file is one JSON document holding " + holding +
         ", and the check reads one example per line (JSON Lines), so each row has to stand on a line of its own.";
}

const Message* ParsedRow::first(std::string_view role) const {
  for (const Message& m : messages)
    if (m.role == role) return &m;
  return nullptr;
}

const Message* ParsedRow::last(std::string_view role) const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == role) return &*it;
  return nullptr;
}

std::string tooManyMessages(size_t messages) {
  if (messages <= kMaxMessagesPerRow) return {};
  return "has " + std::to_string(messages) + " messages, more than the " + std::to_string(kMaxMessagesPerRow) +
         " a row may hold";
}

namespace {

// Offset of the first byte that starts no well-formed UTF-8 sequence.
size_t firstIllFormedByte(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceLength(text, i);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

}  // namespace

RowReading readRow(std::string_view line) {
  RowReading r;
  auto fail = [&r](std::string key, std::string detail) {
    r.problem = std::move(key);
    r.detail = std::move(detail);
    return r;
  };
  if (size_t bad = firstIllFormedByte(line); bad < line.size())
    return fail("not_utf8", "is not UTF-8 text (at byte " + std::to_string(bad + 1) + ")");
  // The JSON parser takes a NUL byte for the end of its input, so whatever
  // follows one would go unread; JSON allows none outside a string, and raw
  // inside one neither.
  if (auto nul = line.find('\0'); nul != std::string_view::npos)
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
    value = nlohmann::json::parse(line, noteKeys);
  } catch (const nlohmann::json::parse_error& e) {
    return fail("bad_json", "is not valid JSON (column " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // A number past the range of a double (-1e309): this row only, not the file.
    return fail("bad_json", "is not valid JSON (a number is out of range)");
  }
  if (!value.is_object()) return fail("bad_json", "is not a JSON object");
  if (repeated)
    return fail("duplicate_key", "has the key \"" + nameForMessage(*repeated) +
                                     "\" twice in one object, so it is not clear which one is meant");
  auto it = value.find("messages");
  if (it == value.end() || !it->is_array()) return fail("no_messages", "has no \"messages\" list");
  if (std::string many = tooManyMessages(it->size()); !many.empty()) return fail("too_many_turns", many);
  int index = 0;
  for (const auto& m : *it) {
    ++index;
    if (!m.is_object()) return fail("bad_message", "message " + std::to_string(index) + " is not an object");
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || !role->is_string())
      return fail("bad_message", "message " + std::to_string(index) + " has no text \"role\"");
    if (content == m.end() || content->is_null())
      return fail("bad_message", "message " + std::to_string(index) + " has no text \"content\"");
    // Content written as a list of parts (or any other value) is there, but
    // a row trains on text.
    if (!content->is_string())
      return fail("bad_message", "message " + std::to_string(index) + " has " +
                                     (content->is_array() ? "a list of parts" : content->is_object() ? "an object" : content->is_number() ? "a number" : "true or false") +
                                     " as its \"content\"; a message's content must be text");
    r.row.messages.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  r.hasMessages = true;
  index = 0;
  for (const auto& m : r.row.messages) {
    ++index;
    if (m.role != "system" && m.role != "user" && m.role != "assistant")
      return fail("unknown_role", "message " + std::to_string(index) + " has the role \"" + nameForMessage(*m.role) +
                                      "\" (expected system, user or assistant)");
  }
  if (!r.row.first("user")) return fail("missing_user", "has no user turn");
  const Message* answer = r.row.first("assistant");
  if (!answer) return fail("missing_assistant", "has no assistant turn");
  if (answer->content->empty()) return fail("empty_answer", "has an empty assistant turn");
  return r;
}

std::optional<ParsedRow> parseLine(std::string_view line) {
  RowReading r = readRow(line);
  if (!r.usable()) return std::nullopt;
  return std::move(r.row);
}

}  // namespace base::chat
