#include "assistant/ServerText.h"

#include <vector>

#include "base/Utf8.h"

namespace assistant {

namespace {

constexpr char32_t kEscape = 0x1B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kControlSequence = 0x9B;   // the one-character form of ESC [
constexpr char32_t kStringTerminator = 0x9C;  // the one-character form of ESC backslash

// The commands that carry a text up to a terminator: device control, start
// of string, operating system command, privacy message, application program
// command (ESC P, X, ], ^, _ and their one-character forms).
bool opensString(char32_t c) {
  return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_' || c == 0x90 || c == 0x98 || c == 0x9D ||
         c == 0x9E || c == 0x9F;
}

// Past the parameters, intermediates and final byte of a control sequence
// whose introducer ends just before `pos`.
size_t skipControlSequence(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c <= 0x3F) {
      ++pos;  // parameters and intermediates
    } else {
      if (c >= 0x40 && c <= 0x7E) ++pos;  // the final byte
      break;
    }
  }
  return pos;
}

// Past the terminator (BEL, ESC backslash or ST) of a command string that
// starts at `pos`; the whole rest when none comes.
size_t skipCommandString(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    char32_t c = base::utf8::next(text, pos);
    if (c == kBell || c == kStringTerminator) break;
    if (c == kEscape) {
      if (pos < text.size() && text[pos] == '\\') ++pos;
      break;
    }
  }
  return pos;
}

// Past an escape sequence whose ESC ends just before `pos`.
size_t skipEscape(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  size_t at = pos;
  char32_t c = base::utf8::next(text, at);
  if (c == '[') return skipControlSequence(text, at);
  if (opensString(c)) return skipCommandString(text, at);
  // Any other escape: intermediates, then one final character.
  pos = at;
  while (c >= 0x20 && c <= 0x2F && pos < text.size()) c = base::utf8::next(text, pos);
  return pos;
}

}  // namespace

std::string serverText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4) + 3);
  size_t kept = 0, pos = 0;
  while (pos < text.size()) {
    char32_t c = base::utf8::next(text, pos);  // ill-formed bytes read as U+FFFD
    if (c == kEscape) {
      pos = skipEscape(text, pos);
      continue;
    }
    if (c == kControlSequence) {
      pos = skipControlSequence(text, pos);
      continue;
    }
    if (opensString(c) && c >= 0x80) {
      pos = skipCommandString(text, pos);
      continue;
    }
    if (c == '\t') c = ' ';
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
    if (kept == limit) {
      out += "\u2026";
      return out;
    }
    base::utf8::append(out, c);
    ++kept;
  }
  return out;
}

void boundServerTexts(nlohmann::json& value, size_t limit) {
  // A loop over a list of the values still to visit: how deep a reply nests
  // is checked elsewhere, but nothing here needs to recurse.
  std::vector<nlohmann::json*> open{&value};
  while (!open.empty()) {
    nlohmann::json* v = open.back();
    open.pop_back();
    if (v->is_string()) {
      *v = serverText(v->get_ref<const std::string&>(), limit);
    } else if (v->is_structured()) {
      for (auto& child : *v) open.push_back(&child);
    }
  }
}

}  // namespace assistant
