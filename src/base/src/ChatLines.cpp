#include "base/ChatLines.h"

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Utf8.h"

namespace base::chat {
namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::string text = readFile(path);
  if (!isValidUtf8(text)) throw FileError("could not read " + path.string() + ": not UTF-8 text");
  return text;
}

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

std::optional<ParsedRow> parseLine(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("messages");
  if (found == value.end() || !found->is_array()) return std::nullopt;
  ParsedRow row;
  for (const auto& m : *found) {
    if (!m.is_object()) return std::nullopt;
    Message message;
    if (auto r = m.find("role"); r != m.end() && r->is_string()) message.role = r->get<std::string>();
    if (auto c = m.find("content"); c != m.end() && c->is_string()) message.content = c->get<std::string>();
    row.messages.push_back(std::move(message));
  }
  return row;
}

}  // namespace base::chat
