// The package folder the export copy makes: made by the copy itself, or the
// copy is refused. A folder that appears between a look and the making is
// played here by this program's own mkdir(2), which every caller in the
// program reaches (the standard library's included): armed with a path, it
// first makes that folder, with a file of someone else's inside, and then
// does what was asked.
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
std::string appearsAt;  // the path whose folder appears just before it is made
}

extern "C" int mkdir(const char* path, mode_t mode) {
  if (!appearsAt.empty() && appearsAt == path) {
    appearsAt.clear();
    ::syscall(SYS_mkdirat, AT_FDCWD, path, 0755);
    std::ofstream(fs::path(path) / "theirs.txt") << "not the package's";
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
    appearsAt = to.string();
    try {
      engine::Engine::copyExportPackage(c.from, to);
      ADD_FAILURE() << "copied into a folder it did not make";
    } catch (const engine::ExportError& e) {
      EXPECT_EQ(std::string(e.what()),
                "A folder named Kit already exists there. Choose another folder or move the existing package.");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed with " << e.what();
    }
    EXPECT_TRUE(appearsAt.empty()) << "the folder was never made";
    EXPECT_TRUE(fs::exists(to / "theirs.txt")) << "the other folder was removed";
    EXPECT_FALSE(fs::exists(to / "Package.swift")) << "the package was copied into the other folder";
  }
  fs::remove_all(root);
}
