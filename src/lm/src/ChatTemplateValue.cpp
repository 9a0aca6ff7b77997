/*
 * Builds, compares and prints the dynamically typed values a template works with. Data enters
 * through fromJson or the make functions, which wrap containers in shared pointers and record how
 * deeply they nest; that stored depth is capped, which bounds the recursive walks done here. The
 * functions equal, compare and truthy give Python-like semantics, with numbers mixing freely
 * across bool, int and float. Text leaves in three forms: toString for plain output, repr for
 * values quoted inside containers, and toJson for JSON under a size budget. Failures are reported
 * by throwing EvalError.
 */
#include "ChatTemplateValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Utf8.h"

namespace lm::jinja {

// Booleans count as 1 and 0; anything else that is not an integer is read as a float, so callers
// check isNumber first. Large integers lose precision here, which is why equal and compare handle
// pairs without a float separately.
double Value::number() const {
  if (isInt()) return static_cast<double>(integer());
  if (isBool()) return boolean() ? 1.0 : 0.0;
  return floating();
}

const Value* ObjectData::find(std::string_view key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Reads the depth stored in the container instead of walking it, so the check costs the same
// however large the value is. Scalars count as 0.
int depthOf(const Value& value) {
  if (value.isArray()) return value.array().depth;
  if (value.isObject()) return value.object().depth;
  return 0;
}

// Gives the depth of a container whose deepest child has the given depth, and throws once that
// passes the limit. A list of numbers gets 0 + 1 = 1, a list holding that list gets 2.
int depthAbove(int deepest) {
  if (deepest + 1 > kMaxValueDepth)
    throw EvalError{"the template nests values deeper than " + std::to_string(kMaxValueDepth) + " levels"};
  return deepest + 1;
}

}  // namespace

void ObjectData::set(const std::string& key, Value value) {
  // Runs before the items are touched, so a value that nests too deeply throws and leaves the
  // object as it was. The depth only grows: replacing a deep value with a shallow one keeps the
  // old figure, which is then an upper bound.
  depth = std::max(depth, depthAbove(depthOf(value)));
  for (auto& [k, v] : items) {
    if (k == key) {
      // Overwriting keeps the key at its original position, so iteration and printing follow first
      // insertion.
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(key, std::move(value));
}

// A positional argument wins over a keyword of the same name. A missing argument comes back as an
// Undefined carrying the parameter name, not as an error; use has to tell it from one passed
// explicitly.
Value CallArgs::take(size_t index, std::string_view name) const {
  if (index < positional.size()) return positional[index];
  for (const auto& [k, v] : keywords) {
    if (k == name) return v;
  }
  return Undefined{std::string(name)};
}

bool CallArgs::has(size_t index, std::string_view name) const {
  if (index < positional.size()) return true;
  for (const auto& kw : keywords) {
    if (kw.first == name) return true;
  }
  return false;
}

Value makeArray(std::vector<Value> items, bool tuple) {
  auto a = std::make_shared<ArrayData>();
  // The depth must be taken before the items are moved away below. An empty array still gets depth
  // 1.
  int deepest = 0;
  for (const Value& item : items) deepest = std::max(deepest, depthOf(item));
  a->depth = depthAbove(deepest);
  a->items = std::move(items);
  a->tuple = tuple;
  return Value(std::shared_ptr<const ArrayData>(std::move(a)));
}

// Keys are stored as given, without merging duplicates. Callers should pass unique keys, because
// find stops at the first match while printing walks every entry.
Value makeObject(std::vector<std::pair<std::string, Value>> items) {
  auto o = std::make_shared<ObjectData>();
  int deepest = 0;
  for (const auto& [key, value] : items) deepest = std::max(deepest, depthOf(value));
  o->depth = depthAbove(deepest);
  o->items = std::move(items);
  return Value(std::move(o));
}

Value makeCallable(Callable fn) { return Value(std::make_shared<const Callable>(std::move(fn))); }

// Converts recursively, children first; makeArray and makeObject then apply the depth limit on the
// way back up. The ordered JSON type keeps object keys in document order, and so does the result.
Value fromJson(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
      return None{};
    case nlohmann::ordered_json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return json.get<int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return static_cast<int64_t>(json.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return json.get<double>();
    case nlohmann::ordered_json::value_t::string:
      return json.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
      std::vector<Value> items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(fromJson(item));
      return makeArray(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      std::vector<std::pair<std::string, Value>> items;
      items.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) items.emplace_back(it.key(), fromJson(it.value()));
      return makeObject(std::move(items));
    }
    default:
      return Undefined{};
  }
}

const char* typeName(const Value& value) {
  if (value.isUndefined()) return "undefined";
  if (value.isNone()) return "none";
  if (value.isBool()) return "boolean";
  if (value.isInt()) return "integer";
  if (value.isFloat()) return "float";
  if (value.isString()) return "string";
  if (value.isArray()) return value.array().tuple ? "tuple" : "list";
  if (value.isObject()) return value.object().isNamespace ? "namespace" : "dict";
  return "function";
}

// Empty strings and containers and numeric zeros are false, as in Python. A namespace is true even
// without entries, and so is a function.
bool truthy(const Value& value) {
  if (value.isUndefined() || value.isNone()) return false;
  if (value.isBool()) return value.boolean();
  if (value.isInt()) return value.integer() != 0;
  if (value.isFloat()) return value.floating() != 0.0;
  if (value.isString()) return !value.str().empty();
  if (value.isArray()) return !value.array().items.empty();
  if (value.isObject()) return value.object().isNamespace || !value.object().items.empty();
  return true;
}

bool equal(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.isFloat() || b.isFloat()) return a.number() == b.number();
    // Integers and booleans are compared as 64-bit integers, since 9007199254740992 and
    // 9007199254740993 would become the same double.
    auto asInt = [](const Value& v) { return v.isBool() ? int64_t{v.boolean()} : v.integer(); };
    return asInt(a) == asInt(b);
  }
  // From here on both sides hold the same kind of value. Tuples and lists share one kind, so a
  // tuple equals a list with equal items.
  if (a.v.index() != b.v.index()) return false;
  if (a.isUndefined() || a.isNone()) return true;
  if (a.isString()) return a.str() == b.str();
  if (a.isArray()) {
    const auto &x = a.array().items, &y = b.array().items;
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.isObject()) {
    // Identity settles the case of one shared object quickly, and it is the only way a namespace
    // can equal anything, given the next line.
    if (&a.object() == &b.object()) return true;
    if (a.object().isNamespace || b.object().isNamespace) return false;
    const auto &x = a.object().items, &y = b.object().items;
    if (x.size() != y.size()) return false;
    // Looking up by key makes the order of entries irrelevant. With equal sizes and unique keys,
    // finding each key of one side in the other is enough.
    for (const auto& [k, v] : x) {
      const Value* other = b.object().find(k);
      if (!other || !equal(v, *other)) return false;
    }
    return true;
  }
  return &a.callable() == &b.callable();
}

// Returns -1, 0 or 1 for numbers, strings and arrays, and throws for other pairings, including
// mixed ones such as a string with a number.
int compare(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    double x = a.number(), y = b.number();
    if (!a.isFloat() && !b.isFloat()) {
      auto asInt = [](const Value& v) { return v.isBool() ? int64_t{v.boolean()} : v.integer(); };
      int64_t i = asInt(a), j = asInt(b);
      return i < j ? -1 : (i > j ? 1 : 0);
    }
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isString() && b.isString()) {
    int c = a.str().compare(b.str());  // UTF-8 byte order is code point order
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.isArray() && b.isArray()) {
    const auto &x = a.array().items, &y = b.array().items;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Equal items are skipped with equal, not compare, so items that have no order do no harm
      // while they match: [none, 1] against [none, 2] gives -1, though comparing none with none
      // would throw. If one array is a prefix of the other, the shorter comes first.
      if (!equal(x[i], y[i])) return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  throw EvalError{std::string("cannot compare ") + typeName(a) + " with " + typeName(b)};
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Python's repr: the shortest digits that read back, fixed notation for
  // exponents from -4 to 15, scientific otherwise.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back. The text is then split
  // into sign, digits and exponent: 1234.5 becomes 1.2345e+03, hence digits 12345 and exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = 0;
  std::string_view exponentText = std::string_view(sci).substr(e + 1);
  // from_chars does not accept a leading plus sign and would leave the exponent at 0.
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // For 0.00012 the digits are 12 and the exponent is -4, so three zeros go between the point
      // and the digits.
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      // The digits end at or before the decimal point, so zeros fill the gap: 100 has digit 1 and
      // exponent 2, giving two zeros and then .0, which keeps it recognisable as a float.
      out += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits, after exponent + 1 of them: 12345 with exponent 3
      // splits into 1234 and 5.
      out += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp;
}

namespace {

std::string reprString(const std::string& s) {
  bool hasSingle = s.find('\'') != std::string::npos, hasDouble = s.find('"') != std::string::npos;
  // Single quotes are the default; double quotes are used only when the text has a single quote
  // and no double one, which avoids escaping. With both present, the single quotes are escaped.
  char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, quote);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = utf8::next(s, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      // Copies the source bytes of the character, from start to where utf8::next left pos, so
      // nothing has to be encoded again.
      out.append(s, start, pos - start);
    }
  }
  out += quote;
  return out;
}

std::string intString(int64_t i) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, end);
}

}  // namespace

// Handles strings and containers itself and leaves the rest to toString, which in turn sends
// containers back here. A kind handled by neither would make the two call each other forever.
std::string repr(const Value& value) {
  if (value.isString()) return reprString(value.str());
  if (value.isArray()) {
    const auto& a = value.array();
    std::string out = a.tuple ? "(" : "[";
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (i) out += ", ";
      out += repr(a.items[i]);
    }
    // A one-item tuple needs the trailing comma, as in (1,), to differ from a parenthesised value.
    if (a.tuple && a.items.size() == 1) out += ",";
    return out + (a.tuple ? ")" : "]");
  }
  if (value.isObject()) {
    if (value.object().isNamespace) return "<Namespace>";
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value.object().items) {
      if (!first) out += ", ";
      first = false;
      out += reprString(k) + ": " + repr(v);
    }
    return out + "}";
  }
  return toString(value);
}

std::string toString(const Value& value) {
  if (value.isUndefined()) return "";
  if (value.isNone()) return "None";
  if (value.isBool()) return value.boolean() ? "True" : "False";
  if (value.isInt()) return intString(value.integer());
  if (value.isFloat()) return formatFloat(value.floating());
  if (value.isString()) return value.str();
  if (value.isCallable()) return "<function>";
  return repr(value);
}

namespace {

void jsonString(const std::string& s, bool ensureAscii, std::string& out) {
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = utf8::next(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[16];
        if (c < 0x20 || (ensureAscii && c >= 0x7F)) {
          if (c >= 0x10000) {
            // Characters above U+FFFF need a surrogate pair in JSON escapes. For U+1F600, v is
            // 0xF600; its upper bits 0x3D give d83d and its lower ten bits 0x200 give de00.
            char32_t v = c - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                          static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          }
          out += buf;
        } else {
          out.append(s, start, pos - start);
        }
      }
    }
  }
  out += '"';
}

// Appends to out recursively. The depth parameter is the current indentation level, not the
// nesting depth stored in containers. A negative indent writes everything on one line; an indent
// of 0 still breaks lines but adds no spaces.
void jsonValue(const Value& value, const JsonStyle& style, int depth, std::string& out) {
  auto newline = [&](int level) {
    size_t spaces = static_cast<size_t>(style.indent) * static_cast<size_t>(level);
    // Checked before appending, so a huge indent fails without first allocating the spaces.
    // Testing spaces on its own first keeps the sum from wrapping around.
    if (spaces > kMaxTextBytes || out.size() + spaces >= kMaxTextBytes) failTextTooLong();
    out += '\n';
    out.append(spaces, ' ');
  };
  // Checked on entry to each value, because shared containers can make the text far larger than
  // the data: a list holding the same list twice, repeated level by level, doubles the output each
  // time.
  if (out.size() > kMaxTextBytes) failTextTooLong();
  const char* itemSeparator = style.indent >= 0 ? "," : ", ";
  if (value.isNone()) {
    out += "null";
  } else if (value.isBool()) {
    out += value.boolean() ? "true" : "false";
  } else if (value.isInt()) {
    out += intString(value.integer());
  } else if (value.isFloat()) {
    double d = value.floating();
    out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-Infinity" : "Infinity") : formatFloat(d);
  } else if (value.isString()) {
    jsonString(value.str(), style.ensureAscii, out);
  } else if (value.isArray()) {
    const auto& items = value.array().items;
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += itemSeparator;
      if (style.indent >= 0) newline(depth + 1);
      jsonValue(items[i], style, depth + 1, out);
    }
    // Empty containers skip this line break, so they print as a bare pair of brackets even when
    // indenting.
    if (style.indent >= 0 && !items.empty()) newline(depth);
    out += ']';
  } else if (value.isObject() && !value.object().isNamespace) {
    // Works on a copy, so sorting the keys leaves the object's own order unchanged.
    auto items = value.object().items;
    if (style.sortKeys) {
      std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    out += '{';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += itemSeparator;
      if (style.indent >= 0) newline(depth + 1);
      jsonString(items[i].first, style.ensureAscii, out);
      out += ": ";
      jsonValue(items[i].second, style, depth + 1, out);
    }
    if (style.indent >= 0 && !items.empty()) newline(depth);
    out += '}';
  } else {
    throw EvalError{std::string("a value of type ") + typeName(value) + " cannot be written as JSON"};
  }
}

}  // namespace

std::string toJson(const Value& value, const JsonStyle& style) {
  std::string out;
  jsonValue(value, style, 0, out);
  // Catches what was appended after the last check on entry, such as a long final string.
  if (out.size() > kMaxTextBytes) failTextTooLong();
  return out;
}

// Always throws, so callers rely on it not returning. The shift by 20 turns the byte limit into
// whole MiB for the message.
void failTextTooLong() {
  throw EvalError{"the template exceeds its budget: a text would grow past " + std::to_string(kMaxTextBytes >> 20) +
                  " MiB"};
}

}  // namespace lm::jinja
