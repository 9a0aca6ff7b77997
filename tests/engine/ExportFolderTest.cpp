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
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "RenameFlagsRefused.h"
#include "engine/Engine.h"

namespace fs = std::filesystem;

namespace {
std::string appearsAt;  // the start of the name of the folder whose making makes `appearing` appear first
std::string appearing;
std::string halfWayAt;  // a folder the copy makes half-way
std::string watched;    // the package's name, looked at then
bool takenHalfWay = false;
bool killHalfWay = false;  // the process ends where the copy makes `halfWayAt`
std::string killAfterMaking;  // the process ends once the copy has made this folder
}

extern "C" int mkdir(const char* path, mode_t mode) {
  if (!appearsAt.empty() && fs::path(path).filename().string().rfind(appearsAt, 0) == 0) {
    appearsAt.clear();
    ::syscall(SYS_mkdirat, AT_FDCWD, appearing.c_str(), 0755);
    std::ofstream(fs::path(appearing) / "theirs.txt") << "not the package's";
  }
  if (!halfWayAt.empty() && fs::path(path).filename() == halfWayAt) {
    halfWayAt.clear();
    if (killHalfWay) ::_exit(0);
    std::error_code ec;
    takenHalfWay = fs::exists(watched, ec);
  }
  const int made = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  if (!killAfterMaking.empty() && path == killAfterMaking) ::_exit(0);
  return made;
}

namespace {

// The names in `folder` that begin with `start`.
std::vector<std::string> namesStarting(const fs::path& folder, const std::string& start) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(start, 0) == 0) names.push_back(entry.path().filename().string());
  return names;
}

fs::path madePackage(const char* tmplName) {
  std::string tmpl = (fs::temp_directory_path() / tmplName).string();
  if (!::mkdtemp(tmpl.data())) return {};
  const fs::path root = tmpl;
  fs::create_directories(root / "pkg/Sources/Kit");
  std::ofstream(root / "pkg/Package.swift") << "x";
  std::ofstream(root / "pkg/Sources/Kit/Kit.swift") << "y";
  return root;
}

// Runs `body` in a child process and gives its exit status (or 128 + the
// signal that ended it).
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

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
    appearsAt = ".Kit.saving";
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
    EXPECT_EQ(namesStarting(root, ".Kit.saving"), std::vector<std::string>{});
  }
  fs::remove_all(root);
}

// Until the copy is whole nothing stands under the package's name, so a copy
// stopped half-way leaves no partial package there.
TEST(ExportFolder, NothingStandsUnderThePackagesNameUntilTheCopyIsWhole) {
  const fs::path root = madePackage("corvane-whole-XXXXXX");
  ASSERT_FALSE(root.empty());
  const fs::path to = root / "Kit";
  halfWayAt = "Sources";
  watched = to.string();
  engine::Engine::copyExportPackage(root / "pkg", to);
  EXPECT_TRUE(halfWayAt.empty()) << "the copy made no Sources folder";
  EXPECT_FALSE(takenHalfWay) << "a partial package stood under the package's name";
  EXPECT_TRUE(fs::is_regular_file(to / "Package.swift"));
  EXPECT_TRUE(fs::is_regular_file(to / "Sources/Kit/Kit.swift"));
  EXPECT_EQ(namesStarting(root, ".Kit.saving"), std::vector<std::string>{});
  fs::remove_all(root);
}

// A folder of the user's under any name the copy could have used is left as
// it is; what a copy killed half-way left, and only that, goes with the next
// copy.
TEST(ExportFolder, OnlyWhatAKilledCopyLeftIsClearedNeverAFolderOfTheUsers) {
  const fs::path root = madePackage("corvane-leftover-XXXXXX");
  ASSERT_FALSE(root.empty());
  for (const char* theirs : {".Kit.saving", ".Kit.saving-abc123"}) {
    fs::create_directories(root / theirs);
    std::ofstream(root / theirs / "mine.txt") << "the user's";
  }
  const int killed = inChild([&] {
    halfWayAt = "Sources";
    killHalfWay = true;
    engine::Engine::copyExportPackage(root / "pkg", root / "Kit");
    return 1;
  });
  ASSERT_EQ(killed, 0) << "the copy was not stopped half-way";
  ASSERT_EQ(namesStarting(root, ".Kit.saving").size(), 3u) << "the killed copy left nothing to clear";
  EXPECT_FALSE(fs::exists(root / "Kit"));

  engine::Engine::copyExportPackage(root / "pkg", root / "Kit");
  EXPECT_TRUE(fs::is_regular_file(root / "Kit/Sources/Kit/Kit.swift"));
  EXPECT_EQ(namesStarting(root, ".Kit.saving"), (std::vector<std::string>{".Kit.saving", ".Kit.saving-abc123"}))
      << "the killed copy's folder stayed, or a folder of the user's went";
  for (const char* theirs : {".Kit.saving", ".Kit.saving-abc123"})
    EXPECT_TRUE(fs::is_regular_file(root / theirs / "mine.txt")) << theirs;
  fs::remove_all(root);
}

// On a file system that refuses rename flags (NFS, FUSE, the 9p mounts of
// Windows drives) the package still takes its name, and a folder that
// appears meanwhile is still never written over.
TEST(ExportFolder, AFolderOnAFileSystemThatRefusesRenameFlagsTakesThePackage) {
  const fs::path root = madePackage("corvane-noflags-XXXXXX");
  ASSERT_FALSE(root.empty());
  const int placed = inChild([&] {
    if (!testsupport::refuseRenameFlags()) return 10;
    try {
      engine::Engine::copyExportPackage(root / "pkg", root / "Kit");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the copy failed: %s\n", e.what());
      return 11;
    }
    return fs::is_regular_file(root / "Kit/Sources/Kit/Kit.swift") ? 0 : 12;
  });
  EXPECT_EQ(placed, 0) << "10: no seccomp filter, 11: the copy failed, 12: the package is not whole";

  const int appeared = inChild([&] {
    if (!testsupport::refuseRenameFlags()) return 10;
    appearsAt = ".Other.saving";
    appearing = (root / "Other").string();
    try {
      engine::Engine::copyExportPackage(root / "pkg", root / "Other");
      return 11;
    } catch (const engine::ExportError&) {
      return fs::exists(root / "Other/theirs.txt") && !fs::exists(root / "Other/Package.swift") ? 0 : 12;
    } catch (const std::exception&) {
      return 13;
    }
  });
  EXPECT_EQ(appeared, 0) << "10: no seccomp filter, 11: copied into their folder, 12: their folder changed, 13: "
                            "another failure";
  EXPECT_EQ(namesStarting(root, ".Kit.saving"), std::vector<std::string>{});
  EXPECT_EQ(namesStarting(root, ".Other.saving"), std::vector<std::string>{});
  fs::remove_all(root);
}

// On a file system that refuses rename flags the copy claims the package's
// name with an empty folder before its rename: killed in between, it leaves
// that claim, which the next copy clears as its own; an empty folder of the
// user's under the name stays and refuses the copy.
TEST(ExportFolder, AClaimAKilledCopyLeftIsClearedNeverAnEmptyFolderOfTheUsers) {
  const fs::path root = madePackage("corvane-claim-XXXXXX");
  ASSERT_FALSE(root.empty());
  const int killed = inChild([&] {
    if (!testsupport::refuseRenameFlags()) return 10;
    killAfterMaking = (root / "Kit").string();
    engine::Engine::copyExportPackage(root / "pkg", root / "Kit");
    return 11;
  });
  ASSERT_EQ(killed, 0) << "10: no seccomp filter, 11: the copy was not stopped after its claim";
  ASSERT_TRUE(fs::is_directory(root / "Kit")) << "the killed copy made no claim";

  EXPECT_NO_THROW(engine::Engine::copyExportPackage(root / "pkg", root / "Kit"));
  EXPECT_TRUE(fs::is_regular_file(root / "Kit/Sources/Kit/Kit.swift")) << "the claim was not cleared";
  EXPECT_EQ(namesStarting(root, ".Kit.saving"), std::vector<std::string>{});

  fs::create_directory(root / "Mine");
  EXPECT_THROW(engine::Engine::copyExportPackage(root / "pkg", root / "Mine"), engine::ExportError);
  EXPECT_TRUE(fs::is_directory(root / "Mine"));
  EXPECT_TRUE(fs::is_empty(root / "Mine"));
  fs::remove_all(root);
}
