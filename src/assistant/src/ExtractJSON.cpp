/*
 * Cuts the first brace-delimited object out of a reply that may surround it with prose or a code
 * fence. It only balances braces outside strings and does not check the syntax, so the result may
 * still fail to parse.
 */
#include "assistant/CriticPrompt.h"
#include "assistant/Text.h"

#include <vector>

namespace assistant::CriticPrompt {

namespace {
bool startsWithFence(std::string_view line) { return line.substr(0, 3) == "```"; }

std::string withoutFence(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);
  std::string out;
  // Starts at 1 to skip the opening fence along with any language tag on it. If no closing fence
  // follows, everything to the end is kept.
  for (size_t i = 1; i < lines.size() && !startsWithFence(lines[i]); ++i) {
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return out;
}
}  // namespace

std::string extractJSON(std::string_view reply) {
  std::string text = text::trimmed(reply);
  if (startsWithFence(text)) text = withoutFence(text);
  size_t open = text.find('{');
  if (open == std::string::npos) return text;
  int depth = 0;
  bool inString = false, escaped = false;
  // Every delimiter is ASCII, so scanning bytes never splits a character.
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && inString) {
      escaped = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (inString) {
      continue;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The brace that closes the first one ends the object. In {"a":"}"} the inner brace lies
      // inside a string and is not counted.
      if (depth == 1) return text.substr(open, i - open + 1);
      --depth;
    }
  }
  // The object was never closed, as in a reply cut short: the rest is returned as it stands.
  return text.substr(open);
}

}  // namespace assistant::CriticPrompt
