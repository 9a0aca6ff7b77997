#pragma once
// How an evaluation set was made: the record the eval-set review states, so
// the assistant can tell a hand-written, frozen set from a split of the
// training rows.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace assistant {

struct EvalProvenance {
  enum class Origin { handWritten, splitFromTraining, generated, unknown };

  Origin origin = Origin::unknown;
  std::optional<bool> authoredBeforeTraining;
  bool frozen = false;
  std::optional<std::string> sha256;  // digest of the frozen set

  static std::string text(Origin origin);

  // Strict throughout, keys in lower camel case: an origin outside the four
  // texts, a missing "frozen" or a value of another type throws DecodingError.
  static EvalProvenance fromJson(const nlohmann::json& value);
  // Absent values are left out.
  nlohmann::json toJson() const;

  // "origin: hand_written, authored before training: not recorded, frozen: yes, sha unknown"
  std::string summary() const;

  bool operator==(const EvalProvenance&) const = default;
};

}  // namespace assistant
