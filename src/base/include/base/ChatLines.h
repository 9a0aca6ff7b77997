#pragma once
// The line reader under every chat-format file reader (training rows,
// held-out rows, the dataset checks): whole-file UTF-8 text, the line
// splitter and the row parser. Kept here so the engine and the scoring
// library read files alike without depending on each other.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::chat {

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

}  // namespace base::chat
