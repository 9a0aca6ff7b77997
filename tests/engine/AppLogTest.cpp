/*
 * Pins down the text of one log line, then what reaches the log file on disk. The formatter is
 * called directly with a fixed time, while the file tests go through write and flush and read the
 * file back from a workspace folder. They flush after writing and before reading, so nothing here
 * relies on a line being on disk when write returns. The remaining cases cover a log that already
 * exists and places that cannot be written.
 */
#include "engine/AppLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "../base/UnwritableFile.h"
#include "TempWorkspace.h"
#include "base/Files.h"

namespace fs = std::filesystem;
namespace AppLog = engine::AppLog;

namespace {
// Takes local wall-clock values because mktime reads the fields in the machine's time zone, so the
// expected hours hold wherever the test runs.
std::chrono::system_clock::time_point localTime(int h, int m, int s, int ms) {
  std::tm t{};
  // Years count from 1900 and months from 0, so these fields give 15 January 2026.
  t.tm_year = 126;
  t.tm_mon = 0;
  t.tm_mday = 15;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // A negative value lets mktime work out daylight saving itself; a fixed 0 would shift the hour
  // in zones that observe it in January.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}
}  // namespace

TEST(AppLogLine, Layout) {
  auto at = localTime(9, 5, 7, 42);
  // The tag is cut or padded to nine characters, with two spaces on each side. Width counts
  // characters, not bytes: "été" is five bytes but gets six spaces of padding. Escaping comes
  // before padding, so a tag with a line feed becomes the four characters a\nb and gets five. Line
  // breaks in a message are escaped too, which keeps one call on one line, while a backslash
  // already in the text stays single.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"app", "hello"}, "09:05:07.042  app        hello\n"},
      {{"system-turn", "dataset carries 1"}, "09:05:07.042  system-tu  dataset carries 1\n"},
      {{"assistant", "exactly nine"}, "09:05:07.042  assistant  exactly nine\n"},
      {{"", "no tag"}, "09:05:07.042             no tag\n"},
      {{"cli", "two\nlines"}, "09:05:07.042  cli        two\\nlines\n"},
      {{"assistant", "kind\r\n09:05:07.042  app        forged"},
       "09:05:07.042  assistant  kind\\r\\n09:05:07.042  app        forged\n"},
      {{"assistant", "tab\there \x1b[31mred\x7f"}, "09:05:07.042  assistant  tab\\there \\x1b[31mred\\x7f\n"},
      {{"codex", "nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9"},
       "09:05:07.042  codex      nel\\u0085 ls\\u2028 ps\\u2029\n"},
      {{"codex", "caf\xE9 \\n stays"}, "09:05:07.042  codex      caf\\xe9 \\n stays\n"},
      {{"a\nb", "x"}, "09:05:07.042  a\\nb       x\n"},
      {{"caf\xC3\xA9-t\xC3\xA4g-long", "x"}, "09:05:07.042  caf\xC3\xA9-t\xC3\xA4g-  x\n"},
      {{"\xC3\xA9t\xC3\xA9", "x"}, "09:05:07.042  \xC3\xA9t\xC3\xA9        x\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AppLog::line(in.first, in.second, at), want) << in.first;
  EXPECT_EQ(AppLog::line("app", "m", localTime(23, 59, 59, 999)).substr(0, 12), "23:59:59.999");
}

class AppLogFile : public TempWorkspace {
 protected:
  fs::path log() const { return dir / "Corvane" / "app.log"; }
};

TEST_F(AppLogFile, FirstLineCreatesTheWorkspaceThenLinesAppendInCallOrder) {
  // The folder must be absent at the start, or the test would not show that the first write
  // creates it.
  ASSERT_FALSE(fs::exists(dir / "Corvane"));
  AppLog::write("app", "first");
  AppLog::flush();
  ASSERT_TRUE(fs::exists(log()));

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) AppLog::write("train", "writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  // Joining first guarantees that "last" is logged after the writers' lines, which the check on
  // the end of the file relies on.
  for (auto& w : writers) w.join();
  AppLog::write("app", "last");
  AppLog::flush();

  std::string text = base::readFile(log());
  // The whole line has to match, so text from two writers mixed into one line fails here.
  std::regex layout(R"(^\d\d:\d\d:\d\d\.\d{3}  (app      |train    )  (first|last|writer \d line \d+)$)");
  std::istringstream lines(text);
  std::string l;
  int count = 0;
  // Holds the line number expected next from each writer. Only the order within one thread is
  // fixed; lines of different writers may interleave freely.
  std::vector<int> next(4, 0);
  while (std::getline(lines, l)) {
    ++count;
    EXPECT_TRUE(std::regex_match(l, layout)) << l;
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(writer (\d) line (\d+))"))) {
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_EQ(i, next[t]++) << "lines of one writer out of order";
    }
  }
  // One first line, 4 writers with 50 lines each, and one last line make 202.
  EXPECT_EQ(count, 202);
  EXPECT_EQ(text.substr(text.size() - 5), "last\n");
}

TEST_F(AppLogFile, AnExistingLogIsNeverReplaced) {
  fs::create_directories(log().parent_path());
  std::ofstream(log()) << "earlier session\n";
  AppLog::write("app", "new");
  AppLog::flush();
  std::string text = base::readFile(log());
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind("earlier session\n", 0), 0u) << text;
  EXPECT_NE(text.find("  app        new\n"), std::string::npos);
}

TEST_F(AppLogFile, ALogThatCannotBeOpenedKeepsItsContent) {
  fs::create_directories(log().parent_path());
  std::ofstream(log()) << "earlier session\n";
  std::string text = base::readFile(log());
  {
    // The guard lives only in this block, and the flush sits inside it so that the attempt to
    // write happens while the file is still locked.
    testsupport::UnwritableFile unwritable(log());
    ASSERT_TRUE(unwritable.ok()) << "the immutable flag could not be set on " << log();
    AppLog::write("app", "lost");
    AppLog::flush();
  }
  EXPECT_EQ(base::readFile(log()), text);
}

TEST_F(AppLogFile, SessionBanner) {
  AppLog::session();
  AppLog::flush();
  std::string text = base::readFile(log());
  EXPECT_NE(text.find("  app        \u2500\u2500\u2500\u2500\u2500 launched (dev) \u2500\u2500\u2500\u2500\u2500\n"),
            std::string::npos)
      << text;
}

TEST_F(AppLogFile, UnwritableWorkspaceIsSwallowed) {
  // The workspace root is a plain file, so neither the folder nor the log can be made.
  std::ofstream(dir / "Corvane") << "not a folder";
  // An exception escaping from either call would fail the test, so reaching the final check is
  // part of what is tested.
  AppLog::write("app", "goes nowhere");
  AppLog::flush();
  EXPECT_EQ(base::readFile(dir / "Corvane"), "not a folder");
}
