/*
 * Follows chat rows stored as one JSON object per line, from writing through splitting and parsing
 * to the summaries built on them. Rows go out through line and write, and come back through
 * readText, splitLines and parseLine; readRow is tested for the reason a line is refused. The
 * system-turn and example-pair readers run on files made from the same kind of lines, so they show
 * which lines count as rows. Tests that need a file use the fixture, and the others work on
 * strings in memory.
 */
#include "engine/ChatDataset.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "TempWorkspace.h"
#include "base/Files.h"
#include "engine/DatasetSystemTurns.h"
#include "engine/ExamplePairs.h"
#include "engine/FileErrors.h"

namespace fs = std::filesystem;
using engine::ChatDataset::Row;
namespace chat = engine::ChatDataset;

namespace engine::ChatDataset {
// GoogleTest finds this printer by argument-dependent lookup, which is why it sits in this
// namespace. A row in a failure message then appears as a JSON array of system, user and assistant
// text, with control characters escaped.
void PrintTo(const Row& r, std::ostream* os) {
  *os << nlohmann::json{r.system, r.user, r.assistant}.dump();
}
}  // namespace engine::ChatDataset

class ChatFile : public TempWorkspace {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps CR LF pairs and NUL bytes exactly as the test gives them. The temporary
    // stream closes at the end of its statement, so the file is complete when the path is
    // returned.
    auto p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Reads a written file back into rows through the shared line reader.
  std::vector<Row> readBack(const fs::path& p) {
    std::vector<Row> rows;
    const std::string text = chat::readText(p);
    for (auto line : chat::splitLines(text)) {
      auto row = chat::parseLine(line);
      if (!row) {
        // A refused line is reported and skipped, so the returned list is also shorter than the
        // one the caller compares it with.
        ADD_FAILURE() << "line did not parse: " << line;
        continue;
      }
      // Takes the first message of the role and turns a missing one into an empty string. That
      // mirrors the writer, which leaves out the system message when its text is empty.
      auto text = [&](const char* role) {
        const auto* m = row->first(role);
        return m && m->content ? *m->content : std::string();
      };
      rows.push_back({text("system"), text("user"), text("assistant")});
    }
    return rows;
  }
};

TEST(ChatDatasetLine, ExactText) {
  const std::pair<Row, const char*> cases[] = {
      {{"S", "U", "A"},
       R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"},{"content":"A","role":"assistant"}]})"},
      {{"", "U", "A"}, R"({"messages":[{"content":"U","role":"user"},{"content":"A","role":"assistant"}]})"},
      {{"", "a/b", "x\ny"}, R"({"messages":[{"content":"a\/b","role":"user"},{"content":"x\ny","role":"assistant"}]})"},
      {{"", "caf\xC3\xA9 \xE2\x82\xAC", "\xF0\x9F\x98\x80"},
       "{\"messages\":[{\"content\":\"caf\xC3\xA9 \xE2\x82\xAC\",\"role\":\"user\"},{\"content\":\"\xF0\x9F\x98\x80\","
       "\"role\":\"assistant\"}]}"},
      {{"", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", "q\"\\\t\x01"},
       R"({"messages":[{"content":"a\u0085b\u2028c\u2029d","role":"user"},{"content":"q\"\\\t\u0001","role":"assistant"}]})"},
  };
  for (const auto& [row, text] : cases) EXPECT_EQ(chat::line(row), text);
}

TEST(ChatDatasetLine, InvalidUtf8IsRefused) {
  // The byte C3 opens a two-byte UTF-8 sequence that the string ends without completing.
  EXPECT_THROW(chat::line({"", "bad\xC3", "A"}), std::invalid_argument);
}

TEST_F(ChatFile, RowsRoundTripEveryCharacter) {
  std::string controls;
  // Collects the 31 control characters from U+0001 to U+001F, which JSON does not allow unescaped
  // inside a string.
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  std::vector<Row> rows = {
      {"You extract receipts.", "Total: 12,50 \xE2\x82\xAC / Caf\xC3\xA9", R"({"total": 12.5, "vendor": "Caf\u00e9"})"},
      {"You extract receipts.", "line one\nline two\r\nthree\vfour\fend", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d"},
      {"You extract receipts.", controls + "\x7f", "\"quoted\" \\ back\\slash \xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87"},
      {"You extract receipts.", "", "-"},
  };
  auto p = file("nested/folder/generated-seed.jsonl");
  chat::write(rows, p);
  std::string bytes = base::readFile(p);
  // Four rows give exactly four line feeds, although the contents hold line breaks of their own:
  // those are escaped, and the last row is terminated like the others.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 4);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(readBack(p), rows);
}

TEST_F(ChatFile, WritingNoRowsIsRefusedAndKeepsTheEarlierFile) {
  auto p = file("generated-training.jsonl");
  chat::write({{"", "U", "A"}}, p);
  std::string before = base::readFile(p);
  // An empty list has to fail before the target is touched: an earlier file keeps its bytes, and a
  // new name leaves no empty file behind.
  EXPECT_THROW(chat::write({}, p), engine::FileNotSavedError);
  EXPECT_EQ(base::readFile(p), before);
  EXPECT_THROW(chat::write({}, file("never.jsonl")), engine::FileNotSavedError);
  EXPECT_FALSE(fs::exists(file("never.jsonl")));
}

TEST(ChatDatasetRead, SplitsAtTheLineBreaksJsonCannotHoldRaw) {
  // LF, CR, CR LF, VT and FF all end a line, and blank pieces are dropped. None of these can stand
  // raw inside a JSON string, so splitting there cannot cut a valid row in two. U+0085, U+2028 and
  // U+2029 can stand there and therefore do not split. Spaces around kept text survive: "\n\n a
  // \r\n\r\n" gives the single line " a ".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\nb\rc\r\nd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
      {"\n\n a \r\n\r\n", {" a "}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d"}},
      {"last without line feed\nx", {"last without line feed", "x"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    auto got = chat::splitLines(text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
  }
}

// A line is a row only when it can be trained on: every reader of a chat
// file reads the rows the check passes, and no other.
TEST(ChatDatasetRead, ParseLine) {
  const std::string many = [] {
    nlohmann::json messages = nlohmann::json::array();
    // The <= builds one message more than the limit. Roles alternate and the texts are not empty,
    // so the number of messages is what gets the row refused.
    for (size_t i = 0; i <= base::chat::kMaxMessagesPerRow; ++i)
      messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "t"}});
    return nlohmann::json{{"messages", messages}}.dump();
  }();
  // An empty user text is accepted but an empty assistant text is not, and unknown keys beside
  // "messages" do no harm. A role other than the expected ones, a repeated "role" key, a NUL after
  // the closing brace and a byte that is not UTF-8 each refuse the whole line.
  const std::pair<std::string, bool> cases[] = {
      {R"({"messages":[{"role":"user","content":"U"},{"role":"assistant","content":"A"}],"other":1})", true},
      {R"({"messages":[{"role":"user","content":""},{"role":"assistant","content":"A"}]})", true},
      {R"({"messages":[{"role":"user","content":"U"}]})", false},
      {R"({"messages":[],"other":1})", false},
      {R"({"messages":[{"role":7}]})", false},
      {R"({"messages":[{"role":"user"},"text"]})", false},
      {R"({"messages":{}})", false},
      {R"({"rows":[]})", false},
      {R"([{"messages":[]}])", false},
      {R"("messages")", false},
      {R"({"messages":[)", false},
      {"   ", false},
      {R"({"messages":[{"role":"user","content":"U"},{"role":"assistant","content":""}]})", false},
      {R"({"messages":[{"role":"user","content":"U"},{"role":"tool","content":"T"},{"role":"assistant","content":"A"}]})", false},
      {R"({"messages":[{"role":"user","content":"U","role":"assistant"},{"role":"assistant","content":"A"}]})", false},
      {std::string(R"({"messages":[{"role":"user","content":"U"},{"role":"assistant","content":"A"}]})") + '\0' + "x", false},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"\xE9\"},{\"role\":\"assistant\",\"content\":\"A\"}]}", false},
      {many, false},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(chat::parseLine(line).has_value(), ok) << line;

  // A raw U+2028 inside a string is valid JSON and stays one row.
  auto row = chat::parseLine("{\"messages\":[{\"role\":\"user\",\"content\":\"a\xE2\x80\xA8" "b\"},{\"role\":\"assistant\",\"content\":\"A\"}]}");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first("user")->content, "a\xE2\x80\xA8" "b");
}

// What the check says of a line that is not a row, in the words a reader
// needs: where it breaks, and which rule it breaks.
TEST(ChatDatasetRead, ReadRowNamesWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"ab\xE9\"}]}", "is not UTF-8 text (at byte 42)"},
      {std::string("{\"messages\":[]}") + '\0', "is not valid JSON (a NUL byte at column 16)"},
      {R"({"messages":[{"role":"user","content":"U"},{"role":"assistant","content":""}]})", "has an empty assistant turn"},
  };
  for (const auto& [line, detail] : cases) {
    auto reading = base::chat::readRow(line);
    EXPECT_FALSE(reading.usable()) << line;
    EXPECT_EQ(reading.detail, detail) << line;
  }
  // The problem is a short code to compare against, while the detail checked above is the sentence
  // meant for people.
  EXPECT_EQ(base::chat::readRow("{\"messages\":[{\"role\":\"user\",\"content\":\"\xE9\"}]}").problem, "not_utf8");
}

// ---- system turns ----

std::string rowWith(const std::string& system) {
  nlohmann::json messages = nlohmann::json::array();
  if (system != "<none>") messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", "in"}});
  messages.push_back({{"role", "assistant"}, {"content", "out"}});
  return nlohmann::json{{"messages", messages}}.dump() + "\n";
}

TEST_F(ChatFile, SystemTurnsReadTable) {
  using engine::DatasetSystemTurns;
  struct Case {
    const char* name;
    std::string bytes;
    // The fields are the distinct prompts in order of first appearance, the rows that carry a
    // system turn, and all rows. For A, B, A that is {A, B}, 3 and 3.
    DatasetSystemTurns want;
  } cases[] = {
      {"distinct in order", rowWith("A") + rowWith("B") + rowWith("A"), {{"A", "B"}, 3, 3}},
      {"no system turns", rowWith("<none>") + rowWith("<none>"), {{}, 0, 2}},
      {"empty system is none", rowWith("") + rowWith("<none>"), {{}, 0, 2}},
      {"junk and blanks ignored", "\n\nnot json\n" + rowWith("A") + "[1]\n\r\n" + rowWith("A"), {{"A"}, 2, 2}},
      {"first system message counts",
       R"({"messages":[{"role":"system","content":"X"},{"role":"system","content":"Y"},{"role":"user","content":"u"},{"role":"assistant","content":"a"}]})",
       {{"X"}, 1, 1}},
      // Rows the check drops are not rows here either: the system turns are
      // counted over the rows a run trains.
      {"a row with a NUL byte is no row",
       rowWith("A") + rowWith("A") + R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"}]})" +
           std::string(1, '\0') + "\n",
       {{"A"}, 2, 2}},
      {"a row with an empty answer is no row",
       rowWith("A") + R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","content":""}]})" "\n",
       {{"A"}, 1, 1}},
      {"a line that is not UTF-8 is no row", rowWith("A") + "{\"messages\":[]}\xE9\n",
       {{"A"}, 1, 1}},
      {"empty file", "", {{}, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatasetSystemTurns::read(write("t.jsonl", c.bytes)), c.want) << c.name;
  }
}

TEST_F(ChatFile, SystemTurnsFailures) {
  using engine::DatasetSystemTurns;
  using Failure = DatasetSystemTurns::Failure;
  // Three rows carry a prompt. The other two, one without a system message and one with an empty
  // one, both count as carrying none, which gives the 3 and 2 expected below.
  auto mixed = write("mixed.jsonl", rowWith("A") + rowWith("<none>") + rowWith("B") + rowWith("") + rowWith("A"));
  // Catching by hand allows both the failure value and its text to be compared, and the
  // ADD_FAILURE after the call covers the case where nothing is thrown.
  try {
    DatasetSystemTurns::read(mixed);
    ADD_FAILURE() << "mixed rows accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::mixedPresence(3, 2));
    EXPECT_STREQ(f.what(),
                 "3 rows carry a system turn and 2 do not. Inference can only send one thing, so every row has to "
                 "agree.");
  }
  for (const fs::path& p : {file("missing.jsonl")}) {
    try {
      DatasetSystemTurns::read(p);
      ADD_FAILURE() << "unreadable accepted";
    } catch (const Failure& f) {
      // A missing file is an error here, unlike in loadExamplePairs, which reports a total of 0
      // for it.
      EXPECT_EQ(f, Failure::unreadable(p.string()));
      EXPECT_EQ(f.description(), "Could not read the training rows at " + p.string() + ".");
    }
  }
}

TEST(SystemTurnsSendable, Table) {
  using engine::DatasetSystemTurns;
  using Failure = DatasetSystemTurns::Failure;
  // One set stands for four rows without any system turn, the other for four rows that use two
  // prompts. The quotes inside the second prompt show that the message inserts prompts as they
  // are, without escaping.
  const DatasetSystemTurns none{{}, 0, 4}, two{{"A", "B \"x\""}, 4, 4};
  struct Case {
    const DatasetSystemTurns* turns;
    std::string sent;
    // The text to send must equal a trained prompt exactly, so "a" does not pass for "A". An empty
    // text passes only when the rows carry no system turn, and then it is the only one that does.
    const char* failure;  // nullptr: passes
  } cases[] = {
      {&none, "", nullptr},
      {&none, "A",
       "The system turn about to be sent is not one the model was trained on.\nSending: \"A\"\nTrained on: the rows "
       "carry no system turn at all"},
      {&two, "A", nullptr},
      {&two, "B \"x\"", nullptr},
      {&two, "",
       "The system turn about to be sent is not one the model was trained on.\nSending: \"\"\nTrained on: \"A\", "
       "\"B \"x\"\""},
      {&two, "a", "The system turn about to be sent is not one the model was trained on.\nSending: \"a\"\nTrained "
                  "on: \"A\", \"B \"x\"\""},
  };
  for (const auto& c : cases) {
    if (!c.failure) {
      EXPECT_NO_THROW(c.turns->assertSendable(c.sent)) << c.sent;
      continue;
    }
    try {
      c.turns->assertSendable(c.sent);
      ADD_FAILURE() << "passed: " << c.sent;
    } catch (const Failure& f) {
      EXPECT_EQ(f, Failure::notInTrainingRows(c.sent, c.turns->prompts));
      EXPECT_STREQ(f.what(), c.failure);
    }
  }
}

// ---- example pairs ----

TEST_F(ChatFile, ExamplePairsCountEveryNonBlankLine) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += rowWith("S");
  bytes += "not json\n\n\n{\"messages\": 3}\r\n";  // 10 non-blank lines, 2 unreadable
  auto p = write("rows.jsonl", bytes);
  // The limit caps the examples but not the total. With a limit of 0 there are no examples and the
  // total is still 10; with 50 only the 8 readable rows come back.
  const std::pair<int, size_t> cases[] = {{0, 0}, {1, 1}, {4, 4}, {8, 8}, {50, 8}};
  for (auto [limit, count] : cases) {
    auto got = engine::loadExamplePairs(p, limit);
    EXPECT_EQ(got.total, 10) << limit;
    EXPECT_EQ(got.examples.size(), count) << limit;
  }
  EXPECT_EQ(engine::loadExamplePairs(file("missing.jsonl"), 4).total, 0);
}

TEST_F(ChatFile, ExamplePairsTakeTheAnswerAndTheTurnItRepliesTo) {
  // Five lines, of which the third has no answer and the fourth has a number as its answer. Both
  // are left out of the examples but stay in the total, hence 3 examples and a total of 5. The
  // first line also opens with an assistant turn, which must not be paired with the user turn
  // after it.
  auto p = write("rows.jsonl",
                 R"({"messages":[{"role":"assistant","content":"{\"b\":1,\"a\":[true,null]}"},{"role":"user","content":"in1"},{"role":"assistant","content":"{\"b\":1,\"a\":[true,null]}"}]})"
                 "\n"
                 R"({"messages":[{"role":"user","content":""},{"role":"assistant","content":"x"}]})"
                 "\n"
                 R"({"messages":[{"role":"user","content":"no answer"}]})"
                 "\n"
                 R"({"messages":[{"role":"user","content":"in4"},{"role":"assistant","content":7}]})"
                 "\n"
                 R"({"messages":[{"role":"user","content":"Where is my parcel?"},{"role":"assistant","content":"Which parcel do you mean, the one from FedEx?"},{"role":"user","content":"Yes, that one"},{"role":"assistant","content":"{\"carrier\":\"FedEx\"}"}]})"
                 "\n");
  auto got = engine::loadExamplePairs(p, 10);
  ASSERT_EQ(got.examples.size(), 3u);
  EXPECT_EQ(got.examples[0].input, "in1");
  // A JSON answer is laid out again with sorted keys, so "a" comes first although the file has "b"
  // first.
  EXPECT_EQ(got.examples[0].answer, "{\n  \"a\" : [\n    true,\n    null\n  ],\n  \"b\" : 1\n}");
  EXPECT_EQ(got.examples[1].input, "");
  // A multi-turn row shows its last answer, never the question asked back.
  EXPECT_EQ(got.examples[2].input, "Yes, that one");
  EXPECT_EQ(got.examples[2].answer, "{\n  \"carrier\" : \"FedEx\"\n}");
  // Ids must differ between the rows of one file for a caller to tell the examples apart.
  EXPECT_NE(got.examples[0].id, got.examples[1].id);
  EXPECT_EQ(got.total, 5);
}

// One rule for which turn is a row's answer: the last assistant turn, with
// the turns before it as its context and the last user turn before it as
// the question it replies to.
TEST(ChatDatasetRead, TheAnswerIsTheLastAssistantTurn) {
  struct Case {
    const char* line;
    const char* answer;    // "" for none
    const char* question;  // "" for none
    // The context is the number of messages before the answer. In the second case the answer is
    // the fifth message, so four come before it, and the earlier assistant turn is one of them.
    size_t context;
    const char* problem;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})", "a", "q", 1, ""},
      {R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"q1"},{"role":"assistant","content":"Which one?"},{"role":"user","content":"q2"},{"role":"assistant","content":"{}"}]})",
       "{}", "q2", 4, ""},
      // A user turn after the answer is no question it replies to.
      {R"({"messages":[{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},{"role":"user","content":"q2"}]})",
       "a1", "q1", 1, ""},
      {R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"q"}]})", "a", "", 0,
       "missing_user"},
      // Every assistant turn is trained on, so an empty one anywhere is refused.
      {R"({"messages":[{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},{"role":"user","content":"q2"},{"role":"assistant","content":""}]})",
       "", "q2", 3, "empty_answer"},
      {R"({"messages":[{"role":"user","content":"q1"},{"role":"assistant","content":""},{"role":"user","content":"q2"},{"role":"assistant","content":"a2"}]})",
       "a2", "q2", 3, "empty_answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const base::chat::RowReading reading = base::chat::readRow(c.line);
    EXPECT_EQ(reading.problem, c.problem);
    // The row stays filled in when a problem is reported, so answer and question can be read from
    // a refused row as well. Both return null when there is no such turn, and the table writes
    // that as "", the same as an empty text. In the "empty_answer" case that ends on an empty
    // turn, the answer exists, with three messages before it.
    const base::chat::Message* answer = reading.row.answer();
    const base::chat::Message* question = reading.row.question();
    EXPECT_EQ(answer ? *answer->content : "", c.answer);
    EXPECT_EQ(question ? *question->content : "", c.question);
    EXPECT_EQ(reading.row.context().size(), c.context);
  }
}

// A flat held-out row's answer is the expected record as the file writes it.
TEST(ChatDatasetRead, FlatHeldOutRowKeepsTheExpectedKeysInTheFileOrder) {
  // This shape has "text" and "expected" in place of "messages". The text becomes the question and
  // the record becomes the answer as compact JSON. Its keys are not sorted, which sets it apart
  // from the output of prettyIfJSON.
  const base::chat::HeldOutReading reading =
      base::chat::readHeldOutRow(R"({"text":"Lidl 4.20","expected":{"vendor":"Lidl","total":4.2,"currency":"EUR"}})");
  ASSERT_TRUE(reading.usable());
  ASSERT_TRUE(reading.flat);
  EXPECT_EQ(*reading.row.answer()->content, R"({"vendor":"Lidl","total":4.2,"currency":"EUR"})");
  EXPECT_EQ(*reading.row.question()->content, "Lidl 4.20");
}

TEST(PrettyIfJSON, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vendor":"Caf\u00e9","total":12.5})", "{\n  \"total\" : 12.5,\n  \"vendor\" : \"Caf\xC3\xA9\"\n}"},
      {R"([1,{"z":{},"y":[]}])", "[\n  1,\n  {\n    \"y\" : [],\n    \"z\" : {}\n  }\n]"},
      {"plain prose", "plain prose"},
      {"42", "42"},
      {"\"just a string\"", "\"just a string\""},
      {"{broken", "{broken"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(engine::prettyIfJSON(in), want) << in;
}

// Small texts of the reader: a line of Unicode spaces is no row, and a tool
// call is named for what it is.
TEST(ChatDatasetRead, UnicodeSpacesAreBlankAndToolCallsAreNamed) {
  const std::string row = R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})";
  // Each text is put on a line between two good rows, so 2 means it was dropped as blank and 3
  // means it was kept. The no-break, ideographic and narrow no-break spaces count as blank, but
  // one letter beside them is enough to keep the line.
  const std::pair<const char*, size_t> blanks[] = {
      {"\xC2\xA0\xC2\xA0", 2}, {"\xE3\x80\x80", 2}, {" \t\xE2\x80\xAF", 2}, {"\xC2\xA0x", 3}};
  for (const auto& [line, rows] : blanks)
    EXPECT_EQ(base::chat::splitLines(row + "\n" + line + "\n" + row + "\n").size(), rows) << line;
  // The tool call is the third message, and the detail counts messages from 1. It is reported even
  // though the second message is already a complete text answer.
  const auto reading = base::chat::readRow(
      R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"1"}]}]})");
  EXPECT_EQ(reading.detail,
            "message 3 is a tool call (\"tool_calls\") with no text \"content\"; a row trains on text turns only");
}
