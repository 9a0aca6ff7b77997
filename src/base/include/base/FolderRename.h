#pragma once
// Putting a finished folder under its name in one step where the file system
// can, and in a sound order where it refuses rename flags (NFS, FUSE mounts,
// the 9p mounts of Windows drives answer EINVAL, ENOSYS or ENOTSUP). Every
// program that gives a folder its final name goes through renameFolder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace base {

enum class FolderRename {
  // `to` must not exist; whatever appears there meanwhile is never written
  // over (the rename fails with EEXIST or ENOTEMPTY).
  noReplace,
  // `to` exists and is swapped with `from`: afterwards `to` holds the new
  // folder and `from` the earlier one, which the caller removes.
  exchange,
};

// The system calls renameFolder makes, replaceable so that tests can refuse
// flags as such a file system does, or stop at any step. Each returns 0, or
// -1 with errno set, as the system calls do. `rename` with flags 0 is the
// plain rename(2).
struct FolderCalls {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)> rename;
  std::function<int(const std::filesystem::path& folder)> makeFolder;
  std::function<int(const std::filesystem::path& folder)> removeEmptyFolder;
};
const FolderCalls& systemFolderCalls();

// Gives folder `from` the name `to` as `how` says. Without the flags the
// exchange goes through a name of its own beside `to` (asideName): `to` is
// moved there, `from` takes `to`, and the earlier folder moves on to `from`;
// a failure part-way moves the earlier folder back. A process killed
// part-way leaves the earlier folder whole under one of those names, and
// finishInterruptedRename puts it right. Throws std::filesystem::error with
// the errno of the step that failed.
void renameFolder(const std::filesystem::path& from, const std::filesystem::path& to, FolderRename how,
                  const FolderCalls& calls = systemFolderCalls());

// Where an exchange without flags keeps the earlier folder of `to` for a
// moment: ".<name>.replaced" beside it. Which folder it moved there is noted
// beside it first (asideNoteName), so that only that folder is ever put back
// or removed, never one of the same name that someone else made.
std::filesystem::path asideName(const std::filesystem::path& to);
std::filesystem::path asideNoteName(const std::filesystem::path& to);
// The name of the folder an aside name or its note belongs to, when
// `fileName` is one.
std::optional<std::string> asideOwner(const std::string& fileName);

// Which folder `folder` is, as the file system tells one from another
// (device and inode, one line); empty when it is not a folder. A program
// notes it to know later that a folder is still the one it made.
std::string folderIdentityText(const std::filesystem::path& folder);

// What stands at `to`'s aside name or at its note's name that this program
// did not put there (a folder or file of the user's), which an exchange
// without flags would have to write over; none when the names are free or
// hold what an interrupted exchange noted.
std::optional<std::filesystem::path> foreignAside(const std::filesystem::path& to);

// Puts right what an exchange of `to` killed part-way left: the earlier
// folder back under `to` when `to` is gone, else (the new one took the name)
// the earlier one removed. Nothing happens when no aside name stands there,
// or when what stands there is not the folder the exchange noted; a note
// this program did not write is never removed.
void finishInterruptedRename(const std::filesystem::path& to, const FolderCalls& calls = systemFolderCalls());

}  // namespace base
