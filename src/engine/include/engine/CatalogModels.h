#pragma once
// The core tool's one-shot documents: the base-model catalogue of
// `catalog list --json` and the report of `validate ... --json`.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace engine {

// A document that does not have the expected shape; the message names the key.
struct DocumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a model trains well with, from its catalogue entry's "training"
// object; every key may be missing.
struct ModelTraining {
  std::optional<int64_t> seqMax;          // "seq_max"
  std::optional<double> lr;
  std::optional<int64_t> rank;
  std::optional<int64_t> adaptedLayers;   // "adapted_layers"
  std::optional<int64_t> maxRows;         // "max_rows"
  std::optional<double> roundsPerExample; // "rounds_per_example": the rounds advice for structured answers
  std::optional<double> roundsPerSecond;  // "rounds_per_second": a measured pace, for the time estimate
  bool operator==(const ModelTraining&) const = default;
};

struct ModelEntry {
  std::string id;
  std::string displayName;   // "display_name"
  std::string arch;
  std::string params;
  std::string quant;
  std::string hfRepo;        // "hf_repo"
  std::string mlxRuntime;    // "mlx_runtime"
  std::optional<int64_t> ctxMax;        // "ctx_max"
  std::optional<std::string> localPath; // "local_path"
  std::optional<int64_t> sizeMB;        // "size_mb"
  std::optional<int64_t> layers;        // "layers": the decoder layers LoRA can adapt
  std::string modelClass;    // "class"
  bool supported = false;
  std::string status;        // "ready", "coming-soon", ...
  std::string summary;
  std::vector<std::string> goodAt;      // "good_at"
  std::vector<std::string> limits;
  std::string notes;
  std::optional<ModelTraining> training;

  bool readyOnDisk() const { return supported && status == "ready"; }
  // "params · 1200 MB · 32,768 tokens of context", parts without a value left out;
  // the context length uses the digit grouping of the user's locale.
  std::string specLine() const;

  bool operator==(const ModelEntry&) const = default;
};

struct BaseRecommendation {
  std::string id;
  std::string tradeoff;
  std::vector<std::vector<std::string>> alternatives;
  bool operator==(const BaseRecommendation&) const = default;
};

struct CatalogResponse {
  std::vector<ModelEntry> models;
  BaseRecommendation recommended;
  bool operator==(const CatalogResponse&) const = default;

  static CatalogResponse fromJson(const nlohmann::json& document);  // throws DocumentError
  nlohmann::json toJson() const;
};

struct SchemaReport {
  std::string summary;
  bool conforms = false;
  std::vector<std::string> problems;
  bool operator==(const SchemaReport&) const = default;
};

struct ValidateResponse {
  std::string dataset;
  int64_t total = 0;
  int64_t valid = 0;
  std::map<std::string, int64_t> roles;
  int64_t maxChars = 0;          // "max_chars"
  int64_t seqMax = 0;            // "seq_max"
  int64_t overSeqHeuristic = 0;  // "over_seq_heuristic"
  std::map<std::string, int64_t> dropped;
  bool ok = false;
  std::optional<std::string> warning;
  std::optional<SchemaReport> schema;
  std::optional<int64_t> tokensMax;   // "tokens_max": tokens of the longest row
  // "tokens_max_in_context": tokens of the longest row the model's context holds
  std::optional<int64_t> tokensMaxInContext;
  std::optional<int64_t> answersCut;  // "answers_cut": rows whose answer the sequence length would cut
  // "answers_cut_rows": the rows counted in answers_cut, by their place
  // among the rows that read as rows with turns (rowsRead(), those a run splits).
  std::optional<std::vector<int64_t>> answersCutRows;
  // "left_out_rows": the rows that read that a run's trainer leaves out, by
  // the row judge's reason ("answer_past_limit", "past_context", ...), each
  // by its place as in answers_cut_rows.
  std::optional<std::map<std::string, std::vector<int64_t>>> leftOutRows;
  std::optional<int64_t> ctxMax;      // "ctx_max": the context of the model the rows were measured with

  // Rows whose answer training would cut: a core tool that does not count
  // them apart says so through the rows over the length.
  int64_t cutAnswers() const { return answersCut.value_or(overSeqHeuristic); }
  // Fit for training: `ok`, the contract check (when there is one) conforms,
  // and no answer would be cut.
  bool passes() const { return ok && (!schema || schema->conforms) && cutAnswers() == 0; }
  // What a run of this file does with the rows it gives its trainer, split
  // as the run splits (base::splitRows over rowsRead(), `holdBack` without a
  // held-out file of its own, at most `maxRows`): the examples the trainer
  // loads (`trained`, the check's ready rows and those whose answer it
  // cuts), how many of them are cut, and the rows of that part it leaves out
  // by the check's reason. Held-back rows are scored, not trained, so none
  // of them is counted. A core tool that does not say which rows are left
  // out splits the ready and cut rows by count, and one that does not say
  // which are cut gives all of them.
  struct RunRows {
    int64_t trained = 0, cut = 0;
    std::map<std::string, int64_t> leftOut;
    int64_t leftOutCount() const;
    bool operator==(const RunRows&) const = default;
  };
  RunRows runRows(int64_t maxRows, bool holdBack) const;
  // Rows the check read as rows with turns, ready or not (every row not
  // dropped for what it is): none means the file showed no answer at all.
  int64_t rowsRead() const;
  bool operator==(const ValidateResponse&) const = default;

  static ValidateResponse fromJson(const nlohmann::json& document);  // throws DocumentError
  nlohmann::json toJson() const;
};

}  // namespace engine
