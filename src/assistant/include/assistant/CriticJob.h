#pragma once
// One second-opinion request: the thing to judge, its name in outcomes and
// logs, and the knowledge packs its system prompt is made of. A plain value
// that owns its texts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/CriticVerdict.h"
#include "assistant/EvalProvenance.h"

namespace assistant {

// The fields of the core tool's validation report (`ValidateResponse`) that
// a review states. The engine owns the report itself; `of` copies any record
// with these members.
struct ValidationReport {
  struct Schema {
    std::string summary;
    bool conforms = false;
    std::vector<std::string> problems;
    bool operator==(const Schema&) const = default;
  };

  int64_t total = 0;
  int64_t valid = 0;
  int64_t seqMax = 0;
  int64_t maxChars = 0;
  int64_t overSeqHeuristic = 0;
  std::map<std::string, int64_t> dropped;  // reason -> rows
  std::map<std::string, int64_t> roles;    // role -> turns
  std::optional<std::string> warning;
  std::optional<Schema> schema;

  template <class Report>
  static ValidationReport of(const Report& report) {
    ValidationReport out;
    out.total = report.total;
    out.valid = report.valid;
    out.seqMax = report.seqMax;
    out.maxChars = report.maxChars;
    out.overSeqHeuristic = report.overSeqHeuristic;
    out.dropped = {report.dropped.begin(), report.dropped.end()};
    out.roles = {report.roles.begin(), report.roles.end()};
    out.warning = report.warning;
    if (report.schema) out.schema = Schema{report.schema->summary, report.schema->conforms, report.schema->problems};
    return out;
  }

  bool operator==(const ValidationReport&) const = default;
};

struct CriticJob {
  struct Validity {
    std::optional<std::string> schema;  // the answer contract's file text
    std::vector<std::string> rows;      // one dataset line each
    std::optional<ValidationReport> report;
  };
  struct Quality {
    std::optional<ValidationReport> report;
    std::vector<std::string> sample;  // dataset lines
    std::optional<std::string> task;  // what the user is building
  };
  struct EvalSet {
    std::vector<std::string> evalRows;
    std::vector<std::string> trainSample;  // training rows, for comparison
    std::optional<EvalProvenance> provenance;
  };
  struct Results {
    std::string base;     // scores without the adapter
    std::string adapted;  // scores with it
    std::string config;   // the training configuration
    std::optional<EvalSetVerdict> evalVerdict;
  };
  struct Answer {
    std::string instruction;
    std::string input;
    std::optional<std::string> reference;  // an answer a person wrote
    std::string one, two;                  // the two answers judged
  };

  std::variant<Validity, Quality, EvalSet, Results, Answer> payload;

  static CriticJob validity(std::optional<std::string> schema, std::vector<std::string> rows,
                            std::optional<ValidationReport> report);
  static CriticJob quality(std::optional<ValidationReport> report, std::vector<std::string> sample,
                           std::optional<std::string> task);
  static CriticJob evalSet(std::vector<std::string> evalRows, std::vector<std::string> trainSample,
                           std::optional<EvalProvenance> provenance);
  static CriticJob results(std::string base, std::string adapted, std::string config,
                           std::optional<EvalSetVerdict> evalVerdict);
  static CriticJob answer(std::string instruction, std::string input, std::optional<std::string> reference,
                          std::string one, std::string two);

  // "validity", "quality", "eval_set", "results" or "answer".
  std::string name() const;
  // The packs of its system prompt, in order; always "core-brief", "role-critic" first.
  std::vector<std::string> packs() const;
};

}  // namespace assistant
