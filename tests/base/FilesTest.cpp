/*
 * Checks reading, atomic writing, appending and copying of files on the real file system, and the
 * wording of byte counts. Each file test works in a folder of its own, made before it and removed
 * after it. Devices and a pipe stand in for sources that never end and for a full disk. Most
 * failures are compared by their full message, so the wording is part of what is fixed here.
 */
#include "base/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "UnwritableFile.h"

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("corvane-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by a run that was cut short is cleared
    // first.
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
  // Longer than the second text, so that writing over it in place without shortening the file
  // would leave a visible tail.
  base::writeFileAtomically(file, "first version, longer\n");
  base::writeFileAtomically(file, "second\n");
  EXPECT_EQ(base::readFile(file), "second\n");
  // One entry means that only the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderNamesThePath) {
  auto file = dir / "missing" / "x.json";
  try {
    // The missing parent folder is not created on the way; the write fails.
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
    // Held in a block of its own so that it is gone before the file is read back and the folder
    // removed.
    testsupport::UnwritableFile unwritable(file);
    ASSERT_TRUE(unwritable.ok()) << "the immutable flag could not be set on " << file;
    // A failed append is reported by the return value and not by an exception, unlike a failed
    // write.
    EXPECT_FALSE(base::appendToFile(file, "lost\n"));
  }
  EXPECT_EQ(base::readFile(file), "kept\n");
}

// What readFile refuses, each with the file's name and the cause: a folder, an
// endless device or a pipe (read without limit before), and a file larger
// than the reader's limit.
TEST_F(FilesTest, ReadFileTakesRegularFilesWithinItsLimitOnly) {
  fs::create_directories(dir / "folder");
  base::writeFileAtomically(dir / "small.json", "{}");
  base::writeFileAtomically(dir / "big.jsonl", std::string(5000, 'x'));
  // No one opens this pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // The sizes in the messages count in thousands: 5000 bytes read as 5.0 KB, and the limit of 4096
  // as 4.1 KB.
  struct Case {
    fs::path path;
    uintmax_t limit;
    std::string expected;
  } cases[] = {
      {dir / "folder", base::kMaxReadBytes, ": it is a folder, not a file"},
      {"/dev/zero", base::kMaxReadBytes, ": it is not a regular file"},
      {"/dev/urandom", base::kMaxReadBytes, ": it is not a regular file"},
      {dir / "pipe", base::kMaxReadBytes, ": it is not a regular file"},
      {dir / "big.jsonl", 4096, ": the file is 5.0 KB, larger than the 4.1 KB this program reads"},
      {dir / "missing.json", base::kMaxReadBytes, ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      base::readFile(c.path, c.limit);
      ADD_FAILURE() << "read without an error";
    } catch (const base::FileError& e) {
      EXPECT_EQ(std::string(e.what()), "could not read " + c.path.string() + c.expected);
    }
  }
  // The limit is inclusive: a file of exactly 5000 bytes is read under a limit of 5000.
  EXPECT_EQ(base::readFile(dir / "big.jsonl", 5000).size(), 5000u);
  EXPECT_EQ(base::readFile(dir / "small.json"), "{}");
}

TEST(ByteCountText, ReadsAsAPerson) {
  EXPECT_EQ(base::byteCountText(0), "0 bytes");
  EXPECT_EQ(base::byteCountText(999), "999 bytes");
  EXPECT_EQ(base::byteCountText(4'600'000'000), "4.6 GB");
  // 2 << 30 is 2,147,483,648, which is 2.1 in units of a thousand million. The wide type is needed
  // because the shift would overflow an int.
  EXPECT_EQ(base::byteCountText(uintmax_t{2} << 30), "2.1 GB");
}

// /dev/full answers every write with "no space left": the copy says so in
// those words, naming the file, and a device is never removed afterwards.
TEST_F(FilesTest, CopyNamesAFullDiskAndLeavesNoPartialFile) {
  base::writeFileAtomically(dir / "weights.bin", std::string(200000, 'w'));
  base::copyFile(dir / "weights.bin", dir / "copy.bin");
  EXPECT_EQ(base::readFile(dir / "copy.bin").size(), 200000u);
  try {
    base::copyFile(dir / "weights.bin", "/dev/full");
    ADD_FAILURE() << "copied onto a full device";
  } catch (const base::FileError& e) {
    EXPECT_EQ(std::string(e.what()), "could not write /dev/full: no space left on the device");
  }
  // Cleaning up after a failed copy must not delete a target that is a device.
  EXPECT_TRUE(fs::exists("/dev/full"));
  fs::create_directories(dir / "folder");
  // A folder as the source is refused, and no empty target file may be left behind by the attempt.
  EXPECT_THROW(base::copyFile(dir / "folder", dir / "from-folder.bin"), base::FileError);
  EXPECT_FALSE(fs::exists(dir / "from-folder.bin"));
}
