#pragma once
// The job spec `job.toml` as the core tool reads it, and the resolved job
// `job.resolved.json` it leaves in the run folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace coretool {

struct JobSpecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ExportSpec {
  std::string name;
  std::string target = "staticlib";  // "staticlib" or "xcframework"
  bool bundleBase = true;
  bool verify = true;
  std::string baseURL;
};

// The most training steps a job may ask for: hundreds of times what a
// dataset needs, and still a run that ends (hours for the shipped model),
// where a typing slip of a few digits would train for days.
inline constexpr int64_t kMaxTrainSteps = 1'000'000;

struct JobSpec {
  std::filesystem::path file;
  std::string name;
  std::string baseModel;                  // catalogue id, may be empty when a path is given
  std::optional<std::filesystem::path> basePath;
  std::filesystem::path train;
  std::optional<std::filesystem::path> eval;
  int64_t seqMax = 128;
  std::string templateKind;
  std::optional<std::filesystem::path> schema;
  int64_t adaptedLayers = 4;
  bool adaptedLayersGiven = false;  // the job file sets it; else the default above
  int64_t steps = 15;
  int64_t rank = 8;
  double scale = 2.0;
  double lr = 1e-4;
  int64_t maxRows = 300;
  std::optional<ExportSpec> exportSpec;

  // Paths in the file are taken relative to the file's own folder. Throws
  // JobSpecError naming the file, and the line or the key at fault. The
  // package name is checked here, before the run writes anything.
  static JobSpec load(const std::filesystem::path& file);
};

// Letters, digits, "_" and "-", starting with a letter (ASCII only): the
// package name becomes a folder and a Swift module name.
bool isPlainIdentifier(std::string_view name);

// The resolved job; `basePath` is the local model folder the run uses.
nlohmann::ordered_json resolvedJobJson(const JobSpec& job, const std::filesystem::path& basePath,
                                       const std::filesystem::path& runDir, uint64_t seed);

}  // namespace coretool
