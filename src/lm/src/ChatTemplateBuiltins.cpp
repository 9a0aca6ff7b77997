/*
 * Gives templates their Python-like operators, filters, tests, string and dict methods, and global
 * functions. The dispatchers compare a name against the ones they support, read arguments by
 * position or keyword, and raise an EvalError when a filter, test or operator is unknown;
 * callMethod returns nullopt instead. The map and select families call back into applyFilter and
 * applyTest once per item, while iterate, contains and stripChars are shared by several entry
 * points. An undefined value is tolerated in some places, such as iteration and length, and raises
 * in others through requireDefined. No state is kept between calls, and size limits guard several
 * operations that can multiply their input.
 */
#include "ChatTemplateBuiltins.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>

#include "Utf8.h"

namespace lm::jinja {
namespace {

// Carries the message alone, because a built-in receives values and names but no template
// position.
[[noreturn]] void fail(const std::string& message) { throw EvalError{message}; }

// Operations on an undefined value raise with what was looked up.
void requireDefined(const Value& v) {
  if (v.isUndefined()) {
    // The name of an undefined value doubles as its error text. A missing key found by attributeOf
    // is stored as "no attribute 'role'", and that wording surfaces here only if something later
    // needs the value.
    const std::string& name = std::get<Undefined>(v.v).name;
    fail(name.empty() ? "a value is undefined" : name);
  }
}

// Splits by code point and not by byte, so a multi-byte character stays whole when text is
// iterated, reversed or has a replacement inserted between its characters.
std::vector<std::string> codePoints(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    utf8::next(s, pos);
    out.push_back(s.substr(start, pos - start));
  }
  return out;
}

// The label in what ends up in the message, as in "the separator must be a string, not ...".
// Nothing is converted: a number is refused here, unlike in the filters that call toString first.
std::string requireString(const Value& v, const char* what) {
  requireDefined(v);
  if (!v.isString()) fail(std::string(what) + " must be a string, not " + typeName(v));
  return v.str();
}

// Booleans count as 1 and 0, as in Python, but a float is refused even when it is whole, so 2.0 is
// an error.
int64_t requireInt(const Value& v, const char* what) {
  requireDefined(v);
  if (v.isInt()) return v.integer();
  if (v.isBool()) return v.boolean() ? 1 : 0;
  fail(std::string(what) + " must be an integer, not " + typeName(v));
}

// True for empty text, since no character fails the check. The isspace method therefore tests for
// emptiness itself.
bool isPythonSpaceText(const std::string& s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (!utf8::isPythonSpace(utf8::next(s, pos))) return false;
  }
  return true;
}

// A negative count means no limit. Only a replacement longer than the text it replaces can make
// the result grow, so the size estimate is skipped otherwise.
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, int64_t count) {
  if (to.size() > from.size()) {
    // Bound the result before building it: each replacement adds at most this.
    size_t places = 1;
    // An empty search text matches before each character and once at the end. For "ab" that is 2 +
    // 1 = 3 places, giving "-a-b-" when "-" is inserted.
    if (from.empty()) {
      places += codePoints(s).size();
    } else {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) ++places;
    }
    if (count >= 0) places = std::min(places, static_cast<size_t>(count));
    size_t growth = to.size() - from.size();
    if (growth > kMaxTextBytes || places > (kMaxTextBytes - s.size()) / growth) failTextTooLong();
  }
  std::string out;
  if (from.empty()) {
    // Python inserts the replacement around every character.
    auto chars = codePoints(s);
    int64_t done = 0;
    for (const auto& c : chars) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      out += c;
    }
    // The place after the last character counts towards the limit too: "ab" with a count of 2
    // becomes "-a-b", with nothing left for the end.
    if (count < 0 || done < count) out += to;
    return out;
  }
  return utf8::replaceAll(s, from, to, count);
}

// The two modes treat empty pieces differently. Whitespace mode never yields one, so blank text
// gives an empty list, whereas an explicit separator keeps them: ",a" split at "," gives "" and
// "a". A negative maxSplit means no limit.
std::vector<Value> splitString(const std::string& s, const Value& sepValue, int64_t maxSplit) {
  std::vector<Value> out;
  if (sepValue.isUndefined() || sepValue.isNone()) {
    // Runs of whitespace separate; leading and trailing whitespace is dropped.
    size_t pos = 0;
    while (pos < s.size()) {
      size_t start = pos;
      size_t next = pos;
      if (utf8::isPythonSpace(utf8::next(s, next))) {
        pos = next;
        continue;
      }
      // Tested only once a non-space character is found, so the whitespace before the remainder is
      // already gone. "a  b c " with a limit of 1 gives "a" and then "b c ".
      if (maxSplit >= 0 && static_cast<int64_t>(out.size()) == maxSplit) {
        out.emplace_back(s.substr(start));  // the rest, trailing whitespace and all, as Python keeps it
        return out;
      }
      size_t end = start;
      while (end < s.size()) {
        size_t p = end;
        if (utf8::isPythonSpace(utf8::next(s, p))) break;
        end = p;
      }
      out.emplace_back(s.substr(start, end - start));
      pos = end;
    }
    return out;
  }
  std::string sep = requireString(sepValue, "the separator");
  // Searching for an empty separator would match at the same place forever, since the position
  // advances by the separator's size.
  if (sep.empty()) fail("empty separator");
  size_t at = 0;
  for (size_t hit; (maxSplit < 0 || static_cast<int64_t>(out.size()) < maxSplit) &&
                   (hit = s.find(sep, at)) != std::string::npos;
       at = hit + sep.size()) {
    out.emplace_back(s.substr(at, hit - at));
  }
  // Adds whatever follows the last separator, even if it is empty, so this mode returns at least
  // one piece. "a,b,c" with a limit of 1 ends with "b,c".
  out.emplace_back(s.substr(at));
  return out;
}

// The affix may be one string or an array of them, in which case one match is enough and an empty
// array matches nothing. Items after the first match are not looked at, so a non-string among them
// raises no error.
bool startsOrEnds(const std::string& s, const Value& affix, bool start) {
  auto one = [&](const Value& v) {
    std::string a = requireString(v, start ? "the prefix" : "the suffix");
    // Must come before the suffix comparison, whose start s.size() - a.size() would wrap around
    // for an affix longer than the text.
    if (a.size() > s.size()) return false;
    return start ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0;
  };
  if (affix.isArray()) {
    for (const auto& v : affix.array().items) {
      if (one(v)) return true;
    }
    return false;
  }
  return one(affix);
}

// A letter is titlecased unless the character before it is cased, so an apostrophe starts a new
// word: "it's" becomes "It'S". The title filter uses jinjaTitle instead, which gives "It's".
std::string pythonTitle(const std::string& s) {
  std::string out;
  bool previousCased = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = utf8::next(s, pos);
    auto u = static_cast<UChar32>(c);
    utf8::append(out, static_cast<char32_t>(previousCased ? u_tolower(u) : u_totitle(u)));
    previousCased = u_hasBinaryProperty(u, UCHAR_CASED);
  }
  return out;
}

std::string pythonCapitalize(const std::string& s) { return utf8::toTitleWord(s); }

// Jinja's title filter: words begin after '-', whitespace and opening brackets.
std::string jinjaTitle(const std::string& s) {
  std::string out, word;
  // Cases the collected word and empties it. The first code point is cut off with utf8::next, so a
  // multi-byte initial is not split, and adjacent separators find an empty word and add nothing.
  auto flush = [&] {
    if (word.empty()) return;
    size_t pos = 0;
    utf8::next(word, pos);
    out += utf8::toUpper(word.substr(0, pos)) + utf8::toLower(word.substr(pos));
    word.clear();
  };
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = utf8::next(s, pos);
    if (c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || utf8::isPythonSpace(c)) {
      flush();
      out.append(s, start, pos - start);
    } else {
      word.append(s, start, pos - start);
    }
  }
  // The last word has no separator after it, so without this call it would be lost.
  flush();
  return out;
}

// Text is measured in code points, not bytes. Undefined has length 0, matching iterate, which
// yields nothing for it; namespaces, numbers and the like raise.
size_t lengthOf(const Value& v) {
  if (v.isUndefined()) return 0;
  if (v.isString()) return utf8::codePointCount(v.str());
  if (v.isArray()) return v.array().items.size();
  if (v.isObject() && !v.object().isNamespace) return v.object().items.size();
  fail(std::string("object of type ") + typeName(v) + " has no length");
}

// Accepts surrounding whitespace, underscores and a leading plus, which std::from_chars would
// reject by itself: " +1_000 " reads as 1000. The number must use up the whole text and fit 64
// bits, otherwise the result is nullopt, so "3.7" is not read as 3 here.
std::optional<int64_t> parseInt(std::string text) {
  text = stripChars(text, Value(), true, true);
  text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The whole text must be a number, as in parseInt, but underscores are not removed.
// std::from_chars also reads "inf" and "nan", so a caller that needs a finite result has to check
// for it.
std::optional<double> parseFloat(std::string text) {
  text = stripChars(text, Value(), true, true);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A missing key, or an item that is not an object, gives an undefined value and no error. That
// lets map substitute its default and lets selectattr test for "defined".
Value attributeOf(const Value& item, const std::string& attribute) {
  if (item.isObject()) {
    if (const Value* v = item.object().find(attribute)) return *v;
  }
  return Undefined{"no attribute '" + attribute + "'"};
}

// Drops the leading positional arguments that the outer filter used up, so the inner filter or
// test sees its own arguments from position 0. Keywords are passed on in full.
CallArgs restArgs(const CallArgs& args, size_t from) {
  CallArgs rest;
  for (size_t i = from; i < args.positional.size(); ++i) rest.positional.push_back(args.positional[i]);
  rest.keywords = args.keywords;
  return rest;
}

// Characters without case are ignored, but at least one cased character is required: "a1" is
// lower, while "12" is neither lower nor upper.
bool isLowerOrUpper(const std::string& s, bool lower) {
  bool cased = false;
  size_t pos = 0;
  while (pos < s.size()) {
    auto c = static_cast<UChar32>(utf8::next(s, pos));
    if (u_isUUppercase(c) || u_istitle(c)) {
      if (lower) return false;
      cased = true;
    } else if (u_isULowercase(c)) {
      if (!lower) return false;
      cased = true;
    }
  }
  return cased;
}

// The result of a __builtin_*_overflow operation, or an error when it overflowed.
int64_t checked(bool overflowed, const int64_t& result) {
  if (overflowed) fail("integer overflow");
  return result;
}

// Requires an integer or a boolean. Callers establish that first, in binaryOperation through the
// ints flag or an explicit type check.
int64_t asInt(const Value& v) { return v.isBool() ? (v.boolean() ? 1 : 0) : v.integer(); }

std::string operandError(const std::string& op, const Value& a, const Value& b) {
  return "unsupported operand types for " + op + ": " + typeName(a) + " and " + typeName(b);
}

}  // namespace

// The characters form a set and not a prefix or suffix: stripping "ab" from "abcba" leaves "c".
// Undefined or none selects Python's whitespace instead, and this is how parseInt and parseFloat
// call it.
std::string stripChars(const std::string& text, const Value& chars, bool left, bool right) {
  std::vector<char32_t> set;
  bool whitespace = chars.isUndefined() || chars.isNone();
  if (!whitespace) {
    const std::string& c = requireString(chars, "the characters to strip");
    size_t pos = 0;
    while (pos < c.size()) set.push_back(utf8::next(c, pos));
  }
  auto strippable = [&](char32_t c) {
    return whitespace ? utf8::isPythonSpace(c) : std::find(set.begin(), set.end(), c) != set.end();
  };
  return std::string(utf8::strip(text, left, right, strippable));
}

// Returns a separate vector, which callers may reorder or move from, as reverse does. Strings
// yield code points and dicts yield their keys; undefined yields nothing, so looping over a
// missing variable is no error.
std::vector<Value> iterate(const Value& value) {
  if (value.isUndefined()) return {};
  if (value.isArray()) return value.array().items;
  if (value.isString()) {
    std::vector<Value> out;
    for (auto& c : codePoints(value.str())) out.emplace_back(std::move(c));
    return out;
  }
  if (value.isObject() && !value.object().isNamespace) {
    std::vector<Value> keys;
    for (const auto& kv : value.object().items) keys.emplace_back(kv.first);
    return keys;
  }
  fail(std::string("a value of type ") + typeName(value) + " cannot be iterated over");
}

// For strings this is a substring search, for arrays a comparison by equal, and for dicts a key
// lookup. Dict keys are strings, so an item of another type is simply absent, whereas looking for
// a non-string in a string raises.
bool contains(const Value& container, const Value& item) {
  if (container.isUndefined()) return false;
  if (container.isString()) {
    if (!item.isString()) fail(std::string("'in <string>' needs a string on the left, not ") + typeName(item));
    return container.str().find(item.str()) != std::string::npos;
  }
  if (container.isArray()) {
    for (const auto& v : container.array().items) {
      if (equal(v, item)) return true;
    }
    return false;
  }
  if (container.isObject() && !container.object().isNamespace) {
    return item.isString() && container.object().find(item.str()) != nullptr;
  }
  fail(std::string("'in' needs a string, list or dict on the right, not ") + typeName(container));
}

Value binaryOperation(const std::string& op, const Value& a, const Value& b) {
  // Handled ahead of the checks below, so undefined operands are passed to toString and do not
  // raise here.
  if (op == "~") return toString(a) + toString(b);
  requireDefined(a);
  requireDefined(b);
  bool numbers = a.isNumber() && b.isNumber();
  // Booleans count as integers. One float operand is enough to move the arithmetic to floating
  // point, which has no overflow check.
  bool ints = numbers && !a.isFloat() && !b.isFloat();
  int64_t r = 0;
  if (op == "+") {
    if (ints) return checked(__builtin_add_overflow(asInt(a), asInt(b), &r), r);
    if (numbers) return a.number() + b.number();
    if (a.isString() && b.isString()) return a.str() + b.str();
    // Both sides must be of one kind: list + list and tuple + tuple work, list + tuple raises.
    if (a.isArray() && b.isArray() && a.array().tuple == b.array().tuple) {
      std::vector<Value> items = a.array().items;
      items.insert(items.end(), b.array().items.begin(), b.array().items.end());
      return makeArray(std::move(items), a.array().tuple);
    }
    fail(operandError(op, a, b));
  }
  if (op == "-") {
    if (ints) return checked(__builtin_sub_overflow(asInt(a), asInt(b), &r), r);
    if (numbers) return a.number() - b.number();
    fail(operandError(op, a, b));
  }
  if (op == "*") {
    if (ints) return checked(__builtin_mul_overflow(asInt(a), asInt(b), &r), r);
    if (numbers) return a.number() * b.number();
    // Either order works, 3 * "ab" as well as "ab" * 3. If both sides are sequences, the second is
    // taken as the count and fails the integer check that follows.
    const Value* seq = (a.isString() || a.isArray()) ? &a : (b.isString() || b.isArray()) ? &b : nullptr;
    const Value* times = seq == &a ? &b : &a;
    if (seq && (times->isInt() || times->isBool())) {
      // A negative count gives an empty result, as in Python.
      int64_t n = std::max<int64_t>(0, asInt(*times));
      if (n > 100000) fail("the repetition is too long");
      size_t itemBytes = 0;
      if (seq->isString()) {
        itemBytes = seq->str().size();
      } else {
        // Estimates a list as one unit per item plus the bytes of the strings directly in it, so
        // ["ab", "c"] counts 2 + 3 = 5. Dividing the limit by n, and not multiplying the size by
        // it, keeps the check itself from overflowing.
        itemBytes = seq->array().items.size();
        for (const auto& item : seq->array().items) itemBytes += item.isString() ? item.str().size() : 0;
      }
      if (n > 0 && itemBytes > kMaxTextBytes / static_cast<size_t>(n)) failTextTooLong();
      if (seq->isString()) {
        std::string out;
        for (int64_t i = 0; i < n; ++i) out += seq->str();
        return out;
      }
      std::vector<Value> items;
      for (int64_t i = 0; i < n; ++i) items.insert(items.end(), seq->array().items.begin(), seq->array().items.end());
      return makeArray(std::move(items), seq->array().tuple);
    }
    fail(operandError(op, a, b));
  }
  if (op == "/" || op == "//" || op == "%") {
    if (a.isString() && op == "%") fail("string formatting with % is not supported");
    if (!numbers) fail(operandError(op, a, b));
    if (b.number() == 0) fail(op == "%" ? "modulo by zero" : "division by zero");
    // Division always gives a float, even for two integers: 6 / 2 is 3.0.
    if (op == "/") return a.number() / b.number();
    if (ints) {
      int64_t x = asInt(a), y = asInt(b);
      // The quotient would be 2^63, one more than int64_t can hold. C++ leaves both / and %
      // undefined for this pair, so it has to be refused before either is computed.
      if (x == INT64_MIN && y == -1) fail("integer overflow");
      int64_t q = x / y, m = x % y;
      // C++ rounds towards zero, Python towards negative infinity. For -7 and 2, C++ gives q = -3
      // and m = -1; the signs of m and y differ, so they become -4 and 1.
      if (m != 0 && ((m < 0) != (y < 0))) {
        q -= 1;
        m += y;
      }
      return op == "//" ? Value(q) : Value(m);
    }
    double x = a.number(), y = b.number();
    if (op == "//") return std::floor(x / y);
    double m = std::fmod(x, y);
    // std::fmod takes the sign of the dividend, while Python's result takes that of the divisor:
    // -7.5 % 2 starts as -1.5 and becomes 0.5.
    if (m != 0 && ((m < 0) != (y < 0))) m += y;
    return m;
  }
  if (op == "**") {
    if (ints && asInt(b) >= 0) {
      int64_t base = asInt(a), result = 1;
      for (int64_t e = asInt(b); e > 0; --e) {
        if (__builtin_mul_overflow(result, base, &result)) fail("integer overflow");
        if (result == 0 || result == 1) break;
      }
      return result;
    }
    // Reached with a float operand or a negative exponent, so 2 ** -1 gives 0.5 although both
    // operands are integers.
    if (numbers) return std::pow(a.number(), b.number());
    fail(operandError(op, a, b));
  }
  fail("unknown operator " + op);
}

Value applyFilter(const std::string& name, const Value& value, const CallArgs& args) {
  if (name == "default" || name == "d") {
    // Without the boolean flag only an undefined value is replaced, so none, 0 and false pass
    // through. With the flag, any value that is not truthy is replaced.
    bool boolean = truthy(args.take(1, "boolean"));
    bool useDefault = value.isUndefined() || (boolean && !truthy(value));
    if (!useDefault) return value;
    return args.has(0, "default_value") ? args.take(0, "default_value") : Value("");
  }
  if (name == "length" || name == "count") return static_cast<int64_t>(lengthOf(value));
  if (name == "safe") return value;
  if (name == "string") return toString(value);
  if (name == "trim") return stripChars(toString(value), args.take(0, "chars"), true, true);
  if (name == "upper") return utf8::toUpper(toString(value));
  if (name == "lower") return utf8::toLower(toString(value));
  if (name == "capitalize") return pythonCapitalize(toString(value));
  if (name == "title") return jinjaTitle(toString(value));
  if (name == "replace") {
    Value count = args.take(2, "count");
    return replaceAll(toString(value), requireString(args.take(0, "old"), "the text to replace"),
                      requireString(args.take(1, "new"), "the replacement"),
                      count.isUndefined() || count.isNone() ? -1 : requireInt(count, "the count"));
  }
  if (name == "tojson") {
    JsonStyle style;
    Value indent = args.take(0, "indent");
    if (!indent.isUndefined() && !indent.isNone()) {
      int64_t spaces = requireInt(indent, "indent");
      // Checked while the number is still 64 bits wide, before the narrowing to int below.
      if (spaces > static_cast<int64_t>(kMaxTextBytes)) failTextTooLong();
      // Python indents by " " * indent, so a negative indent means none.
      style.indent = static_cast<int>(std::max<int64_t>(spaces, 0));
    }
    style.sortKeys = truthy(args.take(1, "sort_keys"));
    style.ensureAscii = truthy(args.take(2, "ensure_ascii"));
    // Refused and not ignored, so that a template relying on its own separators does not silently
    // get different JSON.
    if (args.has(3, "separators")) fail("tojson with separators is not supported");
    requireDefined(value);
    return toJson(value, style);
  }
  if (name == "join") {
    if (args.has(1, "attribute")) fail("join with an attribute is not supported");
    Value sep = args.take(0, "d");
    std::string separator = sep.isUndefined() ? "" : toString(sep);
    std::string out;
    bool first = true;
    for (const auto& item : iterate(value)) {
      if (!first) out += separator;
      first = false;
      out += toString(item);
      // Checked after each item, so the text can exceed the limit by no more than one separator
      // and one item before the error.
      if (out.size() > kMaxTextBytes) failTextTooLong();
    }
    return out;
  }
  if (name == "first" || name == "last") {
    std::vector<Value> items = iterate(value);
    // An empty sequence gives an undefined value and no error, so a following default filter can
    // replace it.
    if (items.empty()) return Undefined{"the sequence is empty"};
    return name == "first" ? items.front() : items.back();
  }
  if (name == "items") {
    if (value.isUndefined()) return makeArray({});
    if (!value.isObject() || value.object().isNamespace) fail(std::string("items needs a dict, not ") + typeName(value));
    std::vector<Value> pairs;
    // Pairs are built as tuples holding key and value, in the order the dict stores them.
    for (const auto& [k, v] : value.object().items) pairs.push_back(makeArray({Value(k), v}, true));
    return makeArray(std::move(pairs));
  }
  if (name == "list") return makeArray(iterate(value));
  if (name == "reverse") {
    if (value.isString()) {
      auto chars = codePoints(value.str());
      std::string out;
      for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
      return out;
    }
    std::vector<Value> items = iterate(value);
    std::reverse(items.begin(), items.end());
    return makeArray(std::move(items));
  }
  if (name == "int") {
    Value fallback = args.has(0, "default") ? args.take(0, "default") : Value(0);
    if (value.isInt()) return value;
    if (value.isBool()) return int64_t{value.boolean()};
    if (value.isFloat()) {
      double d = value.floating();
      // The limit 9.2e18 lies just below 2^63, about 9.223e18. Beyond that range, or for infinity
      // and NaN, the cast to int64_t would be undefined.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return fallback;
      return static_cast<int64_t>(d);
    }
    if (value.isString()) {
      // Integer parsing goes first because a double cannot hold all large integers exactly. Only
      // text it rejects is read as a float and cut towards zero: "3.7" gives 3, and "abc" gives
      // the fallback.
      if (auto i = parseInt(value.str())) return *i;
      if (auto d = parseFloat(value.str()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    }
    return fallback;
  }
  if (name == "float") {
    Value fallback = args.has(0, "default") ? args.take(0, "default") : Value(0.0);
    if (value.isNumber()) return value.number();
    if (value.isString()) {
      if (auto d = parseFloat(value.str())) return *d;
    }
    return fallback;
  }
  if (name == "abs") {
    requireDefined(value);
    if (value.isInt()) return checked(value.integer() == INT64_MIN, std::llabs(value.integer()));
    if (value.isNumber()) return std::fabs(value.number());
    fail(std::string("abs needs a number, not ") + typeName(value));
  }
  if (name == "map") {
    std::vector<Value> out;
    // Position 99 lies beyond any ordinary argument list, so attribute and default are in effect
    // keyword-only, and position 0 stays free for the filter name.
    Value attribute = args.take(99, "attribute");
    if (!attribute.isUndefined()) {
      std::string attr = requireString(attribute, "the attribute");
      Value fallback = args.take(99, "default");
      for (const auto& item : iterate(value)) {
        Value v = attributeOf(item, attr);
        // Only a missing attribute is replaced; one that is present but none is kept. Without a
        // default, the undefined value itself goes into the list.
        out.push_back(v.isUndefined() && !fallback.isUndefined() ? fallback : v);
      }
      return makeArray(std::move(out));
    }
    std::string filter = requireString(args.take(0, "filter"), "the filter name");
    // Refusing the filters that apply other filters or tests keeps applyFilter from recursing more
    // than one level.
    if (filter == "map" || filter == "select" || filter == "reject" || filter == "selectattr" || filter == "rejectattr")
      fail("map with the filter '" + filter + "' is not supported");
    CallArgs rest = restArgs(args, 1);
    for (const auto& item : iterate(value)) out.push_back(applyFilter(filter, item, rest));
    return makeArray(std::move(out));
  }
  if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
    bool byAttribute = name == "selectattr" || name == "rejectattr";
    bool keepWhen = name == "select" || name == "selectattr";
    // The attribute forms have the attribute name in front, which shifts the test by one. In
    // selectattr("role", "equalto", "user") the test is at position 1, and "user" becomes the
    // first argument passed to it.
    size_t testAt = byAttribute ? 1 : 0;
    std::string attr = byAttribute ? requireString(args.take(0, "attribute"), "the attribute") : "";
    bool hasTest = args.positional.size() > testAt;
    std::string test = hasTest ? requireString(args.positional[testAt], "the test name") : "";
    CallArgs rest = restArgs(args, testAt + 1);
    std::vector<Value> out;
    for (const auto& item : iterate(value)) {
      Value subject = byAttribute ? attributeOf(item, attr) : item;
      bool passes = hasTest ? applyTest(test, subject, rest) : truthy(subject);
      // The whole item is kept, not the attribute that was tested. The reject forms share this
      // line by keeping the items that fail.
      if (passes == keepWhen) out.push_back(item);
    }
    return makeArray(std::move(out));
  }
  fail("the filter '" + name + "' is not supported");
}

bool applyTest(const std::string& name, const Value& value, const CallArgs& args) {
  if (name == "defined") return !value.isUndefined();
  if (name == "undefined") return value.isUndefined();
  if (name == "none") return value.isNone();
  if (name == "boolean") return value.isBool();
  if (name == "true") return value.isBool() && value.boolean();
  if (name == "false") return value.isBool() && !value.boolean();
  if (name == "integer") return value.isInt();
  if (name == "float") return value.isFloat();
  if (name == "number") return value.isNumber();
  if (name == "string") return value.isString();
  if (name == "mapping") return value.isObject() && !value.object().isNamespace;
  if (name == "iterable") return value.isUndefined() || value.isString() || value.isArray() ||
                                 (value.isObject() && !value.object().isNamespace);
  if (name == "sequence") return value.isUndefined() || value.isString() || value.isArray() ||
                                 (value.isObject() && !value.object().isNamespace);
  if (name == "callable") return value.isCallable();
  if (name == "even" || name == "odd") {
    int64_t v = requireInt(value, "the value");
    // Comparing with 0 also handles negative numbers: -3 % 2 is -1 in C++, which still counts as
    // odd.
    return (v % 2 == 0) == (name == "even");
  }
  if (name == "divisibleby") {
    int64_t d = requireInt(args.take(0, "num"), "the divisor");
    if (d == 0) fail("division by zero");
    return requireInt(value, "the value") % d == 0;
  }
  if (name == "lower" || name == "upper") return value.isString() && isLowerOrUpper(value.str(), name == "lower");
  Value other = args.take(0, "other");
  if (name == "eq" || name == "equalto" || name == "==") return equal(value, other);
  if (name == "ne" || name == "!=") return !equal(value, other);
  if (name == "lt" || name == "<") return compare(value, other) < 0;
  if (name == "le" || name == "<=") return compare(value, other) <= 0;
  if (name == "gt" || name == ">") return compare(value, other) > 0;
  if (name == "ge" || name == ">=") return compare(value, other) >= 0;
  // The operands swap places: the tested value is the item, and the argument is the container
  // searched.
  if (name == "in") return contains(args.take(0, "seq"), value);
  if (name == "sameas") {
    // The type must match as well as the value, so true is not the same as 1.
    if (value.isNone() || other.isNone() || value.isBool() || other.isBool()) return equal(value, other) && value.v.index() == other.v.index();
    // Compares addresses: two dicts with equal contents are still different objects.
    if (value.isObject() && other.isObject()) return &value.object() == &other.object();
    return false;
  }
  fail("the test '" + name + "' is not supported");
}

// Returning nullopt says that the value has no such method, which the caller can tell apart from a
// method that ran and returned none or undefined. Namespaces have no methods here.
std::optional<Value> callMethod(const Value& object, const std::string& name, const CallArgs& args) {
  if (object.isString()) {
    const std::string& s = object.str();
    if (name == "startswith" || name == "endswith") {
      if (args.positional.size() > 1) fail(name + " with start and end positions is not supported");
      return startsOrEnds(s, args.take(0, "prefix"), name == "startswith");
    }
    if (name == "strip") return stripChars(s, args.take(0, "chars"), true, true);
    if (name == "lstrip") return stripChars(s, args.take(0, "chars"), true, false);
    if (name == "rstrip") return stripChars(s, args.take(0, "chars"), false, true);
    if (name == "split") {
      Value maxSplit = args.take(1, "maxsplit");
      return makeArray(splitString(s, args.take(0, "sep"), maxSplit.isUndefined() ? -1 : requireInt(maxSplit, "maxsplit")));
    }
    if (name == "replace") {
      // An explicit none is not accepted as a count here, as it is by the replace filter:
      // requireInt raises for it.
      Value count = args.take(2, "count");
      return replaceAll(s, requireString(args.take(0, "old"), "the text to replace"),
                        requireString(args.take(1, "new"), "the replacement"),
                        count.isUndefined() ? -1 : requireInt(count, "the count"));
    }
    if (name == "upper") return utf8::toUpper(s);
    if (name == "lower") return utf8::toLower(s);
    if (name == "title") return pythonTitle(s);
    if (name == "capitalize") return pythonCapitalize(s);
    if (name == "isspace") return !s.empty() && isPythonSpaceText(s);
    if (name == "join") {
      std::string out;
      bool first = true;
      for (const auto& item : iterate(args.take(0, "iterable"))) {
        if (!first) out += s;
        first = false;
        // Stricter than the join filter, which converts items with toString: a number in the list
        // is an error here, as in Python.
        out += requireString(item, "each joined item");
        if (out.size() > kMaxTextBytes) failTextTooLong();
      }
      return out;
    }
    return std::nullopt;
  }
  if (object.isObject() && !object.object().isNamespace) {
    const ObjectData& o = object.object();
    if (name == "get") {
      const Value* v = o.find(requireString(args.take(0, "key"), "the key"));
      if (v) return *v;
      // A missing key gives none and not undefined, so the result passes an "is defined" test.
      return args.has(1, "default") ? args.take(1, "default") : Value(None{});
    }
    if (name == "items" || name == "keys" || name == "values") {
      std::vector<Value> out;
      for (const auto& [k, v] : o.items) {
        if (name == "items") {
          out.push_back(makeArray({Value(k), v}, true));
        } else {
          out.push_back(name == "keys" ? Value(k) : v);
        }
      }
      return makeArray(std::move(out));
    }
  }
  return std::nullopt;
}

// Returns name and callable pairs for the caller to make visible to templates. The callables
// capture nothing, so they hold no state from one call to the next.
std::vector<std::pair<std::string, Value>> globalFunctions() {
  std::vector<std::pair<std::string, Value>> g;
  g.emplace_back("raise_exception", makeCallable([](CallArgs& args) -> Value {
                   Value message = args.take(0, "message");
                   fail(message.isUndefined() ? "the template raised an exception" : toString(message));
                 }));
  g.emplace_back("namespace", makeCallable([](CallArgs& args) -> Value {
                   auto ns = std::make_shared<ObjectData>();
                   // This flag sets the object apart from a dict: iterate, lengthOf, contains, the
                   // items filter and callMethod all exclude it, while attributeOf still reads its
                   // entries.
                   ns->isNamespace = true;
                   for (const auto& p : args.positional) {
                     if (!p.isObject()) fail("namespace() takes a dict or keyword arguments");
                     for (const auto& [k, v] : p.object().items) ns->set(k, v);
                   }
                   // Keywords are set after the entries of the positional dicts.
                   for (const auto& [k, v] : args.keywords) ns->set(k, v);
                   return Value(std::move(ns));
                 }));
  g.emplace_back("dict", makeCallable([](CallArgs& args) -> Value {
                   if (!args.positional.empty()) fail("dict() takes keyword arguments only");
                   return makeObject(args.keywords);
                 }));
  g.emplace_back("range", makeCallable([](CallArgs& args) -> Value {
                   if (!args.keywords.empty() || args.positional.empty() || args.positional.size() > 3)
                     fail("range() takes one to three integers");
                   int64_t start = 0, stop, step = 1;
                   if (args.positional.size() == 1) {
                     stop = requireInt(args.positional[0], "range's stop");
                   } else {
                     start = requireInt(args.positional[0], "range's start");
                     stop = requireInt(args.positional[1], "range's stop");
                     if (args.positional.size() == 3) step = requireInt(args.positional[2], "range's step");
                   }
                   if (step == 0) fail("range() step must not be zero");
                   std::vector<Value> out;
                   // The direction of the comparison follows the sign of the step, and stop itself
                   // is excluded: range(5, 0, -2) gives 5, 3, 1. A range that starts at or past
                   // its stop is empty.
                   for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
                     // Exactly 100000 items are allowed; the error comes when one more would be
                     // added.
                     if (out.size() >= 100000) fail("the range is too long");
                     out.emplace_back(i);
                   }
                   return makeArray(std::move(out));
                 }));
  return g;
}

}  // namespace lm::jinja
