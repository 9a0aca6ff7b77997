#include "base/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "UnwritableFile.h"

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("corvane-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    ::chmod(dir.c_str(), 0755);
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  auto file = dir / "job.toml";
  base::writeFileAtomically(file, "first version, longer\n");
  base::writeFileAtomically(file, "second\n");
  EXPECT_EQ(base::readFile(file), "second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderNamesThePath) {
  auto file = dir / "missing" / "x.json";
  try {
    base::writeFileAtomically(file, "{}");
    FAIL() << "expected a failure";
  } catch (const base::FileError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos);
  }
}

TEST_F(FilesTest, AppendCreatesThenAppendsAndNeverTruncates) {
  auto file = dir / "app.log";
  EXPECT_TRUE(base::appendToFile(file, "one\n"));
  EXPECT_TRUE(base::appendToFile(file, "two\n"));
  EXPECT_EQ(base::readFile(file), "one\ntwo\n");
}

TEST_F(FilesTest, AppendToUnwritableLogFailsQuietlyAndKeepsIt) {
  auto file = dir / "app.log";
  ASSERT_TRUE(base::appendToFile(file, "kept\n"));
  {
    testsupport::UnwritableFile unwritable(file);
    ASSERT_TRUE(unwritable.ok()) << "the immutable flag could not be set on " << file;
    EXPECT_FALSE(base::appendToFile(file, "lost\n"));
  }
  EXPECT_EQ(base::readFile(file), "kept\n");
}
