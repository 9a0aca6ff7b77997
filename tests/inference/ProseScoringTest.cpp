/*
 * Checks how replies to held-out prose rows are scored, summed up and sampled. A row is read from
 * a chat file, scored against its reference into a result, and the results are summarised into a
 * scorecard or compared between two arms. White space is tidied before replies and inputs are
 * compared, so most cases differ by spacing alone to show where that matters and where it doesn't.
 * Metrics that can't be computed must come back empty with a reason, not as a misleading number.
 */
#include "inference/ProseScoring.h"

#include <gtest/gtest.h>

#include "InferenceTestSupport.h"

namespace inference {
namespace {

using testing::chatRow;
using testing::TemporaryFolder;
using testing::writeText;

ProseEvalRow row(std::string system, std::string text, std::string expected = "ref") {
  return {QUuid::createUuid(), std::move(system), std::move(text), std::move(expected)};
}

// Writes a row as "text/instruction", or the bare text when there is no instruction. The text is
// left untidied, so "A /2" shows that sampling kept the trailing space.
std::vector<std::string> texts(const std::vector<ProseEvalRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.text + (r.system.empty() ? "" : "/" + r.system));
  return out;
}

TEST(ProseScoring, TidiesUnicodeWhiteSpace) {
  // No-break space, line separator and ideographic space count as white space too; a mixed run of
  // them becomes one plain space, and the ends are trimmed.
  EXPECT_EQ(ProseScoring::tidy("  Hello,\t\n  world \u00A0\u2028again\u3000"), "Hello, world again");
  EXPECT_EQ(ProseScoring::tidy(" \n\t "), "");
  EXPECT_EQ(ProseScoring::tidy("Caf\u00E9 CASE"), "Caf\u00E9 CASE");
  // The key is the tidied input, a NUL and the tidied instruction, so the two parts can't run
  // together. The length has to be given because a string built from the bare literal would stop
  // at the NUL: 8 + 1 + 8 = 17.
  EXPECT_EQ(ProseScoring::pairKey(row(" Be  brief ", " Hi\nthere ")), std::string("Hi there\0Be brief", 17));
}

TEST(ProseScoring, ScoresOneReply) {
  // The raw reply is kept as it came, while the tidied one is compared with the tidied reference.
  // " The  answer.\n" and "The answer. " therefore match exactly.
  ProseRowResult r = ProseScoring::score(row("S", "in", " The  answer.\n"), "The answer. ", std::string(" other\n"));
  EXPECT_EQ(r.raw, "The answer. ");
  EXPECT_EQ(r.reply, "The answer.");
  EXPECT_TRUE(r.exact);
  EXPECT_EQ(r.withoutInstruction, "other");
  EXPECT_FALSE(ProseScoring::score(row("S", "in", "the answer."), "The answer.").exact);  // case counts
  // A reply without the instruction that wasn't collected stays absent, which differs from one
  // that was collected and came back empty.
  EXPECT_FALSE(ProseScoring::score(row("S", "in"), "x").withoutInstruction.has_value());
}

TEST(ProseScoring, SummarisesTheFlipAndTheAblation) {
  using R = ProseRowResult;
  auto s = [](ProseEvalRow r, std::string raw, std::optional<std::string> without = std::nullopt) {
    return ProseScoring::score(r, raw, without);
  };
  // Input A under two instructions answered differently; B under the empty
  // instruction and one more, answered alike up to white space.
  std::vector<R> results = {
      s(row("Be formal.", "A", "Good day."), "Good day.", std::string("Hi.")),
      s(row("Be casual.", "A"), "Hey!", std::string("Hi.")),
      s(row("", "B"), "Same  reply"),
      s(row("Be formal.", "B"), "Same reply\n", std::string("Same reply")),
      s(row("Be formal.", "C"), ""),
      s(row("Be formal. ", "D"), "\U0001F468\u200D\U0001F469\u200D\U0001F467 ok"),  // one family emoji
  };
  ProseScorecard card = ProseScoring::summarize(results);
  EXPECT_EQ(card.rows, 6);
  EXPECT_EQ(card.distinctInputs, 4);
  // "Be formal.", "Be casual." and "Be formal. " with its trailing space; the empty instruction
  // isn't counted.
  EXPECT_EQ(card.distinctInstructions, 3);  // instructions are compared untidied
  // A and B were each asked under two instructions, and here the empty one does count as one of
  // them. A's answers differ, while B's are the same once tidied.
  EXPECT_EQ(card.comparableInputs, 2);
  EXPECT_EQ(card.inputsAnsweredDifferently, 1);
  EXPECT_FALSE(card.flipUnavailable.has_value());
  EXPECT_DOUBLE_EQ(*card.flipRate(), 0.5);
  // Counted per input, not per row: three rows carry an ablation reply, but they cover just A and
  // B. A changed without its instruction and B didn't.
  EXPECT_EQ(card.ablationInputs, 2);
  EXPECT_EQ(card.ablationChanged, 1);
  EXPECT_EQ(card.readsTheInstruction(), false);  // exactly half is no majority
  EXPECT_EQ(card.exactMatches, 1);
  EXPECT_EQ(card.emptyReplies, 1);
  // Lengths are taken from the tidied replies in visible characters, so the joined emoji counts as
  // one: 1 + a space + "ok" = 4. The sum is 37, and the mean over 6 rows is cut down to 6.
  EXPECT_EQ(card.replyCharacters, 9 + 4 + 10 + 10 + 0 + 4);
  EXPECT_EQ(card.meanReplyCharacters(), 37 / 6);
  EXPECT_DOUBLE_EQ(card.exactMatchRate(), 1.0 / 6.0);

  // Two changed inputs out of three is a majority.
  results.push_back(s(row("Be formal.", "E"), "x", std::string("y")));
  EXPECT_EQ(ProseScoring::summarize(results).readsTheInstruction(), true);
}

TEST(ProseScoring, ExplainsMissingMetrics) {
  // Each case gives the reason expected for a missing flip and a missing ablation, or none when
  // the metric exists. In the last case one input is asked with and without an instruction, which
  // is enough for both.
  struct Case {
    std::vector<ProseEvalRow> rows;
    bool withAblation;
    std::optional<std::string> flip, ablation;
  } cases[] = {
      {{}, false, "No held-out rows were read.", "No held-out rows were read."},
      {{row("S", "A"), row("S", "B")}, false,
       "Every held-out row carries the same instruction. The flip needs the same input asked under two.",
       "The answers with the instruction removed were not collected."},
      {{row("", "A"), row("", "B")}, true, "These rows carry no instruction, so there is nothing to vary.",
       "These rows carry no instruction, so there is nothing to remove."},
      {{row("S1", "A"), row("S2", "B"), row("S3", "C")}, false,
       "There are 3 instructions, but no input appears under more than one, so no two answers are comparable.",
       "The answers with the instruction removed were not collected."},
      {{row("S", "A"), row("", "A")}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<ProseRowResult> results;
    for (const auto& r : c.rows)
      results.push_back(ProseScoring::score(r, "reply", c.withAblation ? std::optional<std::string>("x") : std::nullopt));
    ProseScorecard card = ProseScoring::summarize(results);
    EXPECT_EQ(card.flipUnavailable, c.flip);
    EXPECT_EQ(card.ablationUnavailable, c.ablation);
    // With no rows the plain averages are 0 instead of a division by zero, while the flip and the
    // majority question have no answer at all.
    if (c.rows.empty()) {
      EXPECT_EQ(card.exactMatchRate(), 0);
      EXPECT_EQ(card.meanReplyCharacters(), 0);
      EXPECT_FALSE(card.flipRate().has_value());
      EXPECT_FALSE(card.readsTheInstruction().has_value());
    }
  }
}

TEST(ProseScoring, CountsIdenticalRepliesOverUnambiguousPairs) {
  // c and c2 differ only in the spaces around the input, so they share one key.
  ProseEvalRow a = row("S", "A"), b = row("S", "B"), c = row("S", " C"), c2 = row("S", "C ");
  std::vector<ProseRowResult> base = {ProseScoring::score(a, "same"), ProseScoring::score(b, "base"),
                                      ProseScoring::score(c, "x")};
  // A matches once its white space is tidied and B differs, which gives 1 identical of 2 compared.
  std::vector<ProseRowResult> tuned = {ProseScoring::score(a, " same\n"), ProseScoring::score(b, "tuned"),
                                       ProseScoring::score(c, "x"), ProseScoring::score(c2, "x")};
  // C is seen twice in the tuned list (up to white space): left out for both rows.
  EXPECT_EQ(ProseScoring::identicalReplies(base, tuned), (IdenticalReplies{1, 2}));
  EXPECT_EQ(ProseScoring::identicalReplies({}, {}), (IdenticalReplies{0, 0}));
}

// The limit counts rows, but an input's rows are taken together or not at all, and the sample
// keeps the original row order. The first group is taken even when it exceeds the limit: a limit
// of 0 still gives both A rows, and a limit of 3 gives all five.
TEST(ProseSampling, KeepsRowsOfOneInputTogether) {
  std::vector<ProseEvalRow> rows = {row("1", "A"), row("", "B"), row("2", "A ")};
  EXPECT_EQ(texts(ProseSampling::wholePairs(rows, 2)), (std::vector<std::string>{"A/1", "A /2"}));
  EXPECT_EQ(texts(ProseSampling::wholePairs(rows, 3)), (std::vector<std::string>{"A/1", "B", "A /2"}));
  EXPECT_EQ(texts(ProseSampling::wholePairs(rows, 0)), (std::vector<std::string>{"A/1", "A /2"}));
  std::vector<ProseEvalRow> big = {row("1", "A"), row("2", "A"), row("3", "A"), row("4", "A"), row("5", "A"),
                                   row("", "B")};
  EXPECT_EQ(ProseSampling::wholePairs(big, 3).size(), 5u);
  // A group that does not fit ends the sample; smaller ones after it are not tried.
  std::vector<ProseEvalRow> mixed = {row("", "A"), row("1", "B"), row("2", "B"), row("", "C")};
  // A uses one of the two places and B needs two, so sampling stops there, although C alone would
  // still fit.
  EXPECT_EQ(texts(ProseSampling::wholePairs(mixed, 2)), (std::vector<std::string>{"A"}));
}

// A row needs a user turn and an assistant turn, both with text content. The last assistant turn
// is the expected answer, and a missing system turn gives an empty instruction.
TEST(ProseEvalRowLoad, ReadsInstructionInputAndLastAnswer) {
  TemporaryFolder folder;
  std::string text;
  text += chatRow({{"system", "Be brief."}, {"user", "Q1"}, {"assistant", "first"}, {"assistant", "last"}}) + "\n";
  // The paragraph separator is part of the text and must not split the row; the line ends in CRLF,
  // which must still parse.
  text += chatRow({{"user", "Q2\u2029still Q2"}, {"assistant", "A2"}}) + "\r\n";
  text += R"({"messages":[{"role":"system","content":5},{"role":"user","content":"Q3"},{"role":"assistant","content":"A3"}]})" "\n";
  text += chatRow({{"user", "no answer"}}) + "\n";
  text += chatRow({{"assistant", "no question"}}) + "\n";
  text += R"({"messages":[]})" "\n";
  text += R"({"messages":[{"role":"user","content":"Q"},{"role":"assistant","content":{"a":1}}]})" "\n";
  writeText(folder / "prose.jsonl", text);
  auto rows = ProseEvalRow::load(folder / "prose.jsonl");
  // A row whose system turn is not text is no row, as the check drops it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].system, "Be brief.");
  EXPECT_EQ(rows[0].expected, "last");
  EXPECT_EQ(rows[1].text, "Q2\u2029still Q2");
  EXPECT_EQ(rows[1].system, "");
  // The optional second argument caps the number of rows returned.
  EXPECT_EQ(ProseEvalRow::load(folder / "prose.jsonl", 1).size(), 1u);
  // A missing file gives no rows rather than an exception.
  EXPECT_TRUE(ProseEvalRow::load(folder / "missing.jsonl").empty());
}

}  // namespace
}  // namespace inference
