#pragma once
// One job of the core tool: what `Workspace::writeSpec` writes as job.toml,
// and what `JobSpecInput::recovered` reads back from a run's job.resolved.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/PackageName.h"

namespace engine {

struct TrainSettings {
  int K = 4;  // layers that get LoRA adapters ("adapted_layers")
  int rank = 8;
  float scale = 2.0f;
  float lr = 1e-4f;
  int seqMax = 128;
  int maxRows = 300;
  int steps = 15;
  bool operator==(const TrainSettings&) const = default;
};

struct ExportInput {
  std::string name;    // the package name
  std::string target;  // build target kind from the Ship step, passed through
  bool bundleBase = false;
  std::string baseURL;  // where the package fetches the weights when not bundled
  bool verify = true;
  bool operator==(const ExportInput&) const = default;

  // The package name becomes a folder, a Swift module and an import line;
  // the Ship step, the engine and the core tool hold a name to one rule
  // (base/PackageName.h), and say it in these words.
  static bool validName(std::string_view name);
  static constexpr std::string_view nameRule = base::kPackageNameRule;
};

struct JobSpecInput {
  std::string jobName = "velkor";
  std::string baseModelID;
  std::optional<std::string> baseModelPath;
  std::string datasetPath;
  std::optional<std::string> evalPath;
  std::optional<std::string> schemaPath;
  TrainSettings train;
  std::optional<ExportInput> exportInput;  // the job's `export` section: only for an export job
  bool operator==(const JobSpecInput&) const = default;

  // The text of job.toml. Throws std::invalid_argument when a text value is
  // not UTF-8 (no TOML file can hold it).
  std::string toml() const;

  // Float formatting of job.toml: "%g" of the widened value in the "C"
  // locale, ".0" appended when neither "." nor "e" appears.
  static std::string fmt(float value);

  // Rebuilds the job from the job.resolved.json the core tool leaves in a run
  // folder. Throws base::FileError when the file cannot be read,
  // assistant::DecodingError (message prefixed with the path) when it is not
  // JSON of the expected shape, and CorruptFileError when it names no base
  // model folder or dataset, or a job name that is not one plain folder name.
  // The export section is never read back.
  static JobSpecInput recovered(const std::filesystem::path& from);
};

}  // namespace engine
