#include "base/FolderRename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/Files.h"

namespace base {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAsideSuffix = ".replaced";
constexpr std::string_view kNoteSuffix = ".note";

// The answers of a file system that has no rename flags at all, or not the
// one asked for.
bool flagsRefused(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// The folder a path names, as the file system tells one folder from another.
std::optional<std::pair<uint64_t, uint64_t>> folderIdentity(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

std::string identityText(const std::pair<uint64_t, uint64_t>& id) {
  return std::to_string(id.first) + " " + std::to_string(id.second) + "\n";
}

void removeAsideNote(const fs::path& to) {
  std::error_code ec;
  fs::remove(asideNoteName(to), ec);
}

// Whether a note's text is one identityText wrote: two numbers on a line.
bool isIdentityText(const std::string& text) {
  size_t pos = 0, numbers = 0;
  while (pos < text.size() && numbers < 2) {
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
    ++numbers;
    if (pos < text.size() && text[pos] == ' ' && numbers == 1) ++pos;
  }
  return numbers == 2 && text.substr(pos) == "\n";
}

std::string noteText(const fs::path& note) {
  try {
    return readFile(note, 256);
  } catch (const FileError&) {
    return {};
  }
}

void renameWithoutExchange(const fs::path& from, const fs::path& to, const FolderCalls& calls) {
  const fs::path aside = asideName(to);
  finishInterruptedRename(to, calls);
  // What still stands at the aside name or its note's is not one this
  // program put there (the user's): it is neither written over nor removed.
  std::error_code ec;
  if (auto inTheWay = foreignAside(to))
    fail("could not move the earlier folder aside, since something this program did not make stands there", to,
         *inTheWay, EEXIST);
  // Noted before the move, so that a run killed while the earlier folder
  // stands aside puts back that very folder and nothing else.
  const auto earlier = folderIdentity(to);
  if (!earlier) fail("could not move the earlier folder aside", to, aside, ENOTDIR);
  writeFileAtomically(asideNoteName(to), identityText(*earlier));
  if (calls.rename(to, aside, 0) != 0) {
    const int error = errno;
    removeAsideNote(to);
    fail("could not move the earlier folder aside", to, aside, error);
  }
  if (calls.rename(from, to, 0) != 0) {
    const int error = errno;
    if (calls.rename(aside, to, 0) == 0) removeAsideNote(to);
    fail("could not rename the folder", from, to, error);
  }
  // The name holds the new folder now; the earlier one goes where the new
  // one was, as the exchange leaves it. Should that fail, it goes here, and
  // a later finishInterruptedRename removes whatever stays.
  if (calls.rename(aside, from, 0) != 0) fs::remove_all(aside, ec);
  if (!fs::exists(fs::symlink_status(aside, ec))) removeAsideNote(to);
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

fs::path asideNoteName(const fs::path& to) {
  return to.parent_path() / ("." + to.filename().string() + std::string(kAsideSuffix) + std::string(kNoteSuffix));
}

std::optional<std::string> asideOwner(const std::string& fileName) {
  std::string_view name = fileName;
  // The note of what was moved aside may outlast the folder it names.
  if (name.ends_with(kNoteSuffix)) name.remove_suffix(kNoteSuffix.size());
  if (name.size() <= kAsideSuffix.size() + 1 || name[0] != '.' || !name.ends_with(kAsideSuffix)) return std::nullopt;
  return std::string(name.substr(1, name.size() - kAsideSuffix.size() - 1));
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

std::string folderIdentityText(const fs::path& folder) {
  const auto id = folderIdentity(folder);
  return id ? identityText(*id) : std::string();
}

std::optional<fs::path> foreignAside(const fs::path& to) {
  std::error_code ec;
  const fs::path aside = asideName(to), note = asideNoteName(to);
  const bool noteStands = fs::exists(fs::symlink_status(note, ec));
  const std::string noted = noteStands ? noteText(note) : std::string();
  if (noteStands && !isIdentityText(noted)) return note;
  if (!fs::exists(fs::symlink_status(aside, ec))) return std::nullopt;
  const auto standing = folderIdentity(aside);
  if (noteStands && standing && identityText(*standing) == noted) return std::nullopt;
  return aside;
}

void finishInterruptedRename(const fs::path& to, const FolderCalls& calls) {
  const fs::path aside = asideName(to);
  const fs::path note = asideNoteName(to);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(note, ec))) return;  // nothing of ours stands aside
  const std::string noted = noteText(note);
  // A file of that name that this program did not write stays as it is.
  if (!isIdentityText(noted)) return;
  const auto standing = folderIdentity(aside);
  if (!standing || identityText(*standing) != noted) {
    // The folder moved aside is gone (put back, or removed); whatever stands
    // at its name now is someone else's.
    removeAsideNote(to);
    return;
  }
  if (fs::exists(fs::symlink_status(to, ec))) {
    fs::remove_all(aside, ec);
  } else if (calls.rename(aside, to, 0) != 0) {
    fail("could not put the earlier folder back", aside, to, errno);
  }
  removeAsideNote(to);
}

}  // namespace base
