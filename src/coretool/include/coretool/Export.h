#pragma once
// The export stage: the Swift package folder in the run folder, its
// manifest of digests, and the check that the package's model answers.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coretool/Contract.h"
#include "coretool/JobSpec.h"

namespace coretool {

struct ExportInputs {
  const JobSpec* job = nullptr;  // with an export section
  std::filesystem::path runDir;
  std::filesystem::path baseFolder;
  std::vector<std::string> standingInstructions;  // system turns of the training rows
  const Contract* contract = nullptr;
  std::optional<std::string> sampleInput;  // a held-back input for the check
  std::filesystem::path checker;            // the corvane-package-check program
};

struct ExportResult {
  std::filesystem::path packageDir;
  size_t files = 0;          // files listed in the manifest
  std::string checkSummary;  // one sentence on the check, or why there was none
};

// Clears <runDir>/<name>, writes the package and, when the job asks for it,
// checks it. Package.swift is written last, so a package interrupted half-way
// never reads as built; a failed export removes its partial package. Throws
// std::runtime_error with the reason.
ExportResult buildPackage(const ExportInputs& in, const std::function<void(const std::string&, bool warn)>& note);

// Every file the manifest lists has its digest and no file is unlisted.
// Returns the number of files checked; throws with the first mismatch.
size_t verifyManifest(const std::filesystem::path& packageDir);

// Swift names derived from a package or field name.
std::string swiftModuleName(const std::string& packageName);
std::string swiftPropertyName(const std::string& fieldName);

}  // namespace coretool
