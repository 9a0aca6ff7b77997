/*
 * Reads, writes, copies and appends whole files through POSIX descriptors, and turns failures into
 * messages that name the path. The replacing write builds a temporary file beside the target and
 * renames it into place, while the copy and the append work on the destination directly.
 * Whole-file reading is a collector on top of the piecewise reader, which does the type and size
 * checks. Failures are thrown as FileError, except that appending reports them through its result.
 */
#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace base {
namespace fs = std::filesystem;

// Some full devices show up as a plain I/O error, so EIO is reported as lack of space when the
// folder's file system has less than 1 MiB (1 << 20 bytes) available. If statvfs itself fails, the
// system's own text for the error is used.
std::string writeErrorText(int error, const fs::path& folder) {
  if (error == ENOSPC || error == EDQUOT) return "no space left on the device";
  if (error == EIO) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0 && uintmax_t(vfs.f_bavail) * vfs.f_frsize < (uintmax_t{1} << 20))
      return "no space left on the device";
  }
  return std::strerror(error);
}

namespace {
std::string errnoText() { return std::strerror(errno); }

// write may take fewer bytes than asked, so the loop advances until nothing is left and retries
// when a signal interrupts it. On false, errno still holds the cause and part of the bytes may
// already be written.
bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

namespace {
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr size_t kTemporaryRandom = 6;  // mkstemp's XXXXXX
}  // namespace

// Matches the names writeFileAtomically makes: a dot, the target's name, the mark and six more
// characters, which are not checked themselves. For ".a.tmp-Ab12Cd" the size is 13, so mark is 13
// - 5 - 6 = 2 and the name matches; ".tmp-Ab12Cd" gives 0 and fails, as no target name lies
// between.
bool isAtomicWriteTemporary(const std::string& name) {
  const size_t mark = name.size() >= kTemporaryMark.size() + kTemporaryRandom
                          ? name.size() - kTemporaryMark.size() - kTemporaryRandom
                          : std::string::npos;
  return name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 1 &&
         name.compare(mark, kTemporaryMark.size(), kTemporaryMark) == 0;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkstemp overwrites the X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = (folder / ("." + path.filename().string() + std::string(kTemporaryMark) +
                                std::string(kTemporaryRandom, 'X'))).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw FileError("could not write " + path.string() + ": " + writeErrorText(errno, folder));
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  // close comes first in the expression so that the descriptor is released even when writing
  // failed.
  ok = (::close(fd) == 0) && ok;
  // mkstemp creates the file readable by its owner alone, so the mode is widened before the rename
  // makes it visible under the target's name.
  if (ok) {
    ::chmod(tmpl.c_str(), 0644);
    if (::rename(tmpl.c_str(), path.c_str()) == 0) return;
    saved = errno;
  }
  ::unlink(tmpl.c_str());
  throw FileError("could not write " + path.string() + ": " + writeErrorText(saved, folder));
}

void copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw FileError("could not read " + from.string() + ": " + errnoText());
  // O_TRUNC empties an existing destination at once, so a later failure does not bring its old
  // contents back.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first, since close may change errno.
    int saved = errno;
    ::close(in);
    throw FileError("could not write " + to.string() + ": " + writeErrorText(saved, to.parent_path()));
  }
  // Only a regular file is removed after a failure (never a device written to).
  struct stat st {};
  bool regular = ::fstat(out, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[1 << 16];
  std::string failure;
  while (failure.empty()) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "could not read " + from.string() + ": " + errnoText();
    } else if (n == 0) {
      break;
    } else if (!writeAll(out, std::string_view(buffer, size_t(n)))) {
      failure = "could not write " + to.string() + ": " + writeErrorText(errno, to.parent_path());
    }
  }
  // Closing can report a delayed write error, so it counts as part of the copy. The two branches
  // together close the output exactly once.
  if (failure.empty() && ::close(out) != 0)
    failure = "could not write " + to.string() + ": " + writeErrorText(errno, to.parent_path());
  else if (!failure.empty())
    ::close(out);
  ::close(in);
  if (!failure.empty()) {
    if (regular) ::unlink(to.c_str());
    throw FileError(failure);
  }
}

// O_APPEND puts each write at the file's current end. A false result can still leave part of the
// bytes appended.
bool appendToFile(const fs::path& path, std::string_view bytes) noexcept {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// Units step by 1000, not 1024, and tenths are rounded half up: 1250 becomes 1.25, then 13 tenths,
// giving "1.3 KB". Below 1000 the exact count is shown.
std::string byteCountText(uintmax_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " bytes";
  // Built by hand: the number must not follow the process locale.
  auto tenths = static_cast<uintmax_t>(value * 10 + 0.5);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

// The view passed to piece points into a buffer that the next read overwrites, so the callback
// must copy what it keeps. An empty file makes no call.
void readFileInPieces(const fs::path& path, const std::function<void(std::string_view)>& piece, uintmax_t maxBytes,
                      uintmax_t* sizeSeen) {
  // Opened without blocking so that a FIFO given as a file cannot hang the
  // reader; the checks below run on the opened file itself, not on the name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("could not read " + path.string() + ": " + errnoText());
  // Closes the descriptor on every way out, including an exception thrown by piece.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError("could not read " + path.string() + ": " + errnoText());
  if (S_ISDIR(st.st_mode)) throw FileError("could not read " + path.string() + ": it is a folder, not a file");
  // A device or pipe (/dev/zero, /dev/urandom) would be read without end.
  if (!S_ISREG(st.st_mode)) throw FileError("could not read " + path.string() + ": it is not a regular file");
  auto size = static_cast<uintmax_t>(st.st_size);
  if (size > maxBytes) {
    throw FileError("could not read " + path.string() + ": the file is " + byteCountText(size) +
                    ", larger than the " + byteCountText(maxBytes) + " this program reads");
  }
  // Set before the first piece is delivered; readFile relies on this order to reserve its memory.
  if (sizeSeen) *sizeSeen = size;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  uintmax_t read = 0;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("could not read " + path.string() + ": " + errnoText());
    }
    if (n == 0) break;
    // A file that grows while it is read is still held to the limit.
    if (read + static_cast<uintmax_t>(n) > maxBytes) {
      throw FileError("could not read " + path.string() + ": the file grew past the " + byteCountText(maxBytes) +
                      " this program reads");
    }
    read += static_cast<uintmax_t>(n);
    piece(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

std::string readFile(const fs::path& path, uintmax_t maxBytes) {
  std::string out;
  uintmax_t size = 0;
  bool reserved = false;
  readFileInPieces(
      path,
      [&](std::string_view bytes) {
        if (!reserved) out.reserve(static_cast<size_t>(size));
        reserved = true;
        out.append(bytes);
      },
      maxBytes, &size);
  return out;
}

}  // namespace base
