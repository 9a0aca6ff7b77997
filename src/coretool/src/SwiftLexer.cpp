/*
 * Turns Swift source into a list of tokens and reads declarations and writes to captured variables
 * out of that list. The lexer goes through the text once, then a second step marks labels, which
 * depends on tokens that come later. The declaration reader walks the list with a stack of open
 * braces, which supplies the type and token range around a name. The task check joins the two: it
 * finds closures in the tokens and compares the names assigned there with the declarations.
 * Results refer to tokens by index or address, so the list must stay unchanged while they are in
 * use.
 */
#include "SwiftLexer.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "base/PackageName.h"

namespace coretool::swiftlex {
namespace {

// Words Swift gives a meaning where they stand (declaration modifiers,
// accessors, effects): read as keywords, since no name of the source is one.
bool contextualKeyword(std::string_view word) {
  static const std::set<std::string_view> words = {
      "final", "async", "mutating", "nonmutating", "lazy", "weak", "unowned", "override", "required", "convenience",
      "dynamic", "optional", "indirect", "some", "any", "get", "set", "willSet", "didSet", "package", "isolated",
      "sending", "actor", "macro"};
  return words.count(word) > 0;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so a name such as
// `é` stays one token without decoding. The parameter is unsigned because isalpha is undefined for
// negative values.
bool identStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool identChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool operatorChar(char c) { return std::string_view("=-+!*%<>&|^~?/").find(c) != std::string_view::npos; }

// Serves one source only, since run gives its token list away. lex and stringLiteral call each
// other, so strings inside interpolations are read at any depth, with position, line and output
// shared.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run() {
    lex(false);
    // Labels: an identifier directly inside parentheses followed by ":", or
    // by the parameter's own name and ":" (`from _decoder: Decoder`).
    std::vector<char> open;
    for (size_t i = 0; i < out_.size(); ++i) {
      const std::string& t = out_[i].text;
      if (out_[i].kind == Token::punctuation) {
        if (t == "(" || t == "[" || t == "{") open.push_back(t[0]);
        else if ((t == ")" || t == "]" || t == "}") && !open.empty()) open.pop_back();
        continue;
      }
      const bool word = out_[i].kind == Token::identifier || out_[i].kind == Token::keyword;
      // Only the innermost bracket counts: in `f(x: [a: 1])` x is a label, while a stands directly
      // in a square bracket and is not.
      if (!word || open.empty() || open.back() != '(' || i + 1 >= out_.size()) continue;
      if (out_[i + 1].text == ":" ||
          (out_[i + 1].kind == Token::identifier && i + 2 < out_.size() && out_[i + 2].text == ":"))
        out_[i].label = true;
    }
    // A member is not moved by a plain return, so the move is spelled out to avoid copying the
    // list.
    return std::move(out_);
  }

 private:
  // Reads tokens up to the end, or, inside an interpolation, to its ")".
  void lex(bool interpolation) {
    int parens = 0;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (src_.compare(pos_, 2, "//") == 0) {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (src_.compare(pos_, 2, "/*") == 0) {
        blockComment();
      } else if (c == '"') {
        stringLiteral();
      } else if (c == '`') {
        const size_t end = src_.find('`', pos_ + 1);
        // An unclosed backquote takes the rest of the source. The position then ends one past the
        // size, which the `<` tests in the loops allow for.
        const size_t stop = end == std::string_view::npos ? src_.size() : end;
        push(Token::identifier, std::string(src_.substr(pos_ + 1, stop - pos_ - 1)));
        pos_ = stop + 1;
      } else if (identStart(static_cast<unsigned char>(c)) || c == '$' || c == '#') {
        size_t end = pos_ + 1;
        while (end < src_.size() && identChar(static_cast<unsigned char>(src_[end]))) ++end;
        const std::string word(src_.substr(pos_, end - pos_));
        pos_ = end;
        // A contextual word right after "." is a member name, so `x.set` gives an identifier.
        // Words known to isSwiftKeyword stay keywords even there, as do `$0` and `#if`.
        const bool keyword = c == '$' || c == '#' || word == "_" || base::isSwiftKeyword(word) ||
                             (contextualKeyword(word) && !(!out_.empty() && out_.back().text == "."));
        push(keyword ? Token::keyword : Token::identifier, word);
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t end = pos_ + 1;
        // A dot joins the number only when a digit follows: `1.5` is one literal, while `1...5`
        // gives `1`, `...` and `5`.
        while (end < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[end])) || src_[end] == '_' ||
                                     (src_[end] == '.' && end + 1 < src_.size() &&
                                      std::isdigit(static_cast<unsigned char>(src_[end + 1])))))
          ++end;
        push(Token::literal, std::string(src_.substr(pos_, end - pos_)));
        pos_ = end;
      } else if (c == '.') {
        size_t end = pos_ + 1;
        // A range operator is one token, so the name after it is not taken for a member.
        if (src_.compare(pos_, 3, "...") == 0 || src_.compare(pos_, 3, "..<") == 0) end = pos_ + 3;
        push(Token::punctuation, std::string(src_.substr(pos_, end - pos_)));
        pos_ = end;
      } else if (operatorChar(c)) {
        size_t end = pos_ + 1;
        // An operator stops where a comment begins, so `=// note` gives `=` and the comment is
        // dropped.
        while (end < src_.size() && operatorChar(src_[end]) && src_.compare(end, 2, "//") != 0 &&
               src_.compare(end, 2, "/*") != 0)
          ++end;
        push(Token::punctuation, std::string(src_.substr(pos_, end - pos_)));
        pos_ = end;
      } else {
        if (interpolation && c == '(') ++parens;
        // In `\(f(x))` the inner "(" raises the count to 1, the first ")" brings it back to 0 and
        // is kept as a token, and the second finds 0 and ends the interpolation without becoming
        // one.
        if (interpolation && c == ')' && parens-- == 0) {
          ++pos_;
          return;
        }
        push(Token::punctuation, std::string(1, c));
        ++pos_;
      }
    }
  }

  void blockComment() {
    int depth = 0;
    while (pos_ < src_.size()) {
      if (src_.compare(pos_, 2, "/*") == 0) {
        ++depth;
        pos_ += 2;
      } else if (src_.compare(pos_, 2, "*/") == 0) {
        pos_ += 2;
        if (--depth == 0) return;
      } else {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
    }
  }

  // A one-line string literal; what its "\( … )" interpolations hold is code.
  void stringLiteral() {
    // The lone quote stands for the whole literal and its text is dropped. It is pushed first so
    // that it comes before the tokens of its interpolations.
    push(Token::literal, "\"");
    ++pos_;
    while (pos_ < src_.size() && src_[pos_] != '"' && src_[pos_] != '\n') {
      if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) {
        if (src_[pos_ + 1] == '(') {
          pos_ += 2;
          lex(true);
          continue;
        }
        // Skipping the escaped character too keeps `\"` from ending the literal.
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    // A literal cut off by a line end leaves the newline in place, so that lex counts the line.
    if (pos_ < src_.size() && src_[pos_] == '"') ++pos_;
  }

  void push(Token::Kind kind, std::string text) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.line = line_;
    if (!out_.empty()) {
      // Comments and white space leave no token, so a name on the line after a "." still counts as
      // a member.
      t.afterDot = out_.back().kind == Token::punctuation && out_.back().text == ".";
      t.attribute = out_.back().kind == Token::punctuation && out_.back().text == "@";
    }
    out_.push_back(std::move(t));
  }

  std::string_view src_;
  size_t pos_ = 0;
  size_t line_ = 1;
  std::vector<Token> out_;
};

bool is(const Token& t, std::string_view text) { return t.kind != Token::literal && t.text == text; }
bool isName(const Token& t) { return t.kind == Token::identifier && !t.afterDot && !t.attribute; }

// The index of the bracket that closes the one at `open`, or the end.
size_t closing(const std::vector<Token>& toks, size_t open) {
  // Only brackets of the same kind are counted, so in `(a, [b], (c))` the search from the first
  // "(" passes the inner pair and returns the last ")". Callers use the end value as an exclusive
  // bound or check it before indexing.
  const std::string o = toks[open].text;
  const std::string c = o == "(" ? ")" : o == "[" ? "]" : o == "<" ? ">" : "}";
  int depth = 0;
  for (size_t i = open; i < toks.size(); ++i) {
    if (toks[i].kind != Token::punctuation) continue;
    if (toks[i].text == o) ++depth;
    else if (toks[i].text == c && --depth == 0) return i;
  }
  return toks.size();
}

}  // namespace

std::vector<Token> tokens(std::string_view source) { return Lexer(source).run(); }

// One pass from left to right. `scopes` mirrors the open braces, `pendingType` carries a type's
// name to the "{" that opens its body, and `body`, while set, replaces the surrounding scope for
// the names being declared.
std::vector<Declaration> declarations(const std::vector<Token>& toks) {
  std::vector<Declaration> out;
  struct Scope {
    // True only for the type's own braces. In `struct A { func f() { let x = 1 } }` x has the
    // enclosing type A but is no member, because the function's braces inherit the name alone.
    bool typeBody;
    std::string type;  // the innermost enclosing type
    size_t open;       // the token of its "{"
  };
  std::vector<Scope> scopes;
  std::string pendingType;  // a type whose body the next "{" opens
  // The braces that follow token `from`: the body a parameter or loop variable belongs to.
  auto bodyAfter = [&](size_t from) {
    size_t k = from;
    while (k < toks.size() && !is(toks[k], "{")) ++k;
    // With no "{" ahead both ends are the token count. That range is empty, so declare falls back
    // to the surrounding scope.
    return std::pair<size_t, size_t>(k, k < toks.size() ? closing(toks, k) : toks.size());
  };
  std::pair<size_t, size_t> body{0, 0};  // set for a declaration that owns the next braces
  auto declare = [&](size_t i, const std::string& kind) {
    Declaration d;
    d.name = toks[i].text;
    d.kind = kind;
    d.line = toks[i].line;
    d.token = i;
    d.enclosingType = scopes.empty() ? "" : scopes.back().type;
    // A function's parameters belong to its body, not to the scope it stands in.
    const bool parameter = kind == "parameter" || kind == "generic parameter";
    d.member = !parameter && !scopes.empty() && scopes.back().typeBody;
    d.fileScope = !parameter && scopes.empty();
    if (body.second > body.first) {
      std::tie(d.scopeBegin, d.scopeEnd) = body;
    } else if (scopes.empty()) {
      d.scopeEnd = toks.size();
    } else {
      d.scopeBegin = scopes.back().open;
      d.scopeEnd = closing(toks, scopes.back().open);
    }
    out.push_back(d);
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Token::punctuation) {
      if (t.text == "{") {
        const std::string enclosing = scopes.empty() ? "" : scopes.back().type;
        scopes.push_back({!pendingType.empty(), pendingType.empty() ? enclosing : pendingType, i});
        // Cleared at once, or the next braces inside the type would pass for a type body too.
        pendingType.clear();
        // Closure parameters: `{ a, b in`.
        size_t j = i + 1;
        bool params = true;
        while (j < toks.size() && !is(toks[j], "in")) {
          const Token& p = toks[j];
          // Anything but names, "_", commas and parentheses before `in` shows that the brace does
          // not start with a plain parameter list, so nothing is declared from it.
          if (!(p.kind == Token::identifier || is(p, "_") || is(p, ",") || is(p, "(") || is(p, ")"))) {
            params = false;
            break;
          }
          ++j;
        }
        if (params && j < toks.size() && j > i + 1) {
          body = {i, closing(toks, i)};
          for (size_t k = i + 1; k < j; ++k)
            if (toks[k].kind == Token::identifier) declare(k, "closure parameter");
          body = {0, 0};
        }
      } else if (t.text == "}") {
        if (!scopes.empty()) scopes.pop_back();
      }
      continue;
    }
    if (t.kind != Token::keyword) continue;
    const bool hasNext = i + 1 < toks.size();
    if ((t.text == "class" || t.text == "struct" || t.text == "enum" || t.text == "protocol" ||
         t.text == "extension" || t.text == "actor") &&
        hasNext && toks[i + 1].kind == Token::identifier) {
      pendingType = toks[i + 1].text;
      // An extension names a type declared elsewhere, so it adds no declaration, but its members
      // still get that name as their enclosing type.
      if (t.text != "extension") declare(i + 1, t.text);
    } else if ((t.text == "typealias" || t.text == "associatedtype") && hasNext && isName(toks[i + 1])) {
      declare(i + 1, t.text);
    } else if ((t.text == "func" || t.text == "init") && !t.afterDot && hasNext) {
      size_t j = i + 1;
      // The function's name is declared before `body` is set, so it is visible in the surrounding
      // scope, while its parameters are confined to the braces. An `init` has no name and adds
      // only parameters.
      if (t.text == "func" && toks[j].kind == Token::identifier) declare(j++, "func");
      body = bodyAfter(j);
      if (j < toks.size() && is(toks[j], "<")) {
        const size_t end = closing(toks, j);
        // In `<T: Codable, U>` T and U are declared; Codable follows a ":" and is a constraint.
        for (size_t k = j + 1; k < end; ++k)
          if (toks[k].kind == Token::identifier && !is(toks[k - 1], ":")) declare(k, "generic parameter");
        j = end + 1;
      }
      if (j < toks.size() && is(toks[j], "(")) {
        const size_t end = closing(toks, j);
        int depth = 0;
        for (size_t k = j + 1; k < end; ++k) {
          if (is(toks[k], "(") || is(toks[k], "[")) ++depth;
          if (is(toks[k], ")") || is(toks[k], "]")) --depth;
          // Of `from decoder: Decoder` only decoder stands right before the ":" and is declared.
          // Depth leaves out names in nested brackets, so `a: (b: Int) -> Void` gives a and not b.
          if (depth == 0 && toks[k].kind == Token::identifier && k + 1 < end && is(toks[k + 1], ":") &&
              !toks[k].afterDot)
            declare(k, "parameter");
        }
      }
      // Reset so the names in the body get their own scopes. The main loop does not jump ahead and
      // still reads that body token by token.
      body = {0, 0};
    } else if ((t.text == "let" || t.text == "var") && hasNext) {
      if (isName(toks[i + 1])) {
        declare(i + 1, t.text);
      } else if (is(toks[i + 1], "(")) {
        const size_t end = closing(toks, i + 1);
        for (size_t k = i + 2; k < end; ++k)
          if (isName(toks[k])) declare(k, t.text);
      }
    } else if (t.text == "for" && hasNext) {
      body = bodyAfter(i);
      for (size_t k = i + 1; k < toks.size() && !is(toks[k], "in"); ++k)
        if (isName(toks[k])) declare(k, "loop variable");
      body = {0, 0};
    } else if (t.text == "case" && !scopes.empty() && scopes.back().typeBody && hasNext && isName(toks[i + 1])) {
      // An enum's cases, one or more to a line: `case a(String), b`.
      size_t k = i + 1;
      while (k < toks.size() && isName(toks[k])) {
        declare(k, "case");
        ++k;
        // For `case a(String), b` this jumps over the associated values, so String is not taken
        // for a case and the comma leads on to b.
        if (k < toks.size() && is(toks[k], "(")) k = closing(toks, k) + 1;
        if (k < toks.size() && is(toks[k], "=")) k += 2;
        if (k < toks.size() && is(toks[k], ",") && k + 1 < toks.size() && toks[k + 1].line == toks[k].line) ++k;
        else break;
      }
    }
  }
  return out;
}

// The returned pointers go into `toks`, so the caller's list must outlive them.
std::vector<const Token*> capturedVariablesWrittenInTasks(const std::vector<Token>& toks) {
  const auto decls = declarations(toks);
  std::vector<const Token*> out;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (!isName(toks[i]) || toks[i].text != "Task") continue;
    size_t j = i + 1;
    if (j + 1 < toks.size() && is(toks[j], ".") && toks[j + 1].text == "detached") j += 2;
    // Steps over arguments such as `(priority: .high)` to reach the closure's brace.
    if (j < toks.size() && is(toks[j], "(")) j = closing(toks, j) + 1;
    if (j >= toks.size() || !is(toks[j], "{")) continue;
    const size_t end = closing(toks, j);
    std::set<std::string> inside;
    for (const auto& d : decls)
      if (d.token > j && d.token < end) inside.insert(d.name);
    for (size_t k = j + 1; k < end; ++k) {
      // A name declared anywhere inside the closure is treated as local to it. Members are no
      // plain names, so `self.x = 1` is not reported.
      if (!isName(toks[k]) || inside.count(toks[k].text) || k + 1 >= end) continue;
      const std::string& op = toks[k + 1].text;
      // Plain and compound assignments end in "=", as in `x = 1` and `x += 1`; the comparisons
      // that end the same way are ruled out by name.
      const bool assigns = toks[k + 1].kind == Token::punctuation && !op.empty() && op.back() == '=' && op != "==" &&
                           op != "!=" && op != "<=" && op != ">=" && op != "===" && op != "!==";
      if (!assigns) continue;
      const bool capturedVar = std::any_of(decls.begin(), decls.end(), [&](const Declaration& d) {
        return d.kind == "var" && d.name == toks[k].text && d.token < j;
      });
      if (capturedVar) out.push_back(&toks[k]);
    }
    // Continues after the closure, so a write in a nested Task is not listed twice.
    i = end;
  }
  return out;
}

}  // namespace coretool::swiftlex
