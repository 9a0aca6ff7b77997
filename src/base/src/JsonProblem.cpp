/*
 * Parses JSON documents and turns the parser's exception text into sentences for a reader. Parsing
 * goes through parseDocument, which also refuses a NUL after the document, with an error worded
 * like the parser's own. On the reporting side, notValidJson calls jsonProblem, which strips the
 * exception's prefix, works out the position, asks keyPathAt for the key around it and lets
 * whatIsWrong explain the rest. All of this matches on the wording of nlohmann's messages, so a
 * change in that wording changes the results.
 */
#include "base/JsonProblem.h"

#include <algorithm>
#include <vector>

#include "base/ErrorText.h"
#include "base/Utf8.h"

namespace base {

namespace {

// Left open after the name so that every parse_error number matches, while the overflow is matched
// with its number, since other out_of_range errors do not come from parsing.
constexpr std::string_view kParseError = "[json.exception.parse_error";
constexpr std::string_view kOverflow = "[json.exception.out_of_range.406]";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The parser's names of what it found or wanted, as a reader says them.
std::string tokenWords(std::string_view name) {
  if (name == "string literal") return "text in double quotes";
  if (name == "number literal") return "a number";
  if (name == "true literal") return "true";
  if (name == "false literal") return "false";
  if (name == "null literal") return "null";
  if (name == "end of input" || name == "<end of input>") return "the end of the text";
  if (name == "'[', '{', or a literal") return "a value";
  // Other names pass unchanged; punctuation such as '}' already comes in quotes.
  return std::string(name);
}

// The key being read at `end`: the keys of the objects and the indexes of
// the lists around that point ("model.vocab", "messages[2].content").
std::string keyPathAt(std::string_view text, size_t end) {
  // One frame stands for each container still open. The key stays until the next one is read, so
  // it names the value being parsed; expectKey tells whether the next string is a key or a value.
  struct Frame {
    bool object;
    std::string key;
    size_t index = 0;
    bool expectKey = true;
  };
  std::vector<Frame> stack;
  // An error at the end of input can point past the last byte.
  end = std::min(end, text.size());
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == '"') {
      std::string s;
      size_t j = i + 1;
      while (j < end && text[j] != '"') {
        // Steps over the backslash so that an escaped quote does not end the string. Escapes are
        // not decoded: \n adds a plain n to the key.
        if (text[j] == '\\' && j + 1 < end) ++j;
        s += text[j++];
      }
      if (!stack.empty() && stack.back().object && stack.back().expectKey) {
        stack.back().key = std::move(s);
        stack.back().expectKey = false;
      }
      i = j;
      continue;
    }
    if (c == '{' || c == '[') {
      // A container nested deeper than any document holds is no key path.
      if (stack.size() > 64) return {};
      stack.push_back({c == '{', {}});
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      // In {"messages":[{},{},{"content": the two commas reach the list's frame, as the inner
      // objects are already popped, and its index becomes 2: the path is messages[2].content.
      if (stack.back().object) stack.back().expectKey = true;
      else ++stack.back().index;
    } else if (c == ':' && !stack.empty() && stack.back().object) {
      stack.back().expectKey = false;
    }
  }
  std::string path;
  for (const Frame& f : stack) {
    // An object whose key has not been read adds nothing, and a list at the top starts the path
    // without a dot.
    if (!f.object) path += "[" + std::to_string(f.index) + "]";
    else if (!f.key.empty()) path += (path.empty() ? "" : ".") + f.key;
  }
  return path;
}

// What is wrong, from the parser's words after its position.
std::string whatIsWrong(std::string_view message) {
  // A typical message is "syntax error while parsing object separator - unexpected number literal;
  // expected ':'". The part before the dash becomes the context, and what follows is split into
  // complaint, last read bytes and expected token.
  std::string_view context;
  constexpr std::string_view syntax = "syntax error while parsing ";
  if (startsWith(message, syntax)) {
    message.remove_prefix(syntax.size());
    const size_t dash = message.find(" - ");
    context = message.substr(0, dash);
    message = dash == std::string_view::npos ? std::string_view() : message.substr(dash + 3);
  }
  // The bytes the parser read last, quoted: any bytes at all, as long as the token.
  std::string_view lastRead, expected;
  constexpr std::string_view lastReadMark = "; last read: '";
  // Looked for before a bare "; expected ", because a complaint about a number can itself hold
  // those words.
  if (size_t open = message.find(lastReadMark); open != std::string_view::npos) {
    const size_t from = open + lastReadMark.size();
    // Searched from the back, since the quoted bytes may contain the same mark; the parser's own
    // comes last. The 12 is the mark's length.
    size_t close = message.rfind("'; expected ");
    if (close != std::string_view::npos && close >= from) expected = message.substr(close + 12);
    else close = message.back() == '\'' ? message.size() - 1 : message.size();
    // If the message stops right after the opening quote, close is from - 1; the max makes the
    // length 0 instead of letting it wrap around.
    lastRead = message.substr(from, std::max(close, from) - from);
    message = message.substr(0, open);
  } else if (size_t e = message.find("; expected "); e != std::string_view::npos) {
    expected = message.substr(e + 11);
    message = message.substr(0, e);
  }
  const std::string near = lastRead.empty() ? "" : " near \"" + textForMessage(lastRead, 40) + "\"";

  // Must precede the tests for "invalid string", as a missing closing quote is reported under that
  // heading too.
  if (message.find("unexpected end of input") != std::string_view::npos || message.find("missing closing quote") != std::string_view::npos)
    return "the text ends before the JSON does: the file is cut short or a closing quote is missing";
  if (startsWith(message, "invalid string: control character")) {
    // From "U+000A (LF) must be escaped to ..." this keeps "U+000A (LF)".
    std::string_view which = message.substr(std::string_view("invalid string: control character ").size());
    which = which.substr(0, which.find(" must"));
    return "a text value holds the control character " + utf8::printable(which) +
           " as it stands; JSON writes it as an escape such as \\n";
  }
  if (startsWith(message, "invalid string: ill-formed UTF-8")) return "a text value holds bytes that are not UTF-8";
  if (startsWith(message, "invalid string: forbidden character after backslash"))
    return "a backslash in a text value starts no escape JSON knows" + near;
  if (startsWith(message, "invalid string: '\\u'")) return "a \\u escape needs four hexadecimal digits" + near;
  if (startsWith(message, "invalid string: surrogate")) return "a \\u escape holds half of a surrogate pair" + near;
  // Catches the string errors not named above, so more specific cases belong before it.
  if (startsWith(message, "invalid string")) return "a text value is malformed" + near;
  if (startsWith(message, "invalid number")) return "a number is malformed" + near;
  // Has to come before the "invalid literal" tests: bytesAfterDocument words its error as an
  // invalid literal with the end of input expected, and it is meant to end up here.
  if (expected == "end of input" || expected == "<end of input>") return "more text follows the end of the JSON value";
  if (startsWith(message, "invalid literal") && context == "object key") return "expected a key in double quotes" + near;
  if (startsWith(message, "invalid literal"))
    return "unexpected text" + near + "; a value is a number, text in double quotes, true, false, null, an object or a list";
  std::string found;
  // The 11 is the length of "unexpected ". For {"a" 1} the result is "expected ':' after the key,
  // found a number".
  if (startsWith(message, "unexpected ")) found = ", found " + tokenWords(message.substr(11));
  if (context == "object key") return "expected a key in double quotes" + found;
  if (context == "object separator") return "expected ':' after the key" + found;
  if (context == "object") return "expected ',' or '}' after the value" + found;
  if (context == "array") return "expected ',' or ']' after the value" + found;
  if (context == "value") return "expected a value (a number, text in double quotes, true, false, null, an object or a list)" + found;
  return "the JSON is malformed here";
}

}  // namespace

namespace {

// With exceptions off, both a failed parse and bytes after the document come back as a discarded
// value, which the caller must test for. The search for a NUL waits until the parse has succeeded,
// because only then is a NUL known to lie outside the text values.
template <class Json>
Json parseDocument(std::string_view text, bool allowExceptions) {
  Json value = Json::parse(text, nullptr, allowExceptions);
  if (value.is_discarded()) return value;
  if (auto error = bytesAfterDocument(text)) {
    if (!allowExceptions) return Json(Json::value_t::discarded);
    throw *error;
  }
  return value;
}

}  // namespace

std::optional<nlohmann::json::parse_error> bytesAfterDocument(std::string_view text) {
  // A NUL inside a text value is refused by the parser; one it accepted lies
  // after the document.
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  nlohmann::detail::position_t at;
  at.chars_read_total = nul + 1;
  for (size_t i = 0; i < nul; ++i) {
    if (text[i] == '\n') {
      ++at.lines_read;
      at.chars_read_current_line = 0;
    } else {
      ++at.chars_read_current_line;
    }
  }
  ++at.chars_read_current_line;
  return nlohmann::json::parse_error::create(
      101, at, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
      static_cast<const nlohmann::json*>(nullptr));
}

nlohmann::json parseJsonDocument(std::string_view text, bool allowExceptions) {
  return parseDocument<nlohmann::json>(text, allowExceptions);
}

nlohmann::ordered_json parseOrderedJsonDocument(std::string_view text, bool allowExceptions) {
  return parseDocument<nlohmann::ordered_json>(text, allowExceptions);
}

// An overflowing number is thrown as out_of_range and not as parse_error, so it needs its own
// test.
bool isJsonParseFailure(std::string_view what) { return startsWith(what, kParseError) || startsWith(what, kOverflow); }

std::string jsonProblem(std::string_view what, std::string_view text, size_t byte) {
  // Handled apart because this message carries no position or syntax part; "1e999" is cut out from
  // between its quotes.
  if (startsWith(what, kOverflow)) {
    // "number overflow parsing '1e999'"
    std::string_view number = what.substr(what.find('\'') == std::string_view::npos ? what.size() : what.find('\'') + 1);
    if (!number.empty() && number.back() == '\'') number.remove_suffix(1);
    return "the number " + textForMessage(number, 40) + " is too large to read";
  }
  if (size_t bracket = what.find("] "); startsWith(what, "[json.exception") && bracket != std::string_view::npos)
    what.remove_prefix(bracket + 2);
  // "parse error at line 1, column 8: …"; older parsers give the byte only.
  std::string where;
  constexpr std::string_view at = "parse error at ";
  if (startsWith(what, at)) {
    const size_t colon = what.find(": ");
    std::string_view position = what.substr(at.size(), colon == std::string_view::npos ? 0 : colon - at.size());
    // A position in another form gives way to "byte N" when the byte is known, and is kept as it
    // stands when byte is 0.
    if (!startsWith(position, "line ")) position = byte ? std::string_view() : position;
    where = position.empty() && byte ? "byte " + std::to_string(byte) : std::string(position);
    what = colon == std::string_view::npos ? std::string_view() : what.substr(colon + 2);
  } else if (constexpr std::string_view parse = "parse error: "; startsWith(what, parse)) {
    what.remove_prefix(parse.size());
  }
  if (!text.empty() && byte > 0) {
    const std::string key = keyPathAt(text, byte - 1);
    if (!key.empty()) where += (where.empty() ? "in \"" : ", in \"") + nameForMessage(key) + "\"";
  }
  const std::string problem = whatIsWrong(what);
  return where.empty() ? problem : where + ": " + problem;
}

std::string jsonProblem(const nlohmann::json::exception& error, std::string_view text) {
  // Among these exceptions it is parse_error that carries a byte; 0 stands for an unknown one.
  const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error);
  return jsonProblem(error.what(), text, parse ? parse->byte : 0);
}

std::string notValidJson(std::string_view what, std::string_view text, size_t byte) {
  const std::string problem = jsonProblem(what, text, byte);
  // Judged by how the sentence begins, so no explanation in whatIsWrong may start with "line ",
  // "byte " or "in" and a quote. The word "at" is added before a line or byte, but not before a
  // key.
  const bool located = startsWith(problem, "line ") || startsWith(problem, "byte ") || startsWith(problem, "in \"");
  return (located ? (startsWith(problem, "in \"") ? "not valid JSON " : "not valid JSON at ") : "not valid JSON: ") + problem;
}

std::string notValidJson(const nlohmann::json::exception& error, std::string_view text) {
  const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error);
  return notValidJson(error.what(), text, parse ? parse->byte : 0);
}

}  // namespace base
