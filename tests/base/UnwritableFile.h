#pragma once
// Makes an existing file impossible to open for writing while it lives, also
// for root (as CI runs the tests): permission bits for other users, the
// immutable flag for root, who writes through permission bits. `ok()` is
// false only where the file system cannot set the flag.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

class UnwritableFile {
 public:
  explicit UnwritableFile(std::filesystem::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(file_, std::filesystem::perms::owner_read);
      ok_ = true;
      return;
    }
    immutable_ = ok_ = setImmutable(true);
  }
  ~UnwritableFile() {
    if (immutable_) setImmutable(false);
    std::error_code ignored;
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ignored);
  }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) const {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path file_;
  bool ok_ = false;
  bool immutable_ = false;
};

}  // namespace testsupport
