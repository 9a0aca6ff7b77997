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

// Held-out loss measures the rows the row judge keeps at the run's sequence
// length, each measured by its answer (the last assistant turn): a
// multi-turn row whose answer starts past the length is left out and said
// to be, in the check's words, with the rows that do not read at all.
TEST_F(HeldOutFile, HeldOutLossSaysWhichRowsItLeavesOutAndWhy) {
  SKIP_WITHOUT_SHIPPED_MODEL();
  auto conversation = [](const std::string& opening) {
    return nlohmann::json{{"messages",
                           {{{"role", "user"}, {"content", opening}},
                            {{"role", "assistant"}, {"content", "Which room, and at what time?"}},
                            {{"role", "user"}, {"content", "room four at ten"}},
                            {{"role", "assistant"}, {"content", R"({"room":"4","time":"10:00"})"}}}}}
               .dump() +
           "\n";
  };
  std::string longOpening;
  for (int i = 0; i < 12; ++i) longOpening += "we are three people and need a quiet room ";
  std::string twelve, two;
  for (int i = 0; i < 12; ++i) twelve += conversation("book a room " + std::to_string(i));
  two = conversation(longOpening) + conversation(longOpening + "please");
  struct Case {
    const char* name;
    std::string bytes;
    size_t kept, lines;
    std::string says;
  } cases[] = {
      {"all.jsonl", twelve, 12, 12, ""},
      {"two-long.jsonl", twelve + two, 12, 14, "2 rows are left out: their answers would start past token 64."},
      {"one-long.jsonl", twelve + conversation(longOpening), 12, 13,
       "1 row is left out: its answer would start past token 64."},
      {"and-unread.jsonl", twelve + two + "not json\n", 12, 15,
       "3 rows are left out: 2 because their answers would start past token 64, 1 because it does not hold an input "
       "and an answer that can be scored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = engine::HeldOutLossRows::read(write(c.name, c.bytes), testsupport::shippedModel(), "", 64);
    EXPECT_EQ(rows.keptRows, c.kept);
    EXPECT_EQ(rows.lines, c.lines);
    EXPECT_EQ(rows.leftOutText(), c.says);
  }
}

// Overlap with the training rows compares the whole conversation a row is
// asked with: a last turn such as "yes video" that ends other conversations
// is another question, the same conversation again is the same one.
TEST_F(HeldOutFile, OverlapComparesTheWholeConversationARowIsAskedWith) {
  auto conversation = [](const std::string& opening, const std::string& last) {
    return nlohmann::json{{"messages",
                           {{{"role", "system"}, {"content", "Book meeting rooms."}},
                            {{"role", "user"}, {"content", opening}},
                            {{"role", "assistant"}, {"content", "Do you need a screen?"}},
                            {{"role", "user"}, {"content", last}},
                            {{"role", "assistant"}, {"content", R"({"room":"4","video":true})"}}}}}
               .dump() +
           "\n";
  };
  const fs::path trained = write("train.jsonl", conversation("room for 3 at ten", "yes video") +
                                                    conversation("room for 6 at noon", "yes video"));
  struct Case {
    const char* name;
    std::string rows;
    int64_t also;
  } cases[] = {
      {"other conversations, the same last turn", conversation("room for 2 at four", "yes video") +
                                                     conversation("room for 9 at one", "yes video"),
       0},
      {"one conversation repeated", conversation("room for 3 at ten", "yes video") +
                                        conversation("room for 9 at one", "yes video"),
       1},
      {"a flat row of the last turn alone", R"({"text":"yes video","expected":{"room":"4","video":true}})" "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::HeldOutSet set = engine::HeldOutSet::read(write("held.jsonl", c.rows));
    EXPECT_EQ(set.alsoTrained(trained), c.also);
  }
}

// A held-out file of another kind is told what it is, as a training file is:
// by the one judge of what a file is, not row by row as rows that do not read.
TEST_F(HeldOutFile, AHeldOutFileOfAnotherKindIsToldWhatItIs) {
  std::string rows;
  for (int i = 0; i < 3; ++i) rows += chat("q" + std::to_string(i), R"({"intent":"book"})");
  std::string utf16 = "\xff\xfe";
  for (char c : rows) {
    utf16 += c;
    utf16 += '\0';
  }
  std::string alpaca;
  for (int i = 0; i < 4; ++i) alpaca += R"({"instruction":"Book it","input":"room 4","output":"{}"})" "\n";
  const std::string tail =
      " The run trains on all your examples and holds none back, so there will be nothing to score it on.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;
  } cases[] = {
      {"utf16le_bom.jsonl", utf16, "No row of utf16le_bom.jsonl can be used. This file is UTF-16 text: save it as UTF-8." + tail},
      {"utf16_nobom.jsonl", utf16.substr(2), "No row of utf16_nobom.jsonl can be used. This file is UTF-16 text: save it as UTF-8." + tail},
      {"held.jsonl.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x03\xff", 10),
       "No row of held.jsonl.gz can be used. This file is compressed (gzip): unpack it first." + tail},
      {"alpaca.jsonl", alpaca,
       "No row of alpaca.jsonl can be used. These rows hold \"instruction\", \"input\" and \"output\": each line must "
       "be a chat row, {\"messages\": [{\"role\": \"user\", …}, {\"role\": \"assistant\", …}]}." + tail},
      {"array.json", "[" + flat("a").substr(0, flat("a").size() - 1) + "," + flat("b").substr(0, flat("b").size() - 1) + "]\n",
       "No row of array.json can be used. This file is one JSON document holding 2 rows, and the check reads one "
       "example per line (JSON Lines), so each row has to stand on a line of its own." + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.name, c.bytes);
    const engine::HeldOutSet set = engine::HeldOutSet::read(path);
    EXPECT_EQ(set.count(), 0u);
    EXPECT_EQ(engine::heldOutCountText(path, set), c.says);
  }
}
