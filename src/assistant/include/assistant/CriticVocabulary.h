#pragma once
// The closed vocabularies a second opinion is asked to answer in: how serious
// a finding is, and the codes of quality issues, validity problems, eval-set
// problems and next levers. Reading them never fails: a word the system does
// not know is kept (a code) or read as unknown (a severity), so a reply with
// a new word still reads.
#include <array>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace assistant {

class Severity {
 public:
  enum Case { high, medium, low, unknown };

  constexpr Severity(Case value = unknown) : value_(value) {}

  // A string, lowercased, matched against the four texts; anything else is unknown.
  static Severity read(const nlohmann::json& value);
  static constexpr std::array<Case, 4> allCases() { return {high, medium, low, unknown}; }

  Case value() const { return value_; }
  std::string text() const;
  // Unknown ranks with medium: a finding of unstated weight is not played down.
  int rank() const;
  nlohmann::json toJson() const { return text(); }

  bool operator==(const Severity&) const = default;

 private:
  Case value_;
};

class IssueCode {
 public:
  using Table = std::unordered_set<std::string>;

  // Any string is kept exactly as written; any other value is the empty code.
  static IssueCode read(const nlohmann::json& value);

  // Compared exactly, case included; each built once on first use.
  static const Table& qualityCodes();
  static const Table& validityKinds();
  static const Table& evalCodes();
  static const Table& levers();

  const std::string& raw() const { return raw_; }
  // In any of the four tables (a lever used as a quality code is still known).
  bool known() const { return known_; }
  nlohmann::json toJson() const { return raw_; }

  bool operator==(const IssueCode&) const = default;

 private:
  explicit IssueCode(std::string raw);
  std::string raw_;
  bool known_ = false;
};

}  // namespace assistant
