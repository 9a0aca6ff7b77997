#include "coretool/Contract.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

#include "base/ContractTypes.h"
#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"
#include "TomlProblem.h"

namespace coretool {
namespace {

using nlohmann::json;

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "true/false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::object: return "object";
    case json::value_t::array: return "list";
    default: return "null";
  }
}

size_t codePoints(const std::string& s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isIsoDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int year = std::stoi(s.substr(0, 4)), month = std::stoi(s.substr(5, 2)), day = std::stoi(s.substr(8, 2));
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// Texts from the contract and from answers are quoted short: a message is
// repeated for every answer it concerns.
std::string quotedText(const std::string& s) { return "\"" + base::textForMessage(s) + "\""; }
std::string quotedName(const std::string& s) { return "\"" + base::nameForMessage(s) + "\""; }

// The values an enum field allows, as a message lists them: the first few.
std::string valueList(const std::vector<std::string>& values) {
  constexpr size_t kListed = 10;
  std::string list;
  for (size_t i = 0; i < values.size() && i < kListed; ++i) list += (i ? ", " : "") + base::textForMessage(values[i]);
  if (values.size() > kListed) list += " and " + std::to_string(values.size() - kListed) + " more";
  return list;
}

// The type words checkValue knows, each with the words it also accepts.
const char* const kTypes[][3] = {{"string", "text", nullptr},    {"number", "float", "double"},
                                 {"integer", "int", nullptr},    {"bool", "boolean", nullptr},
                                 {"date", nullptr, nullptr},     {"enum", nullptr, nullptr},
                                 {"array", "list", nullptr},     {"object", nullptr, nullptr}};

bool knownType(const std::string& type) {
  for (const auto& words : kTypes)
    for (const char* word : words)
      if (word && type == word) return true;
  return false;
}

// "string (or text), number (or float, double), ... and object".
std::string typeList() {
  std::string list;
  const size_t count = std::size(kTypes);
  for (size_t i = 0; i < count; ++i) {
    list += i == 0 ? "" : (i + 1 == count ? " and " : ", ");
    list += kTypes[i][0];
    if (kTypes[i][1]) list += std::string(" (or ") + kTypes[i][1] + (kTypes[i][2] ? std::string(", ") + kTypes[i][2] : "") + ")";
  }
  return list;
}

// Whether checkValue applies the rule `key` ("max_len", "values") to a field of `type`.
bool ruleApplies(std::string_view key, const std::string& type) {
  if (key == "max_len") return type == "string" || type == "text";
  if (key == "values") return type == "enum";
  return true;
}

// One field's value against its type; empty when it fits.
std::string checkValue(const ContractField& f, const json& v) {
  const std::string field = "field " + quotedName(f.name);
  auto expected = [&](const std::string& what) {
    return field + " should be " + what + ", not " + kindName(v);
  };
  const std::string& t = f.type;
  if (t == "string" || t == "text") {
    if (base::contract::typeOf(v) != "string") return expected("text");
    size_t n = codePoints(v.get<std::string>());
    if (f.maxLen && int64_t(n) > *f.maxLen)
      return field + " is " + std::to_string(n) + " characters long; the contract allows " +
             std::to_string(*f.maxLen);
  } else if (t == "number" || t == "float" || t == "double") {
    if (base::contract::typeOf(v) != "number") return expected("a number");
  } else if (t == "integer" || t == "int") {
    bool integral = v.is_number_integer() || (v.is_number_float() && v.get<double>() == double(int64_t(v.get<double>())));
    if (!integral) return expected("a whole number");
  } else if (t == "bool" || t == "boolean") {
    if (base::contract::typeOf(v) != "bool") return expected("true or false");
  } else if (t == "date") {
    if (!v.is_string()) return expected("a date text");
    if (!isIsoDate(v.get<std::string>()))
      return field + " is " + quotedText(v.get<std::string>()) + ", not a date written YYYY-MM-DD";
  } else if (t == "enum") {
    if (!v.is_string()) return expected("one of its listed values");
    const auto s = v.get<std::string>();
    if (!f.values.empty() && std::find(f.values.begin(), f.values.end(), s) == f.values.end()) {
      return field + " is " + quotedText(s) + ", which is not one of " + valueList(f.values);
    }
  } else if (t == "array" || t == "list") {
    if (base::contract::typeOf(v) != "array") return expected("a list");
  } else if (t == "object") {
    if (base::contract::typeOf(v) != "object") return expected("an object");
  }
  return {};
}

// A name of nothing but spaces names nothing, like an empty one.
bool blank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = base::utf8::next(text, pos);
    if (c != ' ' && !base::isHiddenCharacter(c)) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw ContractError(file.string() + ": " + what);
}

std::string lineOf(const toml::node& node) { return "line " + std::to_string(node.source().begin.line); }

// Names, types and allowed values are words; a description is a few
// sentences. Longer texts are no contract anyone wrote, and every problem
// line of a validation would carry them.
constexpr size_t kMaxWordCharacters = 256;
constexpr size_t kMaxDescriptionCharacters = 4096;
// A contract file is a few kilobytes; this is hundreds of times that.
constexpr uintmax_t kMaxContractBytes = 1 << 20;

// Every answer names every field, within a sequence of a few hundred to a
// few thousand tokens; a contract of more fields could not be answered.
constexpr size_t kMaxFields = 1000;

// The keys a contract's tables hold; any other is a typo or a setting this
// reader does not check, and an answer would seem to fit a rule never applied.
constexpr std::string_view kExtractionKeys[] = {"name", "description"};
constexpr std::string_view kFieldKeys[] = {"name", "type", "max_len", "values", "description"};

template <size_t N>
std::string keyList(const std::string_view (&keys)[N]) {
  std::string list;
  for (size_t i = 0; i < N; ++i) list += std::string(i == 0 ? "" : (i + 1 == N ? " and " : ", ")) + std::string(keys[i]);
  return list;
}

template <size_t N>
void onlyKeys(const toml::table& t, const std::filesystem::path& file, const std::string& where,
              const std::string_view (&keys)[N]) {
  for (auto&& [key, node] : t)
    if (std::find(std::begin(keys), std::end(keys), key.str()) == std::end(keys))
      fail(file, lineOf(node) + ": " + where + " has no key \"" + base::nameForMessage(key.str()) + "\"; its keys are " +
                     keyList(keys));
}

std::string textAt(const toml::table& t, const std::filesystem::path& file, const std::string& where,
                   const char* key, bool required, bool mayBeEmpty = true) {
  auto node = t.get(key);
  if (!node) {
    if (required) fail(file, where + " has no \"" + key + "\"");
    return {};
  }
  auto s = node->value<std::string>();
  if (!s || !node->is_string()) fail(file, lineOf(*node) + ": " + where + " \"" + key + "\" must be text");
  // Without a name there is nothing to call the record or to find the value by.
  if (!mayBeEmpty && s->empty()) fail(file, lineOf(*node) + ": " + where + " \"" + key + "\" is empty");
  if (!mayBeEmpty && blank(*s))
    fail(file, lineOf(*node) + ": " + where + " \"" + key + "\" is blank (\"" + base::textForMessage(*s) + "\")");
  const size_t limit = std::string_view(key) == "description" ? kMaxDescriptionCharacters : kMaxWordCharacters;
  if (size_t n = codePoints(*s); n > limit)
    fail(file, lineOf(*node) + ": " + where + " \"" + key + "\" is " + std::to_string(n) +
                   " characters long; a contract allows at most " + std::to_string(limit));
  return *s;
}

}  // namespace

Contract Contract::load(const std::filesystem::path& file) {
  Contract c;
  c.path = file;
  c.text = base::readFile(file, kMaxContractBytes);
  toml::table root;
  try {
    root = toml::parse(c.text, file.string());
  } catch (const toml::parse_error& e) {
    fail(file, tomlProblem(e, c.text));
  }
  for (auto&& [key, node] : root)
    if (key.str() != "extraction" && key.str() != "field")
      fail(file, lineOf(node) + ": there is no " + (node.is_table() ? "table [" : "key \"") + base::nameForMessage(key.str()) +
                     (node.is_table() ? "]" : "\"") + " in a contract; its tables are [extraction] and [[field]]");
  auto extraction = root["extraction"].as_table();
  if (!extraction) fail(file, "has no [extraction] table");
  onlyKeys(*extraction, file, "[extraction]", kExtractionKeys);
  c.name = textAt(*extraction, file, "[extraction]", "name", true, false);
  c.description = textAt(*extraction, file, "[extraction]", "description", false);
  auto fields = root["field"].as_array();
  if (!fields || fields->empty()) fail(file, "has no [[field]] tables");
  if (fields->size() > kMaxFields)
    fail(file, "has " + std::to_string(fields->size()) + " [[field]] tables; a contract holds at most " +
                   std::to_string(kMaxFields));
  std::set<std::string> seen;
  int index = 0;
  for (auto& node : *fields) {
    ++index;
    auto table = node.as_table();
    const std::string where = "[[field]] " + std::to_string(index);
    if (!table) fail(file, where + " is not a table");
    onlyKeys(*table, file, where, kFieldKeys);
    ContractField f;
    f.name = textAt(*table, file, where, "name", true, false);
    f.type = textAt(*table, file, where, "type", true);
    f.description = textAt(*table, file, where, "description", false);
    if (auto maxLen = table->get("max_len")) {
      auto n = maxLen->value<int64_t>();
      if (!maxLen->is_integer() || !n || *n < 1) fail(file, lineOf(*maxLen) + ": " + where + " \"max_len\" must be a positive integer");
      f.maxLen = *n;
    }
    if (auto values = table->get("values")) {
      auto list = values->as_array();
      if (!list) fail(file, lineOf(*values) + ": " + where + " \"values\" must be a list of texts");
      for (auto& v : *list) {
        auto s = v.value<std::string>();
        if (!v.is_string() || !s) fail(file, lineOf(v) + ": " + where + " \"values\" must be a list of texts");
        if (size_t n = codePoints(*s); n > kMaxWordCharacters)
          fail(file, lineOf(v) + ": " + where + " \"values\" holds a value of " + std::to_string(n) +
                         " characters; a contract allows at most " + std::to_string(kMaxWordCharacters));
        f.values.push_back(*s);
      }
    }
    // A field of an unknown type would never be checked, and every answer
    // would seem to fit.
    const toml::node& typeNode = *table->get("type");
    if (!knownType(f.type))
      fail(file, lineOf(typeNode) + ": field " + quotedText(f.name) + " has the type " + quotedName(f.type) +
                     "; the allowed types are " + typeList());
    // A rule the check never applies to this type would let every answer
    // seem to fit it.
    for (const auto& [key, appliesTo] : {std::pair<const char*, const char*>{"max_len", "string"}, {"values", "enum"}})
      if (const toml::node* at = table->get(key); at && !ruleApplies(key, f.type))
        fail(file, lineOf(*at) + ": " + where + " \"" + key + "\" is a rule for fields of the type " + appliesTo +
                       ", and field " + quotedText(f.name) + " has the type " + quotedName(f.type));
    if (f.type == "enum" && f.values.empty()) {
      const toml::node* at = table->get("values");
      fail(file, lineOf(at ? *at : typeNode) + ": field " + quotedText(f.name) +
                     " is an enum without values; list the allowed values in \"values\"");
    }
    if (!seen.insert(f.name).second) fail(file, where + " repeats the field name " + quotedName(f.name));
    c.fields.push_back(std::move(f));
  }
  return c;
}

size_t Contract::check(const std::string& answer, std::vector<std::string>& problems, size_t keep) const {
  size_t found = 0;
  // Counts every problem; only the first `keep` are written out.
  auto add = [&](auto&& describe) {
    if (problems.size() < keep) problems.push_back(describe());
    ++found;
  };
  json value;
  try {
    value = base::parseJsonDocument(answer);
  } catch (const json::exception&) {
    // Also a number out of range (1e999): the answer is marked, not the run failed.
    // A record in a fence or before a sentence is said for what it is.
    const auto wrapped = base::contract::wrappedRecord(answer);
    add([&] { return wrapped ? wrapped->problem : std::string("the answer is not JSON"); });
    return found;
  }
  if (!value.is_object()) {
    // An array of records is said for what it is, as a fenced record is.
    const auto wrapped = value.is_array() ? base::contract::wrappedRecord(answer) : std::nullopt;
    add([&] { return wrapped ? wrapped->problem : "the answer is " + kindName(value) + ", not a JSON object"; });
    return found;
  }
  size_t named = 0;
  for (const auto& f : fields) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      add([&] { return "missing field " + quotedName(f.name); });
      continue;
    }
    ++named;
    if (it->is_null()) continue;
    if (auto problem = checkValue(f, *it); !problem.empty()) add([&] { return problem; });
  }
  if (named < value.size()) {
    std::set<std::string_view> names;
    for (const auto& f : fields) names.insert(f.name);
    for (const auto& [key, v] : value.items())
      if (!names.count(key))
        add([&] {
          return "unexpected field " + quotedName(key) + " (not in the " + base::nameForMessage(name) + " contract)";
        });
  }
  return found;
}

std::vector<std::string> Contract::check(const std::string& answer) const {
  std::vector<std::string> problems;
  check(answer, problems, SIZE_MAX);
  return problems;
}

}  // namespace coretool
