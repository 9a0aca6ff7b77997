#pragma once
// The answer contract (answer.schema.toml / inferred.schema.toml): a record
// name, a description and typed fields; and the check of one answer against it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace coretool {

struct ContractError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ContractField {
  std::string name;
  std::string type;  // string, number, integer, bool, date, enum, ...
  std::optional<int64_t> maxLen;
  std::vector<std::string> values;
  std::string description;
};

struct Contract {
  std::filesystem::path path;
  std::string text;  // the file as read
  std::string name;
  std::string description;
  std::vector<ContractField> fields;

  // Throws ContractError naming the file and, where TOML gives one, the line.
  static Contract load(const std::filesystem::path& file);

  // Problems of one assistant answer, each a sentence without the row's line
  // number; empty when the answer fits. A null value counts as "no value".
  std::vector<std::string> check(const std::string& answer) const;
  // The same, appending to `problems` only while it holds fewer than `keep`;
  // returns how many problems the answer has, listed or not.
  size_t check(const std::string& answer, std::vector<std::string>& problems, size_t keep) const;
};

}  // namespace coretool
