#pragma once
// Filters, tests, methods and global functions of the chat-template language,
// with the semantics of Python's Jinja. They throw EvalError; the interpreter
// adds the template position.
#include <optional>
#include <string>
#include <vector>

#include "ChatTemplateValue.h"

namespace lm::jinja {

std::vector<Value> iterate(const Value& value);
Value applyFilter(const std::string& name, const Value& value, const CallArgs& args);
bool applyTest(const std::string& name, const Value& value, const CallArgs& args);
// A method of a string or a dict (`s.startswith('x')`, `d.items()`); nullopt
// when the value has no such method.
std::optional<Value> callMethod(const Value& object, const std::string& name, const CallArgs& args);
// The values of namespace(), range(), dict() and raise_exception().
std::vector<std::pair<std::string, Value>> globalFunctions();

// Arithmetic and membership of the binary operators (+ - * / // % ** ~ in).
Value binaryOperation(const std::string& op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);

// Python's str.strip() family: whitespace when `chars` is undefined or none.
std::string stripChars(const std::string& text, const Value& chars, bool left, bool right);

}  // namespace lm::jinja
