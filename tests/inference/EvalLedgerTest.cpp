/*
 * Checks the history of evaluation runs: a scorecard is put into an EvalRecord, the record is
 * written as JSON, and EvalLedger::append adds it as one line to a file in the workspace. The
 * tests share a fixture that gives them a temporary folder, dir, and the ledger finds its file
 * below it. Appending must keep what the file already holds and must not let a failure out to the
 * caller.
 */
#include "inference/EvalLedger.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "InferenceTestSupport.h"
#include "base/ChatLines.h"

namespace inference {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempWorkspace;
using testing::writeText;

// Scores the same row twice. The first answer gets vendor right, as case does not count, but fills
// in note, which should be empty. The second is not JSON: vendor is wrong there, and note counts
// as left empty.
Scorecard sampleCard() {
  EvalRow receipt{QUuid::createUuid(), "Receipt", {{"vendor", "acme"}, {"note", ""}}, "receipt"};
  return Scoring::summarize({Scoring::score(receipt, "{\"vendor\":\"ACME\",\"note\":\"x\"}"),
                             Scoring::score(receipt, "nothing")});
}

EvalRecord sampleRecord(const std::string& adapterPath, std::optional<int64_t> rounds = 3) {
  // 2025-03-01T09:30:00Z, with a fraction of a second that is not written
  auto ranAt = std::chrono::system_clock::from_time_t(1740821400) + std::chrono::milliseconds(750);
  // The one optional passed as nullopt gets no key in the JSON, just like rounds when that is
  // empty.
  return EvalRecord(ranAt, "job-1", "stories260K", adapterPath, rounds, std::nullopt, "held-out.jsonl", false,
                    sampleCard());
}

class EvalLedgerTest : public TempWorkspace {};

TEST_F(EvalLedgerTest, RecordCarriesTheCardUnderItsKeysInOrder) {
  fs::path adapter = dir / "run" / "adapter";
  writeText(adapter / "adapters.safetensors", std::string(1234, 'x'));
  EvalRecord record = sampleRecord(adapter.string());
  // The size is read from the adapter folder when the record is made; a folder that does not exist
  // gives 0 and no error.
  EXPECT_EQ(record.adapterSize, 1234);
  EXPECT_EQ(sampleRecord((dir / "nowhere").string()).adapterSize, 0);

  // An ordered object is needed here, because the plain json type sorts its keys and would hide
  // the order written.
  nlohmann::ordered_json j = record.toJSON();
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ranAt", "job", "baseModel", "adapterPath", "adapterSize", "rounds",
                                            "evalSource", "evalRows", "withPrompt", "accuracy", "fieldsCorrect",
                                            "fieldsTotal", "jsonValid", "fabricated", "fabricationOpportunities",
                                            "invalidDates", "perField", "perFieldTotal"}));
  EXPECT_EQ(j["ranAt"], "2025-03-01T09:30:00Z");
  EXPECT_EQ(j["evalRows"], 2);
  EXPECT_EQ(j["fieldsCorrect"], 2);  // vendor once, note once (left empty)
  EXPECT_EQ(j["fieldsTotal"], 4);
  // 2 of 4 fields are right, over both rows together.
  EXPECT_DOUBLE_EQ(j["accuracy"].get<double>(), 0.5);
  EXPECT_EQ(j["fabricated"], 1);
  EXPECT_EQ(j["perField"], (nlohmann::json{{"note", 1}, {"vendor", 1}}));
  EXPECT_EQ(j["perFieldTotal"], (nlohmann::json{{"note", 2}, {"vendor", 2}}));

  EvalRecord back = EvalRecord::fromJSON(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(back.toJSON(), j);
  EXPECT_FALSE(back.trainingRows.has_value());
  nlohmann::json broken = nlohmann::json::parse(j.dump());
  // evalRows is required: a record without it is refused instead of being read as zero rows.
  broken.erase("evalRows");
  EXPECT_THROW(EvalRecord::fromJSON(broken), assistant::DecodingError);
}

TEST_F(EvalLedgerTest, AppendsOneLinePerRunAndCreatesTheFolder) {
  EXPECT_EQ(EvalLedger::path(), dir / "Corvane" / "eval-history.jsonl");
  EvalLedger::append(sampleRecord("a"));
  // No rounds are given, so the second line must lack the key altogether rather than hold null.
  EvalLedger::append(sampleRecord("b", std::nullopt));
  std::string text = readText(EvalLedger::path());
  auto lines = base::chat::splitLines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["adapterPath"], "a");
  EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("rounds"));
}

TEST_F(EvalLedgerTest, KeepsAnExistingHistoryAndStartsAfterACutLine) {
  fs::path history = dir / "Corvane" / "eval-history.jsonl";
  // A history whose last write was cut short (a full disk) ends without its line feed.
  writeText(history, "{\"job\":\"old\"}\n{\"job\":\"cut");
  // append finds no line feed at the end of the file and writes one first. Otherwise the new
  // record would be glued to the cut line and neither could be read.
  EvalLedger::append(sampleRecord("a"));
  std::string text = readText(history);
  // rfind with position 0 can only match at the start, so this asks whether the text begins with
  // the old history.
  EXPECT_EQ(text.rfind("{\"job\":\"old\"}\n{\"job\":\"cut\n{\"ranAt\"", 0), 0u) << text;
  auto lines = base::chat::splitLines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["job"], "job-1");
}

TEST_F(EvalLedgerTest, FailuresNeverReachTheCaller) {
  // The workspace folder cannot be made below a plain file.
  writeText(dir / "file", "x");
  ::setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
  // The history is a by-product of an evaluation, so a record that cannot be written is dropped
  // and the call returns normally.
  EXPECT_NO_THROW(EvalLedger::append(sampleRecord("a")));
  EXPECT_EQ(readText(dir / "file"), "x");
}

}  // namespace
}  // namespace inference
