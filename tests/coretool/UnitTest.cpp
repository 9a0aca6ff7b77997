/*
 * Checks the coretool helpers in process, calling hashing, report-line parsing, chat-row reading,
 * job-file loading, name mapping and child starting directly rather than through the command-line
 * tool. Tests are mostly tables: a loop feeds each case to one function and compares the result,
 * or the exact text of the error, so wording, line numbers and columns are part of what is held
 * fixed. The job-file tests write a file under the temporary folder, load it, and remove it at the
 * end. The tests share no variables, but the last one changes the process environment and has to
 * put it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/PackageName.h"
#include "coretool/ChatRows.h"
#include "coretool/Export.h"
#include "coretool/Child.h"
#include "coretool/JobSpec.h"
#include "coretool/Sha256.h"
#include "coretool/TrainerReport.h"

// The 56-byte input matters for its padding: SHA-256 adds at least 9 bytes, and 56 + 9 = 65 no
// longer fits one 64-byte block, so a second block is needed.
TEST(Sha256, MatchesPublishedDigestsAcrossBlockBoundaries) {
  EXPECT_EQ(coretool::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(coretool::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(coretool::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  coretool::Sha256 pieces;
  std::string million(1000000, 'a');
  // 999 is no multiple of 64 (15 * 64 + 39), so most updates start in the middle of a block and
  // exercise the carried-over bytes. 1001 full pieces make 999999 bytes, and substr clamps the
  // last piece to the 1 byte left.
  for (size_t i = 0; i < million.size(); i += 999) pieces.update(std::string_view(million).substr(i, 999));
  EXPECT_EQ(pieces.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(TrainerReport, ReadsTheReportLineAndNothingElse) {
  auto s = coretool::parseReportLine("step   11 loss 1.234567 ema 2.500000 seq 57 3.125 it/s RSS 412MB");
  // Stops the test here on a failed parse, because the lines below dereference the result.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->step, 11);
  EXPECT_DOUBLE_EQ(s->loss, 1.234567);
  EXPECT_DOUBLE_EQ(s->ema, 2.5);
  EXPECT_EQ(s->seq, 57);
  EXPECT_DOUBLE_EQ(s->itPerSec, 3.125);
  EXPECT_DOUBLE_EQ(s->rssMB, 412);
  // Each line fails for its own reason: another message, a loss that is not a number, a size
  // without its "MB", the closing summary, and no text at all. A near miss must give no result
  // rather than a partly filled one.
  for (const char* other : {"loaded 12 usable examples (seq ≤ 128)", "step 1 loss x ema 1 seq 2 3 it/s RSS 4MB",
                            "step 1 loss 1 ema 1 seq 2 3 it/s RSS 4", "=== training done: 3 steps in 0.10s (30.000 it/s) ===",
                            ""})
    EXPECT_FALSE(coretool::parseReportLine(other)) << other;
}

// JSON allows U+2028, U+2029 and U+0085 raw inside strings, and the trainer
// reads them as text: a row holding one is one valid row.
TEST(ChatRows, RowsEndAtTheTrainersLineBreaksOnly) {
  // Puts the text into the JSON string raw, without escaping, so a separator reaches the reader as
  // its own bytes.
  auto row = [](const std::string& inside) {
    return R"({"messages":[{"role":"user","content":"a)" + inside + R"(b"},{"role":"assistant","content":"c"}]})";
  };
  for (const std::string separator : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"}) {
    auto rows = coretool::readChatRows(row(separator) + "\n" + row(separator));
    ASSERT_EQ(rows.size(), 2u);
    // Lines count from 1. Had the separator inside the first row counted as a line break, this row
    // would have a higher number.
    EXPECT_EQ(rows[1].line, 2);
    ASSERT_TRUE(rows[0].usable()) << rows[0].problemDetail;
    EXPECT_EQ(rows[0].messages[0].content, "a" + separator + "b");
  }
  auto rows = coretool::readChatRows(row("") + "\r\n" + row("") + "\r" + row("") + "\v" + row("") + "\f" + row(""));
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[size_t(i)].line, i + 1);
    EXPECT_TRUE(rows[size_t(i)].usable()) << rows[size_t(i)].problemDetail;
  }
}

// The JSON parser takes a NUL byte for the end of its input: a row with one
// would be read without whatever follows it.
TEST(ChatRows, ARowWithANulByteIsBad) {
  const std::string row = R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})";
  // The explicit lengths are needed: a std::string built from the bare literal would end at the
  // leading NUL and be empty, leaving the row intact and the test without its subject.
  for (const std::string& tail : {std::string("\0 garbage", 9), std::string("\0{\"x\":", 6), std::string("\0", 1)}) {
    auto rows = coretool::readChatRows(row + "\n" + row + tail + "\n" + row);
    ASSERT_EQ(rows.size(), 3u);
    // The damage stays with its own row: the ones before and after it still read.
    EXPECT_TRUE(rows[0].usable() && rows[2].usable());
    EXPECT_EQ(rows[1].problem, "bad_json");
    // Columns count from 1, and row.size() bytes stand before the NUL, hence the + 1.
    EXPECT_EQ(rows[1].problemDetail, "is not valid JSON (a NUL byte at column " + std::to_string(row.size() + 1) + ")");
  }
  // Inside a string too: JSON allows no raw control character there.
  auto inside = coretool::readChatRows(std::string(R"({"messages":[{"role":"user","content":"a)") + '\0' +
                                       R"("},{"role":"assistant","content":"b"}]})");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].problem, "bad_json");
}

TEST(JobSpec, PackageNamesArePlainIdentifiers) {
  for (const char* ok : {"RuvodivIza", "a", "Kit_2", "my-kit"}) EXPECT_TRUE(coretool::isPlainIdentifier(ok)) << ok;
  // Between them these cover an empty name, a first character that is no letter, and a space,
  // slash, dot, non-ASCII letter or line feed further in. The trailing line feed would slip past a
  // check that stops at the end of the line.
  for (const char* bad : {"", "2kit", "_kit", "-kit", "my kit", "kit/x", "..", "kit.x", "Kät", "kit\n"})
    EXPECT_FALSE(coretool::isPlainIdentifier(bad)) << bad;
}

// A step count past the stated limit would train for days on a typing slip.
TEST(JobSpec, StepsAreBoundedByAStatedLimit) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-steps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "job.toml";
  struct Case {
    const char* steps;
    const char* says;  // empty: accepted
  };
  // The limit itself and the first value past it pin the bound as inclusive. The largest 64-bit
  // integer shows that a huge count is reported as written, not wrapped into range.
  const Case cases[] = {
      {"1000000", ""},
      {"1000001", "line 8: [train] steps is 1000001; it must be at most 1000000"},
      {"9223372036854775807", "line 8: [train] steps is 9223372036854775807; it must be at most 1000000"},
      {"0", "line 8: [train] steps is 0; it must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    std::ofstream(file) << "[job]\nname = \"j\"\n[base]\nmodel = \"m\"\n[data]\ntrain = \"t.jsonl\"\n[train]\nsteps = "
                        << c.steps << "\n";
    if (std::string(c.says).empty()) {
      EXPECT_EQ(coretool::JobSpec::load(file).steps, std::stoll(c.steps));
      continue;
    }
    try {
      coretool::JobSpec::load(file);
      // Marks the case as failed without leaving the test, so the remaining cases still run. An
      // exception of another type is not caught here and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const coretool::JobSpecError& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + ": " + c.says);
    }
  }
  std::filesystem::remove_all(dir);
}

// A rate, a scale or a package name that the trainer or the export would
// refuse is refused by the job check, naming its line and the bound, before
// any stage runs.
TEST(JobSpec, ValuesTheTrainerOrTheExportRefuseAreRefusedWithTheirLineAndBound) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-bounds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "job.toml";
  const std::string head = "[job]\nname = \"j\"\n[base]\nmodel = \"m\"\n[data]\ntrain = \"t.jsonl\"\n";
  struct Case {
    std::string tail;
    const char* says;  // empty: accepted
  };
  // Exactly the longest name accepted; one more letter makes the 129 characters that are refused.
  const std::string longest(128, 'K');
  const Case cases[] = {
      {"[train]\nlr = inf\n", "line 8: [train] lr is inf; it must be above 0 and at most 1"},
      {"[train]\nlr = nan\n", "line 8: [train] lr is nan; it must be above 0 and at most 1"},
      {"[train]\nlr = 1e30\n", "line 8: [train] lr is 1e+30; it must be above 0 and at most 1"},
      {"[train]\nlr = 1.0\n", ""},
      {"[train]\nrank = 4\nscale = inf\n", "line 9: [train] scale is inf; it must be above 0 and at most 1e+06"},
      {"[train]\nscale = 1e300\n", "line 8: [train] scale is 1e+300; it must be above 0 and at most 1e+06"},
      {"[train]\nscale = 0\n", "line 8: [train] scale is 0; it must be above 0 and at most 1e+06"},
      {"[train]\nscale = 1e-40\n",
       "line 8: [train] scale is 1e-40, closer to 0 than the trainer can hold; the smallest scale it takes is 1.2e-38"},
      {"[train]\nscale = 1e6\n", ""},
      {"[export]\nname = \"" + std::string(300, 'K') + "\"\n",
       "line 8: the package name \"KKKK"},
      {"[export]\nname = \"" + longest + "K\"\n", "is 129 characters long; a package name has at most 128"},
      {"[export]\nname = \"" + longest + "\"\n", ""},
      {"[export]\ntarget = \"staticlib\"\n", "line 7: the package name \"\" can't be used: use Latin letters (a-z, A-Z), digits"},
      {"[export]\nname = \"Kit\u200b\"\n", "line 8: the package name \"Kit\\u200B\" can't be used: use Latin letters (a-z, A-Z), digits"},
      {"[export]\nname = \"class\"\n",
       "line 8: the package name \"class\" can't be used: class is a word Swift keeps for itself"},
      {"[export]\nname = \"Self\"\n", "line 8: the package name \"Self\" can't be used: Self is a word Swift keeps"},
  };
  for (const auto& c : cases) {
    // Cuts the label so that the names of 128 characters and more do not flood the output.
    SCOPED_TRACE(c.tail.substr(0, 60));
    std::ofstream(file) << head << c.tail;
    if (std::string(c.says).empty()) {
      EXPECT_NO_THROW(coretool::JobSpec::load(file));
      continue;
    }
    try {
      coretool::JobSpec::load(file);
      ADD_FAILURE() << "accepted";
    } catch (const coretool::JobSpecError& e) {
      const std::string message = e.what();
      // The table holds fragments, some starting in mid-message, so this looks for them anywhere.
      // The next check uses rfind with position 0, which matches only at the start, to require the
      // path and a line number in front.
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.rfind(file.string() + ": line ", 0), 0u) << message;
    }
  }
  // The package name's bound is the one the wizard and the export hold it to.
  EXPECT_FALSE(base::isValidPackageName(longest + "K"));
  EXPECT_TRUE(base::isValidPackageName(longest));
  std::filesystem::remove_all(dir);
}

// A job file the TOML parser cannot read, or whose values are of the wrong
// kind, is refused in our words with its line, column and key; never with the
// parser's phrases or its macro names.
TEST(JobSpec, UnreadableJobFilesAreSaidInOurWordsWithLineAndKey) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("corvane-jobspec-" + std::to_string(::getpid()) + ".toml");
  const std::string head = "[job]\nname = \"j\"\n[base]\nmodel = \"m\"\n[data]\ntrain = \"t.jsonl\"\n";
  struct Case {
    std::string text, says;
  };
  const std::vector<Case> cases = {
      {head + "[train]\nlr 0.1\n", "line 8, column 4: in a key and its value: expected '=', found '0'"},
      {head + "[train]\nsteps = \"x\n",
       "line 8, column 11 ([train] steps): a text value is not closed on its line or holds a control character"},
      {head + "[train]\nsteps = \"\xff\"\n", "line 8, column 9 ([train] steps): the file holds bytes that are not UTF-8 text"},
      {head + "[train]\nsteps = " + std::string(300, '[') + std::string(300, ']') + "\n",
       "line 8, column 265 ([train] steps): values are nested more than 256 deep"},
      {head + "[train]\nsteps = 1\nsteps = 2\n", "line 9, column 9 ([train] steps): \"steps\" is given twice"},
      {head + "[train]\nsteps = 99999999999999999999\n",
       "line 8, column 29 ([train] steps): the whole number '99999999999999999999' is too large to read"},
      {head + "[train\n", "line 7, column 7: in a section header: expected ']', found the end of the line"},
      {head + "[template]\nkind = 3\n", "line 8: [template] kind must be text"},
      {head + "[train]\nlr = 1e-320\n",
       "line 8: [train] lr is 1e-320, closer to 0 than the trainer can hold; the smallest rate it takes is 1.2e-38"},
      {head + "[train]\nsteps = @\n",
       "line 8, column 9 ([train] steps): unexpected text; a value is a number, text in quotes"},
      {"[job]\rname = \"j\"\n", "line 1, column 7 ([job]): a carriage return (\\r) stands alone: a line ends with \\n or \\r\\n"},
  };
  for (const auto& c : cases) {
    { std::ofstream(file, std::ios::binary) << c.text; }
    try {
      coretool::JobSpec::load(file);
      ADD_FAILURE() << c.text << " loaded";
    } catch (const coretool::JobSpecError& e) {
      const std::string message = e.what();
      // Only the start has to match, so a case may leave out the end of a long message.
      EXPECT_EQ(message.rfind(file.string() + ": " + c.says, 0), 0u) << message;
      for (const char* parserWords :
           {"Error while parsing", "TOML_", "Encountered", "saw '", "could not determine", "after '\\r'"})
        EXPECT_EQ(message.find(parserWords), std::string::npos) << message;
    }
  }
  std::filesystem::remove(file);
}

// The module the Swift sources declare is the one the wizard's usage lines import.
TEST(JobSpec, TheSwiftModuleIsThePackageNameWithUnderscores) {
  // Only hyphens change; underscores and capitals stay. Both functions are held to one table,
  // since a difference would make the usage lines import a module that the package does not
  // declare.
  for (const auto& [name, module] : std::vector<std::pair<const char*, const char*>>{
           {"My-Kit", "My_Kit"}, {"StoryKit", "StoryKit"}, {"a-b_c", "a_b_c"}}) {
    EXPECT_EQ(coretool::swiftModuleName(name), module) << name;
    EXPECT_EQ(base::packageModuleName(name), module) << name;
  }
}

// Each field of a contract gets its own Swift property: a name an earlier
// field already has takes the smallest number from 2 up that is free.
TEST(SwiftNames, FieldsThatMeetInOneNameGetDistinctProperties) {
  using Names = std::vector<std::string>;
  // properties[i] is the name for fields[i], so order matters. For x, x2, x the third field finds
  // x and x2 taken and gets x3. CodingKeys may not be used as it is and becomes CodingKeys2, so a
  // field really called CodingKeys2 then becomes CodingKeys22. Backquotes go only round a bare
  // reserved word: the second var is var2, which needs none.
  struct Case {
    Names fields, properties;
  } cases[] = {
      {{"a b", "aB"}, {"aB", "aB2"}},
      {{"\U0001F600", "\U0001F603", "\U0001F604"}, {"field", "field2", "field3"}},
      {{"x", "x2", "x"}, {"x", "x2", "x3"}},
      {{"var", "var"}, {"`var`", "var2"}},
      {{"payment_last4", "total"}, {"paymentLast4", "total"}},
      {{"1st", "_1st"}, {"field1st", "field1st2"}},
      // Names the record's own declarations use take a number; reserved
      // words, "Type" and "Protocol" among them, stand in backquotes.
      {{"CodingKeys", "CodingKeys2"}, {"CodingKeys2", "CodingKeys22"}},
      {{"String", "JSONValue", "self", "init"}, {"String2", "JSONValue2", "self2", "init2"}},
      {{"Type", "Protocol", "precedencegroup", "await"}, {"`Type`", "`Protocol`", "`precedencegroup`", "`await`"}},
  };
  for (const auto& c : cases) EXPECT_EQ(coretool::swiftPropertyNames(c.fields), c.properties) << c.fields[0];
}

// The trainer's OpenMP threads must wait passively on a busy machine: every
// child gets OMP_WAIT_POLICY=PASSIVE unless the user set the variable.
TEST(RunChild, ChildrenWaitPassivelyUnlessTheUserChoseAPolicy) {
  // Runs a shell that prints the variable as the child sees it. The brackets make an unset or
  // empty value show as "[]" instead of a blank line.
  auto policySeenByChild = [] {
    std::string seen;
    auto result = coretool::runChild({"/bin/sh", "-c", "echo \"[$OMP_WAIT_POLICY]\""},
                                     [&](std::string_view line) { seen = line; }, [](std::string_view) {});
    EXPECT_TRUE(result.exited && result.status == 0);
    return seen;
  };
  const char* inherited = std::getenv("OMP_WAIT_POLICY");
  // Copied before the environment is changed, because setenv and unsetenv may invalidate the text
  // getenv pointed to. From here on the old pointer is only tested for null.
  const std::string saved = inherited ? inherited : "";
  ::unsetenv("OMP_WAIT_POLICY");
  EXPECT_EQ(policySeenByChild(), "[PASSIVE]");
  ::setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
  // A value already in the environment must reach the child unchanged, not be replaced by the
  // default.
  EXPECT_EQ(policySeenByChild(), "[ACTIVE]");
  // Restores the variable for tests that run later in this process. The null test tells a variable
  // that was unset from one set to empty text, which the saved copy alone cannot.
  if (inherited) ::setenv("OMP_WAIT_POLICY", saved.c_str(), 1);
  else ::unsetenv("OMP_WAIT_POLICY");
}
