/*
 * Reads typed members from a JSON object and throws DecodingError with the member's full path when
 * one does not fit. Each reader pairs a pointer to its object with the path that led there, and
 * passes the path on, extended, to the readers it makes for nested objects. The checks are done by
 * the base helpers, while the wording object here supplies the messages and the exception type.
 */
#include "assistant/JsonFields.h"

#include "base/JsonFields.h"

namespace assistant {
namespace {

namespace bj = base::json;

std::string inQuotes(const std::string& name) { return "\"" + name + "\""; }

// Members are named by their path ("train.rank", "fields[2].required"), quoted.
const bj::Wording wording{
    .nullIsMissing = true,
    .member = [](const std::string& path, std::string_view key) {
      return path.empty() ? std::string(key) : path + "." + std::string(key);
    },
    .entry = [](const std::string& list, std::size_t index) { return list + "[" + std::to_string(index) + "]"; },
    .missing = [](const std::string& name) { return "missing member " + inQuotes(name); },
    .wrongKind = [](const std::string& name, std::string_view expected, const nlohmann::json&) {
      return inQuotes(name) + " must be " + std::string(expected);
    },
    .raise = [](const std::string& message) { throw DecodingError(message); },
};

}  // namespace

// Keeps a pointer, not a copy: the JSON value must outlive this reader and those made from it, so
// a temporary must not be passed unless the reader dies in the same expression.
JsonFields::JsonFields(const nlohmann::json& value, std::string path) : value_(&value), path_(std::move(path)) {
  if (!value.is_object())
    throw DecodingError((path_.empty() ? std::string("the top level") : inQuotes(path_)) + " must be a JSON object");
}

std::string JsonFields::pathOf(std::string_view key) const { return wording.member(path_, key); }

const nlohmann::json* JsonFields::present(std::string_view key) const { return bj::present(*value_, key); }

const nlohmann::json& JsonFields::required(std::string_view key) const {
  return bj::required(wording, *value_, key, pathOf(key));
}

std::string JsonFields::text(std::string_view key) const { return bj::text(wording, required(key), pathOf(key), "text"); }

bool JsonFields::boolean(std::string_view key) const {
  return bj::boolean(wording, required(key), pathOf(key), "true or false");
}

int JsonFields::integer(std::string_view key) const {
  return bj::whole<int>(wording, required(key), pathOf(key), "a whole number");
}

double JsonFields::number(std::string_view key) const {
  return bj::number(wording, required(key), pathOf(key), "a number");
}

// The new reader carries the longer path: object("train") followed by integer("rank") reports
// errors under train.rank.
JsonFields JsonFields::object(std::string_view key) const {
  return JsonFields(bj::object(wording, required(key), pathOf(key), "an object"), pathOf(key));
}

// Checks all entries before returning, so one bad entry fails the list, and result i always
// belongs to list entry i.
std::vector<JsonFields> JsonFields::objects(std::string_view key) const {
  const auto& v = bj::array(wording, required(key), pathOf(key), "a list of objects");
  std::vector<JsonFields> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string where = wording.entry(pathOf(key), i);
    // Called for its error alone: it runs before the constructor's own test, so a bad entry is
    // reported in the shared wording with its index.
    bj::object(wording, v[i], where, "an object");
    out.emplace_back(v[i], std::move(where));
  }
  return out;
}

// Optional means that the member may be absent; one that is present but of the wrong kind still
// throws.
std::optional<std::string> JsonFields::optionalText(std::string_view key) const {
  const auto* v = present(key);
  if (!v) return std::nullopt;
  return bj::text(wording, *v, pathOf(key), "text");
}

// A bad entry is reported under the list's own path without an index, so the message describes the
// list as a whole. An empty list gives an empty vector, not an unset result.
std::optional<std::vector<std::string>> JsonFields::optionalTexts(std::string_view key) const {
  const auto* v = present(key);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : bj::array(wording, *v, pathOf(key), "a list of texts"))
    out.push_back(bj::text(wording, item, pathOf(key), "a list of texts"));
  return out;
}

std::optional<JsonFields> JsonFields::optionalObject(std::string_view key) const {
  const auto* v = present(key);
  if (!v) return std::nullopt;
  return JsonFields(bj::object(wording, *v, pathOf(key), "an object"), pathOf(key));
}

}  // namespace assistant
