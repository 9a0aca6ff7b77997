#pragma once
// The two file errors the workspace readers and writers raise themselves
// (all other failures are the file layer's own base::FileError or
// std::filesystem errors, passed on).
#include <filesystem>
#include <string>

#include "base/Files.h"

namespace engine {

// A file that was read but holds nothing usable (a job record without a base
// model, a dataset without a single record answer).
struct CorruptFileError : base::FileError {
  explicit CorruptFileError(const std::filesystem::path& path)
      : base::FileError("The file \"" + path.string() + "\" couldn't be opened because it isn't in the correct format.") {}
  // The file opened, and `what` says what in it is not usable.
  explicit CorruptFileError(std::string what) : base::FileError(std::move(what)) {}
};

// A file that is refused before anything is written (nothing to write).
struct FileNotSavedError : base::FileError {
  explicit FileNotSavedError(const std::filesystem::path& path)
      : base::FileError("The file \"" + path.string() + "\" couldn't be saved.") {}
};

}  // namespace engine
