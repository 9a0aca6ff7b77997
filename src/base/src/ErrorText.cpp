#include "base/ErrorText.h"

#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "base/JsonProblem.h"
#include "base/Utf8.h"

namespace base {
namespace fs = std::filesystem;

std::string pathForMessage(const fs::path& path) {
  const std::string& text = path.native();
  constexpr size_t kShown = 160;
  if (text.size() <= kShown) return toValidUtf8(text);
  // Cut on whole UTF-8 sequences so the message stays valid text.
  size_t head = 100, tail = text.size() - 50;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  return toValidUtf8(text.substr(0, head)) + "…" + toValidUtf8(text.substr(tail)) + " (a path of " +
         std::to_string(text.size()) + " characters)";
}

bool isHiddenCharacter(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F ||
         c == 0x1160 || c == 0x1680 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180E) ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
         c == 0x3000 || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool isMisleadingCharacter(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x61C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0xE0000 && c <= 0xE0FFF && !(c >= 0xE0020 && c <= 0xE007F) && !(c >= 0xE0100 && c <= 0xE01EF));
}

namespace {

// Characters that belong to the one before them: variation selectors (the
// emoji form of "❤"), the grapheme joiner, the tags of a flag.
bool extendsPrevious(char32_t c) {
  return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) ||
         c == 0x180F || c == 0x34F || (c >= 0xE0020 && c <= 0xE007F);
}

// The joiners of emoji sequences and of some scripts' letters.
bool joins(char32_t c) { return c == 0x200C || c == 0x200D; }

struct Character {
  size_t start, end;  // bytes of the text; end == start + 1 for a byte that is not UTF-8
  char32_t c;
  bool valid;
};

void appendEscape(std::string& shown, char32_t c) {
  switch (c) {
    case '\b': shown += "\\b"; return;
    case '\t': shown += "\\t"; return;
    case '\n': shown += "\\n"; return;
    case '\f': shown += "\\f"; return;
    case '\r': shown += "\\r"; return;
    default: break;
  }
  char escape[16];
  std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08X" : "\\u%04X", unsigned(c));
  shown += escape;
}

// The quoting of both forms: `name` escapes every hidden character; a value
// only those that mislead where they stand.
std::string quoted(std::string_view text, size_t limit, bool name) {
  std::vector<Character> chars;
  size_t pos = 0;
  while (pos < text.size() && chars.size() < limit) {
    if (utf8SequenceLength(text, pos) == 0) {
      chars.push_back({pos, pos + 1, 0, false});
      ++pos;
      continue;
    }
    const size_t start = pos;
    const char32_t c = utf8::next(text, pos);
    chars.push_back({start, pos, c, true});
  }
  const bool cut = pos < text.size();
  // Whether a character that shows comes after the part quoted.
  bool showsAfter = false;
  for (size_t rest = pos; cut && !showsAfter && rest < text.size();) {
    if (utf8SequenceLength(text, rest) == 0) {
      showsAfter = true;
      break;
    }
    showsAfter = !isHiddenCharacter(utf8::next(text, rest));
  }
  auto shows = [&](size_t i) { return !chars[i].valid || !isHiddenCharacter(chars[i].c); };
  // written[i]: the character stands as it is in the message.
  std::vector<bool> written(chars.size());
  std::vector<bool> showsBefore(chars.size()), showsLater(chars.size());
  for (size_t i = 0, seen = 0; i < chars.size(); ++i) {
    showsBefore[i] = seen > 0;
    if (shows(i)) ++seen;
  }
  for (size_t i = chars.size(), seen = showsAfter; i-- > 0;) {
    showsLater[i] = seen > 0;
    if (shows(i)) ++seen;
  }
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].c;
    if (shows(i)) {
      written[i] = true;
    } else if (name || isMisleadingCharacter(c)) {
      written[i] = false;
    } else if (extendsPrevious(c)) {
      written[i] = i > 0 && written[i - 1];
    } else if (joins(c)) {
      written[i] = i > 0 && written[i - 1] && i + 1 < chars.size() && shows(i + 1);
    } else {
      // A blank or an invisible character between words is text as written;
      // at either end (or alone) it makes the text look like another.
      written[i] = showsBefore[i] && showsLater[i];
    }
  }
  std::string shown;
  for (size_t i = 0; i < chars.size(); ++i) {
    const Character& ch = chars[i];
    if (!ch.valid)
      shown += utf8::printable(text.substr(ch.start, 1));
    else if (written[i])
      shown.append(text.substr(ch.start, ch.end - ch.start));
    else
      appendEscape(shown, ch.c);
  }
  if (cut) shown += "…";
  return shown;
}

}  // namespace

std::string textForMessage(std::string_view text, size_t limit) { return quoted(text, limit, false); }

std::string nameForMessage(std::string_view text, size_t limit) { return quoted(text, limit, true); }

std::optional<std::string> pathLengthProblem(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() > kMaxPathCharacters)
    return "is " + std::to_string(text.size()) + " characters long; this system takes paths of at most " +
           std::to_string(kMaxPathCharacters) + " characters";
  for (const auto& part : path)
    if (part.native().size() > kMaxNameCharacters)
      return "holds a name of " + std::to_string(part.native().size()) +
             " characters; this system takes names of at most " + std::to_string(kMaxNameCharacters) + " characters";
  return std::nullopt;
}

namespace {

// "filesystem error: cannot create directories: File name too long [p]" ->
// "cannot create directories <p>: File name too long", the path shortened.
std::string fileSystemText(const fs::filesystem_error& e) {
  std::string_view what = e.what();
  constexpr std::string_view prefix = "filesystem error: ";
  if (what.substr(0, prefix.size()) == prefix) what.remove_prefix(prefix.size());
  if (auto bracket = what.find(" ["); bracket != std::string_view::npos) what = what.substr(0, bracket);
  // What was done comes before the reason, which is the error code's text.
  std::string reason = e.code().message();
  std::string action(what);
  if (action.size() > reason.size() + 2 && action.compare(action.size() - reason.size(), reason.size(), reason) == 0)
    action.resize(action.size() - reason.size() - 2);
  std::string paths;
  if (!e.path1().empty()) paths += " " + pathForMessage(e.path1());
  if (!e.path2().empty()) paths += " and " + pathForMessage(e.path2());
  return toValidUtf8(action) + paths + ": " + reason;
}

}  // namespace

std::string errorText(const std::exception& error) {
  if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error)) return fileSystemText(*fsError);
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "there was not enough memory";
  if (isJsonParseFailure(error.what())) return notValidJson(error.what());
  std::string text = jsonErrorText(error.what());
  // A tensor library's text carries a backtrace after its first line.
  if (auto raised = text.find("\nException raised from"); raised != std::string::npos) text.resize(raised);
  if (text.rfind("std::", 0) == 0) return "an internal error (" + text.substr(5) + ")";
  return text;
}

}  // namespace base
