#pragma once
// The JSON Schemas the writing tasks send as the turn's output schema, so the
// reply comes back in the shape the application reads, and one filled-in
// answer written with its keys in the contract's field order. The schemas
// are strict: every object closed, every property required.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "assistant/GuidePlan.h"

namespace assistant::ContractSchema {

// Text values of an answer are limited to this many characters, here, in the
// answer-filling prompt and in the checks of generated rows.
constexpr int kTextLimit = 128;

nlohmann::json suggestion();
nlohmann::json inputs();
nlohmann::json answer(const GuidePlan::OutputSchema& contract);
nlohmann::json extraction(const GuidePlan::OutputSchema& contract);

// The contract's fields present in `answer`, in contract order, as compact
// JSON ("/" written "\/"); keys the contract lacks are left out. None when a
// value cannot be written.
std::optional<std::string> orderedJSON(const nlohmann::json& answer, const GuidePlan::OutputSchema& contract);

// Why no answer could ever satisfy the schema built from this contract (an
// "enum" field without values, a field name used twice), naming the field;
// none when the contract can be filled in.
std::optional<std::string> unfillableReason(const GuidePlan::OutputSchema& contract);

}  // namespace assistant::ContractSchema
