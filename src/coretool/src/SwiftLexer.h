#pragma once
// Just enough of Swift's lexical grammar to read the package's generated
// source for its names: identifiers, keywords, punctuation and literals,
// with comments dropped and the code inside string interpolations read as
// code. No Swift compiler runs here; the package check reads the sources
// with this, as a compiler would see their names.
#include <string>
#include <string_view>
#include <vector>

namespace coretool::swiftlex {

struct Token {
  enum Kind { identifier, keyword, punctuation, literal };
  Kind kind = punctuation;
  std::string text;  // an identifier without its backquotes
  size_t line = 1;
  bool afterDot = false;   // a member name: follows "." (not "...")
  bool label = false;      // an argument or tuple label: followed by ":" directly inside parentheses
  bool attribute = false;  // follows "@"
};

std::vector<Token> tokens(std::string_view source);

struct Declaration {
  std::string name;
  std::string kind;  // "class", "struct", "enum", "func", "let", "var", "case", "parameter", ...
  size_t line = 0;
  size_t token = 0;        // index of its name in the tokens
  std::string enclosingType;  // the type whose body holds it, at any depth; "" at file scope
  bool member = false;     // directly in a type's body
  bool fileScope = false;  // at the file's top level
  // The tokens where the name means this declaration: the braces of its
  // scope (a function's body for its parameters), the whole file at the top.
  size_t scopeBegin = 0, scopeEnd = 0;
};

// Every name the tokens declare: types, functions, constants and variables,
// enum cases, function, closure and generic parameters, loop variables.
std::vector<Declaration> declarations(const std::vector<Token>& tokens);

// Variables declared with `var` outside a `Task { … }` or `Task.detached
// { … }` closure and assigned inside it: Swift refuses a write to a captured
// variable in code that runs concurrently. Each as the assignment's token.
std::vector<const Token*> capturedVariablesWrittenInTasks(const std::vector<Token>& tokens);

}  // namespace coretool::swiftlex
