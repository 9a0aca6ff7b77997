#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace base {
namespace fs = std::filesystem;

namespace {
std::string errnoText() { return std::strerror(errno); }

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

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string tmpl = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw FileError("could not write " + path.string() + ": " + errnoText());
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok) {
    ::chmod(tmpl.c_str(), 0644);
    if (::rename(tmpl.c_str(), path.c_str()) == 0) return;
    saved = errno;
  }
  ::unlink(tmpl.c_str());
  throw FileError("could not write " + path.string() + ": " + std::strerror(saved));
}

bool appendToFile(const fs::path& path, std::string_view bytes) noexcept {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  ok = (::close(fd) == 0) && ok;
  return ok;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("could not read " + path.string() + ": " + errnoText());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw FileError("could not read " + path.string() + ": " + errnoText());
  return out.str();
}

}  // namespace base
