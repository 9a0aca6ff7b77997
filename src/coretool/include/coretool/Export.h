#pragma once
// The export stage: the Swift package folder in the run folder, its
// manifest of digests, and the check that the package's model answers.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/FolderRename.h"
#include "coretool/Contract.h"
#include "coretool/JobSpec.h"
#include "lm/Chat.h"

namespace coretool {

struct ExportInputs {
  const JobSpec* job = nullptr;  // with an export section
  std::filesystem::path runDir;
  std::filesystem::path baseFolder;
  std::vector<std::string> standingInstructions;  // system turns of the training rows
  const Contract* contract = nullptr;
  std::optional<std::string> sampleInput;  // a held-back input for the check
  lm::Conversation sampleEarlier;           // the turns it is asked after (SampleInput::earlier)
  std::filesystem::path checker;            // the corvane-package-check program
  // The system calls that put the package under its name; tests replace
  // them to refuse rename flags or to stop at a step.
  const base::FolderCalls* folderCalls = nullptr;
};

struct ExportResult {
  std::filesystem::path packageDir;
  size_t files = 0;          // files listed in the manifest
  std::string checkSummary;  // one sentence on the check, or why there was none
};

// Writes the package under a staging name beside <runDir>/<name>
// (stagingFolder) and, when the job asks for it, checks it; only then does it
// take the package's name, in place of the earlier package in one rename. A
// failed export removes its partial package and keeps the earlier one; one
// killed part-way leaves only the staging folder. Throws std::runtime_error
// with the reason.
ExportResult buildPackage(const ExportInputs& in, const std::function<void(const std::string&, bool warn)>& note);

// Where buildPackage assembles the package <name> before it passes its check.
std::filesystem::path stagingFolder(const std::filesystem::path& runDir, const std::string& packageName);
// Whether a name in a run folder is such a staging folder's.
bool isStagingFolderName(const std::string& name);
// Removes the staging folder a killed export left, when the export noted it
// as the one it made; a folder of the user's of that name stays. Returns
// whether the name is free now.
bool removeStagingLeftover(const std::filesystem::path& staging);
// The model folder the check assembles for a package without its weights.
std::filesystem::path checkBaseFolder(const std::filesystem::path& runDir);

// Every file the manifest lists has its digest and no file is unlisted.
// Returns the number of files checked; throws with the first mismatch.
size_t verifyManifest(const std::filesystem::path& packageDir);

// The package check: verifyManifest, and the library source is one Swift
// would compile as far as the contract and the names reach it: UTF-8
// without control characters (no comment line ends early), a module and
// record type the sources do not use otherwise, and distinct properties of
// names Swift takes. Returns the number of files checked.
size_t verifyPackage(const std::filesystem::path& packageDir);
// The part of the check that reads the library source `rel` of the module
// `module` (no Swift compiler runs here: the source is read as Swift reads
// its names): the above, and every name at the file's top level declared
// once, no declaration that hides a top-level name, an imported module or a
// type it names where that name is used, and no captured variable written
// inside a Task's closure. Throws std::runtime_error naming the line.
void verifyLibrarySource(const std::string& rel, const std::string& source, const std::string& module);

// Swift names derived from a package or field name. A field's property
// keeps the letters and digits of its name (a letter after any other
// character upper-cased; "field" before a leading digit; a Swift keyword in
// backquotes). In a contract, a field whose property name an earlier field
// already has, or one the record's own declarations use ("CodingKeys",
// "String", "self"), gets the smallest number from 2 up that makes it
// distinct appended ("a b" and "aB" give aB and aB2).
std::string swiftModuleName(const std::string& packageName);
std::vector<std::string> swiftPropertyNames(const std::vector<std::string>& fieldNames);
std::vector<std::string> swiftPropertyNames(const Contract& contract);

}  // namespace coretool
