#pragma once
// The folder a package copy is made in beside its destination, before it
// takes the package's name. Its name is one the copy makes for itself and
// that nothing stood at, and a note of it in the workspace says it is the
// wizard's own: a copy killed half-way leaves it, and the next copy (or the
// next start) removes exactly that folder, never one of the user's.
#include <filesystem>

namespace engine {

class ExportStaging {
 public:
  // Makes ".<name>.saving-XXXXXX" beside `destination`; passes on the
  // system's error when the folder cannot be made.
  explicit ExportStaging(const std::filesystem::path& destination);
  ~ExportStaging();
  ExportStaging(const ExportStaging&) = delete;
  ExportStaging& operator=(const ExportStaging&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder took the package's name: nothing is left to remove.
  void placed();
  // Makes the empty folder `destination` that a rename without flags
  // replaces (base::FolderCalls::makeFolder): noted first, and made without
  // permissions, which no folder of the user's has, so that a copy killed
  // before its rename leaves a claim the next copy knows as its own.
  int claim(const std::filesystem::path& destination);

  // Removes what copies that no longer run left: each noted folder that is
  // still the one they made, an empty claim they made, and the note.
  static void clearUnfinished();

 private:
  std::filesystem::path path_;
  void writeNote(const std::string& text);

  std::filesystem::path note_;
  std::string noted_;  // the note's record, as JSON text
  int noteFd_ = -1;
};

}  // namespace engine
