/*
 * Turns a toml++ parse error into one message: the position, the key found there and the cause in
 * plain words. tomlProblem joins the parts; tomlKeyAt finds the key by scanning the document's
 * lines itself, since a failed parse leaves no table to ask, and whatIsWrong recognises causes by
 * the wording of the parser's description. That second half depends on the library's phrases, and
 * a phrase it does not know ends in a general sentence. The helpers that return views cut them
 * from the caller's text, which has to outlive them.
 */
#include "TomlProblem.h"

#include <cctype>
#include <vector>

#include "base/ErrorText.h"
#include "base/Utf8.h"

namespace coretool {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A carriage return is taken off the end only, where a \r\n line leaves it after the split at the
// line feed.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Text after the last line feed counts as a line even when empty, so "a\n" gives "a" and "", and
// empty text gives one empty line. An error placed just past the final line feed thus still has a
// line.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// A header line's section name ("[train]" -> "train", "[[field]]" -> "field").
std::string_view headerName(std::string_view line) {
  line = trimmed(line);
  if (line.empty() || line.front() != '[') return {};
  const bool array = line.size() > 1 && line[1] == '[';
  line.remove_prefix(array ? 2 : 1);
  // The name ends at the first closing bracket, so "field]]" is cut to "field". An empty result
  // also stands for "not a header", which is how callers read it.
  const size_t close = line.find(']');
  return close == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, close));
}

// The parser's names of what it read, as a reader says them.
std::string thingWords(std::string_view thing) {
  if (thing == "string" || thing == "literal string" || thing == "multi-line string" || thing == "multi-line literal string")
    return "a text value";
  if (thing == "key-value pair") return "a key and its value";
  if (thing == "table header" || thing == "array-of-tables header") return "a section header";
  if (thing == "array") return "a list";
  if (thing == "inline table") return "an inline table";
  if (thing == "root table") return "the file";
  if (thing == "floating-point" || thing == "decimal integer" || thing == "hexadecimal integer" ||
      thing == "octal integer" || thing == "binary integer" || thing == "integer")
    return "a number";
  if (thing == "boolean") return "a true or false value";
  if (thing == "date-time" || thing == "date" || thing == "time") return "a date or time";
  if (thing == "value") return "a value";
  if (thing == "key" || thing == "bare key" || thing == "quoted key") return "a key";
  return "the file";
}

// "saw '\n'" and the like: what the parser found, as a reader sees it.
std::string foundWords(std::string_view detail) {
  std::string out;
  size_t pos = 0;
  while (pos < detail.size()) {
    const size_t saw = detail.find("saw '", pos);
    if (saw == std::string_view::npos) {
      out += detail.substr(pos);
      break;
    }
    out += detail.substr(pos, saw - pos);
    // The opening phrase "saw '" is five characters long, so this is the first one after the
    // quote.
    const size_t from = saw + 5;
    size_t close = detail.find('\'', from);
    // The character may itself be a quote: "saw '''".
    if (close == from && from + 1 < detail.size() && detail[from + 1] == '\'') close = from + 1;
    if (close == std::string_view::npos) close = detail.size();
    std::string_view what = detail.substr(from, close - from);
    while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.remove_suffix(1);
    if (what.empty() || what == "\\n" || what == "\\r") out += "found the end of the line";
    else out += "found '" + base::textForMessage(what, 20) + "'";
    // With no closing quote, close is the length of the text and pos lands one past it, which ends
    // the loop.
    pos = close + 1;
  }
  return out;
}

std::string whatIsWrong(std::string_view description) {
  if (description.find("invalid utf-8") != std::string_view::npos || description.find("invalid UTF-8") != std::string_view::npos)
    return "the file holds bytes that are not UTF-8 text";
  std::string_view thing, detail = description;
  constexpr std::string_view whileParsing = "Error while parsing ";
  if (startsWith(description, whileParsing)) {
    // "Error while parsing key-value pair: expected x" splits into the thing "key-value pair" and
    // the detail "expected x". Without this opening, thing stays empty and the whole description
    // is the detail.
    description.remove_prefix(whileParsing.size());
    const size_t colon = description.find(": ");
    thing = description.substr(0, colon);
    detail = colon == std::string_view::npos ? std::string_view() : description.substr(colon + 2);
  }
  // The checks run from particular phrases to general ones. The later test for a boolean or value
  // looks mostly at the thing being parsed, so placed earlier it would hide causes such as nesting
  // depth.
  if (constexpr std::string_view depth = "exceeded maximum nested value depth of "; startsWith(detail, depth)) {
    std::string_view n = detail.substr(depth.size());
    size_t digits = 0;
    while (digits < n.size() && std::isdigit(static_cast<unsigned char>(n[digits]))) ++digits;
    return "values are nested more than " + std::string(n.substr(0, digits)) + " deep";
  }
  if (detail.find("control characters other than TAB") != std::string_view::npos)
    return "a text value is not closed on its line or holds a control character: end it with its quote on the "
           "same line, and write control characters as escapes such as \\n";
  if (detail.find("encountered end-of-file") != std::string_view::npos)
    return "the file ends inside " + thingWords(thing) + ": it is cut short or a closing bracket or quote is missing";
  if (constexpr std::string_view redefine = "cannot redefine existing "; startsWith(detail, redefine)) {
    // The name is what follows the first quote, less a quote at the very end: "string 'lr'" gives
    // lr.
    std::string_view rest = detail.substr(redefine.size());
    const size_t quote = rest.find('\'');
    std::string name = quote == std::string_view::npos ? std::string() : std::string(rest.substr(quote + 1));
    if (!name.empty() && name.back() == '\'') name.pop_back();
    name = base::nameForMessage(name);
    if (thing == "table header") return "the section [" + name + "] is given twice";
    return "\"" + name + "\" is given twice";
  }
  if (detail.find("is not representable in 64 bits") != std::string_view::npos)
    return "the whole number " + base::textForMessage(detail.substr(0, detail.find(" is not")), 40) +
           " is too large to read";
  // A carriage return ends a line only together with the line feed after it.
  if (startsWith(detail, "expected '\\n' after '\\r'"))
    return "a carriage return (\\r) stands alone: a line ends with \\n or \\r\\n";
  if (thing == "boolean" || (thing == "value" && startsWith(detail, "expected")) ||
      detail == "could not determine value type")
    return "unexpected text; a value is a number, text in quotes, true, false, a date, a list or an inline table";
  if (detail.empty()) return "the file is not valid TOML here";
  std::string words = foundWords(detail);
  // Only the first occurrence of each grammar term is replaced, and a text without the term stays
  // as it is.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"keys, tables, whitespace or comments", "a key, a section header or a comment"},
                          {"value-terminator", "the end of the value"}})
    if (size_t at = words.find(from); at != std::string::npos) words.replace(at, from.size(), to);
  return "in " + thingWords(thing) + ": " + base::utf8::printable(words);
}

}  // namespace

std::string tomlKeyAt(std::string_view text, size_t line) {
  const auto lines = linesOf(text);
  // Lines count from 1, as the parser reports them; a number outside the text gives an empty
  // answer.
  if (line < 1 || line > lines.size()) return {};
  const std::string_view here = trimmed(lines[line - 1]);
  if (std::string_view name = headerName(here); !name.empty())
    return "[" + base::nameForMessage(name) + "]";
  std::string_view section;
  for (size_t i = line - 1; i-- > 0;)
    if (std::string_view name = headerName(lines[i]); !name.empty()) {
      section = name;
      break;
    }
  std::string key;
  if (const size_t equals = here.find('='); equals != std::string_view::npos && !here.empty() && here.front() != '#') {
    std::string_view k = trimmed(here.substr(0, equals));
    // An equals sign may belong to a value that runs over several lines, as in "a=b", inside a
    // list. The part before it then holds a quote or bracket and is not taken for a key; quoted
    // keys are left out by the same test.
    if (!k.empty() && k.find_first_of("\"'[{") == std::string_view::npos) key = base::nameForMessage(k);
  }
  if (key.empty()) return {};
  return section.empty() ? key : "[" + base::nameForMessage(section) + "] " + key;
}

std::string tomlProblem(const toml::parse_error& error, std::string_view text) {
  const auto& begin = error.source().begin;
  std::string where = "line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
  if (std::string key = tomlKeyAt(text, begin.line); !key.empty()) where += " (" + key + ")";
  return where + ": " + whatIsWrong(error.description());
}

}  // namespace coretool
