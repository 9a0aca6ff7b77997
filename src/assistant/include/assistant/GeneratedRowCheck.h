#pragma once
// Checks of rows the assistant wrote: an input is compared with the inputs
// already there so repeats and light rewordings are dropped before any
// answer is asked for; a filled-in answer is examined field by field against
// the contract and the input it claims to come from. Each problem is a short
// sentence the example generator joins into a rejected row's reason.
#include <QUuid>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "assistant/GuidePlan.h"

namespace assistant {

struct RowRejection {
  QUuid id = QUuid::createUuid();  // identifies the record in lists; not compared
  std::string input;
  std::string reason;
  // The reason names a field of the answer contract (missing, of the wrong
  // kind, unsupported by the input, ...); repeats and unreadable answers don't.
  bool aboutContract = false;
  bool operator==(const RowRejection& other) const { return input == other.input && reason == other.reason; }
};

namespace GeneratedRowCheck {

// "input repeats an earlier example", the near-duplicate sentence with the
// share of shared words, or none. The first earlier text that matches decides.
// Looks at every earlier text: checking many inputs goes through DuplicateIndex.
std::optional<std::string> duplicateReason(const std::string& input, const std::vector<std::string>& previous);

// The earlier texts of duplicateReason, kept so that checking one input
// costs the earlier texts that share a word with it, not all of them: a set
// of the normalised texts for repeats, and each word's texts for near
// repeats. A set of n inputs is checked in time that grows with n, not n².
class DuplicateIndex {
 public:
  void add(const std::string& earlier);
  // duplicateReason(input, every text added so far, in the order added).
  std::optional<std::string> duplicateReason(const std::string& input) const;
  size_t size() const { return wordCounts_.size(); }

 private:
  std::unordered_map<std::string, size_t> firstWithText_;            // normalised text: first position
  std::vector<size_t> wordCounts_;                                   // per position
  std::unordered_map<std::string, std::vector<size_t>> withWord_;    // word: positions, ascending
};

constexpr const char* kEmptyInput = "input is empty";

// The row's problems in a fixed order; empty when the row is sound. Every
// one but kEmptyInput concerns a field of the contract.
// `answer` is the reply's answer object.
std::vector<std::string> problems(const std::string& input, const nlohmann::json& answer,
                                  const GuidePlan::OutputSchema& contract);

}  // namespace GeneratedRowCheck
}  // namespace assistant
