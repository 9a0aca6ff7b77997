// The package folder the export copy makes: made by the copy itself, or the
// copy is refused. A folder that appears between a look and the copy's
// rename into place is played here by this program's own mkdir(2), which
// every caller in the program reaches (the standard library's included):
// armed with a path, it first makes the folder `appearing`, with a file of
// someone else's inside, and then does what was asked. It also notes, when
// asked, whether the package's name is taken while the copy is half-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/Engine.h"

namespace fs = std::filesystem;

namespace {
std::string appearsAt;  // the folder whose making makes `appearing` appear first
std::string appearing;
std::string halfWayAt;  // a folder the copy makes half-way
std::string watched;    // the package's name, looked at then
bool takenHalfWay = false;
}

extern "C" int mkdir(const char* path, mode_t mode) {
  if (!appearsAt.empty() && appearsAt == path) {
    appearsAt.clear();
    ::syscall(SYS_mkdirat, AT_FDCWD, appearing.c_str(), 0755);
    std::ofstream(fs::path(appearing) / "theirs.txt") << "not the package's";
  }
  if (!halfWayAt.empty() && fs::path(path).filename() == halfWayAt) {
    halfWayAt.clear();
    std::error_code ec;
    takenHalfWay = fs::exists(watched, ec);
  }
  return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

TEST(ExportFolder, AFolderThatAppearsBeforeTheCopyMakesItIsNeitherWrittenNorRemoved) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-claim-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  std::ofstream(root / "Package.swift") << "x";
  fs::create_directories(root / "pkg");
  fs::copy_file(root / "Package.swift", root / "pkg/Package.swift");

  struct Case {
    const char* name;
    fs::path from;  // a package, or a folder that is missing so that the copy fails
  } cases[] = {{"a package", root / "pkg"}, {"a copy that fails", root / "missing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = root / "Kit";
    fs::remove_all(to);
    appearsAt = (root / ".Kit.saving").string();
    appearing = to.string();
    try {
      engine::Engine::copyExportPackage(c.from, to);
      ADD_FAILURE() << "copied into a folder it did not make";
    } catch (const engine::ExportError& e) {
      EXPECT_EQ(std::string(e.what()),
                "A folder named Kit already exists there. Choose another folder or move the existing package.");
    } catch (const std::exception& e) {
      // A copy that fails on its own says so; it still touches nothing of theirs.
      EXPECT_EQ(c.from, root / "missing") << "failed with " << e.what();
    }
    EXPECT_TRUE(appearsAt.empty()) << "the folder was never made";
    EXPECT_TRUE(fs::exists(to / "theirs.txt")) << "the other folder was removed";
    EXPECT_FALSE(fs::exists(to / "Package.swift")) << "the package was copied into the other folder";
    EXPECT_FALSE(fs::exists(root / ".Kit.saving"));
  }
  fs::remove_all(root);
}

// Until the copy is whole nothing stands under the package's name, so a copy
// stopped half-way leaves no partial package there; what such a copy left
// under its staging name goes with the next copy.
TEST(ExportFolder, NothingStandsUnderThePackagesNameUntilTheCopyIsWhole) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-whole-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "pkg/Sources/Kit");
  std::ofstream(root / "pkg/Package.swift") << "x";
  std::ofstream(root / "pkg/Sources/Kit/Kit.swift") << "y";
  fs::create_directories(root / ".Kit.saving");
  std::ofstream(root / ".Kit.saving/half.txt") << "left by a copy that was stopped";

  const fs::path to = root / "Kit";
  halfWayAt = "Sources";
  watched = to.string();
  engine::Engine::copyExportPackage(root / "pkg", to);
  EXPECT_TRUE(halfWayAt.empty()) << "the copy made no Sources folder";
  EXPECT_FALSE(takenHalfWay) << "a partial package stood under the package's name";
  EXPECT_TRUE(fs::is_regular_file(to / "Package.swift"));
  EXPECT_TRUE(fs::is_regular_file(to / "Sources/Kit/Kit.swift"));
  EXPECT_FALSE(fs::exists(to / "half.txt"));
  EXPECT_FALSE(fs::exists(root / ".Kit.saving"));
  fs::remove_all(root);
}
