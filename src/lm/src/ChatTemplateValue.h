#pragma once
// Values of the chat-template interpreter, with Python's printing, truth and
// comparison rules (chat templates are written for Python's Jinja).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm::jinja {

struct Value;
struct ArrayData;
struct ObjectData;
struct CallArgs;

// A value raised while evaluating; the interpreter adds the position.
struct EvalError {
  std::string message;
};

struct Undefined {
  std::string name;  // what was looked up, for messages
};
struct None {};
using Callable = std::function<Value(CallArgs&)>;

struct Value {
  std::variant<Undefined, None, bool, int64_t, double, std::string, std::shared_ptr<const ArrayData>,
               std::shared_ptr<ObjectData>, std::shared_ptr<const Callable>>
      v;

  Value() = default;
  Value(Undefined u) : v(std::move(u)) {}
  Value(None) : v(None{}) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::shared_ptr<const ArrayData> a) : v(std::move(a)) {}
  Value(std::shared_ptr<ObjectData> o) : v(std::move(o)) {}
  Value(std::shared_ptr<const Callable> c) : v(std::move(c)) {}

  bool isUndefined() const { return std::holds_alternative<Undefined>(v); }
  bool isNone() const { return std::holds_alternative<None>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isInt() const { return std::holds_alternative<int64_t>(v); }
  bool isFloat() const { return std::holds_alternative<double>(v); }
  bool isNumber() const { return isInt() || isFloat() || isBool(); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isArray() const { return std::holds_alternative<std::shared_ptr<const ArrayData>>(v); }
  bool isObject() const { return std::holds_alternative<std::shared_ptr<ObjectData>>(v); }
  bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(v); }

  const std::string& str() const { return std::get<std::string>(v); }
  int64_t integer() const { return std::get<int64_t>(v); }
  double floating() const { return std::get<double>(v); }
  bool boolean() const { return std::get<bool>(v); }
  const ArrayData& array() const { return *std::get<std::shared_ptr<const ArrayData>>(v); }
  ObjectData& object() const { return *std::get<std::shared_ptr<ObjectData>>(v); }
  const Callable& callable() const { return *std::get<std::shared_ptr<const Callable>>(v); }
  // A number as double (bool counts as 0/1, as in Python).
  double number() const;
};

// Lists, dicts and namespaces nest at most this deep: printing, writing JSON
// and freeing a value walk it recursively, and a loop can nest one without end.
inline constexpr int kMaxValueDepth = 512;

struct ArrayData {
  std::vector<Value> items;
  bool tuple = false;
  int depth = 1;  // 1 + the deepest item's
};

// Insertion-ordered mapping; also namespace() objects, the only mutable kind.
struct ObjectData {
  std::vector<std::pair<std::string, Value>> items;
  bool isNamespace = false;
  int depth = 1;  // 1 + the deepest value's (a namespace's only grows)
  const Value* find(std::string_view key) const;
  // Throws EvalError when `value` would nest this object too deeply.
  void set(const std::string& key, Value value);
};

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
  // The argument at `index` or named `name`; Undefined when absent.
  Value take(size_t index, std::string_view name) const;
  bool has(size_t index, std::string_view name) const;
};

Value makeArray(std::vector<Value> items, bool tuple = false);
Value makeObject(std::vector<std::pair<std::string, Value>> items = {});
Value makeCallable(Callable fn);
Value fromJson(const nlohmann::ordered_json& json);

const char* typeName(const Value& value);
bool truthy(const Value& value);
bool equal(const Value& a, const Value& b);
// -1, 0, 1; throws EvalError for values Python cannot order.
int compare(const Value& a, const Value& b);

// Python's str() and repr().
std::string toString(const Value& value);
std::string repr(const Value& value);
std::string formatFloat(double d);

// The longest text one template value or rendering may hold. Real chat
// templates render a conversation into far less; the limit turns a hostile
// template (a huge indent, a string doubled in a loop) into an error instead
// of gigabytes of memory.
inline constexpr size_t kMaxTextBytes = size_t{16} << 20;
// The EvalError for a text that would grow past kMaxTextBytes.
[[noreturn]] void failTextTooLong();

struct JsonStyle {
  int indent = -1;  // -1: one line with ", " and ": "
  bool sortKeys = false;
  bool ensureAscii = false;
};
// json.dumps as the tojson filter of chat templates calls it.
std::string toJson(const Value& value, const JsonStyle& style);

}  // namespace lm::jinja
