#include "coretool/ChatRows.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/ChatLines.h"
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

// Every reader of a chat file judges a line by the same rule.
void parse(ChatRow& row) {
  base::chat::RowReading reading = base::chat::readRow(row.text);
  row.hasMessages = reading.hasMessages;
  row.weighted = reading.weighted;
  row.outOfOrder = reading.outOfOrder;
  if (reading.hasMessages) {
    const base::chat::Message* answer = reading.row.answer();
    const base::chat::Message* question = reading.row.question();
    if (answer) row.answerAt = size_t(answer - reading.row.messages.data());
    if (question) row.questionAt = size_t(question - reading.row.messages.data());
    for (auto& m : reading.row.messages) row.messages.push_back({std::move(*m.role), std::move(*m.content)});
  }
  row.problem = std::move(reading.problem);
  row.problemDetail = std::move(reading.detail);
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

std::optional<std::string> ChatRow::answer() const {
  if (answerAt >= messages.size()) return std::nullopt;
  return messages[answerAt].content;
}

std::optional<std::string> ChatRow::question() const {
  if (questionAt >= messages.size()) return std::nullopt;
  return messages[questionAt].content;
}

namespace {

// Calls `each(line, text)` for every piece that is not blank (base::chat::isBlank), in order.
template <typename Each>
void forEachPiece(std::string_view s, Each each) {
  int line = 1;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = newlineAt(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (!base::chat::isBlank(s.substr(start, i - start))) each(line, s.substr(start, i - start));
    ++line;
    i += n;
    start = i;
  }
  if (!base::chat::isBlank(s.substr(start))) each(line, s.substr(start));
}

}  // namespace

size_t codePoints(std::string_view s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<ChatRow> splitRows(std::string_view s) {
  std::vector<ChatRow> rows;
  forEachPiece(s, [&](int line, std::string_view text) {
    ChatRow row;
    row.line = line;
    row.text = std::string(text);
    rows.push_back(std::move(row));
  });
  return rows;
}

std::vector<ChatRow> readChatRows(std::string_view fileText, UnkeptRows* unkept) {
  std::vector<ChatRow> rows;
  if (unkept) {
    // Its lines are pieces of one value, not rows: counting them as broken
    // rows would say nothing true about the file.
    // Nor are the lines of a file in another format rows to name one by one.
    const base::chat::FileFormat format = base::chat::judgeFile(fileText);
    if (!format.problem.empty()) {
      unkept->wholeDocument = format.problem;
      unkept->count = int(format.rows);
      unkept->byReason[format.key] = int(format.rows);
      return rows;
    }
  }
  size_t kept = 0;
  // One row at a time, so that a row that is dropped is never held.
  forEachPiece(fileText, [&](int line, std::string_view text) {
    ChatRow row;
    row.line = line;
    row.text = std::string(text);
    parse(row);
    if (unkept && !row.usable() && kept >= kKeptBadRows) {
      ++unkept->count;
      ++unkept->byReason[row.problem];
      for (const auto& m : row.messages) ++unkept->roles[m.role];
      unkept->maxChars = std::max(unkept->maxChars, codePoints(row.text));
      return;
    }
    if (!row.usable()) ++kept;
    rows.push_back(std::move(row));
  });
  return rows;
}

std::vector<ChatRow> readChatFile(const std::filesystem::path& file, UnkeptRows* unkept) {
  return readChatRows(base::readFile(file, kMaxChatFileBytes), unkept);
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
