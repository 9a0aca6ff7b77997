#include "assistant/JsonFields.h"

#include <cmath>
#include <limits>

namespace assistant {

JsonFields::JsonFields(const nlohmann::json& value, std::string path) : value_(&value), path_(std::move(path)) {
  if (!value.is_object())
    throw DecodingError((path_.empty() ? std::string("the top level") : "\"" + path_ + "\"") + " must be a JSON object");
}

std::string JsonFields::pathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const nlohmann::json* JsonFields::present(std::string_view key) const {
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& JsonFields::required(std::string_view key) const {
  if (const auto* v = present(key)) return *v;
  throw DecodingError("missing member \"" + pathOf(key) + "\"");
}

void JsonFields::wrongKind(std::string_view key, std::string_view expected) const {
  throw DecodingError("\"" + pathOf(key) + "\" must be " + std::string(expected));
}

std::string JsonFields::text(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_string()) wrongKind(key, "text");
  return v.get<std::string>();
}

bool JsonFields::boolean(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_boolean()) wrongKind(key, "true or false");
  return v.get<bool>();
}

int JsonFields::integer(std::string_view key) const {
  const auto& v = required(key);
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi)
                               : (v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi))
      return static_cast<int>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    // A writer may put 8.0 for 8; a fraction is not a whole number.
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d >= lo && d <= hi) return static_cast<int>(d);
  }
  wrongKind(key, "a whole number");
}

double JsonFields::number(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_number()) wrongKind(key, "a number");
  return v.get<double>();
}

JsonFields JsonFields::object(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_object()) wrongKind(key, "an object");
  return JsonFields(v, pathOf(key));
}

std::vector<JsonFields> JsonFields::objects(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_array()) wrongKind(key, "a list of objects");
  std::vector<JsonFields> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string where = pathOf(key) + "[" + std::to_string(i) + "]";
    if (!v[i].is_object()) throw DecodingError("\"" + where + "\" must be an object");
    out.emplace_back(v[i], std::move(where));
  }
  return out;
}

std::optional<std::string> JsonFields::optionalText(std::string_view key) const {
  const auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongKind(key, "text");
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> JsonFields::optionalTexts(std::string_view key) const {
  const auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongKind(key, "a list of texts");
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) wrongKind(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<JsonFields> JsonFields::optionalObject(std::string_view key) const {
  const auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrongKind(key, "an object");
  return JsonFields(*v, pathOf(key));
}

}  // namespace assistant
