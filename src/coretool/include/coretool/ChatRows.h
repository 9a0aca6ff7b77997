#pragma once
// Chat-format rows as the core tool reads them: JSON Lines of
// {"messages": [{"role", "content"}, ...]}, split at the same newline
// characters as the application's readers, so both count the same rows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/Chat.h"

namespace coretool {

struct ChatRow {
  int line = 0;       // 1-based line in the file, blank lines counted
  std::string text;   // the line exactly as it stands in the file
  bool hasMessages = false;
  bool weighted = false;  // base::chat::RowReading::weighted
  bool outOfOrder = false;  // base::chat::RowReading::outOfOrder
  lm::Conversation messages;
  // Empty when the row can be trained on; else a short key ("bad_json", ...)
  // and a sentence for the user.
  std::string problem;
  std::string problemDetail;

  bool usable() const { return problem.empty(); }
  // Content of the first message with this role, when there is one.
  std::optional<std::string> first(std::string_view role) const;
  std::optional<std::string> last(std::string_view role) const;
  // The row's answer and the user turn it replies to, as
  // base::chat::ParsedRow reads them (the last assistant turn, and the last
  // user turn before it).
  std::optional<std::string> answer() const;
  std::optional<std::string> question() const;

  // Where they stand in `messages`; npos without one.
  size_t answerAt = std::string::npos;
  size_t questionAt = std::string::npos;
};

// Rows that cannot be trained on past the first kKeptBadRows of a file: a
// file of millions of broken lines is counted, not held, so a check or a run
// reads it in memory that grows with the rows that can be trained on.
inline constexpr size_t kKeptBadRows = 100;
struct UnkeptRows {
  int count = 0;
  std::map<std::string, int> byReason;  // per problem key
  std::map<std::string, int> roles;     // their turns per role
  size_t maxChars = 0;                  // their longest, in code points
  // A file that is one JSON document, not rows a line each: what it is
  // (base::chat::wholeDocumentProblem), or a file in another format
  // (base::chat::fileFormat); no row of it is read then.
  std::string wholeDocument;
};

// Splits at LF, CR, CRLF, VT and FF, as the trainer does; U+0085, U+2028 and
// U+2029 are text. Blank pieces are not rows but still count as lines.
std::vector<ChatRow> splitRows(std::string_view fileText);
// Parses every row and fills messages / problem. With `unkept`, rows that
// cannot be trained on past the first kKeptBadRows are counted there instead,
// and a file that is one JSON document is said there, with no rows.
std::vector<ChatRow> readChatRows(std::string_view fileText, UnkeptRows* unkept = nullptr);
// The largest chat file read (training, held-out, prepared rows): thousands of
// times any real dataset, small enough that a run given a huge file refuses it
// in a moment instead of reading and hashing gigabytes.
inline constexpr uintmax_t kMaxChatFileBytes = 250'000'000;

// Reads the file of at most kMaxChatFileBytes; throws base::FileError naming
// it (and its size, when too large).
std::vector<ChatRow> readChatFile(const std::filesystem::path& file, UnkeptRows* unkept = nullptr);

// Code points of a row's text.
size_t codePoints(std::string_view text);

// The distinct non-empty system turns of the usable rows, first appearance first.
std::vector<std::string> systemTurns(const std::vector<ChatRow>& rows);

}  // namespace coretool
