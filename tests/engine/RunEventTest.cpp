/*
 * Checks how lines of trainer output and whole command line documents become typed values. A byte
 * stream goes through LineSplitter, which hands back finished lines and holds the unfinished rest
 * until finish; RunEvent::decode then turns one line into an event or into nothing. Whole
 * documents go through CoreCLI::decode, which throws CLIError instead of returning an empty
 * result. The document tests start from a small valid JSON object, change a few keys, dump it to
 * text and decode that. Their edits build on one another, so the order of the steps within a test
 * matters.
 */
#include "engine/RunEvent.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <nlohmann/json.hpp>

#include "base/TrainingSplit.h"
#include "engine/CatalogModels.h"
#include "engine/CoreCLI.h"

using engine::LineSplitter;
using engine::RunEvent;

// The numbers in the line all differ from each other, so a field filled from the wrong key shows
// up as a wrong number.
TEST(RunEventDecode, GoodLinesCarryEveryField) {
  // The three adjacent raw literals join into one string without a line feed, so decode gets a
  // single line.
  auto e = RunEvent::decode(
      R"({"event":"train_step","ts":1.5,"job":"j","run_dir":"/r","adapter":"/r/adapter","package":"/r/P",)"
      R"("status":"ok","error":null,"stage":"train","detail":"d","level":"info","message":"m","step":4,)"
      R"("total":15,"loss":2.5,"ema":2.25,"seq":7,"it_per_sec":1.25,"rss_mb":300,"extra":[1,2]})");
  // The checks below read through e, so an empty result has to end the test here.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "train_step");
  EXPECT_EQ(e->ts, 1.5);
  EXPECT_EQ(e->runDir, "/r");
  EXPECT_EQ(e->adapter, "/r/adapter");
  EXPECT_EQ(e->package, "/r/P");
  EXPECT_FALSE(e->error) << "null is no value";
  EXPECT_EQ(e->step, 4);
  EXPECT_EQ(e->total, 15);
  EXPECT_EQ(e->loss, 2.5);
  EXPECT_EQ(e->ema, 2.25);
  EXPECT_EQ(e->seq, 7);
  EXPECT_EQ(e->itPerSec, 1.25);
  EXPECT_EQ(e->rssMB, 300.0) << "an integer reads as a double";
}

// Decoding is all or nothing: a known key of the wrong type refuses the whole line instead of
// leaving that one field empty. Integers are judged by value, not by spelling, so 5.0 is taken for
// step and 4.5 is not. Being whole is not enough either: 99999999999999999999 is about 1e20, more
// than 64 bits hold, and has to be refused rather than wrapped or rounded.
TEST(RunEventDecode, TableOfLines) {
  struct Case {
    const char* line;
    bool decodes;
  } cases[] = {
      {R"({"event":"run_start"})", true},
      {R"({"event":"note","message":"Vendor \u00e9 \u2192 ok"})", true},
      {"{\"event\":\"note\",\"message\":\"caf\xc3\xa9 \xe2\x86\x92 \xe2\x89\xa4 5\"}", true},  // raw UTF-8
      {R"({"event":"train_step","step":5.0})", true},  // a whole number with a fraction part
      {R"(  {"event":"x"}  )", true},
      {"{\"event\":\"x\"}\r", true},
      {"", false},
      {"   ", false},
      {"plain text from the trainer", false},
      {R"(["event","run_start"])", false},
      {R"("run_start")", false},
      {R"({"stage":"train"})", false},          // no event
      {R"({"event":null})", false},
      {R"({"event":5})", false},
      {R"({"event":"train_step","step":"4"})", false},  // text where a number belongs
      {R"({"event":"train_step","step":4.5})", false},  // fraction where an integer belongs
      {R"({"event":"train_step","step":true})", false},
      {R"({"event":"train_step","loss":"2.5"})", false},
      {R"({"event":"note","message":7})", false},
      {R"({"event":"train_step","step":99999999999999999999})", false},  // beyond 64 bits
      {R"({"event":"note")", false},  // cut short
      {"{\"event\":\"note\",\"message\":\"caf\xc3\"}", false},  // invalid UTF-8
  };
  // Only success is compared here, not the fields; EXPECT lets the remaining rows run after one
  // fails.
  for (const auto& c : cases) EXPECT_EQ(RunEvent::decode(c.line).has_value(), c.decodes) << c.line;
}

TEST(LineSplitterTest, KeepsMultiByteCharactersSplitAcrossChunks) {
  // "→" is E2 86 92 and "≤" E2 89 A4: cut inside both, and inside the line feed run.
  std::string line = "{\"event\":\"note\",\"message\":\"a \xe2\x86\x92 b \xe2\x89\xa4 c\"}";
  // Two equal lines, so the second also shows that nothing of the first is left over in the
  // splitter.
  std::string stream = line + "\n" + line + "\n";
  // The chunk sizes are 1, 4, 7 and so on. Size 1 cuts between all bytes, and the others shift the
  // cuts to different places in the line.
  for (size_t cut1 = 1; cut1 < stream.size(); cut1 += 3) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (size_t at = 0; at < stream.size(); at += cut1) {
      // substr shortens the last chunk to what is left, so the stream length need not be a
      // multiple of the chunk size.
      auto got = splitter.push(std::string_view(stream).substr(at, cut1));
      lines.insert(lines.end(), got.begin(), got.end());
    }
    // The stream ends with a line feed, so push has already given back both lines and nothing is
    // held.
    auto rest = splitter.finish();
    EXPECT_TRUE(rest.empty());
    ASSERT_EQ(lines.size(), 2u) << "chunk size " << cut1;
    for (const auto& l : lines) {
      // Decoding refuses invalid UTF-8, so a character damaged at a cut would fail here and not
      // only in the message comparison.
      auto e = RunEvent::decode(l);
      ASSERT_TRUE(e) << "chunk size " << cut1;
      EXPECT_EQ(e->message, "a \xe2\x86\x92 b \xe2\x89\xa4 c");
    }
  }
}

// Follows the held piece through the calls: the first push returns one and holds tw, the second
// completes two and holds thr, the third has no line feed and only adds ee, and finish gives out
// three.
TEST(LineSplitterTest, PartialLastLineStaysUntilTheEndAndBlankPiecesDrop) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.push("one\ntw"), std::vector<std::string>{"one"});
  // The empty line between the two line feeds comes back as an empty string; it is
  // RunEvent::decode that refuses such a line.
  EXPECT_EQ(splitter.push("o\n\nthr"), (std::vector<std::string>{"two", ""}));
  EXPECT_EQ(splitter.push("ee"), std::vector<std::string>{});
  EXPECT_EQ(splitter.finish(), std::vector<std::string>{"three"});
  // The first finish emptied the held piece, so a second call has nothing to return.
  EXPECT_EQ(splitter.finish(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- documents

namespace {

// The smallest entry the tests begin with. It leaves out size_mb, ctx_max, local_path and
// training, which are optional and added by the tests that need them.
nlohmann::json model() {
  return {{"id", "stories260K"},   {"display_name", "Stories 260K"}, {"arch", "llama"},
          {"params", "260K"},      {"quant", "f32"},                 {"hf_repo", "karpathy/tinyllamas"},
          {"mlx_runtime", "mlx"},  {"class", "tiny"},                {"supported", true},
          {"status", "ready"},     {"summary", "s"},                 {"good_at", {"stories"}},
          {"limits", {"tiny"}},    {"notes", ""}};
}

// Wraps one entry as a full catalog, with the recommendation a catalog also carries.
nlohmann::json catalog(nlohmann::json m) {
  // The alternatives need explicit json::array calls: a braced list of pairs that begin with a
  // string would be read as an object, giving a key a with the value b in place of a list of
  // lists.
  return {{"models", {m}}, {"recommended", {{"id", "stories260K"}, {"tradeoff", "t"}, {"alternatives", nlohmann::json::array({nlohmann::json::array({"a", "b"})})}}}};
}

// Returns the message of the CLIError, or an empty string when the text decodes, so callers
// compare with the empty string to ask whether it failed at all. An exception of another type is
// not caught and fails the calling test.
std::string decodeError(const std::string& text) {
  try {
    engine::CoreCLI::decode<engine::CatalogResponse>(text);
  } catch (const engine::CLIError& e) {
    EXPECT_EQ(e.kind, engine::CLIError::Kind::decode);
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CatalogDocument, OptionalKeysMayBeMissingRequiredOnesMayNot) {
  auto c = engine::CoreCLI::decode<engine::CatalogResponse>(catalog(model()).dump());
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_FALSE(c.models[0].ctxMax);
  // Size and context length are missing, so their parts and separators are left out of the line
  // too.
  EXPECT_EQ(c.models[0].specLine(), "260K");
  EXPECT_TRUE(c.models[0].readyOnDisk());
  EXPECT_EQ(c.recommended.alternatives, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  // Compares whole values after a trip through text, so a key written under another name than it
  // is read by would show.
  EXPECT_EQ(engine::CoreCLI::decode<engine::CatalogResponse>(c.toJson().dump()), c) << "encodes with the same keys";

  auto noNotes = model();
  noNotes.erase("notes");
  // The message gives the path to the key, with the index of the entry in its list.
  EXPECT_EQ(decodeError(catalog(noNotes).dump()),
            "could not decode CLI output: models[0].notes: required key is missing or null");
  auto nullNotes = model();
  // For a required key null counts the same as a missing key.
  nullNotes["notes"] = nullptr;
  EXPECT_NE(decodeError(catalog(nullNotes).dump()), "");
  auto badSize = model();
  // An optional key may be absent, but once present it must have the right type; the text 1200 is
  // not converted to a number.
  badSize["size_mb"] = "1200";
  EXPECT_EQ(decodeError(catalog(badSize).dump()),
            "could not decode CLI output: models[0].size_mb: expected an integer, found a string");
  EXPECT_NE(decodeError("not json"), "");
  // Valid JSON whose top level is not an object is refused like text that is not JSON.
  EXPECT_NE(decodeError("[]"), "");
}

TEST(CatalogDocument, SpecLineAndReadiness) {
  // The context length is written with the default locale's digit grouping, so the locale is set
  // to get 32,768. The setting is global to the process and stays after this test.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  auto m = model();
  m["size_mb"] = 1200;
  m["ctx_max"] = 32768;
  m["local_path"] = "/models/x";
  auto c = engine::CoreCLI::decode<engine::CatalogResponse>(catalog(m).dump());
  EXPECT_EQ(c.models[0].specLine(), "260K \u00b7 1200 MB \u00b7 32,768 tokens of context");
  EXPECT_EQ(c.models[0].localPath, "/models/x");
  // A copy whose members are changed directly, so each condition of readyOnDisk can be broken
  // alone.
  engine::ModelEntry e = c.models[0];
  e.supported = false;
  EXPECT_FALSE(e.readyOnDisk());
  e.supported = true;
  // The status is compared exactly; a capital letter is enough to make the model not ready.
  e.status = "Ready";
  EXPECT_FALSE(e.readyOnDisk());
}

// Here passes needs both conditions: the report's ok, and a contract that conforms if there is
// one. The first report has no schema key, and that does not count against it.
TEST(ValidateDocument, PassesNeedsOkAndAConformingContract) {
  nlohmann::json report = {{"dataset", "d.jsonl"}, {"total", 3}, {"valid", 3}, {"roles", {{"user", 3}}},
                           {"max_chars", 80},     {"seq_max", 128}, {"over_seq_heuristic", 0},
                           {"dropped", nlohmann::json::object()}, {"ok", true}, {"warning", nullptr}};
  auto v = engine::CoreCLI::decode<engine::ValidateResponse>(report.dump());
  EXPECT_TRUE(v.passes());
  EXPECT_FALSE(v.warning);
  // ok is still true, so only the contract can turn the result.
  report["schema"] = {{"summary", "1 problem"}, {"conforms", false}, {"problems", {"row 2: total"}}};
  v = engine::CoreCLI::decode<engine::ValidateResponse>(report.dump());
  EXPECT_FALSE(v.passes());
  EXPECT_EQ(v.schema->problems, std::vector<std::string>{"row 2: total"});
  report["schema"]["conforms"] = true;
  // The reverse case: the contract conforms now, and ok alone makes it fail.
  report["ok"] = false;
  EXPECT_FALSE(engine::CoreCLI::decode<engine::ValidateResponse>(report.dump()).passes());
  // Role counts are checked one by one; text in place of a number throws even inside the map.
  report["roles"]["user"] = "3";
  EXPECT_THROW(engine::CoreCLI::decode<engine::ValidateResponse>(report.dump()), engine::CLIError);
}

// A model's entry may say what it trains well with; a reader takes the keys it
// knows and leaves the others.
TEST(CatalogDocument, ReadsAModelsTrainingSettingsAndIgnoresKeysItDoesNotKnow) {
  auto m = model();
  auto plain = engine::CoreCLI::decode<engine::CatalogResponse>(catalog(m).dump());
  EXPECT_FALSE(plain.models[0].training);
  // The key warmup is unknown inside training, and future_key below is unknown on the entry, so
  // both levels are shown to skip what they do not know.
  m["training"] = {{"seq_max", 256}, {"lr", 0.001},           {"rank", 16},
                   {"adapted_layers", 5}, {"max_rows", 2000}, {"rounds_per_example", 1.5},
                   {"rounds_per_second", 60}, {"warmup", "later"}};
  m["future_key"] = {1, 2};
  auto c = engine::CoreCLI::decode<engine::CatalogResponse>(catalog(m).dump());
  ASSERT_TRUE(c.models[0].training);
  EXPECT_EQ(*c.models[0].training, (engine::ModelTraining{256, 0.001, 16, 5, 2000, 1.5, 60}));
  EXPECT_EQ(engine::CatalogResponse::fromJson(c.toJson()), c) << "written back and read again";
  m["training"] = {{"rank", 16}};
  c = engine::CoreCLI::decode<engine::CatalogResponse>(catalog(m).dump());
  // Settings made with no values and then given a rank must equal the decoded ones, which shows
  // that absent keys stay empty and get no made-up default.
  engine::ModelTraining rankOnly;
  rankOnly.rank = 16;
  EXPECT_EQ(*c.models[0].training, rankOnly);
  // The whole block is optional, but a wrong type inside it fails the document instead of dropping
  // the block.
  m["training"]["rank"] = "sixteen";
  EXPECT_THROW(engine::CoreCLI::decode<engine::CatalogResponse>(catalog(m).dump()), engine::CLIError);
}

TEST(ValidateDocument, NeverPassesWhileAnAnswerWouldBeCut) {
  nlohmann::json report = {{"dataset", "d.jsonl"}, {"total", 3}, {"valid", 3}, {"roles", {{"user", 3}}},
                           {"max_chars", 80},     {"seq_max", 128}, {"over_seq_heuristic", 1},
                           {"dropped", nlohmann::json::object()}, {"ok", true}};
  // ok is true here, so it is the one row over the length that keeps the report from passing.
  auto v = engine::CoreCLI::decode<engine::ValidateResponse>(report.dump());
  EXPECT_EQ(v.cutAnswers(), 1) << "a report without its own count: the rows over the length are cut";
  EXPECT_FALSE(v.passes());
  report["answers_cut"] = 0;
  report["tokens_max"] = 120;
  report["over_seq_heuristic"] = 0;
  v = engine::CoreCLI::decode<engine::ValidateResponse>(report.dump());
  EXPECT_TRUE(v.passes());
  EXPECT_EQ(v.tokensMax, 120);
  // The report's own count is used when present: two cut answers fail the report although
  // over_seq_heuristic is 0 and ok is true.
  report["answers_cut"] = 2;
  report["valid"] = 1;
  EXPECT_FALSE(engine::CoreCLI::decode<engine::ValidateResponse>(report.dump()).passes());
}

// A row dropped after it was measured (its length, its template) still read:
// only rows dropped for what the line is are rows that never read.
TEST(ValidateDocument, RowsReadLeaveOutOnlyLinesThatNeverReadAsRows) {
  // Each case pairs the dropped counts with the rows expected from a total of 4. Only invalid_json
  // and json_document are taken off: with three invalid_json and one past_context, 4 - 3 leaves 1.
  const std::vector<std::pair<nlohmann::json, int64_t>> cases = {
      {nlohmann::json::object(), 4},
      {{{"past_context", 4}}, 4},
      {{{"answer_cut", 1}, {"too_short", 1}, {"template_error", 1}}, 4},
      {{{"answer_past_limit", 1}, {"no_answer_tokens", 1}}, 4},
      {{{"invalid_json", 3}, {"past_context", 1}}, 1},
      {{{"json_document", 4}}, 0},
  };
  for (const auto& [dropped, read] : cases) {
    // valid is 0 in all cases, so the result can only come from the total and the dropped counts.
    nlohmann::json report = {{"dataset", "d.jsonl"}, {"total", 4}, {"valid", 0}, {"roles", {{"user", 4}}},
                             {"max_chars", 80},     {"seq_max", 128}, {"over_seq_heuristic", 0},
                             {"dropped", dropped},  {"ok", false}};
    EXPECT_EQ(engine::CoreCLI::decode<engine::ValidateResponse>(report.dump()).rowsRead(), read) << dropped.dump();
  }
}

// What a run trains of a checked file: the rows of the part its split gives
// the trainer, less those the check says the trainer leaves out; the cut and
// left-out rows of the held-back part are scored, not trained, and counted
// nowhere. A report that does not place its left-out rows is split by count.
TEST(ValidateDocument, ARunTrainsThePartItsSplitGivesLessTheRowsLeftOut) {
  // The same 300 and true go to runRows below, so the test and the report work with the same split
  // of the 20 rows.
  const base::RowSplit split = base::splitRows(20, 300, true);
  // Four held-out rows leave 16 trained ones, which keeps the indexes 0 to 2 used below within
  // both parts.
  ASSERT_EQ(split.heldOut.size(), 4u);
  const auto trained = [&](size_t i) { return int64_t(split.trained[i]); };
  const auto held = [&](size_t i) { return int64_t(split.heldOut[i]); };
  // The counts add up: 14 valid and 7 dropped make 21, and taking off the one invalid_json line
  // leaves the 20 rows that were split.
  nlohmann::json report = {{"dataset", "d.jsonl"}, {"total", 21}, {"valid", 14}, {"roles", {{"user", 20}}},
                           {"max_chars", 80}, {"seq_max", 64}, {"over_seq_heuristic", 2},
                           {"dropped", {{"invalid_json", 1}, {"answer_cut", 2}, {"answer_past_limit", 3},
                                        {"past_context", 1}}},
                           {"ok", true}, {"answers_cut", 2}, {"answers_cut_rows", {trained(0), held(0)}},
                           {"left_out_rows", {{"answer_past_limit", {trained(1), trained(2), held(1)}},
                                              {"past_context", {held(2)}}}}};
  auto v = engine::CoreCLI::decode<engine::ValidateResponse>(report.dump());
  ASSERT_EQ(v.rowsRead(), 20);
  using RunRows = engine::ValidateResponse::RunRows;
  // The trained part has 16 rows; two of them are past the limit, which leaves 14, one of them
  // cut. The rows placed in the held-back part change none of these numbers, so past_context does
  // not appear.
  EXPECT_EQ(v.runRows(300, true), (RunRows{14, 1, {{"answer_past_limit", 2}}}));
  // All 20 rows go to the trainer now: four are left out, 16 remain, and both cut rows are among
  // them.
  EXPECT_EQ(v.runRows(300, false), (RunRows{16, 2, {{"answer_past_limit", 3}, {"past_context", 1}}}))
      << "with a held-out file of its own nothing is held back";
  EXPECT_EQ(engine::ValidateResponse::fromJson(v.toJson()), v) << "written back and read again";
  // Row numbers given as text are refused, like other numbers.
  report["left_out_rows"] = {{"too_short", {"1"}}};
  EXPECT_THROW(engine::CoreCLI::decode<engine::ValidateResponse>(report.dump()), engine::CLIError);
  report.erase("left_out_rows");
  report.erase("answers_cut_rows");
  v = engine::CoreCLI::decode<engine::ValidateResponse>(report.dump());
  // Without places the split is made over 14 + 2 = 16 rows. A fifth, rounded down, is 3, so 13 are
  // trained, and the cut count stays at the full 2.
  EXPECT_EQ(v.runRows(300, true), (RunRows{13, 2, {}})) << "16 ready or cut rows, a fifth of them held back";
}
