// Lexer and parser of chat templates. The whitespace rules are those of the
// environment Hugging Face renders chat templates in: trim_blocks and
// lstrip_blocks on, "-" and "+" modifiers on tags, one trailing newline of the
// template dropped.
#include <algorithm>
#include <charconv>
#include <set>

#include "ChatTemplateAst.h"
#include "Utf8.h"

namespace lm {
namespace {

using jinja::Body;
using jinja::Expr;
using jinja::ExprPtr;
using jinja::Pos;
using jinja::Stmt;
using jinja::StmtPtr;
using jinja::Value;

// One lexical unit. `text` holds the spelling of names, operators and numbers, the decoded
// contents of a string, and the already trimmed raw text of kText; tag delimiters and kEnd leave
// it empty. Of the two number fields, the one matching kInteger or kFloat is filled.
struct Token {
  enum Kind { kText, kVarBegin, kVarEnd, kBlockBegin, kBlockEnd, kName, kString, kInteger, kFloat, kOp, kEnd };
  Kind kind;
  Pos pos;
  std::string text;
  int64_t integer_ = 0;
  double floating_ = 0;
};

// Names the parser accepts after `|`. A filter has to be listed here as well as handled in
// applyFilter, because parseFilters rejects an unlisted name before anything is rendered.
const std::set<std::string, std::less<>> kFilters = {
    "abs",     "capitalize", "count",     "d",    "default", "first",  "float",      "int",
    "items",   "join",       "last",      "length", "list",  "lower",  "map",        "reject",
    "rejectattr", "replace", "reverse",   "safe", "select",  "selectattr", "string", "title",
    "tojson",  "trim",       "upper"};

// Names accepted after `is`. The operator spellings at the end are what lets parseFilters take an
// operator token as a test name.
const std::set<std::string, std::less<>> kTests = {
    "boolean", "callable", "defined", "divisibleby", "eq", "equalto", "even", "false", "float",
    "ge",      "gt",       "in",      "integer",     "iterable", "le",  "lower", "lt", "mapping",
    "ne",      "none",     "number",  "odd",         "sameas", "sequence", "string", "true",
    "undefined", "upper",  "==",      "!=",          "<",  "<=", ">", ">="};

// ASCII classes by hand: <cctype> follows the process locale.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits are allowed here but cannot start a name, since lexToken tests for a letter or underscore
// first.
bool isNameChar(char c) { return isAsciiAlpha(c) || isAsciiDigit(c) || c == '_'; }

// Splits a template into tokens by alternating between raw text and tags. All offsets are byte
// offsets into the normalized `src_`, and run() is meant for a single call because it moves the
// tokens out.
class Lexer {
 public:
  Lexer(std::string source, const std::string& origin) : src_(std::move(source)), origin_(origin) {
    // Line breaks of any convention read as "\n"; one final newline is dropped.
    std::string normalized;
    normalized.reserve(src_.size());
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\r') {
        normalized.push_back('\n');
        // A "\r\n" pair yields one "\n", so "a\r\nb" becomes "a\nb"; a lone "\r" yields one as
        // well.
        if (i + 1 < src_.size() && src_[i + 1] == '\n') ++i;
      } else {
        normalized.push_back(src_[i]);
      }
    }
    // Runs after the normalization so that a final "\r\n" counts as one newline. A template ending
    // in two newlines keeps the first.
    if (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
    src_ = std::move(normalized);
    // The entry for offset 0 keeps posAt from ever finding an empty range, so its `line - 1` index
    // is valid even for an empty template.
    lineStarts_.push_back(0);
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\n') lineStarts_.push_back(i + 1);
    }
  }

  // Tokens come in source order, so the column is counted on from the last
  // position asked for; counting from the line start each time made a long
  // one-line template take time with the square of its length.
  Pos posAt(size_t offset) const {
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    size_t line = static_cast<size_t>(it - lineStarts_.begin());
    size_t start = lineStarts_[line - 1];
    size_t from = start, column = 1;
    if (line == cachedLine_ && offset >= cachedOffset_) {
      from = cachedOffset_;
      column = cachedColumn_;
    }
    // Columns count code points, not bytes, so an accented letter moves the column by one.
    column += utf8::codePointCount(std::string_view(src_).substr(from, offset - from));
    cachedLine_ = line;
    cachedOffset_ = offset;
    cachedColumn_ = column;
    return {static_cast<int>(line), static_cast<int>(column)};
  }

  [[noreturn]] void fail(size_t offset, const std::string& message) const {
    jinja::fail(origin_, posAt(offset), message);
  }

  // Each round emits the text up to the next tag and then the tag itself. The two flags carry the
  // whitespace decision of the tag just closed over to the text that follows it.
  std::vector<Token> run() {
    size_t pos = 0;
    bool stripLeading = false, trimNewline = false;
    while (true) {
      size_t tag = findTag(pos);
      if (stripLeading) {
        while (pos < src_.size() && pos < tag && isSpace(src_[pos])) ++pos;
      } else if (trimNewline && pos < src_.size() && src_[pos] == '\n') {
        // Takes a single newline: after a block tag, "\n\nA" still starts with one newline.
        ++pos;
      }
      // The flags concern just the text directly after a tag, so they are cleared before the next
      // tag sets them.
      stripLeading = trimNewline = false;
      // Taken after the stripping, so the text token's position is that of its first kept
      // character.
      size_t textStart = pos;
      if (tag == std::string::npos) {
        if (textStart < src_.size()) push(Token::kText, textStart, src_.substr(textStart));
        break;
      }
      std::string text = src_.substr(textStart, tag - textStart);
      char kind = src_[tag + 1];
      char modifier = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
      if (modifier == '-') {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      } else if (kind != '{' && modifier != '+') {
        // The lstrip rule: indentation between the line start and a block or comment tag is
        // dropped. In "a\n  {% if x %}" the last line starts at index 2 of the text, and the two
        // spaces after it go. Output tags keep their indentation.
        size_t lineStart = text.rfind('\n');
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        // Without a newline in this piece, the piece may begin in the middle of a line. In "{{ x
        // }}  {% if y %}" the character before the spaces is "}", so the spaces stay.
        bool lineStarting = textStart == 0 || src_[textStart - 1] == '\n';
        if ((lineStart > 0 || lineStarting) && lineStart < text.size() &&
            std::all_of(text.begin() + static_cast<long>(lineStart), text.end(), isSpace)) {
          text.erase(lineStart);
        }
      }
      if (!text.empty()) push(Token::kText, textStart, text);
      // A sign directly after the opening is read as a modifier, not as an operator: "{{-1 }}"
      // strips the text before it and outputs 1, while "{{ -1 }}" outputs -1.
      size_t content = tag + 2 + ((modifier == '-' || modifier == '+') ? 1 : 0);
      if (kind == '#') {
        // Comment contents are not lexed, so the first "#}" ends the comment, even one inside
        // quotes.
        size_t close = src_.find("#}", content);
        if (close == std::string::npos) fail(tag, "the comment is not closed with #}");
        // The bound keeps the sign in "{#-#}" from counting twice: it belongs to the opening, and
        // the closing then has no modifier.
        char before = close > content ? src_[close - 1] : '\0';
        stripLeading = before == '-';
        trimNewline = before != '-' && before != '+';
        pos = close + 2;
        continue;
      }
      push(kind == '{' ? Token::kVarBegin : Token::kBlockBegin, tag, "");
      pos = lexTag(content, kind, tag, stripLeading, trimNewline);
    }
    // The parser's peek() and next() clamp to the last token, so the list has to end with kEnd.
    push(Token::kEnd, src_.size(), "");
    return std::move(tokens_);
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

  // Returns the offset of the next "{{", "{%" or "{#", or npos. A single brace followed by
  // something else is ordinary text.
  size_t findTag(size_t from) const {
    for (size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return std::string::npos;
  }

  void push(Token::Kind kind, size_t offset, std::string text) {
    Token t{kind, posAt(offset), std::move(text)};
    tokens_.push_back(std::move(t));
  }

  // Lexes the inside of a {{ }} or {% %} tag; returns the offset after it.
  size_t lexTag(size_t pos, char kind, size_t tagStart, bool& stripLeading, bool& trimNewline) {
    const std::string close = kind == '{' ? "}}" : "%}";
    // Counts open brackets so that a dict's braces are not taken for the end of the tag. In "{{
    // {'a': {'b': 1}} }}" the first "}}" is met at depth 2 and becomes two operator tokens.
    int depth = 0;
    while (true) {
      while (pos < src_.size() && isSpace(src_[pos])) ++pos;
      // Reported at the tag's opening, which is more useful than the end of the source where the
      // search gave up.
      if (pos >= src_.size()) fail(tagStart, std::string("the tag is not closed with ") + close);
      if (depth == 0) {
        if (src_.compare(pos, 2, close) == 0) {
          push(kind == '{' ? Token::kVarEnd : Token::kBlockEnd, pos, "");
          // Block tags swallow a following newline; output tags do not.
          trimNewline = kind == '%';
          return pos + 2;
        }
        // "+" closes just block tags, whereas "-" closes both kinds. A sign not followed by the
        // closing falls through to lexToken as an operator.
        if ((src_[pos] == '-' || src_[pos] == '+') && src_.compare(pos + 1, 2, close) == 0 &&
            (src_[pos] == '-' || kind == '%')) {
          push(kind == '{' ? Token::kVarEnd : Token::kBlockEnd, pos, "");
          // With "+" both flags stay false, which keeps the newline after the tag.
          stripLeading = src_[pos] == '-';
          return pos + 3;
        }
      }
      pos = lexToken(pos, depth);
    }
  }

  // Pushes one token and returns the offset after it. `pos` must be on a character that is not
  // whitespace; lexTag sees to that. `depth` is updated for brackets.
  size_t lexToken(size_t pos, int& depth) {
    char c = src_[pos];
    size_t start = pos;
    if (isAsciiAlpha(c) || c == '_') {
      while (pos < src_.size() && isNameChar(src_[pos])) ++pos;
      push(Token::kName, start, src_.substr(start, pos - start));
      return pos;
    }
    if (isAsciiDigit(c)) {
      while (pos < src_.size() && isAsciiDigit(src_[pos])) ++pos;
      bool isFloat = false;
      // The dot belongs to the number just when a digit follows it; otherwise it is left as an
      // operator token.
      if (pos + 1 < src_.size() && src_[pos] == '.' && isAsciiDigit(src_[pos + 1])) {
        isFloat = true;
        ++pos;
        while (pos < src_.size() && isAsciiDigit(src_[pos])) ++pos;
      }
      // An exponent needs at least one digit after the optional sign. "1e3" is a float without a
      // dot, while "2em" gives the integer 2 and the name "em".
      if (pos < src_.size() && (src_[pos] == 'e' || src_[pos] == 'E')) {
        size_t e = pos + 1;
        if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
        if (e < src_.size() && isAsciiDigit(src_[e])) {
          isFloat = true;
          pos = e;
          while (pos < src_.size() && isAsciiDigit(src_[pos])) ++pos;
        }
      }
      std::string digits = src_.substr(start, pos - start);
      Token t{isFloat ? Token::kFloat : Token::kInteger, posAt(start), digits};
      const char* first = digits.data();
      const char* last = first + digits.size();
      // std::from_chars ignores the locale and reports overflow. The sign is a separate token, so
      // the digits alone must fit: 9223372036854775807 passes and 9223372036854775808 fails.
      auto result = isFloat ? std::from_chars(first, last, t.floating_) : std::from_chars(first, last, t.integer_);
      if (result.ec != std::errc() || result.ptr != last) fail(start, "the number " + digits + " is out of range");
      tokens_.push_back(std::move(t));
      return pos;
    }
    if (c == '\'' || c == '"') return lexString(pos);
    // Tried before the single characters, or "//" would turn into two divisions and "<=" into "<"
    // and "=".
    static const char* const kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
    for (const char* op : kTwo) {
      if (src_.compare(pos, 2, op) == 0) {
        push(Token::kOp, start, op);
        return pos + 2;
      }
    }
    if (std::string_view("+-*/%~<>=()[]{},.:|").find(c) != std::string_view::npos) {
      if (c == '(' || c == '[' || c == '{') ++depth;
      // A closing bracket without a partner leaves the depth at 0 and is still pushed; the parser
      // reports it with its position.
      if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
      push(Token::kOp, start, std::string(1, c));
      return pos + 1;
    }
    // Steps over a whole code point so that the message does not quote part of a multi-byte
    // character.
    size_t end = pos;
    utf8::next(src_, end);
    fail(start, "unexpected character '" + src_.substr(start, end - start) + "'");
  }

  // Decodes a quoted string starting at `pos` and returns the offset after the closing quote. Line
  // breaks inside the quotes are kept, and an unclosed string is reported at its opening quote.
  size_t lexString(size_t pos) {
    char quote = src_[pos];
    size_t start = pos++;
    std::string value;
    while (true) {
      if (pos >= src_.size()) fail(start, "the string is not closed");
      char c = src_[pos];
      if (c == quote) {
        ++pos;
        break;
      }
      if (c != '\\') {
        value.push_back(c);
        ++pos;
        continue;
      }
      if (pos + 1 >= src_.size()) fail(start, "the string is not closed");
      char e = src_[pos + 1];
      pos += 2;
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          // Up to three octal digits form one code point: "\101" is 1*64 + 0*8 + 1 = 65, the
          // letter A. Values above 127 are written as UTF-8, not as a raw byte.
          int v = e - '0';
          for (int k = 0; k < 2 && pos < src_.size() && src_[pos] >= '0' && src_[pos] <= '7'; ++k) v = v * 8 + (src_[pos++] - '0');
          utf8::append(value, static_cast<char32_t>(v));
          break;
        }
        case 'x': case 'u': case 'U': {
          int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
          // `pos` is already past the backslash and the letter, so `pos - 2` points the error at
          // the backslash.
          if (pos + n > src_.size()) fail(pos - 2, "incomplete escape in string");
          // Eight hex digits fill 32 bits exactly, so the value cannot wrap before the range check
          // below.
          char32_t v = 0;
          for (int k = 0; k < n; ++k) {
            char h = src_[pos + k];
            int d = isAsciiDigit(h) ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) fail(pos - 2, "bad escape in string");
            v = v * 16 + static_cast<char32_t>(d);
          }
          pos += n;
          // `pos` has moved past the digits by now, hence the extra `n` to get back to the
          // backslash.
          if (v > 0x10FFFF) fail(pos - n - 2, "bad escape in string");
          utf8::append(value, v);
          break;
        }
        case '\n':
          break;  // a line continuation
        default:
          // An unknown escape keeps its backslash, as in Python: "\d" stays two characters.
          value += '\\';
          value += e;
      }
    }
    push(Token::kString, start, value);
    return pos;
  }

  std::string src_;
  // A reference, so the caller's string has to outlive the lexer. The parser holds its origin the
  // same way.
  const std::string& origin_;
  // Byte offset of the start of each line in ascending order, which the binary search in posAt
  // depends on.
  std::vector<size_t> lineStarts_;
  std::vector<Token> tokens_;
  // The last position asked for; mutable because posAt and fail are const.
  mutable size_t cachedLine_ = 0, cachedOffset_ = 0, cachedColumn_ = 1;
};

using jinja::kMaxNesting;

// Recursive descent over the token list. Expression methods call each other from loosest to
// tightest binding: conditional, or, and, not, comparison, + and -, ~, multiplication and
// division, **, signs, then postfix parts, filters and tests. Statements and expressions share one
// nesting limit.
class Parser {
 public:
  // The token list must not be empty, because peek() computes its size minus one.
  Parser(std::vector<Token> tokens, const std::string& origin) : tokens_(std::move(tokens)), origin_(origin) {}

  // Without stop words parseBody returns at kEnd alone; a stray "{% endif %}" at the top level is
  // reported by parseStatement.
  Body parseTemplate() {
    Body body = parseBody({});
    if (peek().kind != Token::kEnd) fail(peek().pos, "unexpected tag");
    return body;
  }

 private:
  [[noreturn]] void fail(Pos p, const std::string& message) const { jinja::fail(origin_, p, message); }
  [[noreturn]] void failTooDeep(Pos p) const {
    fail(p, "the template nests deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  // Held while parsing one nested statement body or expression level.
  struct Nesting {
    Parser& parser;
    Nesting(Parser& p, Pos at) : parser(p) {
      // When a constructor throws, its destructor does not run, so the count is taken back by hand
      // before failing.
      if (++parser.depth_ > kMaxNesting) {
        --parser.depth_;
        parser.failTooDeep(at);
      }
    }
    ~Nesting() { --parser.depth_; }
    // A copy would lower the depth a second time when destroyed.
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
  };

  // Looking past the end yields kEnd again, so callers need no bounds checks.
  const Token& peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
  // The returned reference stays valid while parsing goes on, because `tokens_` is not modified
  // after construction. Callers rely on this when they keep a token across further parsing.
  const Token& next() { return tokens_[std::min(at_++, tokens_.size() - 1)]; }
  bool isOp(const char* op, size_t ahead = 0) const {
    return peek(ahead).kind == Token::kOp && peek(ahead).text == op;
  }
  bool isName(const char* name, size_t ahead = 0) const {
    return peek(ahead).kind == Token::kName && peek(ahead).text == name;
  }
  void expectOp(const char* op) {
    if (!isOp(op)) fail(peek().pos, std::string("expected '") + op + "'" + found());
    next();
  }
  std::string expectName(const char* what) {
    if (peek().kind != Token::kName) fail(peek().pos, std::string("expected ") + what + found());
    return next().text;
  }
  void expectBlockEnd() {
    if (peek().kind != Token::kBlockEnd) fail(peek().pos, "expected the end of the tag" + found());
    next();
  }
  // Describes the current token as a suffix for error messages, so call it before consuming that
  // token.
  std::string found() const {
    const Token& t = peek();
    switch (t.kind) {
      case Token::kEnd: return ", found the end of the template";
      case Token::kBlockEnd: return ", found '%}'";
      case Token::kVarEnd: return ", found '}}'";
      case Token::kText: return ", found text";
      case Token::kString: return ", found a string";
      default: return ", found '" + t.text + "'";
    }
  }

  // Parses statements until a tag whose first word is in `stops`; leaves the
  // parser after that word and stores it in `stoppedAt_`.
  Body parseBody(const std::set<std::string>& stops) {
    Nesting nesting(*this, peek().pos);
    Body body;
    while (true) {
      const Token& t = peek();
      if (t.kind == Token::kEnd) {
        // Reaching the end inside an open statement is an error that names what could have closed
        // it, such as "missing {% else %} or {% endfor %}".
        if (!stops.empty()) {
          std::string wanted;
          for (const auto& s : stops) wanted += (wanted.empty() ? "" : " or ") + ("{% " + s + " %}");
          fail(t.pos, "missing " + wanted);
        }
        return body;
      }
      if (t.kind == Token::kText) {
        auto s = std::make_unique<Stmt>(Stmt::rawText, t.pos);
        s->text = next().text;
        body.push_back(std::move(s));
        continue;
      }
      if (t.kind == Token::kVarBegin) {
        Pos p = next().pos;
        auto s = std::make_unique<Stmt>(Stmt::output, p);
        s->expr = parseTuple(true);
        if (peek().kind != Token::kVarEnd) fail(peek().pos, "expected '}}'" + found());
        next();
        body.push_back(std::move(s));
        continue;
      }
      if (t.kind == Token::kBlockBegin) {
        Pos p = next().pos;
        if (peek().kind != Token::kName) fail(peek().pos, "expected a statement name" + found());
        const Token& word = peek();
        if (stops.count(word.text)) {
          // The rest of the tag is left to the caller, since "elif" still has a condition to parse
          // while the others go straight to the end of the tag.
          stoppedAt_ = word.text;
          next();
          return body;
        }
        parseStatement(p, body);
        continue;
      }
      fail(t.pos, "unexpected" + found().substr(1));
    }
  }

  // Expects the statement's name as the current token and consumes everything through its closing
  // tag. It appends to `body` instead of returning a node because a generation block can add
  // several statements or none.
  void parseStatement(Pos tagPos, Body& body) {
    const Token& word = next();
    const std::string& w = word.text;
    if (w == "for") {
      auto s = std::make_unique<Stmt>(Stmt::forLoop, word.pos);
      // The parentheses in "for (k, v) in ..." are optional, but once opened they must be closed.
      bool paren = isOp("(");
      if (paren) next();
      s->targets.push_back(expectName("a loop variable"));
      while (isOp(",")) {
        next();
        s->targets.push_back(expectName("a loop variable"));
      }
      if (paren) expectOp(")");
      if (!isName("in")) fail(peek().pos, "expected 'in'" + found());
      next();
      // Parsed without conditionals so that the "if" in "for m in messages if m.x" starts the loop
      // filter and is not read as "messages if m.x".
      s->expr = parseTuple(false);
      if (isName("if")) {
        next();
        s->filter = parseExpression();
      }
      if (isName("recursive")) fail(peek().pos, "recursive loops are not supported");
      expectBlockEnd();
      s->body = parseBody({"else", "endfor"});
      // `stoppedAt_` has to be read before another body is parsed, which would overwrite it.
      if (stoppedAt_ == "else") {
        expectBlockEnd();
        s->elseBody = parseBody({"endfor"});
      }
      expectBlockEnd();
      body.push_back(std::move(s));
    } else if (w == "if") {
      auto s = std::make_unique<Stmt>(Stmt::ifChain, word.pos);
      // `conditions[i]` belongs to `bodies[i]`; each elif adds one to both. The else branch is
      // kept apart in `elseBody`.
      s->conditions.push_back(parseExpression());
      expectBlockEnd();
      s->bodies.push_back(parseBody({"elif", "else", "endif"}));
      while (stoppedAt_ == "elif") {
        s->conditions.push_back(parseExpression());
        expectBlockEnd();
        s->bodies.push_back(parseBody({"elif", "else", "endif"}));
      }
      if (stoppedAt_ == "else") {
        expectBlockEnd();
        s->elseBody = parseBody({"endif"});
      }
      expectBlockEnd();
      body.push_back(std::move(s));
    } else if (w == "set") {
      auto s = std::make_unique<Stmt>(Stmt::set, word.pos);
      s->targets.push_back(expectName("a variable name"));
      // "set ns.x = 1" stores "ns" as the single target and "x" as the attribute. This form takes
      // no further targets.
      if (isOp(".")) {
        next();
        s->attribute = expectName("an attribute name");
      } else {
        while (isOp(",")) {
          next();
          s->targets.push_back(expectName("a variable name"));
        }
      }
      if (isOp("=")) {
        next();
        s->expr = parseTuple(true);
        // A tag that ends without "=" captures everything up to "endset" as the value, which is
        // possible just for one plain variable.
        expectBlockEnd();
      } else if (peek().kind == Token::kBlockEnd && s->targets.size() == 1 && s->attribute.empty()) {
        next();
        s->kind = Stmt::setBlock;
        s->body = parseBody({"endset"});
        expectBlockEnd();
      } else {
        fail(peek().pos, "expected '='" + found());
      }
      body.push_back(std::move(s));
    } else if (w == "macro") {
      auto s = std::make_unique<Stmt>(Stmt::macro, word.pos);
      s->text = expectName("the macro's name");
      expectOp("(");
      // A trailing comma is allowed. A missing comma leaves the loop and makes the expectOp below
      // report the problem.
      while (!isOp(")")) {
        std::string param = expectName("a parameter name");
        // Stays null for a parameter without a default.
        ExprPtr fallback;
        if (isOp("=")) {
          next();
          fallback = parseExpression();
        }
        s->params.emplace_back(param, std::move(fallback));
        if (!isOp(",")) break;
        next();
      }
      expectOp(")");
      expectBlockEnd();
      s->body = parseBody({"endmacro"});
      // A name after "endmacro" is accepted but not compared with the macro's own name.
      if (peek().kind == Token::kName) next();
      expectBlockEnd();
      body.push_back(std::move(s));
    } else if (w == "break" || w == "continue") {
      body.push_back(std::make_unique<Stmt>(w == "break" ? Stmt::breakLoop : Stmt::continueLoop, word.pos));
      expectBlockEnd();
    } else if (w == "generation") {
      // Marks assistant text for the assistant-token mask of Hugging Face's
      // renderer; the text itself renders unchanged.
      expectBlockEnd();
      Body inner = parseBody({"endgeneration"});
      expectBlockEnd();
      // The inner statements are moved into the surrounding body, so no node for the block remains
      // in the tree.
      for (auto& s : inner) body.push_back(std::move(s));
    } else if (w == "endfor" || w == "endif" || w == "endset" || w == "endmacro" || w == "else" || w == "elif" ||
               w == "endgeneration") {
      // These words get here when no enclosing parseBody was waiting for them, for example "endif"
      // directly inside a for loop.
      fail(word.pos, "unexpected {% " + w + " %}");
    } else {
      fail(word.pos, "the statement '" + w + "' is not supported");
    }
    (void)tagPos;
  }

  ExprPtr make(Expr::Kind kind, Pos pos) { return std::make_unique<Expr>(kind, pos); }

  // Completes a node whose operands are in place. Chains are parsed in loops,
  // not by recursion, so their length shows only in the tree's height.
  ExprPtr built(ExprPtr e) {
    // The node becomes one higher than its highest child. Each further operand of "a + b + c" adds
    // a level, so this check also limits long chains, which the Nesting guard does not see. Call
    // it after the operands and arguments are attached.
    int highest = 0;
    for (const ExprPtr* operand : {&e->a, &e->b, &e->c, &e->d}) {
      // Absent parts, such as an omitted slice bound or else value, are null and skipped.
      if (*operand) highest = std::max(highest, (*operand)->height);
    }
    for (const auto& arg : e->args) highest = std::max(highest, arg->height);
    for (const auto& keyword : e->keywords) highest = std::max(highest, keyword.second->height);
    e->height = highest + 1;
    if (e->height > kMaxNesting) failTooDeep(e->pos);
    return e;
  }

  // An expression, or several separated by commas (a tuple).
  ExprPtr parseTuple(bool withCondition) {
    Pos p = peek().pos;
    ExprPtr first = withCondition ? parseExpression() : parseOr();
    // The comma makes the tuple; a lone expression is returned as it is.
    if (!isOp(",")) return first;
    auto t = make(Expr::tuple, p);
    t->args.push_back(std::move(first));
    while (isOp(",")) {
      next();
      // Permits a trailing comma, so "{{ a, }}" is a tuple of one. The "if" covers a loop whose
      // iterable ends in a comma before its filter.
      if (peek().kind == Token::kVarEnd || peek().kind == Token::kBlockEnd || isName("if")) break;
      t->args.push_back(withCondition ? parseExpression() : parseOr());
    }
    return built(std::move(t));
  }

  // For "x if p else y" the node holds the condition in `a`, the value in `b` and the alternative
  // in `c`, which stays null when there is no else.
  ExprPtr parseExpression() {
    Nesting nesting(*this, peek().pos);
    ExprPtr e = parseOr();
    while (isName("if")) {
      Pos p = next().pos;
      auto c = make(Expr::conditional, p);
      c->a = parseOr();
      c->b = std::move(e);
      if (isName("else")) {
        next();
        // Recursion groups to the right: in "a if p else b if q else c" the alternative of the
        // first is the whole "b if q else c".
        c->c = parseExpression();
      }
      e = built(std::move(c));
    }
    return e;
  }

  ExprPtr binary(const std::string& op, ExprPtr l, ExprPtr r, Pos p) {
    auto e = make(Expr::binary, p);
    e->text = op;
    e->a = std::move(l);
    e->b = std::move(r);
    return built(std::move(e));
  }

  ExprPtr parseOr() {
    ExprPtr e = parseAnd();
    while (isName("or")) {
      Pos p = next().pos;
      // Wrapping the tree built so far as the left operand groups to the left: "a or b or c" is
      // "(a or b) or c". The other binary levels do the same.
      e = binary("or", std::move(e), parseAnd(), p);
    }
    return e;
  }

  ExprPtr parseAnd() {
    ExprPtr e = parseNot();
    while (isName("and")) {
      Pos p = next().pos;
      e = binary("and", std::move(e), parseNot(), p);
    }
    return e;
  }

  // Sits above comparisons, so "not a == b" means "not (a == b)". It recurses once for each "not",
  // hence the nesting guard.
  ExprPtr parseNot() {
    if (isName("not")) {
      Nesting nesting(*this, peek().pos);
      Pos p = next().pos;
      auto e = make(Expr::unary, p);
      e->text = "not";
      e->a = parseNot();
      return built(std::move(e));
    }
    return parseCompare();
  }

  ExprPtr parseCompare() {
    Pos p = peek().pos;
    ExprPtr first = parseMath1();
    ExprPtr chain;
    while (true) {
      std::string op;
      if (peek().kind == Token::kOp &&
          (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == "<=" ||
           peek().text == ">" || peek().text == ">=")) {
        op = next().text;
      } else if (isName("in")) {
        next();
        // "not in" needs a look one token ahead, because a "not" without "in" does not belong to a
        // comparison.
        op = "in";
      } else if (isName("not") && isName("in", 1)) {
        next();
        next();
        op = "not in";
      } else {
        break;
      }
      // A chain is one node: "1 < x <= 5" has the args 1, x, 5 and the ops "<", "<=", with one
      // more arg than ops. It is created at the first operator, so a lone operand passes through
      // unwrapped.
      if (!chain) {
        chain = make(Expr::compare, p);
        chain->args.push_back(std::move(first));
      }
      chain->ops.push_back(op);
      chain->args.push_back(parseMath1());
    }
    return chain ? built(std::move(chain)) : std::move(first);
  }

  ExprPtr parseMath1() {
    ExprPtr e = parseConcat();
    while (isOp("+") || isOp("-")) {
      const Token& t = next();
      e = binary(t.text, std::move(e), parseConcat(), t.pos);
    }
    return e;
  }

  // "~" binds tighter than "+" and looser than "*": "a ~ b + c" is "(a ~ b) + c", and "a ~ 2 * 3"
  // is "a ~ (2 * 3)".
  ExprPtr parseConcat() {
    ExprPtr e = parseMath2();
    while (isOp("~")) {
      Pos p = next().pos;
      e = binary("~", std::move(e), parseMath2(), p);
    }
    return e;
  }

  ExprPtr parseMath2() {
    ExprPtr e = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const Token& t = next();
      e = binary(t.text, std::move(e), parsePow(), t.pos);
    }
    return e;
  }

  // Groups to the left, unlike Python: "2 ** 3 ** 2" is (2 ** 3) ** 2 = 64, not 512.
  ExprPtr parsePow() {
    ExprPtr e = parseUnary(true);
    while (isOp("**")) {
      Pos p = next().pos;
      e = binary("**", std::move(e), parseUnary(true), p);
    }
    return e;
  }

  // Filters attach to a single operand, so "a + b|length" adds the length of b. `withFilter` is
  // false below a sign, which leaves the filter to the signed value: "-x|abs" is "(-x)|abs", while
  // "-x.y" is still "-(x.y)".
  ExprPtr parseUnary(bool withFilter) {
    ExprPtr e;
    if (isOp("-") || isOp("+")) {
      Nesting nesting(*this, peek().pos);
      const Token& t = next();
      e = make(Expr::unary, t.pos);
      e->text = t.text;
      e->a = parseUnary(false);
      e = built(std::move(e));
    } else {
      e = parsePrimary();
    }
    e = parsePostfix(std::move(e));
    if (withFilter) e = parseFilters(std::move(e));
    return e;
  }

  ExprPtr parsePrimary() {
    const Token& t = peek();
    switch (t.kind) {
      case Token::kName: {
        next();
        auto e = make(Expr::literal, t.pos);
        if (t.text == "true" || t.text == "True") {
          e->value = true;
        } else if (t.text == "false" || t.text == "False") {
          e->value = false;
        } else if (t.text == "none" || t.text == "None") {
          e->value = jinja::None{};
        } else {
          // The node starts as a literal and becomes a variable name when the word is none of the
          // constants, which are accepted in lower case and in Python's spelling.
          e->kind = Expr::name;
          e->text = t.text;
        }
        return e;
      }
      case Token::kString: {
        auto e = make(Expr::literal, t.pos);
        std::string s = next().text;
        while (peek().kind == Token::kString) s += next().text;
        e->value = std::move(s);
        return e;
      }
      case Token::kInteger: {
        auto e = make(Expr::literal, t.pos);
        e->value = next().integer_;
        return e;
      }
      case Token::kFloat: {
        auto e = make(Expr::literal, t.pos);
        e->value = next().floating_;
        return e;
      }
      case Token::kOp:
        if (t.text == "(") {
          next();
          if (isOp(")")) {
            next();
            return make(Expr::tuple, t.pos);
          }
          // Parentheses around one expression just group it; a comma makes a tuple, so "(a,)" has
          // one element and "(a)" is a itself.
          ExprPtr inner = parseExpression();
          if (isOp(",")) {
            auto tuple = make(Expr::tuple, t.pos);
            tuple->args.push_back(std::move(inner));
            while (isOp(",")) {
              next();
              if (isOp(")")) break;
              tuple->args.push_back(parseExpression());
            }
            inner = built(std::move(tuple));
          }
          expectOp(")");
          return inner;
        }
        if (t.text == "[") {
          next();
          auto list = make(Expr::list, t.pos);
          while (!isOp("]")) {
            list->args.push_back(parseExpression());
            if (!isOp(",")) break;
            next();
          }
          expectOp("]");
          return built(std::move(list));
        }
        if (t.text == "{") {
          next();
          auto dict = make(Expr::dict, t.pos);
          while (!isOp("}")) {
            // Keys and values alternate in `args`: {'a': 1, 'b': 2} gives 'a', 1, 'b', 2, so the
            // count is even.
            dict->args.push_back(parseExpression());
            expectOp(":");
            dict->args.push_back(parseExpression());
            if (!isOp(",")) break;
            next();
          }
          expectOp("}");
          return built(std::move(dict));
        }
        break;
      default:
        break;
    }
    fail(t.pos, "expected an expression" + found());
  }

  // Shared by calls, filters and tests. The caller runs built() afterwards, so that the arguments
  // count towards the node's height.
  void parseCallArgs(Expr& e) {
    expectOp("(");
    while (!isOp(")")) {
      // Looking one token ahead separates "key=value" from an expression. "==" is a single token,
      // so "f(a==1)" passes a positional comparison.
      if (peek().kind == Token::kName && isOp("=", 1)) {
        std::string key = next().text;
        next();
        e.keywords.emplace_back(key, parseExpression());
      } else {
        if (isOp("*") || isOp("**")) fail(peek().pos, "argument unpacking with * or ** is not supported");
        if (!e.keywords.empty()) fail(peek().pos, "a positional argument follows a keyword argument");
        e.args.push_back(parseExpression());
      }
      if (!isOp(",")) break;
      next();
    }
    expectOp(")");
  }

  ExprPtr parsePostfix(ExprPtr e) {
    while (true) {
      if (isOp(".")) {
        next();
        if (peek().kind == Token::kInteger) {
          // A number after a dot is an index: "x.0" yields the same kind of node as "x[0]".
          auto s = make(Expr::subscript, peek().pos);
          s->a = std::move(e);
          s->b = make(Expr::literal, peek().pos);
          s->b->value = next().integer_;
          e = built(std::move(s));
          continue;
        }
        auto a = make(Expr::attribute, peek().pos);
        a->text = expectName("an attribute name");
        a->a = std::move(e);
        e = built(std::move(a));
      } else if (isOp("[")) {
        Pos p = next().pos;
        // Omitted bounds stay null: "[1:]" sets just the start and "[::2]" just the step. They end
        // up in `b`, `c` and `d` of the node, with the object in `a`.
        ExprPtr start, stop, step;
        bool isSlice = false;
        if (!isOp(":")) start = parseExpression();
        if (isOp(":")) {
          isSlice = true;
          next();
          if (!isOp(":") && !isOp("]")) stop = parseExpression();
          if (isOp(":")) {
            next();
            if (!isOp("]")) step = parseExpression();
          }
        }
        expectOp("]");
        auto s = make(isSlice ? Expr::slice : Expr::subscript, p);
        s->a = std::move(e);
        s->b = std::move(start);
        s->c = std::move(stop);
        s->d = std::move(step);
        e = built(std::move(s));
      } else if (isOp("(")) {
        // The callee's position is read before the callee is moved into the node.
        auto c = make(Expr::call, e->pos);
        c->a = std::move(e);
        parseCallArgs(*c);
        e = built(std::move(c));
      } else {
        return e;
      }
    }
  }

  // Applies filters and tests from left to right, so in "x|trim|length" the trim node is the
  // operand of length.
  ExprPtr parseFilters(ExprPtr e) {
    while (true) {
      if (isOp("|")) {
        next();
        const Token& name = peek();
        std::string filter = expectName("a filter name");
        // Unsupported names fail here with their position, even in a branch that would not be
        // rendered.
        if (!kFilters.count(filter)) fail(name.pos, "the filter '" + filter + "' is not supported");
        auto f = make(Expr::filter, name.pos);
        f->text = filter;
        f->a = std::move(e);
        if (isOp("(")) parseCallArgs(*f);
        e = built(std::move(f));
      } else if (isName("is")) {
        next();
        auto t = make(Expr::test, peek().pos);
        if (isName("not")) {
          next();
          t->negated = true;
        }
        const Token& name = peek();
        std::string test;
        // Any name is let through to get the clearer "not supported" message below; an operator
        // has to be a known test already.
        if (name.kind == Token::kName || (name.kind == Token::kOp && kTests.count(name.text))) {
          test = next().text;
        } else {
          fail(name.pos, "expected a test name" + found());
        }
        if (!kTests.count(test)) fail(name.pos, "the test '" + test + "' is not supported");
        t->pos = name.pos;
        t->text = test;
        t->a = std::move(e);
        if (isOp("(")) {
          parseCallArgs(*t);
        } else if ((peek().kind == Token::kString || peek().kind == Token::kInteger ||
                    peek().kind == Token::kFloat ||
                    (peek().kind == Token::kName && !isName("else") && !isName("or") && !isName("and") &&
                     !isName("if") && !isName("in") && !isName("is") && !isName("not")))) {
          // A test takes one argument without parentheses, as in "n is divisibleby 3". The
          // excluded words continue the surrounding expression: in "x is defined and y" the "and"
          // must not become an argument.
          t->args.push_back(parsePostfix(parsePrimary()));
        }
        e = built(std::move(t));
      } else if (isOp("(")) {
        // Calls the result of a preceding filter or test; a call directly on the operand was
        // already consumed by parsePostfix.
        auto c = make(Expr::call, peek().pos);
        c->a = std::move(e);
        parseCallArgs(*c);
        e = built(std::move(c));
      } else {
        return e;
      }
    }
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
  // Number of live Nesting guards. Statement bodies and expressions add to the same count.
  int depth_ = 0;
  const std::string& origin_;
  // The word that ended the latest parseBody. Nested bodies overwrite it, so it is meaningful just
  // after that call returns.
  std::string stoppedAt_;
};

}  // namespace

// Lexes the whole template before parsing, so a bad character near the end is reported ahead of a
// syntax error near the start.
jinja::Body parseChatTemplate(const std::string& source, const std::string& origin) {
  Lexer lexer(source, origin);
  Parser parser(lexer.run(), origin);
  return parser.parseTemplate();
}

}  // namespace lm
