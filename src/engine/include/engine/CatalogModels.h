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
  std::string modelClass;    // "class"
  bool supported = false;
  std::string status;        // "ready", "coming-soon", ...
  std::string summary;
  std::vector<std::string> goodAt;      // "good_at"
  std::vector<std::string> limits;
  std::string notes;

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

  // Fit for training: `ok`, and the contract check (when there is one) conforms.
  bool passes() const { return ok && (!schema || schema->conforms); }
  bool operator==(const ValidateResponse&) const = default;

  static ValidateResponse fromJson(const nlohmann::json& document);  // throws DocumentError
  nlohmann::json toJson() const;
};

}  // namespace engine
