#pragma once
// Failures as the user reads them: one line of our own, never a library's
// prefix ("filesystem error:", "[json.exception…]", "std::…", a tensor
// library's backtrace) and never a path too long to read.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace base {

// The longest path and the longest single name this system opens.
inline constexpr size_t kMaxPathCharacters = 4095;
inline constexpr size_t kMaxNameCharacters = 255;

// A path for a message: as it stands, or, when longer than a reader takes in,
// its start and end around "…" and its length.
std::string pathForMessage(const std::filesystem::path& path);

// Why this system cannot open `path` for its length, when it cannot:
// "is 100000 characters long; this system takes paths of at most 4095 characters".
std::optional<std::string> pathLengthProblem(const std::filesystem::path& path);

// The text of any failure, rewritten where a library's own form shows through.
std::string errorText(const std::exception& error);

}  // namespace base
