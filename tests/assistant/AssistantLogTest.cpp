// The assistant log: one compact, key-sorted JSON line per call and per
// rating, written in hand-over order, never failing its caller and never
// wiping a log it cannot append to.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "AssistantTestSupport.h"
#include "assistant/AssistantLog.h"

using namespace testsupport;
using namespace assistant;

namespace {

// std::getline drops the line end, so a file ending in "\n" yields no extra empty entry, and a
// file that cannot be opened yields an empty vector. Whether the last line was ended can only be
// seen through bytesOf.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The default nlohmann::json sorts its keys while parsing, so checking order through it would pass
// even for an unsorted line. Text that is not JSON throws and fails the calling test.
std::vector<std::string> keysOf(const std::string& line) {
  // ordered_json keeps the keys in the order the line has them.
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A reply that failed to parse: parseError is set, while no verdict, token count or reasoning
// count is filled in. Tests copy it and change just the fields they are about.
CriticOutcome outcome() {
  CriticOutcome o;
  o.logID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  o.job = "quality";
  o.raw = "not json";
  o.parseError = "the reply is not valid JSON";
  o.backend = "codex:chatgpt";
  o.promptVersion = "2";
  o.promptSHA = "0123456789abcdef";
  o.latencyMS = 1500;
  return o;
}

// Makes an existing file impossible to open for writing, for as long as it lives.
class Unwritable {
 public:
  // The file must exist already. Neither way of locking is certain to work, so a caller has to ask
  // ok() before relying on the lock.
  explicit Unwritable(const fs::path& file) : file_(file) {
    if (::geteuid() != 0) {
      fs::permissions(file_, fs::perms::owner_read);
      ok_ = true;
      return;
    }
    // Root writes through permission bits; the immutable flag stops it.
    int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The flags are read first and one bit is added, so the file keeps the attributes it already
      // had.
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    // Set on the root path alone, since the other branch has returned by now; it tells the
    // destructor whether there is a flag to clear.
    immutable_ = ok_;
  }
  ~Unwritable() {
    if (immutable_) {
      // Read-only is enough for the ioctl, and an immutable file could not be opened for writing
      // anyway. The flag has to go before the permissions below, because an immutable file refuses
      // a mode change too.
      int fd = ::open(file_.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    // The overload taking an error code does not report a failed change by throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, ignored);
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool ok_ = false;
  bool immutable_ = false;
};

}  // namespace

TEST(AssistantLog, TheFirstCallLineCreatesFolderAndFile) {
  fs::path file = scratch() / "deep" / "er" / "assistant-log.jsonl";
  AssistantLog log(file);
  // The constructor alone makes both missing folder levels; the file appears with the first line.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(fs::exists(file));

  log.record(outcome(), "Judge these rows.\n\u00e9/\u2014", std::nullopt);
  // A record may still be pending when the call returns, so each test waits here before it reads
  // the file.
  log.waitForPendingWrites();
  std::string bytes = bytesOf(file);
  ASSERT_TRUE(bytes.ends_with("\n"));
  auto all = lines(file);
  ASSERT_EQ(all.size(), 1u);
  // Compact, "/" escaped, other characters as they are.
  EXPECT_EQ(all[0].find(": "), std::string::npos);
  EXPECT_NE(all[0].find(R"("input":"Judge these rows.\n)" "\u00e9\\/\u2014" R"(")"), std::string::npos) << all[0];

  // Comparing the whole list also proves that session, blocks and the token keys are left out when
  // they have no value.
  EXPECT_EQ(keysOf(all[0]), (std::vector<std::string>{"backend", "id", "input", "latency_ms", "output_raw",
                                                      "parse_error", "parse_ok", "prompt_version", "role",
                                                      "system_prompt_sha", "task", "ts"}));
  auto line = json::parse(all[0]);
  EXPECT_EQ(line["id"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(line["role"], "critic");
  EXPECT_EQ(line["task"], "quality");
  EXPECT_EQ(line["backend"], "codex:chatgpt");
  EXPECT_EQ(line["prompt_version"], "2");
  EXPECT_EQ(line["system_prompt_sha"], "0123456789abcdef");
  EXPECT_EQ(line["output_raw"], "not json");
  EXPECT_EQ(line["parse_ok"], false);
  EXPECT_EQ(line["parse_error"], "the reply is not valid JSON");
  EXPECT_EQ(line["latency_ms"], 1500);
  std::string ts = line["ts"];
  // Twenty characters fit a form like 2026-01-05T10:11:12Z, with no fraction of a second. The size
  // is asserted first so that the indexes below stay in range.
  ASSERT_EQ(ts.size(), 20u) << ts;
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[13], ':');
  EXPECT_EQ(ts[19], 'Z');
}

TEST(AssistantLog, CallLinesSayWhatIsKnownAndNothingElse) {
  fs::path file = scratch() / "assistant-log.jsonl";
  AssistantLog log(file);

  CriticOutcome judged = outcome();
  judged.parseError.reset();
  judged.raw = "{...}";
  judged.verdict = CriticVerdict{DataQualityVerdict::fromJson(json::parse(R"({"verdict": "fix_first", "issues": [
      {"code": "made_up", "severity": "high", "evidence": "e", "fix": "f"},
      {"code": "near_duplicates", "severity": "low", "evidence": "e", "fix": "f"}]})"))};
  judged.tokensIn = 900;
  judged.tokensOut = 120;
  // Zero is a known count and must be logged as 0; only an unset count drops its key.
  judged.reasoningTokens = 0;
  log.record(judged, "prompt", "session-1");

  CriticOutcome clean = judged;
  clean.verdict = CriticVerdict{DataQualityVerdict::fromJson(json::parse(R"({"verdict": "train", "issues": []})"))};
  log.record(clean, "prompt", std::nullopt);

  CriticOutcome plan = outcome();
  plan.job = "plan";
  // With neither a verdict nor an error, the line must still say parse_ok false, so a missing
  // parse_error does not mean that the reply was parsed.
  plan.parseError.reset();
  log.record(plan, "Conversation so far:", std::nullopt);
  log.waitForPendingWrites();

  auto all = lines(file);
  ASSERT_EQ(all.size(), 3u);
  auto first = json::parse(all[0]);
  EXPECT_EQ(first["session"], "session-1");
  EXPECT_EQ(first["parse_ok"], true);
  EXPECT_EQ(first["blocks"], true);
  // Only "made_up" is listed; "near_duplicates" is in the same verdict but is a known code.
  EXPECT_EQ(first["unknown_codes"], json::array({"made_up"}));
  EXPECT_EQ(first["tokens_in"], 900);
  EXPECT_EQ(first["tokens_out"], 120);
  EXPECT_EQ(first["reasoning_tokens"], 0);
  EXPECT_FALSE(first.contains("parse_error"));

  auto second = json::parse(all[1]);
  EXPECT_EQ(second["blocks"], false);
  EXPECT_FALSE(second.contains("unknown_codes"));
  EXPECT_FALSE(second.contains("session"));

  auto third = json::parse(all[2]);
  EXPECT_EQ(third["task"], "plan");
  EXPECT_EQ(third["parse_ok"], false);
  for (const char* absent : {"blocks", "unknown_codes", "parse_error", "tokens_in", "tokens_out", "reasoning_tokens"})
    EXPECT_FALSE(third.contains(absent)) << absent;
  for (const std::string& l : all) {
    auto keys = keysOf(l);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << l;
  }
}

TEST(AssistantLog, RatingLines) {
  fs::path file = scratch() / "assistant-log.jsonl";
  AssistantLog log(file);
  log.recordCorrection("CALL-1", "good", std::nullopt, std::nullopt);
  // An empty note is still a note: this line gets "note":"", while the nullopt above leaves the
  // key out.
  log.recordCorrection("CALL-2", "wrong", std::nullopt, "");
  log.recordCorrection("CALL-3", "wrong", "{\"fixed\":true}", "totals are off");
  log.waitForPendingWrites();

  auto all = lines(file);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(keysOf(all[0]), (std::vector<std::string>{"corrects", "id", "rating", "ts"}));
  EXPECT_EQ(keysOf(all[1]), (std::vector<std::string>{"corrects", "id", "note", "rating", "ts"}));
  EXPECT_EQ(keysOf(all[2]), (std::vector<std::string>{"corrected_output", "corrects", "id", "note", "rating", "ts"}));
  auto second = json::parse(all[1]);
  EXPECT_EQ(second["corrects"], "CALL-2");
  EXPECT_EQ(second["rating"], "wrong");
  EXPECT_EQ(second["note"], "");
  std::string id = second["id"];
  // 36 characters are the 32 hex digits and 4 hyphens of a UUID without braces. The rating has
  // this id of its own, and "corrects" carries the id of the call it rates.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
  EXPECT_NE(id, json::parse(all[0])["id"]);
}

TEST(AssistantLog, OwnersOfOneFileNeverInterleave) {
  fs::path file = scratch() / "assistant-log.jsonl";
  AssistantLog planning(file), review(file);
  std::string big(20000, 'x');
  // Even numbers go through planning and odd ones through review, so the order checked below must
  // hold across two objects.
  for (int i = 0; i < 40; ++i) (i % 2 ? review : planning).recordCorrection(std::to_string(i), "good", std::nullopt, big);
  // A third object does the waiting, so the wait has to cover lines handed over through the other
  // two.
  AssistantLog(file).waitForPendingWrites();
  auto all = lines(file);
  ASSERT_EQ(all.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(json::parse(all[i])["corrects"], std::to_string(i));
}

TEST(AssistantLog, ALogThatCannotBeAppendedToKeepsItsLinesAndLosesTheNewOne) {
  fs::path file = scratch() / "assistant-log.jsonl";
  writeFile(file, "{\"id\":\"earlier\"}\n");
  {
    Unwritable locked(file);
    // Skipping returns from the whole test, so the UTF-8 half below does not run either.
    if (!locked.ok()) GTEST_SKIP() << "cannot make " << file << " unwritable on this file system";
    AssistantLog log(file);
    log.record(outcome(), "input", std::nullopt);
    log.recordCorrection("x", "good", std::nullopt, std::nullopt);
    log.waitForPendingWrites();  // returns: the caller never hears of the failure
  }
  // Read after the lock is gone: the old line is untouched, and the two refused lines have not
  // turned up late.
  EXPECT_EQ(bytesOf(file), "{\"id\":\"earlier\"}\n");

  // Text that is not UTF-8 cannot be encoded: that line alone is lost.
  AssistantLog log(file);
  // The byte 0xFF occurs nowhere in valid UTF-8. Of the two calls only "next" is written, which
  // with the earlier line makes two.
  log.recordCorrection("bad \xff", "good", std::nullopt, std::nullopt);
  log.recordCorrection("next", "good", std::nullopt, std::nullopt);
  log.waitForPendingWrites();
  auto all = lines(file);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(json::parse(all[1])["corrects"], "next");
}

TEST(AssistantLog, TheDefaultLogLivesInTheWorkspace) {
  fs::path workspace = scratch("xdg");
  ScopedEnv xdg("XDG_DATA_HOME", workspace.string());
  EXPECT_EQ(AssistantLog::defaultLog()->url(), workspace / "Corvane" / "assistant-log.jsonl");
  // Both results live until the end of the expression, so differing addresses prove two separate
  // objects and not one shared log.
  EXPECT_NE(AssistantLog::defaultLog().get(), AssistantLog::defaultLog().get());
}
