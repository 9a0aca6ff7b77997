#include "base/FolderRename.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of two files that says whose it is, so that a half-moved or
// mixed folder shows.
void makeFolder(const fs::path& folder, const std::string& whose) {
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "weights") << whose << " weights";
  std::ofstream(folder / "sub" / "config") << whose << " config";
}

bool holdsWhole(const fs::path& folder, const std::string& whose) {
  return readText(folder / "weights") == whose + " weights" && readText(folder / "sub" / "config") == whose + " config";
}

// The system's calls on a file system that refuses rename flags with
// `refusal`, counting every call; at call `stopAt` (from 1) the process is
// killed before the call when `kill` is set, else the call fails with EIO.
struct RefusingCalls {
  int refusal = EINVAL;
  int stopAt = 0;
  bool kill = false;
  int calls = 0;

  bool stop() {
    if (++calls != stopAt) return false;
    if (kill) ::_exit(0);
    errno = EIO;
    return true;
  }
  base::FolderCalls get() {
    const auto& system = base::systemFolderCalls();
    return {[this, &system](const fs::path& from, const fs::path& to, unsigned flags) {
              if (stop()) return -1;
              if (flags != 0) {
                errno = refusal;
                return -1;
              }
              return system.rename(from, to, 0);
            },
            [this, &system](const fs::path& folder) { return stop() ? -1 : system.makeFolder(folder); },
            [this, &system](const fs::path& folder) { return stop() ? -1 : system.removeEmptyFolder(folder); }};
  }
};

class FolderRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("corvane-rename-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    from = dir / "adapter.next";
    to = dir / "adapter";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, from, to;
};

}  // namespace

// The one-step forms where the file system has them, the fall-back where it
// refuses the flags in any of the ways such file systems do.
TEST_F(FolderRenameTest, ExchangesAndPlacesWithOrWithoutTheFlags) {
  for (int refusal : {0, EINVAL, ENOSYS, ENOTSUP}) {
    SCOPED_TRACE(refusal);
    RefusingCalls refusing{refusal};
    const base::FolderCalls calls = refusal ? refusing.get() : base::systemFolderCalls();
    fs::remove_all(dir);
    makeFolder(from, "new");
    base::renameFolder(from, to, base::FolderRename::noReplace, calls);
    EXPECT_TRUE(holdsWhole(to, "new"));
    EXPECT_FALSE(fs::exists(from));

    makeFolder(from, "newer");
    base::renameFolder(from, to, base::FolderRename::exchange, calls);
    EXPECT_TRUE(holdsWhole(to, "newer"));
    EXPECT_TRUE(holdsWhole(from, "new")) << "the exchange leaves the earlier folder where the new one was";
    EXPECT_FALSE(fs::exists(base::asideName(to)));
  }
}

// Whatever stands at the name (a folder of someone's, an empty one, a file)
// is never written over, with the flags or without.
TEST_F(FolderRenameTest, NothingThatStandsAtTheNameIsWrittenOver) {
  struct Standing {
    const char* what;
    std::function<void(const fs::path&)> make;
  } standing[] = {{"a folder with a file", [](const fs::path& p) { makeFolder(p, "theirs"); }},
                  {"an empty folder", [](const fs::path& p) { fs::create_directories(p); }},
                  {"a file", [](const fs::path& p) { std::ofstream(p) << "theirs"; }}};
  for (bool refused : {false, true})
    for (const auto& s : standing) {
      SCOPED_TRACE(std::string(s.what) + (refused ? ", flags refused" : ""));
      fs::remove_all(dir);
      fs::create_directories(dir);
      makeFolder(from, "new");
      s.make(to);
      RefusingCalls refusing;
      EXPECT_THROW(base::renameFolder(from, to, base::FolderRename::noReplace,
                                      refused ? refusing.get() : base::systemFolderCalls()),
                   fs::filesystem_error);
      EXPECT_TRUE(holdsWhole(from, "new"));
      EXPECT_FALSE(fs::exists(to / "weights") && readText(to / "weights") == "new weights");
      if (std::string(s.what) == "a file") EXPECT_EQ(readText(to), "theirs");
      if (std::string(s.what) == "a folder with a file") EXPECT_TRUE(holdsWhole(to, "theirs"));
    }
}

// A failure at any step of the fall-back leaves both folders whole under
// their own names; a failure after the new folder took the name is no
// failure of the rename.
TEST_F(FolderRenameTest, AFailureAtAnyStepOfTheFallBackLeavesBothFoldersWhole) {
  for (auto how : {base::FolderRename::exchange, base::FolderRename::noReplace}) {
    const bool exchange = how == base::FolderRename::exchange;
    for (int step = 2; step <= 4; ++step) {
      SCOPED_TRACE((exchange ? "exchange, step " : "placing, step ") + std::to_string(step));
      fs::remove_all(dir);
      makeFolder(from, "new");
      if (exchange) makeFolder(to, "earlier");
      RefusingCalls refusing{EINVAL, step};
      bool threw = false;
      try {
        base::renameFolder(from, to, how, refusing.get());
      } catch (const fs::filesystem_error& e) {
        threw = true;
        EXPECT_EQ(e.code().value(), EIO);
      }
      const bool swapped = holdsWhole(to, "new");
      EXPECT_NE(threw, swapped || refusing.calls < step) << "says it failed only when it did";
      if (threw) {
        EXPECT_TRUE(holdsWhole(from, "new"));
        if (exchange) EXPECT_TRUE(holdsWhole(to, "earlier"));
        else EXPECT_FALSE(fs::exists(to));
      }
      EXPECT_FALSE(fs::exists(base::asideName(to)));
    }
  }
}

// A process killed before any step of the fall-back leaves the earlier
// folder or the new one whole under the name once the next run has put
// things right, and never a mix of them.
TEST_F(FolderRenameTest, AKillAtAnyStepLeavesTheEarlierOrTheNewFolderWhole) {
  for (auto how : {base::FolderRename::exchange, base::FolderRename::noReplace}) {
    const bool exchange = how == base::FolderRename::exchange;
    for (int step = 1; step <= 5; ++step) {
      SCOPED_TRACE((exchange ? "exchange, killed before step " : "placing, killed before step ") +
                   std::to_string(step));
      fs::remove_all(dir);
      makeFolder(from, "new");
      if (exchange) makeFolder(to, "earlier");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        RefusingCalls refusing{EINVAL, step, true};
        try {
          base::renameFolder(from, to, how, refusing.get());
        } catch (...) {
          ::_exit(2);
        }
        ::_exit(1);  // finished before the step: nothing was killed
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2) << "the rename failed instead of being killed";
      base::finishInterruptedRename(to);
      const bool earlier = exchange && holdsWhole(to, "earlier");
      const bool placed = holdsWhole(to, "new");
      EXPECT_TRUE(earlier || placed || (!exchange && (!fs::exists(to) || fs::is_empty(to))))
          << "the name holds neither folder whole";
      if (!placed) EXPECT_TRUE(holdsWhole(from, "new")) << "the new folder was lost";
      EXPECT_FALSE(fs::exists(base::asideName(to)));
    }
  }
}

// A folder under the aside name that the exchange did not put there (a
// user's ".adapter.replaced" with a file in it) is never removed nor put in
// place of the folder, whether the name is there or not, and an exchange
// without flags does not move anything over it; what the exchange itself
// moved aside is still put back.
TEST_F(FolderRenameTest, OnlyTheFolderTheExchangeMovedAsideIsPutBackOrRemoved) {
  const fs::path aside = base::asideName(to);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "the name stands" : "the name is free");
    fs::remove_all(dir);
    fs::create_directories(dir);
    makeFolder(aside, "theirs");
    if (named) makeFolder(to, "earlier");
    base::finishInterruptedRename(to);
    EXPECT_TRUE(holdsWhole(aside, "theirs"));
    if (named) EXPECT_TRUE(holdsWhole(to, "earlier"));
    else EXPECT_FALSE(fs::exists(to));
  }

  makeFolder(from, "new");
  RefusingCalls refusing;
  EXPECT_THROW(base::renameFolder(from, to, base::FolderRename::exchange, refusing.get()), fs::filesystem_error);
  EXPECT_TRUE(holdsWhole(aside, "theirs"));
  EXPECT_TRUE(holdsWhole(from, "new"));
  EXPECT_TRUE(holdsWhole(to, "earlier"));

  // Killed with the earlier folder aside: that one goes back; a folder
  // of the user's put at the aside name after it went back stays.
  fs::remove_all(aside);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RefusingCalls killing{EINVAL, 3, true};
    base::renameFolder(from, to, base::FolderRename::exchange, killing.get());
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the exchange was not killed half-way";
  ASSERT_TRUE(holdsWhole(aside, "earlier"));
  base::finishInterruptedRename(to);
  EXPECT_TRUE(holdsWhole(to, "earlier"));
  makeFolder(aside, "theirs");
  base::finishInterruptedRename(to);
  EXPECT_TRUE(holdsWhole(aside, "theirs"));
  EXPECT_TRUE(holdsWhole(to, "earlier"));
}

TEST_F(FolderRenameTest, AsideNamesAreTold) {
  EXPECT_EQ(base::asideName(dir / "Kit"), dir / ".Kit.replaced");
  EXPECT_EQ(base::asideOwner(".Kit.replaced"), "Kit");
  EXPECT_EQ(base::asideOwner(".adapter.replaced"), "adapter");
  EXPECT_EQ(base::asideOwner(".Kit.replaced.note"), "Kit");
  for (const char* other : {"Kit", ".replaced", "..replaced", "Kit.replaced", ".Kit.exporting"})
    EXPECT_EQ(base::asideOwner(other), std::nullopt) << other;
}

// A file of the user's at the aside note's name is neither removed nor
// written over, and the exchange that would need it refuses naming it, as it
// names a folder of the user's at the aside name.
TEST_F(FolderRenameTest, AUsersFileOrFolderAtTheAsideNamesIsKeptAndNamed) {
  const fs::path aside = base::asideName(to), note = base::asideNoteName(to);
  makeFolder(to, "earlier");
  makeFolder(from, "new");
  EXPECT_EQ(base::foreignAside(to), std::nullopt);
  std::ofstream(note) << "my notes on the adapter\n";
  EXPECT_EQ(base::foreignAside(to), note);
  base::finishInterruptedRename(to);
  EXPECT_EQ(readText(note), "my notes on the adapter\n") << "the user's file was removed";
  RefusingCalls refusing;
  try {
    base::renameFolder(from, to, base::FolderRename::exchange, refusing.get());
    ADD_FAILURE() << "the exchange wrote over the user's file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path2(), note);
  }
  EXPECT_EQ(readText(note), "my notes on the adapter\n");
  EXPECT_TRUE(holdsWhole(to, "earlier"));
  EXPECT_TRUE(holdsWhole(from, "new"));

  fs::remove(note);
  makeFolder(aside, "theirs");
  EXPECT_EQ(base::foreignAside(to), aside);
  try {
    base::renameFolder(from, to, base::FolderRename::exchange, refusing.get());
    ADD_FAILURE() << "the exchange went on past the user's folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path2(), aside);
  }
  EXPECT_TRUE(holdsWhole(aside, "theirs"));
}
