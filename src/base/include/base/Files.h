#pragma once
// Whole-file and appending writers shared by every program.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes `bytes` to a temporary file in the target's folder, syncs it and
// renames it over `path`, so readers see the old file or the new one, never a
// half-written one. Throws FileError naming the path.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` with O_APPEND|O_CREAT (never truncating an existing file).
// Returns false on failure instead of throwing: logs never fail their caller.
bool appendToFile(const std::filesystem::path& path, std::string_view bytes) noexcept;

// Reads a whole file; throws FileError naming the path.
std::string readFile(const std::filesystem::path& path);

}  // namespace base
