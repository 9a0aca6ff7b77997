// The second opinion's vocabulary and verdict records: codes and severities
// that never fail to read, strict structure, blocking and unknown codes, the
// eval-set provenance and its summary.
#include <gtest/gtest.h>

#include <functional>

#include "assistant/CriticVerdict.h"
#include "assistant/EvalProvenance.h"

using namespace assistant;
using nlohmann::json;

namespace {

// Turns a refused record into nullopt and hands its message back through error. Only DecodingError
// is caught, so a typing mistake in a test's JSON escapes as a parser exception and fails the
// test, and is not mistaken for a refusal. On success error is left untouched.
template <class Record>
std::optional<Record> readOrNone(const std::string& text, std::string* error = nullptr) {
  try {
    return Record::fromJson(json::parse(text));
  } catch (const DecodingError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// Pastes its arguments in as raw JSON, so a string has to bring its own quotes. That allows other
// types too: quality("", "null") gives a null verdict and an empty issue list. Several issues are
// joined with commas by the caller.
std::string quality(const std::string& issues, const std::string& verdict = "\"train\"") {
  return R"({"verdict": )" + verdict + R"(, "issues": [)" + issues + "]}";
}

// Code and severity are raw JSON as well, so issue("3", "null") makes a numeric code with a null
// severity. Evidence and fix are filled in because a quality issue can't be read without them.
std::string issue(const std::string& code, const std::string& severity = "\"high\"") {
  return R"({"code": )" + code + R"(, "severity": )" + severity + R"(, "evidence": "e", "fix": "f"})";
}

}  // namespace

TEST(CriticVocabulary, CodesKeepWhatWasWrittenAndAreLookedUpInEveryTable) {
  // The input is a json value, not a string, so that numbers, booleans, null and containers can be
  // tried. None of these fails to read; each becomes an unknown code with empty text.
  struct Case {
    json value;
    std::string raw;
    bool known;
  } cases[] = {
      {"near_duplicates", "near_duplicates", true},    // a quality code
      {"leakage", "leakage", true},                    // an eval-set code
      {"more_rows", "more_rows", true},                // a lever
      {"fabricated_field", "fabricated_field", true},  // a validity kind
      {"Near_Duplicates", "Near_Duplicates", false},   // case counts
      {" leakage", " leakage", false},                 // no trimming
      {3, "", false},
      {true, "", false},
      {nullptr, "", false},
      {json::array({"leakage"}), "", false},
      {json::object(), "", false},
  };
  for (const Case& c : cases) {
    IssueCode code = IssueCode::read(c.value);
    EXPECT_EQ(code.raw(), c.raw) << c.value;
    EXPECT_EQ(code.known(), c.known) << c.value;
    // Writes the stored text, so a code that came in as 3 goes out as an empty string and not as
    // the number.
    EXPECT_EQ(code.toJson(), json(c.raw));
  }
  // The table sizes are fixed here, so adding or removing a code means changing the matching
  // number as well.
  EXPECT_EQ(IssueCode::qualityCodes().size(), 14u);
  EXPECT_EQ(IssueCode::validityKinds().size(), 7u);
  EXPECT_EQ(IssueCode::evalCodes().size(), 15u);
  EXPECT_EQ(IssueCode::levers().size(), 12u);
}

TEST(CriticVocabulary, SeveritiesReadCaseInsensitivelyAndRankUnknownWithMedium) {
  // Severities ignore case, unlike codes. A word outside the vocabulary, a number or null becomes
  // unknown and is no error.
  struct Case {
    json value;
    Severity expected;
  } cases[] = {{"high", Severity::high}, {"High", Severity::high},    {"MEDIUM", Severity::medium},
               {"low", Severity::low},   {"unknown", Severity::unknown}, {"severe", Severity::unknown},
               {2, Severity::unknown},   {nullptr, Severity::unknown}};
  for (const Case& c : cases) EXPECT_EQ(Severity::read(c.value), c.expected) << c.value;

  // A smaller rank is more urgent: high is 0, medium and unknown share 1, low is 2. An
  // unrecognised severity is thus neither pushed to the top nor buried at the end.
  std::vector<int> ranks;
  for (Severity s : {Severity::low, Severity::unknown, Severity::high, Severity::medium}) ranks.push_back(s.rank());
  EXPECT_EQ(ranks, (std::vector<int>{2, 1, 0, 1}));
  EXPECT_EQ(Severity(Severity::unknown).toJson(), "unknown");
}

TEST(EvalProvenanceRecord, SummariesAndStrictReading) {
  auto summaryOf = [](const char* text) { return EvalProvenance::fromJson(json::parse(text)).summary(); };
  // Frozen without a hash says "sha unknown", so the gap stays visible.
  EXPECT_EQ(summaryOf(R"({"origin": "hand_written", "frozen": true})"),
            "origin: hand_written, authored before training: not recorded, frozen: yes, sha unknown");
  // When the set isn't frozen the summary ends at "frozen: no" and says nothing of a hash.
  EXPECT_EQ(summaryOf(R"({"origin": "generated", "authoredBeforeTraining": false, "frozen": false})"),
            "origin: generated, authored before training: no, frozen: no");
  // The unlisted key "extra" is ignored, and a hash that is present is printed as written.
  EXPECT_EQ(summaryOf(R"({"origin": "split_from_training", "authoredBeforeTraining": true, "frozen": true,
                          "sha256": "ab12", "extra": 1})"),
            "origin: split_from_training, authored before training: yes, frozen: yes, sha ab12");
  // Null for an optional key reads the same as leaving the key out. The origin "unknown" is a
  // legal word here, not a fallback.
  EXPECT_EQ(summaryOf(R"({"origin": "unknown", "authoredBeforeTraining": null, "frozen": false, "sha256": null})"),
            "origin: unknown, authored before training: not recorded, frozen: no");

  // Provenance is stricter than the verdicts: an origin outside the vocabulary or in other case is
  // refused, not read as unknown. The rest cover a missing origin or frozen flag, a wrong type for
  // frozen or the hash, and a list at the top level.
  for (const char* bad : {R"({"origin": "handwritten", "frozen": true})",  // the text without its underscore
                          R"({"origin": "Hand_Written", "frozen": true})", R"({"origin": "generated"})",
                          R"({"origin": "generated", "frozen": "yes"})", R"({"frozen": true})",
                          R"({"origin": "generated", "frozen": true, "sha256": 5})", R"(["generated"])"})
    EXPECT_FALSE(readOrNone<EvalProvenance>(bad)) << bad;

  EvalProvenance p = EvalProvenance::fromJson(json::parse(R"({"origin": "generated", "frozen": true})"));
  // Optional values that were never set are left out, not written as null, so the output equals
  // the input.
  EXPECT_EQ(p.toJson(), json::parse(R"({"origin": "generated", "frozen": true})"));
  EXPECT_EQ(EvalProvenance::fromJson(p.toJson()), p);
}

TEST(VerdictRecords, StructureIsStrictAndVocabularyTolerant) {
  // The reads are stored as std::function<bool()> so that closures over five different record
  // types fit into one array.
  struct Case {
    const char* name;
    std::function<bool()> reads;
    bool expected;
  };
  // Returns a closure and reads nothing yet; the parsing happens in the loop at the end. Capturing
  // the bare pointer is enough, since the texts passed in are string literals.
  auto validity = [](const char* t) { return [=] { return readOrNone<DataValidityVerdict>(t).has_value(); }; };
  // Takes a std::string, unlike its neighbours, because quality() returns a temporary. The closure
  // keeps its own copy; a captured pointer would dangle by the time the loop runs.
  auto qualityReads = [](std::string t) { return [=] { return readOrNone<DataQualityVerdict>(t).has_value(); }; };
  auto results = [](const char* t) { return [=] { return readOrNone<ResultsVerdict>(t).has_value(); }; };
  auto answer = [](const char* t) { return [=] { return readOrNone<AnswerVerdict>(t).has_value(); }; };
  auto evalSet = [](const char* t) { return [=] { return readOrNone<EvalSetVerdict>(t).has_value(); }; };
  // Required keys must be present with the right type, and optional ones may be missing or null.
  // Vocabulary words are the exception: the key must exist, but its value may be anything, so a
  // null quality verdict reads while a missing one does not. No type is converted, so "2" is
  // refused as a row. A row may be written 2.0, since it is whole, but not 1.5. Keys that aren't
  // known are ignored at each level.
  Case cases[] = {
      {"validity with an empty problem list", validity(R"({"ok": true, "problems": []})"), true},
      {"validity without problems", validity(R"({"ok": true})"), false},
      {"validity ok as a string", validity(R"({"ok": "true", "problems": []})"), false},
      {"validity ok null", validity(R"({"ok": null, "problems": []})"), false},
      {"validity problem without issue", validity(R"({"ok": false, "problems": [{"row": 1}]})"), false},
      {"validity checked as a string", validity(R"({"ok": true, "checked": "3", "problems": []})"), false},
      {"validity optional keys null", validity(R"({"ok": true, "checked": null, "note": null, "problems":
                                                  [{"issue": "x", "row": null, "field": null, "kind": null}]})"),
       true},
      {"validity top level is a list", validity(R"([{"ok": true, "problems": []}])"), false},
      {"quality issue without fix", qualityReads(R"({"verdict": "train", "issues": [{"code": "x", "severity": "low",
                                                     "evidence": "e"}]})"),
       false},
      {"quality rows holding a digit string", qualityReads(quality(R"({"code": "x", "severity": "low", "rows": [1, "2"],
                                                                      "evidence": "e", "fix": "f"})")),
       false},
      {"quality rows as whole numbers", qualityReads(quality(R"({"code": "x", "severity": "low", "rows": [1, 2.0],
                                                                "evidence": "e", "fix": "f"})")),
       true},
      {"quality rows with a fraction", qualityReads(quality(R"({"code": "x", "severity": "low", "rows": [1.5],
                                                               "evidence": "e", "fix": "f"})")),
       false},
      {"quality without verdict", qualityReads(R"({"issues": []})"), false},
      {"quality verdict null", qualityReads(quality("", "null")), true},
      {"quality issue without code", qualityReads(quality(R"({"severity": "low", "evidence": "e", "fix": "f"})")),
       false},
      {"quality issue without severity", qualityReads(quality(R"({"code": "x", "evidence": "e", "fix": "f"})")), false},
      {"quality counts of text", qualityReads(R"({"verdict": "train", "issues": [], "counts": {"a": "1"}})"), false},
      {"quality strengths of numbers", qualityReads(R"({"verdict": "train", "issues": [], "strengths": [1]})"), false},
      {"eval set", evalSet(R"({"trustworthy": false, "problems": [], "counts": {"rows": 3}})"), true},
      {"eval set without trustworthy", evalSet(R"({"problems": []})"), false},
      {"results without the optional lists", results(R"({"verdict": "ship", "headline": "h"})"), true},
      {"results without headline", results(R"({"verdict": "ship"})"), false},
      {"results delta missing to", results(R"({"verdict": "ship", "headline": "h",
                                              "what_improved": [{"metric": "m", "from": "1"}]})"),
       false},
      {"results delta numbers", results(R"({"verdict": "ship", "headline": "h",
                                           "what_improved": [{"metric": "m", "from": 1, "to": 2}]})"),
       false},
      {"answer", answer(R"({"one": {"followed": true}, "two": {"followed": false, "why": "w"}, "preference": "one"})"),
       true},
      {"answer without two", answer(R"({"one": {"followed": true}, "preference": "one"})"), false},
      {"answer followed as a string", answer(R"({"one": {"followed": "yes"}, "two": {"followed": false},
                                               "preference": "one"})"),
       false},
      {"answer without preference", answer(R"({"one": {"followed": true}, "two": {"followed": true}})"), false},
      {"extra keys anywhere", answer(R"({"one": {"followed": true, "x": 1}, "two": {"followed": true},
                                       "preference": "tie", "score": [1]})"),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reads(), c.expected) << c.name;
}

TEST(VerdictRecords, ReadingErrorsNameTheKeysPath) {
  // Shared by both reads below; each must fail, so the second message replaces the first.
  std::string error;
  // The first issue is complete and the second lacks "fix". Positions count from zero, so the path
  // must say issues[1].fix.
  ASSERT_FALSE(readOrNone<DataQualityVerdict>(
      quality(issue("\"x\"") + "," + R"({"code": "y", "severity": "low", "evidence": "e"})"), &error));
  EXPECT_NE(error.find("issues[1].fix"), std::string::npos) << error;
  ASSERT_FALSE(readOrNone<DataQualityVerdict>(quality(R"({"code": "x", "severity": "low", "rows": [0, "2"],
                                                         "evidence": "e", "fix": "f"})"),
                                              &error));
  // The path goes down into nested lists: the first row, 0, is valid and the second is text, hence
  // rows[1].
  EXPECT_NE(error.find("issues[0].rows[1]"), std::string::npos) << error;
}

TEST(VerdictRecords, UnknownWordsAndCodesReadWithoutFailing) {
  // Three odd values at once: a verdict in capitals, a numeric code and a null severity. Each
  // falls back to its unknown form and the record still reads.
  auto q = DataQualityVerdict::fromJson(json::parse(quality(issue("3", "null"), "\"FIX_FIRST\"")));
  EXPECT_EQ(q.verdict, DataQualityVerdict::Verdict::unknown);
  EXPECT_EQ(q.issues[0].code.raw(), "");
  EXPECT_EQ(q.issues[0].severity, Severity::unknown);
  CriticVerdict verdict{q};
  // "fix_first" blocks, but its capitalised form was read as unknown, and an unknown verdict must
  // not block.
  EXPECT_FALSE(verdict.blocks());
  // A code that could not be read is still listed, as an empty string, so it isn't lost from the
  // report.
  EXPECT_EQ(verdict.unknownCodes(), std::vector<std::string>{""});

  // A lever used as a quality code is known, and still outside the quality table.
  auto lever = DataQualityVerdict::fromJson(json::parse(quality(issue("\"more_rows\"") + "," + issue("\"no_negatives\""))));
  EXPECT_TRUE(lever.issues[0].code.known());
  // "no_negatives" belongs to the quality table and is left out, so only the lever remains.
  EXPECT_EQ(CriticVerdict{lever}.unknownCodes(), std::vector<std::string>{"more_rows"});

  // Between them the four problems have a kind that isn't text, an invented kind twice, and no
  // kind at all.
  auto validity = DataValidityVerdict::fromJson(json::parse(R"({"ok": false, "problems": [
      {"issue": "a", "severity": null, "kind": 7},
      {"issue": "b", "severity": "Low", "kind": "made_up"},
      {"issue": "c", "kind": "made_up"},
      {"issue": "d"}]})"));
  // On a validity problem severity is optional, so null means absent. In a quality issue, where
  // the key is required, null reads as unknown.
  EXPECT_EQ(validity.problems[0].severity, std::nullopt);
  // A kind of 7 is present but unreadable, so the optional is filled and holds an empty code.
  ASSERT_TRUE(validity.problems[0].kind);
  EXPECT_EQ(validity.problems[0].kind->raw(), "");
  EXPECT_EQ(validity.problems[1].severity, Severity(Severity::low));
  EXPECT_EQ(validity.problems[3].kind, std::nullopt);
  // One entry for each problem that has a kind, in reply order and with repeats kept; the fourth
  // problem has none and adds nothing.
  EXPECT_EQ(CriticVerdict{validity}.unknownCodes(), (std::vector<std::string>{"", "made_up", "made_up"}));

  auto noKinds = DataValidityVerdict::fromJson(json::parse(R"({"ok": true, "problems": [{"issue": "x"}, {"issue": "y"}]})"));
  EXPECT_TRUE(CriticVerdict{noKinds}.unknownCodes().empty());

  // The same split applies to next_lever: a number gives a lever with empty text, while null,
  // tried next, gives no lever and so no unknown code.
  auto leverNumber = ResultsVerdict::fromJson(json::parse(R"({"verdict": "ship", "headline": "h", "next_lever": 5})"));
  ASSERT_TRUE(leverNumber.nextLever);
  EXPECT_EQ(leverNumber.nextLever->raw(), "");
  EXPECT_FALSE(leverNumber.nextLever->known());
  auto noLever = ResultsVerdict::fromJson(json::parse(R"({"verdict": "ship", "headline": "h", "next_lever": null})"));
  EXPECT_TRUE(CriticVerdict{noLever}.unknownCodes().empty());
  auto oddLever = ResultsVerdict::fromJson(json::parse(R"({"verdict": "ship", "headline": "h", "next_lever": "pray"})"));
  // A results verdict has no issue list; here the unknown code comes from its next_lever.
  EXPECT_EQ(CriticVerdict{oddLever}.unknownCodes(), std::vector<std::string>{"pray"});

  // Preference is case-sensitive, so "Tie" is not "tie" and reads as unknown, which makes the
  // verdict unusable although both answers were judged.
  auto tie = AnswerVerdict::fromJson(json::parse(R"({"one": {"followed": true}, "two": {"followed": true},
                                                      "preference": "Tie"})"));
  EXPECT_EQ(tie.preference, AnswerVerdict::Preference::unknown);
  EXPECT_FALSE(tie.usable());
  // A null preference reads without error but can't be used; leaving the key out altogether is
  // refused, as the table of strict cases shows.
  auto nullPreference = AnswerVerdict::fromJson(json::parse(R"({"one": {"followed": true}, "two": {"followed": true},
                                                                 "preference": null})"));
  EXPECT_FALSE(nullPreference.usable());
}

TEST(VerdictRecords, WhatBlocks) {
  // The second argument serves only to name the type. It is taken by value so that decltype gives
  // the plain record type, whose fromJson is then called; the empty record itself is thrown away.
  auto read = [](const char* text, auto record) { return CriticVerdict{decltype(record)::fromJson(json::parse(text))}; };
  // Four outcomes block: ok false, fix_first, trustworthy false and dont_ship. Unrecognised words
  // don't, so "DONT_SHIP" in capitals lets the run go on. The answer verdict doesn't block even
  // though neither answer followed the instruction.
  struct Case {
    const char* name;
    CriticVerdict verdict;
    bool blocks;
  } cases[] = {
      {"validity not ok", read(R"({"ok": false, "problems": []})", DataValidityVerdict{}), true},
      {"validity ok", read(R"({"ok": true, "problems": []})", DataValidityVerdict{}), false},
      {"quality fix_first", read(R"({"verdict": "fix_first", "issues": []})", DataQualityVerdict{}), true},
      {"quality train", read(R"({"verdict": "train", "issues": []})", DataQualityVerdict{}), false},
      {"quality unknown", read(R"({"verdict": "maybe", "issues": []})", DataQualityVerdict{}), false},
      {"eval set untrustworthy", read(R"({"trustworthy": false, "problems": []})", EvalSetVerdict{}), true},
      {"eval set trustworthy", read(R"({"trustworthy": true, "problems": []})", EvalSetVerdict{}), false},
      {"results dont_ship", read(R"({"verdict": "dont_ship", "headline": "h"})", ResultsVerdict{}), true},
      {"results iterate", read(R"({"verdict": "iterate", "headline": "h"})", ResultsVerdict{}), false},
      {"results unknown", read(R"({"verdict": "DONT_SHIP", "headline": "h"})", ResultsVerdict{}), false},
      {"answer", read(R"({"one": {"followed": false}, "two": {"followed": false}, "preference": "two"})",
                      AnswerVerdict{}),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.verdict.blocks(), c.blocks) << c.name;
}

TEST(VerdictRecords, RankedIssuesKeepReplyOrderWithinARank) {
  // By rank the issues are a=2, b=0, c=1, d=1, e=0. Sorting while keeping reply order among equals
  // gives b, e, c, d, a. Since c is unknown and d is medium, the pair also shows that those two
  // tie; an unstable sort could swap them.
  auto verdict = DataQualityVerdict::fromJson(json::parse(
      quality(issue("\"a\"", "\"low\"") + "," + issue("\"b\"", "\"high\"") + "," + issue("\"c\"", "\"unknown\"") +
              "," + issue("\"d\"", "\"medium\"") + "," + issue("\"e\"", "\"high\""))));
  std::string order;
  for (const auto& i : verdict.ranked()) order += i.code.raw();
  EXPECT_EQ(order, "becda");
}

TEST(VerdictRecords, WriteBackUsesTheSameKeysAndLeavesAbsentValuesOut) {
  // The position decides which record reads the text in the checks below, so a new text must not
  // be put in between. The texts mix filled, omitted, false and empty optional values, since a
  // writer that tests for truth and not for presence would lose "eval_trustworthy": false or the
  // empty "what_regressed" list.
  const char* texts[] = {
      R"({"ok": false, "checked": 3, "problems": [{"row": 0, "field": "total", "issue": "i", "kind": "format_drift",
          "severity": "high"}, {"issue": "j"}], "note": "n"})",
      R"({"verdict": "fix_first", "rows_seen": 4, "issues": [{"code": "label_noise", "severity": "medium",
          "rows": [1, 2], "evidence": "e", "fix": "f"}], "strengths": ["s"], "counts": {"a": 1},
          "fall_flat_risk": "r"})",
      R"({"trustworthy": true, "eval_rows": 9, "problems": [], "what_this_number_will_tell_you": "t",
          "what_it_wont_tell_you": "w"})",
      R"({"verdict": "iterate", "headline": "h", "why": "y", "what_improved": [{"metric": "m", "from": "1",
          "to": "2"}], "what_regressed": [], "eval_trustworthy": false, "gain_within_noise": true,
          "next_lever": "more_steps"})",
      R"({"one": {"followed": true, "why": "a"}, "two": {"followed": false}, "preference": "one", "why": "b"})",
  };
  // Both sides are parsed json, so key order plays no part. The second problem holds only "issue",
  // which shows that row, field, kind and severity are left out when unset, while row 0 in the
  // first must be written.
  EXPECT_EQ(DataValidityVerdict::fromJson(json::parse(texts[0])).toJson(), json::parse(texts[0]));
  EXPECT_EQ(DataQualityVerdict::fromJson(json::parse(texts[1])).toJson(), json::parse(texts[1]));
  EXPECT_EQ(EvalSetVerdict::fromJson(json::parse(texts[2])).toJson(), json::parse(texts[2]));
  EXPECT_EQ(ResultsVerdict::fromJson(json::parse(texts[3])).toJson(), json::parse(texts[3]));
  EXPECT_EQ(AnswerVerdict::fromJson(json::parse(texts[4])).toJson(), json::parse(texts[4]));
  // Unknown words are written as "unknown"; null optional values are left out.
  EXPECT_EQ(ResultsVerdict::fromJson(json::parse(R"({"verdict": "x", "headline": "h", "why": null})")).toJson(),
            json::parse(R"({"verdict": "unknown", "headline": "h"})"));
}
