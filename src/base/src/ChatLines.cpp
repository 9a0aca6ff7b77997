#include "base/ChatLines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"

namespace base::chat {
namespace fs = std::filesystem;

std::string readText(const fs::path& path) { return readFile(path); }

namespace {

// The length of the space character `piece` holds at `i`: a space, a tab,
// or a Unicode space that shows as one (no-break, ideographic, the typeset
// widths, a byte order mark); 0 for anything else.
size_t spaceAt(std::string_view piece, size_t i) {
  if (piece[i] == ' ' || piece[i] == '\t') return 1;
  static constexpr std::string_view kSpaces[] = {
      "\xC2\xA0",      "\xE3\x80\x80", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xEF\xBB\xBF", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A"};
  for (std::string_view space : kSpaces)
    if (piece.substr(i, space.size()) == space) return space.size();
  return 0;
}

}  // namespace

bool isBlank(std::string_view piece) {
  for (size_t i = 0; i < piece.size();) {
    const size_t n = spaceAt(piece, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r' && c != '\v' && c != '\f') continue;
    if (!isBlank(text.substr(start, i - start))) lines.push_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (!isBlank(text.substr(start))) lines.push_back(text.substr(start));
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

namespace {

std::string rowsWord(size_t rows) {
  return rows == 0 ? "no rows" : rows == 1 ? "one row" : std::to_string(rows) + " rows";
}

// What a document that is not one row holds, as far as it can be seen: the
// rows of a list, or of the first member of an object that is a list of
// objects ({"rows": [...]}); empty when nothing in it looks like rows.
std::string documentHolding(const nlohmann::json& document) {
  if (document.is_array()) return " holding " + rowsWord(document.size());
  for (const auto& [key, value] : document.items()) {
    if (!value.is_array() || value.empty() ||
        !std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_object(); }))
      continue;
    return " holding " + rowsWord(value.size()) + " in its \"" + nameForMessage(key) + "\" list";
  }
  return {};
}

}  // namespace

std::string wholeDocumentProblem(std::string_view text) {
  // Cheap for JSON Lines: the parser stops where the first row ends and the
  // next begins.
  const nlohmann::json document = parseJsonDocument(text, /*allowExceptions=*/false);
  if (document.is_discarded() || !(document.is_array() || document.is_object())) return {};
  std::string holding;
  if (document.is_array() || !document.contains("messages")) {
    // A list, or an object that wraps the rows, even on one line: its rows
    // are inside it, not on lines of their own.
    holding = documentHolding(document);
    if (holding.empty() && document.is_object() && splitLines(text).size() == 1) return {};
  } else if (splitLines(text).size() > 1) {
    holding = " holding one row";  // one row spread over several lines
  } else {
    return {};
  }
  return "This file is one JSON document" + holding +
         ", and the check reads one example per line (JSON Lines), so each row has to stand on a line of its own.";
}

namespace {

constexpr std::string_view kChatRow =
    "each line must be a chat row, {\"messages\": [{\"role\": \"user\", …}, {\"role\": \"assistant\", …}]}";

// The rows of UTF-16 text, as splitLines counts them: pieces between line
// breaks that hold more than spaces and tabs.
size_t utf16Rows(std::string_view text, bool bigEndian, size_t start) {
  size_t rows = 0;
  bool content = false;
  for (size_t i = start; i + 1 < text.size(); i += 2) {
    const auto hi = static_cast<unsigned char>(text[bigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(text[bigEndian ? i + 1 : i]);
    const unsigned unit = hi << 8 | lo;
    if (unit == '\n' || unit == '\r' || unit == '\v' || unit == '\f') {
      rows += content;
      content = false;
    } else if (unit != ' ' && unit != '\t') {
      content = true;
    }
  }
  return rows + content;
}

// "\"instruction\", \"input\" and \"output\"": the keys of `names` the row has.
std::string keysHeld(const nlohmann::json& row, std::initializer_list<const char*> names) {
  std::vector<std::string> held;
  for (const char* name : names)
    if (row.contains(name)) held.push_back(std::string("\"") + name + "\"");
  std::string out;
  for (size_t i = 0; i < held.size(); ++i)
    out += (i == 0 ? "" : i + 1 == held.size() ? " and " : ", ") + held[i];
  return out;
}

}  // namespace

FileFormat fileFormat(std::string_view text) {
  FileFormat f;
  auto whole = [&f](std::string problem, std::string key, size_t rows) {
    f.problem = std::move(problem);
    f.key = std::move(key);
    f.rows = rows;
    return f;
  };
  // Compressed files by their magic numbers.
  static constexpr std::pair<std::string_view, std::string_view> kCompressed[] = {
      {"\x1f\x8b", "gzip"}, {"PK\x03\x04", "zip"}, {{"\xfd" "7zXZ\0", 6}, "xz"},
      {"\x28\xb5\x2f\xfd", "zstd"}};
  const bool bzip2 = text.size() > 3 && text.starts_with("BZh") && text[3] >= '1' && text[3] <= '9';
  if (bzip2) return whole("This file is compressed (bzip2): unpack it first.", "compressed", 1);
  for (const auto& [magic, name] : kCompressed)
    if (text.starts_with(magic))
      return whole("This file is compressed (" + std::string(name) + "): unpack it first.", "compressed", 1);
  if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff"))
    return whole("This file is UTF-16 text: save it as UTF-8.", "utf16", utf16Rows(text, text[0] == '\xfe', 2));
  // UTF-16 without a byte order mark: text whose every other byte is NUL,
  // the high bytes of ASCII characters such as the "{" a row starts with.
  if (text.size() >= 4 && text[0] != '\0' && text[1] == '\0' && text[3] == '\0')
    return whole("This file is UTF-16 text: save it as UTF-8.", "utf16", utf16Rows(text, false, 0));
  if (text.size() >= 4 && text[0] == '\0' && text[1] != '\0' && text[2] == '\0')
    return whole("This file is UTF-16 text: save it as UTF-8.", "utf16", utf16Rows(text, true, 0));
  const std::vector<std::string_view> lines = splitLines(text);
  if (lines.empty()) return f;
  // A file with any line meant as a chat row is chat rows, its other lines
  // the check's to name one by one.
  for (std::string_view line : lines) {
    const RowReading r = readRow(line);
    if (r.hasMessages || r.problem == "bad_message" || r.problem == "too_many_turns" || r.problem == "not_utf8")
      return f;
  }
  // Judged by its first line: the rows of one file share a shape.
  const nlohmann::json first = nlohmann::json::parse(lines.front(), nullptr, /*allow_exceptions=*/false);
  std::string held;
  if (first.is_object()) {
    if (first.contains("instruction") || (first.contains("output") && first.contains("input")))
      held = keysHeld(first, {"instruction", "input", "output"});
    else if (first.contains("prompt") && first.contains("completion"))
      held = keysHeld(first, {"prompt", "completion"});
    else if (first.contains("conversations"))
      held = "\"conversations\" (with \"from\" and \"value\" in each turn)";
    if (held.empty()) return f;
    return whole("These rows hold " + held + ": " + std::string(kChatRow) + ".", "other_format", lines.size());
  }
  const std::string_view head = lines.front();
  if (first.is_discarded() && !head.starts_with("{") && !head.starts_with("[") &&
      head.find_first_of(",;\t") != std::string_view::npos) {
    // A header line names the columns; the rows are the lines under it.
    // Columns split by tabs rather than commas are tab-separated text.
    const bool tabs = head.find('\t') != std::string_view::npos && head.find_first_of(",;") == std::string_view::npos;
    return whole(std::string("This file looks like ") +
                     (tabs ? "tab-separated text (TSV): " : "comma-separated text (CSV): ") + std::string(kChatRow) +
                     ".",
                 "other_format", lines.size() > 1 ? lines.size() - 1 : 1);
  }
  return f;
}

FileFormat judgeFile(std::string_view text) {
  FileFormat f = fileFormat(text);
  // Compressed and UTF-16 files are no JSON document to look into.
  if (f.key == "compressed" || f.key == "utf16") return f;
  if (std::string document = wholeDocumentProblem(text); !document.empty()) return {document, "json_document", 1};
  return f;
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

const Message* ParsedRow::answer() const { return last("assistant"); }

const Message* ParsedRow::question() const {
  const Message* answerTurn = answer();
  const Message* asked = nullptr;
  for (const Message& m : messages) {
    if (&m == answerTurn) break;
    if (m.role == "user") asked = &m;
  }
  return asked;
}

std::vector<Message> ParsedRow::context() const {
  const Message* answerTurn = answer();
  std::vector<Message> before;
  for (const Message& m : messages) {
    if (&m == answerTurn) break;
    before.push_back(m);
  }
  return before;
}

std::vector<Message> ParsedRow::earlier() const {
  const Message* asked = question();
  std::vector<Message> before;
  for (const Message& m : messages) {
    if (&m == asked) break;
    if (m.role != "system") before.push_back(m);
  }
  return asked ? before : std::vector<Message>();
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
    // A tool call carries its call in "tool_calls", which a row cannot train on.
    if ((content == m.end() || content->is_null()) && m.contains("tool_calls"))
      return fail("bad_message", "message " + std::to_string(index) +
                                     " is a tool call (\"tool_calls\") with no text \"content\"; a row trains on "
                                     "text turns only");
    if (content == m.end() || content->is_null())
      return fail("bad_message", "message " + std::to_string(index) + " has no text \"content\"");
    // Content written as a list of parts (or any other value) is there, but
    // a row trains on text.
    if (!content->is_string())
      return fail("bad_message", "message " + std::to_string(index) + " has " +
                                     (content->is_array() ? "a list of parts" : content->is_object() ? "an object" : content->is_number() ? "a number" : "true or false") +
                                     " as its \"content\"; a message's content must be text");
    r.weighted |= m.contains("weight");
    r.row.messages.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  r.hasMessages = true;
  {
    const std::string* previous = nullptr;
    for (const auto& m : r.row.messages) {
      if (m.role == "system") continue;
      if (previous && *previous == *m.role && (*previous == "user" || *previous == "assistant")) r.outOfOrder = true;
      previous = &*m.role;
    }
  }
  index = 0;
  for (const auto& m : r.row.messages) {
    ++index;
    if (m.role != "system" && m.role != "user" && m.role != "assistant")
      return fail("unknown_role", "message " + std::to_string(index) + " has the role \"" + nameForMessage(*m.role) +
                                      "\" (expected system, user or assistant)");
  }
  if (!r.row.first("user")) return fail("missing_user", "has no user turn");
  const Message* answer = r.row.answer();
  if (!answer) return fail("missing_assistant", "has no assistant turn");
  if (!r.row.question()) return fail("missing_user", "has no user turn before its last assistant turn");
  // Every assistant turn is trained on, so an empty one teaches an empty reply.
  for (const Message& m : r.row.messages)
    if (m.role == "assistant" && m.content->empty()) return fail("empty_answer", "has an empty assistant turn");
  return r;
}

namespace {

// Past the JSON string that starts at `i` (a '"'), escapes included.
size_t skipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the JSON value that starts at `i`.
size_t skipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skipString(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !isJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// The text of the value of the top-level key `key` of a line that parsed as
// one JSON object, exactly as the line writes it.
std::optional<std::string_view> memberText(std::string_view line, std::string_view key) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < line.size() && isJsonSpace(line[i])) ++i;
  };
  skipSpace();
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  ++i;
  while (i < line.size()) {
    skipSpace();
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    const size_t keyEnd = skipString(line, i);
    const nlohmann::json name = nlohmann::json::parse(line.substr(i, keyEnd - i), nullptr, false);
    i = keyEnd;
    skipSpace();
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    const size_t start = i;
    i = skipValue(line, i);
    if (name.is_string() && name.get<std::string>() == key) return line.substr(start, i - start);
    skipSpace();
    if (i >= line.size() || line[i] != ',') return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

HeldOutReading readHeldOutShape(std::string_view line) {
  HeldOutReading r;
  static_cast<RowReading&>(r) = readRow(line);
  r.kind = "held-out";
  // Read as JSON already (no NUL, no key twice): only the shape differs.
  if (r.problem != "no_messages") return r;
  // Ordered: the expected answer is the record as the file writes it, its
  // keys in their order, not re-sorted.
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  auto text = value.find("text");
  auto expected = value.find("expected");
  if (text == value.end() || !text->is_string() || expected == value.end() || !expected->is_object()) return r;
  auto category = value.find("category");
  r.kind = category != value.end() && category->is_string() ? category->get<std::string>() : "unknown";
  r.flat = true;
  // The expected answer is the record as the file writes it, its spaces and
  // key order kept, so that held-out loss measures the text the file holds.
  const std::optional<std::string_view> written = memberText(line, "expected");
  r.row.messages = {{"user", text->get<std::string>()},
                    {"assistant", written ? std::string(*written) : expected->dump()}};
  r.hasMessages = true;
  r.problem.clear();
  r.detail.clear();
  return r;
}

}  // namespace

HeldOutReading readHeldOutRow(std::string_view line, const ModelRowCheck& model) {
  HeldOutReading r = readHeldOutShape(line);
  if (!r.usable() || !model) return r;
  if (std::optional<ModelRefusal> refusal = model(r.row)) {
    r.modelRefuses = true;
    r.problem = std::move(refusal->problem);
    r.detail = std::move(refusal->detail);
  }
  return r;
}

std::vector<Message> AskedRow::messages() const {
  std::vector<Message> all;
  if (!system.empty()) all.push_back({"system", system});
  all.insert(all.end(), earlier.begin(), earlier.end());
  all.push_back({"user", question});
  all.push_back({"assistant", expected});
  return all;
}

std::string AskedRow::chatLine() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Message& m : messages()) list.push_back({{"role", *m.role}, {"content", *m.content}});
  return nlohmann::ordered_json{{"messages", std::move(list)}}.dump();
}

std::string promptKey(const std::vector<Message>& earlier, std::string_view question) {
  nlohmann::json key = nlohmann::json::array();
  for (const Message& m : earlier) key.push_back({m.role.value_or(""), m.content.value_or("")});
  key.push_back(std::string(question));
  return key.dump();
}

std::string AskedRow::promptKey() const { return chat::promptKey(earlier, question); }

std::optional<AskedRow> askedRow(const ParsedRow& row, std::string_view instruction) {
  const Message* answer = row.answer();
  const Message* question = row.question();
  if (!answer || !question || !answer->content || !question->content) return std::nullopt;
  AskedRow asked;
  const Message* own = row.first("system");
  asked.system = own && own->content ? *own->content : std::string(instruction);
  asked.earlier = row.earlier();
  asked.question = *question->content;
  asked.expected = *answer->content;
  return asked;
}

std::optional<ParsedRow> parseLine(std::string_view line) {
  RowReading r = readRow(line);
  if (!r.usable()) return std::nullopt;
  return std::move(r.row);
}

std::optional<std::string> trainedPromptKey(std::string_view line) {
  const std::optional<ParsedRow> row = parseLine(line);
  if (!row) return std::nullopt;
  const std::optional<AskedRow> asked = askedRow(*row, "");
  if (!asked) return std::nullopt;
  return asked->promptKey();
}

}  // namespace base::chat
