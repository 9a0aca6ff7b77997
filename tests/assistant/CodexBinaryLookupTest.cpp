// Finding the Codex executable for the sign-in window's polling: off the
// GUI thread, a found path kept while it stays executable, a missing tool
// looked for afresh every time.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "AssistantTestSupport.h"
#include "assistant/CodexBinaryLookup.h"

using namespace testsupport;
using assistant::CodexBinaryLookup;

namespace {

// Turns the callback of find into a call that waits. The outer optional says whether the callback
// has run, the inner one whether a path was found.
struct Asks {
  CodexBinaryLookup& lookup;
  std::optional<std::optional<fs::path>> answer;
  std::optional<fs::path> operator()() {
    // The object is reused, so without the reset the wait would end at once on the previous
    // answer.
    answer.reset();
    lookup.find([this](std::optional<fs::path> found) { answer = found; });
    EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
    return answer.value_or(std::nullopt);
  }
};

}  // namespace

// The search count tells fresh searches from kept answers: two misses make 2, the first hit 3, a
// kept hit adds nothing, and the removed file makes 4.
TEST(CodexBinaryLookup, SearchesOffTheGUIThreadAndKeepsAFoundPath) {
  app();
  const fs::path tool = scratch() / "codex";
  auto searches = std::make_shared<std::atomic<int>>(0);
  auto installed = std::make_shared<std::atomic<bool>>(false);
  const std::thread::id gui = std::this_thread::get_id();
  // Starts true and is only ever cleared, so one search on the GUI thread fails the test.
  auto offThread = std::make_shared<std::atomic<bool>>(true);
  CodexBinaryLookup lookup([=]() -> std::optional<fs::path> {
    ++*searches;
    if (std::this_thread::get_id() == gui) *offThread = false;
    return *installed ? std::optional<fs::path>(tool) : std::nullopt;
  });
  Asks ask{lookup};

  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(searches->load(), 2) << "nothing found: every ask looks again";

  // The mode set next matters: a path that is not executable is not kept, and the second ask would
  // search again.
  writeFile(tool, "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  *installed = true;
  EXPECT_EQ(ask(), tool);
  EXPECT_EQ(ask(), tool);
  EXPECT_EQ(searches->load(), 3) << "a found path is kept";
  EXPECT_EQ(lookup.found(), tool);

  fs::remove(tool);
  *installed = false;
  EXPECT_EQ(ask(), std::nullopt) << "a kept path that is gone is looked for again";
  EXPECT_EQ(searches->load(), 4);
  EXPECT_TRUE(offThread->load());
}

TEST(CodexBinaryLookup, AsksDuringASearchShareItsAnswer) {
  app();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto searches = std::make_shared<std::atomic<int>>(0);
  // The search blocks until released, so both asks fall within it.
  CodexBinaryLookup lookup([=]() -> std::optional<fs::path> {
    ++*searches;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::nullopt;
  });
  int answers = 0;
  lookup.find([&](auto) { ++answers; });
  lookup.find([&](auto) { ++answers; });
  // Checked before the release: a find that waited would never return, as the flag is set only
  // afterwards.
  EXPECT_EQ(answers, 0) << "the GUI thread does not wait for the search";
  *release = true;
  ASSERT_TRUE(spinUntil([&] { return answers == 2; }));
  EXPECT_EQ(searches->load(), 1);
}
