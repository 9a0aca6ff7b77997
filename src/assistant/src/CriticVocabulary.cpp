/*
 * Reads severities and issue codes out of loosely typed JSON without ever throwing for a wrong
 * type. A severity becomes one of four fixed cases, while an issue code keeps its raw text and
 * only notes whether one of the four tables lists it. Severity::read() matches against text(), so
 * one switch fixes the spelling for reading and writing. The tables are built on first use and
 * then shared by every IssueCode.
 */
#include "assistant/CriticVocabulary.h"

#include "assistant/Text.h"

namespace assistant {

Severity Severity::read(const nlohmann::json& value) {
  if (!value.is_string()) return unknown;
  // Case is ignored, so "High" reads as high; a word that matches no case ends as unknown.
  std::string word = text::lowercased(value.get<std::string>());
  for (Case c : allCases())
    if (Severity(c).text() == word) return c;
  return unknown;
}

std::string Severity::text() const {
  switch (value_) {
    case high: return "high";
    case medium: return "medium";
    case low: return "low";
    case unknown: break;
  }
  return "unknown";
}

// Smaller ranks are more severe. Medium and unknown share rank 1, so a severity that could not be
// read sits between high (0) and low (2).
int Severity::rank() const {
  switch (value_) {
    case high: return 0;
    case low: return 2;
    case medium:
    case unknown: break;
  }
  return 1;
}

const IssueCode::Table& IssueCode::qualityCodes() {
  static const Table table = {"too_few_rows",        "near_duplicates",   "templated_phrasing",
                              "no_negatives",        "happy_path_only",   "no_abstention_examples",
                              "train_eval_leakage",  "inconsistent_target_format", "schema_drift",
                              "label_noise",         "input_too_clean",   "over_seq_max",
                              "single_source_bias",  "sample_too_small"};
  return table;
}

const IssueCode::Table& IssueCode::validityKinds() {
  static const Table table = {"contradicts_input",  "fabricated_field",         "schema_violation", "format_drift",
                              "placeholder_answer", "prompt_injection_in_data", "already_dropped"};
  return table;
}

const IssueCode::Table& IssueCode::evalCodes() {
  static const Table table = {"mirror_of_training_data",  "random_split_of_synthetic", "leakage",
                              "near_duplicate_leakage",   "too_small",                 "no_boundary_cases",
                              "no_abstention_cases",      "all_clean_inputs",          "thin_abstention_coverage",
                              "thin_boundary_coverage",   "mostly_clean_inputs",       "authored_after_training",
                              "provenance_unknown",       "provenance_unverifiable",   "not_frozen"};
  return table;
}

const IssueCode::Table& IssueCode::levers() {
  static const Table table = {"fix_protocol_mismatch", "add_abstention_examples", "add_negatives",
                              "add_phrasing_diversity", "more_rows",              "hand_write_eval_set",
                              "more_steps",            "fewer_steps",             "raise_rank",
                              "lower_lr",              "more_layers",             "none_ship_it"};
  return table;
}

// The lookup must use raw_, because raw has already been moved from. A code found in no table is
// still kept as text, and known_ does not tell which table matched.
IssueCode::IssueCode(std::string raw) : raw_(std::move(raw)) {
  for (const Table* table : {&qualityCodes(), &validityKinds(), &evalCodes(), &levers()})
    if (table->contains(raw_)) {
      known_ = true;
      break;
    }
}

IssueCode IssueCode::read(const nlohmann::json& value) {
  return IssueCode(value.is_string() ? value.get<std::string>() : std::string());
}

}  // namespace assistant
