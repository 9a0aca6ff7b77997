#include "engine/ChatDataset.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "Utf8.h"
#include "base/Files.h"
#include "engine/FileErrors.h"

namespace engine::ChatDataset {
namespace fs = std::filesystem;

namespace {
// The escapes the line adds to what the JSON library writes. The library's
// output holds these byte sequences only as the characters themselves (UTF-8
// is self-synchronising, and "/" stands only inside strings here).
std::string withLineSafeEscapes(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '/') {
      out += "\\/";
    } else if (json.compare(i, 2, "\xC2\x85") == 0) {
      out += "\\u0085";
      i += 1;
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string line(const Row& row) {
  for (const std::string* text : {&row.system, &row.user, &row.assistant})
    if (!utf8::isValid(*text))
      throw std::invalid_argument("a chat row holds text that is not valid UTF-8: " + utf8::printable(*text));
  nlohmann::json messages = nlohmann::json::array();
  if (!row.system.empty()) messages.push_back({{"role", "system"}, {"content", row.system}});
  messages.push_back({{"role", "user"}, {"content", row.user}});
  messages.push_back({{"role", "assistant"}, {"content", row.assistant}});
  nlohmann::json object = {{"messages", std::move(messages)}};
  return withLineSafeEscapes(object.dump());
}

void write(const std::vector<Row>& rows, const fs::path& to) {
  if (rows.empty()) throw FileNotSavedError(to);
  std::string text;
  for (const Row& row : rows) {
    text += line(row);
    text += '\n';
  }
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  base::writeFileAtomically(to, text);
}

std::string readText(const fs::path& path) {
  std::string text = base::readFile(path);
  if (!utf8::isValid(text)) throw base::FileError("could not read " + path.string() + ": not UTF-8 text");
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

}  // namespace engine::ChatDataset
