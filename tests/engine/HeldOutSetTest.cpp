// A held-out file read as the Score step reads it, and what the Data step
// says of it: the same count.
#include "engine/HeldOutSet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "ModelFixtures.h"
#include "TempWorkspace.h"

namespace fs = std::filesystem;

namespace {

std::string chat(const std::string& user, const std::string& answer) {
  return nlohmann::json{{"messages", {{{"role", "user"}, {"content", user}}, {{"role", "assistant"}, {"content", answer}}}}}
             .dump() +
         "\n";
}

std::string flat(const std::string& text) {
  return nlohmann::json{{"text", text}, {"expected", {{"intent", "book"}, {"urgent", true}}}, {"category", "booking"}}
             .dump() +
         "\n";
}

}  // namespace

class HeldOutFile : public TempWorkspace {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(HeldOutFile, CountsTheRowsTheScoreStepScores) {
  std::string twenty, mixed;
  for (int i = 0; i < 20; ++i) twenty += flat("Table for two " + std::to_string(i));
  for (int i = 0; i < 6; ++i) mixed += chat("q" + std::to_string(i), R"({"intent":"book"})");
  std::string nul = chat("n", R"({"intent":"x"})");
  nul.insert(nul.size() - 3, 1, '\0');
  mixed += "not json\n" + nul + flat("flat one") + "\n   \n";
  std::string prose;
  for (int i = 0; i < 3; ++i) prose += chat("q" + std::to_string(i), "Sure, I can help with that.");
  struct Case {
    const char* name;
    std::string bytes;
    bool prose;
    size_t count;
    std::string says;
  } cases[] = {
      {"flat.jsonl", twenty, false, 20, "20 rows of flat.jsonl will be scored."},
      {"mixed.jsonl", mixed, false, 7,
       "7 of 9 rows of mixed.jsonl will be scored; the other 2 do not hold an input and an answer that can be "
       "scored."},
      {"prose.jsonl", prose, true, 3, "3 rows of prose.jsonl will be scored."},
      {"one.jsonl", flat("just one"), false, 1, "1 row of one.jsonl will be scored."},
      {"none.jsonl", "not json\n{\"text\": 3}\n", true, 0,
       "No row of none.jsonl can be used: none holds an input and an answer written as text. The run trains on all "
       "your examples and holds none back, so there will be nothing to score it on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.name, c.bytes);
    const engine::HeldOutSet set = engine::HeldOutSet::read(path);
    EXPECT_EQ(set.prose, c.prose);
    EXPECT_EQ(set.count(), c.count);
    EXPECT_EQ(engine::heldOutCountText(path, set), c.says);
    EXPECT_EQ(engine::unusableHeldOutText(path, set).empty(), c.count > 0);
  }
  const engine::HeldOutSet missing = engine::HeldOutSet::read(file("missing.jsonl"));
  EXPECT_EQ(missing.count(), 0u);
  EXPECT_EQ(engine::heldOutCountText(file("missing.jsonl"), missing), "");
  EXPECT_EQ(engine::heldOutCountText({}, missing), "");
}

// With the chosen base model, the rows are those it can read: a row its chat
// template refuses and one longer than its context are passed over, as the
// check of the examples and held-out loss pass over them, and the note says
// what each kind of row left out is.
TEST_F(HeldOutFile, RowsTheChosenModelCannotReadAreNotScored) {
  SKIP_WITHOUT_SHIPPED_MODEL();
  const fs::path model = testsupport::alternatingTemplateModel(testsupport::shippedModel(), file("alternating"));

  std::string good;
  for (int i = 0; i < 6; ++i) good += chat("q" + std::to_string(i), R"({"intent":"book"})");
  const std::string twoUsers = testsupport::withTwoUserTurns(good);
  const std::string longRow = chat(std::string(3000, 'x'), R"({"intent":"long"})");

  struct Case {
    const char* name;
    std::string bytes;
    size_t withModel, without;
    std::string says;
  } cases[] = {
      {"both.jsonl", good + twoUsers + longRow + "not json\n", 6, 8,
       "6 of 9 rows of both.jsonl will be scored; 1 does not hold an input and an answer that can be scored, and the "
       "chosen base model cannot read 2 (its chat template refuses 1, and 1 is longer than the model reads)."},
      {"refused.jsonl", good + twoUsers, 6, 7,
       "6 of 7 rows of refused.jsonl will be scored; the chosen base model cannot read the other one (its chat "
       "template refuses it)."},
      {"long.jsonl", good + longRow + longRow, 6, 8,
       "6 of 8 rows of long.jsonl will be scored; the chosen base model cannot read the other 2 (they are longer than "
       "the model reads)."},
      {"none.jsonl", twoUsers + longRow, 0, 2,
       "No row of none.jsonl can be used: the chosen base model cannot read any of them (its chat template refuses 1, "
       "and 1 is longer than the model reads). The run trains on all your examples and holds none back, so "
       "there will be nothing to score it on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.name, c.bytes);
    const engine::HeldOutSet set = engine::HeldOutSet::read(path, model);
    EXPECT_EQ(set.count(), c.withModel);
    EXPECT_EQ(engine::heldOutCountText(path, set), c.says);
    EXPECT_EQ(engine::HeldOutSet::read(path).count(), c.without);
  }
  // A folder without a tokenizer judges no row: the check names that model.
  const fs::path broken = file("no-tokenizer");
  fs::create_directories(broken);
  EXPECT_EQ(engine::HeldOutSet::read(write("two.jsonl", good + twoUsers), broken).count(), 7u);
}

// A held-out row of several exchanges is scored on its answer, the last
// assistant turn, asked with the user turn it replies to: the Data step's
// count and the Score step's rows are the same rows.
TEST_F(HeldOutFile, MultiTurnRowsAreScoredOnTheirLastAnswer) {
  std::string bytes;
  for (int i = 0; i < 12; ++i) {
    nlohmann::json messages = {{{"role", "user"}, {"content", "Where is parcel " + std::to_string(i) + "?"}},
                               {{"role", "assistant"}, {"content", "Which parcel do you mean, the one from FedEx?"}},
                               {{"role", "user"}, {"content", "Yes, number " + std::to_string(i)}},
                               {{"role", "assistant"}, {"content", R"({"carrier":"FedEx"})"}}};
    bytes += nlohmann::json{{"messages", messages}}.dump() + "\n";
  }
  const fs::path path = write("multiturn.jsonl", bytes);
  const engine::HeldOutSet set = engine::HeldOutSet::read(path);
  EXPECT_FALSE(set.prose);
  ASSERT_EQ(set.count(), 12u);
  EXPECT_EQ(engine::heldOutCountText(path, set), "12 rows of multiturn.jsonl will be scored.");
  EXPECT_EQ(set.rows[3].text, "Yes, number 3");
  EXPECT_EQ(set.rows[3].expected, (std::map<std::string, std::string>{{"carrier", "FedEx"}}));
}
