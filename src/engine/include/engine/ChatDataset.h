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

#include "base/ChatLines.h"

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
// The line reader every chat-file reader uses (shared with the scoring library).

using base::chat::readText;
using base::chat::splitLines;
using base::chat::Message;
using base::chat::ParsedRow;
using base::chat::parseLine;

}  // namespace engine::ChatDataset
