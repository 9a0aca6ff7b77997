#pragma once
// The compute-kernel library mlx.metallib: our fused CPU kernels, built as a
// shared library and loaded at start-up. Nothing runs without it.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace lm::kernels {

struct KernelLibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The four places, in order: beside the executable, Resources/ beside it, the
// array library's resource bundle beside it, default.metallib in the working folder.
std::vector<std::filesystem::path> searchPaths(const std::filesystem::path& executable,
                                               const std::filesystem::path& workingDirectory);
// First candidate that exists (existence test only).
std::optional<std::filesystem::path> locate(const std::vector<std::filesystem::path>& candidates);
// /proc/self/exe with symbolic links resolved.
std::filesystem::path runningExecutable();

// Loads the library at `file`; throws KernelLibraryError naming it.
void load(const std::filesystem::path& file);
// Loads from the search order when not loaded yet; throws when absent.
void ensureLoaded();
bool isLoaded();
std::optional<std::filesystem::path> loadedPath();

}  // namespace lm::kernels
