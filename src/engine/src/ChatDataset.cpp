/*
 * Writes chat rows as JSON Lines, one object with a messages list per row. line() checks and
 * encodes a single row; write() builds the whole text first and only then touches the disk, so a
 * row that fails leaves an existing file as it was.
 */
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
      // The loop's own increment passes the first byte, so this skips only the rest of the
      // sequence.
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
  // Checked ahead of dump(), which throws its own error on invalid UTF-8.
  for (const std::string* text : {&row.system, &row.user, &row.assistant})
    if (!utf8::isValid(*text))
      throw std::invalid_argument("a chat row holds text that is not valid UTF-8: " + utf8::printable(*text));
  nlohmann::json messages = nlohmann::json::array();
  // An empty system text gets no message, while empty user and assistant texts are still written.
  if (!row.system.empty()) messages.push_back({{"role", "system"}, {"content", row.system}});
  messages.push_back({{"role", "user"}, {"content", row.user}});
  messages.push_back({{"role", "assistant"}, {"content", row.assistant}});
  nlohmann::json object = {{"messages", std::move(messages)}};
  return withLineSafeEscapes(object.dump());
}

void write(const std::vector<Row>& rows, const fs::path& to) {
  // Thrown before anything is written, so an empty set never replaces an existing file.
  if (rows.empty()) throw FileNotSavedError(to);
  std::string text;
  for (const Row& row : rows) {
    text += line(row);
    text += '\n';
  }
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  base::writeFileAtomically(to, text);
}

}  // namespace engine::ChatDataset
