// The review prompts, byte for byte, and the reading of replies into the
// verdict of the job's kind.
#include <gtest/gtest.h>

#include "assistant/CriticPrompt.h"

using namespace assistant;
using nlohmann::json;

namespace {

// Sets only the figures of the two lines that the summary prints in each test here. Drops, roles,
// schema and warning stay at their defaults, so a test can add them and see which lines appear.
ValidationReport plainReport() {
  ValidationReport r;
  r.total = 12;
  r.valid = 10;
  r.seqMax = 128;
  r.maxChars = 311;
  r.overSeqHeuristic = 1;
  return r;
}

// Puts the index into the text, so a line such as "[39] r39" shows that the printed number and the
// row's position agree.
std::vector<std::string> rowsNamed(const std::string& stem, int count) {
  std::vector<std::string> rows;
  for (int i = 0; i < count; ++i) rows.push_back(stem + std::to_string(i));
  return rows;
}

EvalSetVerdict evalVerdict(const char* text) { return EvalSetVerdict::fromJson(json::parse(text)); }

}  // namespace

TEST(CriticPromptNumbered, IndexesFromZeroUpToTheLimit) {
  EXPECT_EQ(CriticPrompt::numbered({"a", "b"}, 40), "[0] a\n[1] b");
  // Rows past the limit are cut without any mark, so the list alone doesn't tell that "c" existed.
  EXPECT_EQ(CriticPrompt::numbered({"a", "b", "c"}, 2), "[0] a\n[1] b");
  EXPECT_EQ(CriticPrompt::numbered({}, 40), "");
  // A line break inside a row is passed through unchanged; only the bracketed number shows where a
  // row begins.
  EXPECT_EQ(CriticPrompt::numbered({"two\nlines"}, 1), "[0] two\nlines");
}

TEST(CriticPromptSummarize, OnlyWhatTheReportHolds) {
  EXPECT_EQ(CriticPrompt::summarize(plainReport()),
            "rows: 10 valid of 12; seq_max 128; longest row 311 chars\nover seq_max (heuristic): 1");

  ValidationReport full = plainReport();
  // The entries are given out of alphabetical order on purpose: the summary must list bad_json,
  // empty, too_long, and the roles likewise, so that equal reports give equal text.
  full.dropped = {{"too_long", 1}, {"empty", 1}, {"bad_json", 2}};
  full.roles = {{"user", 10}, {"assistant", 10}, {"system", 4}};
  // Twelve problems go in, p0 to p11, and the expected line stops at p9, which fixes the limit at
  // ten.
  full.schema = ValidationReport::Schema{"2 of 10 rows break the contract", false, rowsNamed("p", 12)};
  full.warning = "rows repeat";
  EXPECT_EQ(CriticPrompt::summarize(full),
            "rows: 10 valid of 12; seq_max 128; longest row 311 chars\n"
            "over seq_max (heuristic): 1\n"
            "dropped: bad_json=2, empty=1, too_long=1\n"
            "role turns: assistant=10, system=4, user=10\n"
            "schema: does NOT conform \u2014 2 of 10 rows break the contract\n"
            "schema problems: p0; p1; p2; p3; p4; p5; p6; p7; p8; p9\n"
            "warning: rows repeat");

  ValidationReport conforming = plainReport();
  conforming.schema = ValidationReport::Schema{"all rows conform", true, {}};
  // An empty warning counts as none, and an empty problem list prints no "schema problems" line,
  // so the summary ends after the schema line.
  conforming.warning = "";
  EXPECT_EQ(CriticPrompt::summarize(conforming),
            "rows: 10 valid of 12; seq_max 128; longest row 311 chars\nover seq_max (heuristic): 1\n"
            "schema: conforms \u2014 all rows conform");
}

TEST(CriticPromptRender, ValidityJob) {
  // Both the schema and the report are absent here, and each section keeps its heading with a
  // placeholder under it, so the prompt's layout doesn't depend on what was supplied.
  EXPECT_EQ(CriticPrompt::render(CriticJob::validity(std::nullopt, {"{\"a\":1}", "{\"a\":2}"}, std::nullopt)),
            "Judge these rows.\n\n## Schema\n(none supplied \u2014 judge internal consistency only)\n\n"
            "## Validator report\n(not run)\n\n## Rows (2 shown, indexed from 0)\n[0] {\"a\":1}\n[1] {\"a\":2}");
  // A present but empty schema is shown as it is; more than 40 rows are counted but not all listed.
  std::string prompt = CriticPrompt::render(CriticJob::validity("", rowsNamed("r", 41), plainReport()));
  // Cutting at the first "[0]" compares everything before the rows exactly without spelling out
  // the rows themselves.
  EXPECT_EQ(prompt.substr(0, prompt.find("[0]")),
            "Judge these rows.\n\n## Schema\n\n\n## Validator report\n"
            "rows: 10 valid of 12; seq_max 128; longest row 311 chars\nover seq_max (heuristic): 1\n\n"
            "## Rows (41 shown, indexed from 0)\n");
  // Numbering starts at zero, so 40 listed rows end at index 39 and r40 is left out.
  EXPECT_TRUE(prompt.ends_with("[39] r39"));
}

TEST(CriticPromptRender, QualityJob) {
  EXPECT_EQ(CriticPrompt::render(CriticJob::quality(plainReport(), {"row a", "row b"}, "receipt totals")),
            "Judge whether this dataset is enough, and enough of the right kind.\n\n## What they are building\n"
            "receipt totals\n\n## Validator report\n"
            "rows: 10 valid of 12; seq_max 128; longest row 311 chars\nover seq_max (heuristic): 1\n\n"
            "## Sample rows (2 of the dataset, indexed from 0)\n[0] row a\n[1] row b");
  // With no rows the prompt ends right after the heading's line break, and the missing goal gets
  // its own placeholder.
  EXPECT_EQ(CriticPrompt::render(CriticJob::quality(std::nullopt, {}, std::nullopt)),
            "Judge whether this dataset is enough, and enough of the right kind.\n\n## What they are building\n"
            "(not stated \u2014 judge the data on its own terms and say what you cannot determine)\n\n"
            "## Validator report\n(not run)\n\n## Sample rows (0 of the dataset, indexed from 0)\n");
}

TEST(CriticPromptRender, EvalSetJob) {
  // The two nullopt values are the authored-before-training flag and the hash. They come out as
  // "not recorded" and "sha unknown", so a gap in the record is stated in the prompt and not
  // passed over.
  EvalProvenance provenance{EvalProvenance::Origin::handWritten, std::nullopt, true, std::nullopt};
  EXPECT_EQ(CriticPrompt::render(CriticJob::evalSet({"e0"}, {"t0", "t1"}, provenance)),
            "Judge whether this eval set produces a number worth trusting.\n\n## Provenance\n"
            "origin: hand_written, authored before training: not recorded, frozen: yes, sha unknown\n\n"
            "## Eval rows (1)\n[0] e0\n\n## Training rows, for comparison (2)\n[0] t0\n[1] t1");
  // 25 training rows exceed this job's limit while the eval rows are empty, so one prompt shows
  // both edges. Absent provenance gets its own sentence.
  std::string prompt = CriticPrompt::render(CriticJob::evalSet({}, rowsNamed("t", 25), std::nullopt));
  EXPECT_TRUE(prompt.starts_with("Judge whether this eval set produces a number worth trusting.\n\n## Provenance\n"
                                 "(nothing recorded \u2014 treat this as a finding)\n\n## Eval rows (0)\n\n\n"
                                 "## Training rows, for comparison (25)\n[0] t0\n"))
      << prompt;
  // The last line is index 19, so 20 training rows are listed although the heading counts 25. This
  // limit is separate from the 40 of the validity job.
  EXPECT_TRUE(prompt.ends_with("\n[19] t19")) << prompt;
}

TEST(CriticPromptRender, ResultsJob) {
  // Holds the scores and the configuration constant, so the prompts below differ only in the eval
  // set verdict.
  auto prompt = [](std::optional<EvalSetVerdict> verdict) {
    return CriticPrompt::render(CriticJob::results("fields 3/10", "fields 8/10", "rank 8, lr 0.0001", verdict));
  };
  // The part after the verdict section is the same in each case; it begins with the blank line
  // that separates the sections.
  const std::string tail =
      "\n\n## Base scores (no adapter)\nfields 3/10\n\n## Adapted scores\nfields 8/10\n\n"
      "## Training configuration\nrank 8, lr 0.0001";
  // Without a verdict the prompt tells the model which key to set to null, so this wording has to
  // keep to the key name that ResultsVerdict reads.
  EXPECT_EQ(prompt(std::nullopt),
            "Judge whether this run is actually good.\n\n## Eval set verdict\n"
            "(the eval set has not been judged \u2014 set eval_trustworthy to null)" + tail);
  EXPECT_EQ(prompt(evalVerdict(R"({"trustworthy": true, "problems": []})")),
            "Judge whether this run is actually good.\n\n## Eval set verdict\ntrustworthy: true" + tail);
  // Only the codes are carried over, in reply order; severity, evidence and fix are dropped. The
  // case above has no problems and so lacks the "; problems:" part altogether.
  EXPECT_EQ(prompt(evalVerdict(R"({"trustworthy": false, "problems": [
                {"code": "leakage", "severity": "high", "evidence": "e", "fix": "f"},
                {"code": "too_small", "severity": "low", "evidence": "e", "fix": "f"}]})")),
            "Judge whether this run is actually good.\n\n## Eval set verdict\n"
            "trustworthy: false; problems: leakage, too_small" + tail);
}

TEST(CriticPromptRender, AnswerJob) {
  // The arguments are instruction, input, reference answer, first answer, second answer. All are
  // text, so two swapped by mistake would still compile, and this comparison would show it.
  EXPECT_EQ(CriticPrompt::render(CriticJob::answer("Be brief.", "What is 2+2?", "4", "Four.", "It is 4.")),
            "Judge two answers to one input.\n\n## The instruction both answers were given\nBe brief.\n\n"
            "## The input\nWhat is 2+2?\n\n## The answer a person wrote, for reference\n4\n\n"
            "## Answer one\nFour.\n\n## Answer two\nIt is 4.");
  // An empty instruction is replaced by a placeholder, whereas the reference answer gets one only
  // when it is nullopt.
  EXPECT_EQ(CriticPrompt::render(CriticJob::answer("", "in", std::nullopt, "a", "b")),
            "Judge two answers to one input.\n\n## The instruction both answers were given\n"
            "(none \u2014 judge usefulness on this input alone)\n\n## The input\nin\n\n"
            "## The answer a person wrote, for reference\n"
            "(none supplied \u2014 judge on the instruction alone and say so)\n\n"
            "## Answer one\na\n\n## Answer two\nb");
  // An empty reference is present, so it prints as a blank section. Input and answers may be blank
  // too, and the headings still stand.
  EXPECT_EQ(CriticPrompt::render(CriticJob::answer("i", "", "", "", "")),
            "Judge two answers to one input.\n\n## The instruction both answers were given\ni\n\n## The input\n\n\n"
            "## The answer a person wrote, for reference\n\n\n## Answer one\n\n\n## Answer two\n");
}

TEST(CriticJobs, NamesAndPacks) {
  using Packs = std::vector<std::string>;
  // Ties each kind of job to its name and its packs. The lists are compared as vectors, so the
  // order of the packs counts as well as their presence.
  struct Case {
    CriticJob job;
    std::string name;
    Packs packs;
  } cases[] = {
      {CriticJob::validity({}, {}, {}), "validity", {"core-brief", "role-critic", "job-validity"}},
      {CriticJob::quality({}, {}, {}),
       "quality",
       {"core-brief", "role-critic", "data-doctrine", "case-file", "job-quality", "shots-quality"}},
      {CriticJob::evalSet({}, {}, {}), "eval_set", {"core-brief", "role-critic", "data-doctrine", "job-evalset"}},
      {CriticJob::results("", "", "", {}),
       "results",
       {"core-brief", "role-critic", "case-file", "playbook", "job-results"}},
      {CriticJob::answer("", "", {}, "", ""), "answer", {"core-brief", "role-critic", "job-answer"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.job.name(), c.name);
    EXPECT_EQ(c.job.packs(), c.packs) << c.name;
  }
}

TEST(CriticPromptDecode, CutsTheObjectOutAndReadsTheJobsKind) {
  CriticJob quality = CriticJob::quality({}, {}, {});
  const std::string verdict = R"({"verdict": "train", "issues": []})";
  // The same object is given bare, inside a code fence, and within a sentence; all three must read
  // as the same verdict.
  for (const std::string& reply : {verdict, "Here you go:\n```json\n" + verdict + "\n```\nThanks.",
                                   "My view: " + verdict + " That is all."}) {
    CriticVerdict read = CriticPrompt::decode(quality, reply);
    // Checked first because std::get throws when the variant holds another type, which would hide
    // the reply that caused it.
    ASSERT_TRUE(std::holds_alternative<DataQualityVerdict>(read.value)) << reply;
    EXPECT_EQ(std::get<DataQualityVerdict>(read.value).verdict, DataQualityVerdict::Verdict::train);
  }
  // The job, not the reply, selects the record to read, so an answer job yields an AnswerVerdict.
  auto answer = CriticPrompt::decode(CriticJob::answer("", "", {}, "", ""),
                                     R"({"one": {"followed": true}, "two": {"followed": false}, "preference": "two"})");
  EXPECT_EQ(std::get<AnswerVerdict>(answer.value).preference, AnswerVerdict::Preference::two);

  // Pairs a reply that must be refused with a word the error has to contain: the missing key when
  // the object parses, "JSON" when no complete object can be had.
  struct Bad {
    const char* reply;
    const char* mentions;
  } bad[] = {
      {R"({"ok": true, "problems": []})", "verdict"},  // a validity-shaped object for a quality job
      {"I could not judge this.", "JSON"},
      {"{\"verdict\": \"train\", \"issues\": [", "JSON"},
      {"", "JSON"},
  };
  for (const Bad& b : bad) {
    try {
      CriticPrompt::decode(quality, b.reply);
      // Reached only when decode returns normally; without this line a wrongly accepted reply
      // would pass unnoticed.
      ADD_FAILURE() << "read: " << b.reply;
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(b.mentions), std::string::npos) << e.what();
      // Said in our words, never the JSON library's.
      for (const char* parserWords : {"json.exception", "syntax error", "last read"})
        EXPECT_EQ(std::string(e.what()).find(parserWords), std::string::npos) << e.what();
    }
  }
}
