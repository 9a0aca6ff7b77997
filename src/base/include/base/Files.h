#pragma once
// Whole-file and appending writers shared by every program.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whether a file name is one of writeFileAtomically's temporary names
// (".<name>.tmp-XXXXXX"): what a writer killed before its rename leaves.
bool isAtomicWriteTemporary(const std::string& fileName);

// Copies a file's bytes over `to` (created or truncated); on failure removes
// `to` and throws FileError naming the file and the cause ("no space left on
// the device" for a full disk).
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Why a write into `folder` failed, from its errno: "no space left on the
// device" for a full disk, also where a full file system answers EIO.
std::string writeErrorText(int error, const std::filesystem::path& folder);

// Appends `bytes` with O_APPEND|O_CREAT (never truncating an existing file).
// Returns false on failure instead of throwing: logs never fail their caller.
bool appendToFile(const std::filesystem::path& path, std::string_view bytes) noexcept;

// The largest file readFile takes unless told otherwise: far above any
// dataset, contract or configuration the programs read whole.
inline constexpr uintmax_t kMaxReadBytes = uintmax_t{2} << 30;

// Reads a whole regular file of at most `maxBytes`; throws FileError naming the
// path and the cause (a folder, a device or pipe, a file that is too large).
std::string readFile(const std::filesystem::path& path, uintmax_t maxBytes = kMaxReadBytes);

// The same reading in pieces of at most 64 KiB handed to `piece` in file
// order, for a reader that needs no more than a few lines of a large file at
// once; `sizeSeen`, when given, gets the file's size before the first piece.
void readFileInPieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& piece,
                      uintmax_t maxBytes = kMaxReadBytes, uintmax_t* sizeSeen = nullptr);

// A byte count for messages: "512 bytes", "4.6 GB" (decimal units).
std::string byteCountText(uintmax_t bytes);

}  // namespace base
