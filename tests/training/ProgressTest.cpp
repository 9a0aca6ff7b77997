// The trainer's progress lines and the numbers in them.
#include "Progress.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace progress = training::progress;

// Switches LC_NUMERIC to a comma-decimal locale when the machine has one.
struct CommaLocale {
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
      if (std::setlocale(LC_NUMERIC, name)) break;
  }
  ~CommaLocale() { std::setlocale(LC_NUMERIC, saved.c_str()); }
};

TEST(Progress, LinesReadTheSameInEveryLocale) {
  CommaLocale comma;
  EXPECT_EQ(progress::reportLine(4, 2.5, 3.1234567, 49, 85.6294, 169.4),
            "step    4 loss 2.500000 ema 3.123457 seq 49 85.629 it/s RSS 169MB");
  EXPECT_EQ(progress::reportLine(12345, 0.0000004, 10, 128, 0.0001, 2048.6),
            "step 12345 loss 0.000000 ema 10.000000 seq 128 0.000 it/s RSS 2049MB");
  EXPECT_EQ(progress::doneLine(12, 1.5), "=== training done: 12 steps in 1.50s (8.000 it/s) ===");
  // A run too quick to time counts as a thousandth of a second.
  EXPECT_EQ(progress::doneLine(3, 0.0), "=== training done: 3 steps in 0.00s (3000.000 it/s) ===");
}

// Each line reaches its stream whole, its end in the same write: a reader of
// both pipes takes a line when its end arrives, and a note whose end came
// later was read after the "loaded" line written after it. A socket of
// packets keeps every write apart, so the writes are seen as they were made.
TEST(Progress, EveryLineReachesItsStreamInOneWrite) {
  struct Case {
    const char* what;
    int fd;
    void (*write)(std::string_view);
  } cases[] = {
      {"a note on standard error", STDERR_FILENO, progress::note},
      {"a line on standard output", STDOUT_FILENO, progress::emit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    std::fflush(nullptr);
    const int saved = ::dup(c.fd);
    ASSERT_GE(saved, 0);
    ::dup2(pair[0], c.fd);
    c.write("training row 3 of train.jsonl is left out: its answer would start past token 256");
    std::fflush(nullptr);
    ::dup2(saved, c.fd);
    ::close(saved);
    std::vector<std::string> writes;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      writes.emplace_back(buffer, size_t(got));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(writes, std::vector<std::string>{
                          "training row 3 of train.jsonl is left out: its answer would start past token 256\n"});
  }
}

TEST(Progress, ResidentMemoryIsInMebibytes) {
  // The kernel's own high-water mark, in KiB.
  std::ifstream status("/proc/self/status");
  double highWaterKiB = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) highWaterKiB = std::stod(line.substr(6));
  ASSERT_GT(highWaterKiB, 0);
  EXPECT_NEAR(progress::residentMemoryMB(), highWaterKiB / 1024.0, highWaterKiB / 1024.0 * 0.2 + 2);
}

}  // namespace
