#pragma once
// Typed reading of the members of one JSON object, for records decoded from
// files and replies. A failure names the member by its path ("train.rank",
// "fields[2].required") so the message can point the user at the bad value.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace assistant {

struct DecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JsonFields {
 public:
  // Throws DecodingError when `value` is not an object; `path` names the
  // object in messages (empty for the top level). `value` must outlive this.
  explicit JsonFields(const nlohmann::json& value, std::string path = {});

  // Required members: missing, null or of another kind fails.
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  int integer(std::string_view key) const;  // a whole number in int range
  double number(std::string_view key) const;
  JsonFields object(std::string_view key) const;
  std::vector<JsonFields> objects(std::string_view key) const;  // an array of objects

  // Optional members: missing or null reads as absent; another kind fails.
  std::optional<std::string> optionalText(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalTexts(std::string_view key) const;
  std::optional<JsonFields> optionalObject(std::string_view key) const;

  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view key) const;

 private:
  const nlohmann::json* present(std::string_view key) const;  // null counts as missing
  const nlohmann::json& required(std::string_view key) const;

  const nlohmann::json* value_;
  std::string path_;
};

}  // namespace assistant
