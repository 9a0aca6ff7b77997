#pragma once
// The parsed form of a chat template.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChatTemplateValue.h"
#include "lm/ChatTemplate.h"

namespace lm::jinja {

struct Pos {
  int line = 1, column = 1;
};

// "<origin>: line L, column C: <problem>", the form of every template error.
[[noreturn]] inline void fail(const std::string& origin, Pos p, const std::string& problem) {
  throw TokenizerError(origin + ": line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": " +
                       problem);
}

// Real templates nest a handful of levels. One limit holds for statement
// bodies, brackets and the height of every expression (a chain a.b.c, a[0][0],
// a|f|g or 'a'~'b'~'c' is as deep as it is long), so that parsing, rendering
// and freeing the tree all stay well inside a thread's stack.
inline constexpr int kMaxNesting = 100;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum Kind {
    literal,      // value
    name,         // text
    attribute,    // a.text
    subscript,    // a[b]
    slice,        // a[b:c:d] (b, c, d may be null)
    call,         // a(args)
    filter,       // a | text(args)
    test,         // a is [not] text(args)
    unary,        // text in {"not", "-", "+"}, a
    binary,       // a text b: + - * / // % ** ~ and or
    compare,      // a ops[0] b ops[1] c ... (operands in args)
    conditional,  // b if a else c
    list,         // args
    tuple,        // args
    dict,         // args as key, value, key, value, ...
  };
  Kind kind;
  Pos pos;
  Value value;
  std::string text;
  bool negated = false;
  ExprPtr a, b, c, d;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<std::string> ops;
  int height = 1;  // 1 + the highest operand's: how deep evaluating (and freeing) it recurses

  Expr(Kind k, Pos p) : kind(k), pos(p) {}
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
  enum Kind {
    rawText,    // text
    output,     // expr
    ifChain,    // conditions[i] -> bodies[i]; elseBody
    forLoop,    // targets in expr [if filter]: body; elseBody
    set,        // targets (or target.attribute) = expr
    setBlock,   // targets[0] = rendering of body
    macro,      // name(params = defaults): body
    breakLoop,
    continueLoop,
  };
  Kind kind;
  Pos pos;
  std::string text;
  ExprPtr expr, filter;
  std::vector<ExprPtr> conditions;
  std::vector<Body> bodies;
  Body body, elseBody;
  std::vector<std::string> targets;
  std::string attribute;  // set ns.attribute = ...
  std::vector<std::pair<std::string, ExprPtr>> params;

  Stmt(Kind k, Pos p) : kind(k), pos(p) {}
};

}  // namespace lm::jinja

namespace lm {

struct ChatTemplate::Program {
  std::string source;
  std::string origin;
  jinja::Body body;
};

// Lexes and parses; throws TokenizerError "<origin>: line L, column C: ...".
jinja::Body parseChatTemplate(const std::string& source, const std::string& origin);

}  // namespace lm
