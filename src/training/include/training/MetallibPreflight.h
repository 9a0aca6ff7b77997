#pragma once
// Finds the kernel library mlx.metallib before any model work starts, so a
// missing library is reported at once instead of minutes into a run.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace training::MetallibPreflight {

// The four candidates, in the order the kernel loader looks.
std::vector<std::filesystem::path> searchPaths(const std::filesystem::path& executable,
                                               const std::filesystem::path& workingDirectory);
// The first candidate that exists (an existence test; nothing is opened).
std::optional<std::filesystem::path> locate(const std::vector<std::filesystem::path>& candidates);
// The running executable with symbolic links resolved; falls back to argv0
// (relative to the working folder) when the system does not tell.
std::filesystem::path runningExecutable(const char* argv0 = nullptr);
std::optional<std::filesystem::path> found(const std::filesystem::path& executable,
                                           const std::filesystem::path& workingDirectory);
// Nothing when the library is found; otherwise the text to print, which
// begins with "error: ".
std::optional<std::string> missingMessage(const std::filesystem::path& executable,
                                          const std::filesystem::path& workingDirectory);

}  // namespace training::MetallibPreflight
