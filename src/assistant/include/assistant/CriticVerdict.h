#pragma once
// The answers of the second-opinion reviews, one record per review kind, and
// the verdict that holds one of them. Reading is strict about structure (a
// missing required key or a value of the wrong JSON type fails the whole
// reply with DecodingError naming the key's path) and tolerant about
// vocabulary (an unknown verdict word, preference, severity or code never
// fails). Keys are snake_case exactly as listed; unlisted keys are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/CriticVocabulary.h"
#include "assistant/JsonFields.h"

namespace assistant {

// Are these rows right?
struct DataValidityVerdict {
  struct Problem {
    std::optional<int64_t> row;  // index in the prompt's numbering, from 0
    std::optional<std::string> field;
    std::string issue;
    std::optional<IssueCode> kind;  // one of the validity kinds
    std::optional<Severity> severity;
    bool operator==(const Problem&) const = default;
  };

  bool ok = false;
  std::optional<int64_t> checked;
  std::vector<Problem> problems;
  std::optional<std::string> note;

  static DataValidityVerdict fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  bool operator==(const DataValidityVerdict&) const = default;
};

// One coded finding: a quality issue, or an eval-set problem (same keys).
struct CodedFinding {
  IssueCode code;
  Severity severity;
  std::optional<std::vector<int64_t>> rows;  // indexes from 0
  std::string evidence;
  std::string fix;
  bool operator==(const CodedFinding&) const = default;
};

// Is this dataset enough, and of the right kind?
struct DataQualityVerdict {
  enum class Verdict { train, fixFirst, unknown };
  using Issue = CodedFinding;

  Verdict verdict = Verdict::unknown;
  std::optional<int64_t> rowsSeen;
  std::vector<Issue> issues;
  std::optional<std::vector<std::string>> strengths;
  std::optional<std::map<std::string, int64_t>> counts;
  std::optional<std::string> fallFlatRisk;

  static std::string text(Verdict verdict);
  // High first, then medium and unknown in reply order, then low.
  std::vector<Issue> ranked() const;

  static DataQualityVerdict fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  bool operator==(const DataQualityVerdict&) const = default;
};

// Will this set give a number worth trusting?
struct EvalSetVerdict {
  using Problem = CodedFinding;

  bool trustworthy = false;
  std::optional<int64_t> evalRows;
  std::vector<Problem> problems;
  std::optional<std::map<std::string, int64_t>> counts;
  std::optional<std::string> whatThisNumberWillTellYou;
  std::optional<std::string> whatItWontTellYou;

  static EvalSetVerdict fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  bool operator==(const EvalSetVerdict&) const = default;
};

// Is this run good enough to ship?
struct ResultsVerdict {
  enum class Verdict { ship, iterate, dontShip, unknown };
  struct Delta {
    std::string metric, from, to;  // as the assistant writes them
    bool operator==(const Delta&) const = default;
  };

  Verdict verdict = Verdict::unknown;
  std::string headline;
  std::optional<std::string> why;
  std::optional<std::vector<Delta>> whatImproved;
  std::optional<std::vector<Delta>> whatRegressed;
  std::optional<bool> evalTrustworthy;  // absent when the eval set was not judged
  std::optional<bool> gainWithinNoise;
  std::optional<IssueCode> nextLever;

  static std::string text(Verdict verdict);

  static ResultsVerdict fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  bool operator==(const ResultsVerdict&) const = default;
};

// Which of two answers is better?
struct AnswerVerdict {
  enum class Preference { one, two, tie, unknown };
  struct Answer {
    bool followed = false;  // the answer did what the instruction asked
    std::optional<std::string> why;
    bool operator==(const Answer&) const = default;
  };

  Answer one, two;
  Preference preference = Preference::unknown;
  std::optional<std::string> why;

  static std::string text(Preference preference);
  // States a preference (one, two or tie).
  bool usable() const { return preference != Preference::unknown; }

  static AnswerVerdict fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  bool operator==(const AnswerVerdict&) const = default;
};

struct CriticVerdict {
  std::variant<DataValidityVerdict, DataQualityVerdict, EvalSetVerdict, ResultsVerdict, AnswerVerdict> value;

  // Advice against going on: a validity or eval-set verdict that says no, a
  // quality verdict of fix_first, a results verdict of dont_ship.
  bool blocks() const;
  // The raw codes outside the verdict's own table, in the verdict's order,
  // repeats kept.
  std::vector<std::string> unknownCodes() const;

  bool operator==(const CriticVerdict&) const = default;
};

}  // namespace assistant
