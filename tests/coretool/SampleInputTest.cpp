// The input the export's check asks the packaged model: the first held-out
// input whose prompt the model reads with room to answer, else the first
// training input that fits; a long first row never stops the check.
#include <gtest/gtest.h>

#include "ToolHarness.h"
#include "coretool/SampleInput.h"
#include "coretool/Validation.h"

using namespace harness;

namespace {

std::string row(const std::string& system, const std::string& user) {
  json messages = json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", user}});
  messages.push_back({{"role", "assistant"}, {"content", "{}"}});
  return json{{"messages", messages}}.dump() + "\n";
}

}  // namespace

TEST(SampleInput, TheFirstInputThatFitsIsTakenHeldOutRowsFirst) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  coretool::TokenCounter counter(model);
  const std::string instruction = "Receipt to JSON.";
  const std::string shortInput = "Cafe\nTOTAL 3.50";
  const std::string longInput = std::string(400, 'x') + " TOTAL 9.99";
  coretool::SamplePrompt wide{&counter, std::nullopt, instruction};
  size_t shortTokens = 0, longTokens = 0;
  ASSERT_TRUE(coretool::sampleInputFits(wide, shortInput, &shortTokens));
  ASSERT_TRUE(coretool::sampleInputFits(wide, longInput, &longTokens));
  ASSERT_LT(shortTokens, longTokens);
  // A context between the two lengths: the short prompt fits, the long one
  // does not; a prompt that fills the context leaves no room to answer.
  const coretool::SamplePrompt prompt{&counter, int64_t(longTokens), instruction};
  EXPECT_TRUE(coretool::sampleInputFits(prompt, shortInput));
  EXPECT_FALSE(coretool::sampleInputFits(prompt, longInput));

  const fs::path heldOut = tmp.path / "eval.jsonl", training = tmp.path / "train.jsonl";
  struct Case {
    const char* what;
    std::string heldOutRows, trainingRows;
    std::optional<std::pair<fs::path, int>> chosen;  // file and line
  };
  const std::vector<Case> cases = {
      {"a long first held-out row", row(instruction, longInput) + "not json\n" + row(instruction, shortInput + " A"),
       row(instruction, shortInput + " B"), std::pair{heldOut, 3}},
      {"no held-out row fits", row(instruction, longInput), row(instruction, longInput) + row(instruction, shortInput),
       std::pair{training, 2}},
      {"the first row fits", row(instruction, shortInput), row(instruction, shortInput), std::pair{heldOut, 1}},
      {"no row fits", row(instruction, longInput), row(instruction, longInput), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(heldOut, c.heldOutRows);
    writeText(training, c.trainingRows);
    size_t shortest = 0;
    const auto sample = coretool::firstFittingInput({tmp.path / "valid.jsonl", heldOut, training}, prompt, &shortest);
    ASSERT_EQ(sample.has_value(), c.chosen.has_value());
    if (!sample) {
      EXPECT_EQ(shortest, longTokens);
      continue;
    }
    EXPECT_EQ(sample->file, c.chosen->first);
    EXPECT_EQ(sample->line, c.chosen->second);
    EXPECT_TRUE(coretool::sampleInputFits(prompt, sample->text));
  }
}

// The input leaves room for a whole answer: the longest answer of the
// training rows, in the model's tokens, fits after its prompt, or the input
// is passed over for one that leaves that room.
TEST(SampleInput, TheInputLeavesRoomForTheLongestAnswerOfTheTrainingRows) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  coretool::TokenCounter counter(model);
  auto answered = [](const std::string& answer) {
    json messages = json::array({{{"role", "user"}, {"content", "Cafe TOTAL 3.50"}},
                                 {{"role", "assistant"}, {"content", answer}}});
    return json{{"messages", messages}}.dump() + "\n";
  };
  const std::string longAnswer = "{\"merchant\": \"" + std::string(300, 'm') + "\", \"total\": 3.5}";
  const auto shortRows = coretool::readChatRows(answered("{\"total\": 3.5}"));
  const auto rows = coretool::readChatRows(answered("{\"total\": 3.5}") + answered(longAnswer) + "not json\n");
  const size_t shortest = coretool::longestAnswerTokens(counter, shortRows);
  const size_t longest = coretool::longestAnswerTokens(counter, rows);
  EXPECT_GT(shortest, 1u);
  EXPECT_GT(longest, shortest + 50) << "the long answer's tokens are counted";

  const std::string input = "Cafe\nTOTAL 3.50";
  size_t promptTokens = 0;
  ASSERT_TRUE(coretool::sampleInputFits({&counter, std::nullopt, ""}, input, &promptTokens));
  const int64_t context = int64_t(promptTokens + longest);
  EXPECT_TRUE(coretool::sampleInputFits({&counter, context, "", longest}, input));
  EXPECT_FALSE(coretool::sampleInputFits({&counter, context - 1, "", longest}, input))
      << "a prompt that leaves less than the longest answer would have it cut";
  EXPECT_TRUE(coretool::sampleInputFits({&counter, context - 1, "", shortest}, input));
}

// A row of several exchanges is asked as it was trained: after the turns
// before its question, and measured with them, so the packaged model of a
// multi-turn task answers the row's question in its conversation.
TEST(SampleInput, ARowOfSeveralExchangesIsAskedAfterItsConversation) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  coretool::TokenCounter counter(model);
  auto chat = [](const std::vector<std::pair<std::string, std::string>>& turns) {
    json messages = json::array();
    for (const auto& [role, content] : turns) messages.push_back({{"role", role}, {"content", content}});
    return json{{"messages", messages}}.dump() + "\n";
  };
  const std::string longTurn = "Book a room for " + std::string(400, 'x');
  size_t bareTokens = 0, longTokens = 0;
  ASSERT_TRUE(coretool::sampleInputFits({&counter, std::nullopt, ""}, "yes video", &bareTokens));
  ASSERT_TRUE(coretool::sampleInputFits({&counter, std::nullopt, ""}, longTurn, &longTokens));
  // Room for the bare question, not for one after a long conversation.
  const coretool::SamplePrompt prompt{&counter, int64_t(longTokens), ""};
  const lm::Conversation booking = {{"user", "3 of us, 30 min"}, {"assistant", "Which room, and at what time?"}};
  struct Case {
    const char* what;
    std::string rows;
    int line;
    std::string question;
    lm::Conversation earlier;
  };
  const std::vector<Case> cases = {
      {"one exchange", chat({{"user", "Cafe TOTAL 3.50"}, {"assistant", "{}"}}), 1, "Cafe TOTAL 3.50", {}},
      {"two exchanges",
       chat({{"system", "Bookings to JSON."},
             {"user", "3 of us, 30 min"},
             {"assistant", "Which room, and at what time?"},
             {"user", "yes video"},
             {"assistant", "{\"people\": 3}"}}),
       1, "yes video", booking},
      {"a long conversation before a short question",
       chat({{"user", longTurn}, {"assistant", "Which room?"}, {"user", "yes video"}, {"assistant", "{}"}}) +
           chat({{"user", "3 of us, 30 min"},
                 {"assistant", "Which room, and at what time?"},
                 {"user", "yes video"},
                 {"assistant", "{}"}}),
       2, "yes video", booking},
  };
  const fs::path file = tmp.path / "eval.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(file, c.rows);
    const auto sample = coretool::firstFittingInput({file}, prompt);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->line, c.line);
    EXPECT_EQ(sample->text, c.question);
    EXPECT_EQ(sample->earlier, c.earlier);
  }
}
