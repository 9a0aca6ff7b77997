#pragma once
// Chat-format training files: JSON Lines, one row per line, each row
// {"messages": [{"content", "role"}...]} with an optional system turn, the
// user's input and the assistant's answer. The writer and the line reader
// every other chat-file reader is built on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::ChatDataset {

struct Row {
  std::string system;  // may be empty: then the row has no system message
  std::string user;
  std::string assistant;
  bool operator==(const Row&) const = default;
};

// The row as one line of JSON without its line feed: sorted keys, no added
// white space, "/" written "\/", characters beyond ASCII as UTF-8 except
// U+0085, U+2028 and U+2029, which are escaped so that no line splitter sees a
// line break inside a row. Throws std::invalid_argument when a text is not UTF-8.
std::string line(const Row& row);

// Writes the rows atomically, one line each, creating missing parent folders.
// An empty list is refused with FileNotSavedError and nothing is written.
void write(const std::vector<Row>& rows, const std::filesystem::path& to);

// ---- reading ----

// The whole file as UTF-8 text; throws base::FileError when it cannot be read
// or is not UTF-8.
std::string readText(const std::filesystem::path& path);

// Splits at line feed, carriage return (a CR LF pair counts once), vertical tab
// and form feed, dropping empty pieces; nothing else is trimmed. U+0085, U+2028
// and U+2029 are not line breaks here: JSON allows them raw inside strings.
std::vector<std::string_view> splitLines(std::string_view text);

struct Message {
  std::optional<std::string> role;     // when "role" is text
  std::optional<std::string> content;  // when "content" is text
};

struct ParsedRow {
  std::vector<Message> messages;
  // The first or last message whose role is exactly `role`, or null.
  const Message* first(std::string_view role) const;
  const Message* last(std::string_view role) const;
};

// A line is a row when it is a JSON object with a "messages" array whose
// elements are all objects; anything else gives no row.
std::optional<ParsedRow> parseLine(std::string_view line);

}  // namespace engine::ChatDataset
