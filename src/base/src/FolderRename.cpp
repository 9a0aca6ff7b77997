#include "base/FolderRename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAsideSuffix = ".replaced";

// The answers of a file system that has no rename flags at all, or not the
// one asked for.
bool flagsRefused(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

void renameWithoutExchange(const fs::path& from, const fs::path& to, const FolderCalls& calls) {
  const fs::path aside = asideName(to);
  finishInterruptedRename(to, calls);
  if (calls.rename(to, aside, 0) != 0) fail("could not move the earlier folder aside", to, aside, errno);
  if (calls.rename(from, to, 0) != 0) {
    const int error = errno;
    calls.rename(aside, to, 0);
    fail("could not rename the folder", from, to, error);
  }
  // The name holds the new folder now; the earlier one goes where the new
  // one was, as the exchange leaves it. Should that fail, it goes here, and
  // a later finishInterruptedRename removes whatever stays.
  if (calls.rename(aside, from, 0) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
}

void renameWithoutReplacing(const fs::path& from, const fs::path& to, const FolderCalls& calls) {
  // The name is claimed first by creating it, which fails when anything
  // stands there; the rename then replaces only that empty claim, and fails
  // when anything was put into it meanwhile.
  if (calls.makeFolder(to) != 0) fail("could not rename the folder", from, to, errno);
  if (calls.rename(from, to, 0) != 0) {
    const int error = errno;
    calls.removeEmptyFolder(to);
    fail("could not rename the folder", from, to, error);
  }
}

}  // namespace

const FolderCalls& systemFolderCalls() {
  static const FolderCalls calls{
      [](const fs::path& from, const fs::path& to, unsigned flags) {
        return flags == 0 ? ::rename(from.c_str(), to.c_str())
                          : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
      },
      [](const fs::path& folder) { return ::mkdir(folder.c_str(), 0777); },
      [](const fs::path& folder) { return ::rmdir(folder.c_str()); }};
  return calls;
}

fs::path asideName(const fs::path& to) {
  return to.parent_path() / ("." + to.filename().string() + std::string(kAsideSuffix));
}

std::optional<std::string> asideOwner(const std::string& name) {
  if (name.size() <= kAsideSuffix.size() + 1 || name[0] != '.' ||
      name.compare(name.size() - kAsideSuffix.size(), kAsideSuffix.size(), kAsideSuffix) != 0)
    return std::nullopt;
  return name.substr(1, name.size() - kAsideSuffix.size() - 1);
}

void renameFolder(const fs::path& from, const fs::path& to, FolderRename how, const FolderCalls& calls) {
  const unsigned flags = how == FolderRename::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (calls.rename(from, to, flags) == 0) return;
  const int error = errno;
  if (!flagsRefused(error)) fail("could not rename the folder", from, to, error);
  if (how == FolderRename::exchange)
    renameWithoutExchange(from, to, calls);
  else
    renameWithoutReplacing(from, to, calls);
}

void finishInterruptedRename(const fs::path& to, const FolderCalls& calls) {
  const fs::path aside = asideName(to);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(aside, ec))) return;
  if (fs::exists(fs::symlink_status(to, ec))) {
    fs::remove_all(aside, ec);
    return;
  }
  if (calls.rename(aside, to, 0) != 0) fail("could not put the earlier folder back", aside, to, errno);
}

}  // namespace base
