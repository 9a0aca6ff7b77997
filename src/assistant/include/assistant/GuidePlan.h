#pragma once
// The plan the Task step's conversation ends in, and the answer contract it
// proposes: the named record of typed fields every answer must fill.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/JsonFields.h"

namespace assistant {

struct GuidePlan {
  // One field of the contract. `type` is one of "string", "number",
  // "integer", "bool", "date", "enum" as the system writes them, but any word
  // is kept as read; each consumer decides what an unknown word means.
  struct OutputField {
    std::string name;  // the key in an answer object, and the field's identity
    std::string type;
    bool required = false;
    std::string description;
    std::optional<std::vector<std::string>> values;  // the choices of an "enum" field
    std::optional<std::string> normalization;        // present (even empty) exempts a text field from grounding
    std::optional<std::string> evidence;             // e.g. "must_appear_in_input"
    // Absent and empty are different values of the optional members.
    bool operator==(const OutputField&) const = default;
    const std::string& id() const { return name; }

    // "name", "type", "description" (text) and "required" (a Boolean) are
    // required; "values", "normalization", "evidence" may be missing or null.
    static OutputField decode(const JsonFields& object);
    // The four required members, then the optional ones that are present.
    nlohmann::ordered_json toJSON() const;
  };

  struct OutputSchema {
    std::string recordName;  // "record_name"
    std::string description;
    std::vector<OutputField> fields;  // in the order shown, described and written
    bool operator==(const OutputSchema&) const = default;

    // The contract the editor starts from: one required, empty text field
    // whose value must appear in the input.
    static OutputSchema blankStarter();

    // All three members are required; throws DecodingError naming the member.
    static OutputSchema decode(const JsonFields& object);
    static OutputSchema fromJSON(const nlohmann::json& value);
    // "description", "fields", "record_name", always all three.
    nlohmann::ordered_json toJSON() const;
  };

  // ---- the plan itself ----

  // Read tolerantly: any text other than the four below, or a value that is
  // not text at all, reads as `unclear`.
  enum class Verdict { fineTune, rag, both, unclear };
  static const char* verdictText(Verdict verdict);  // "fine_tune", "rag", "both", "unclear"

  // An input and the answer wanted for it. A structured answer is held as
  // its compact JSON text (keys sorted, whole numbers without a fraction).
  struct Example {
    std::string input;
    std::string output;
    bool operator==(const Example&) const = default;
  };

  Verdict verdict = Verdict::unclear;
  std::optional<std::string> task;
  std::optional<std::string> why;  // for `unclear`: the follow-up question
  std::optional<std::string> taskKind;
  std::optional<Example> example;
  std::optional<std::vector<Example>> examples;
  std::optional<OutputSchema> outputSchema;
  std::optional<std::vector<std::string>> collect;
  std::optional<std::string> howMany;
  std::optional<std::string> watchOutFor;
  std::optional<std::string> instead;
  bool operator==(const GuidePlan&) const = default;

  // "verdict" must be present; every other member is optional (null reads
  // as absent) but must be of its kind when present, and a present
  // "output_schema" must be a whole contract. Throws DecodingError.
  static GuidePlan fromJSON(const nlohmann::json& value);
  // The plan read from JSON text; none when the text is not a readable plan.
  static std::optional<GuidePlan> fromText(std::string_view text);
  // "verdict", then the members that are present, in reading order.
  nlohmann::ordered_json toJSON() const;

  // `examples` when it has any, else `example` alone, else none.
  std::vector<Example> previewExamples() const;
  // The verdict says a trained model does (part of) the job.
  bool shouldTrain() const;
  // One line saying what the verdict means.
  std::string headline() const;
  // The proposed contract when it has fields; otherwise one derived from the
  // first preview example's answer when that is a JSON object with members.
  std::optional<OutputSchema> proposedOutputSchema() const;

  // The compact text of an example's structured answer.
  static std::string compactAnswer(const nlohmann::json& value);
};

}  // namespace assistant
