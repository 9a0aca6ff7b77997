// Tokenisation of chat rows with the assistant-only mask, on the shipped
// model's real tokenizer and template, and on small template folders that
// show the failure paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TrainingFixtures.h"
#include "lm/Model.h"
#include "lm/Tokenizer.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"

namespace {
namespace fs = std::filesystem;
using namespace training::testing;
using training::NativeTrainerError;
using training::TrainingSequence;
using training::NativeTrainer::tokenSequences;

lm::ModelContext tokenizerContext(const fs::path& folder) {
  lm::ModelContext context;
  context.folder = folder;
  context.tokenizer = lm::Tokenizer::fromFolder(folder);
  context.processor = std::make_unique<lm::InputProcessor>(context.tokenizer);
  return context;
}

// A copy of the shipped tokenizer under another tokenizer_config.json.
fs::path templateFolder(const TemporaryFolder& root, const std::string& name, const nlohmann::json& config) {
  fs::path folder = root / name;
  fs::create_directories(folder);
  fs::copy_file(shippedModel() / "tokenizer.json", folder / "tokenizer.json");
  writeText(folder / "tokenizer_config.json", config.dump());
  return folder;
}

// The expected sequence of a row, written as the template's text: pieces of
// rendered text, each context or target. Tokens are those of the whole text;
// a piece's tokens are those by which its prefix's tokens grow.
struct Piece {
  std::string text;
  bool target;
};
TrainingSequence expected(const lm::Tokenizer& tokenizer, const std::vector<Piece>& pieces) {
  std::string text;
  std::vector<float> mask;
  for (const auto& piece : pieces) {
    size_t before = text.empty() ? 0 : tokenizer.encode(text).size();
    text += piece.text;
    size_t after = tokenizer.encode(text).size();
    mask.insert(mask.end(), after - before, piece.target ? 1.0f : 0.0f);
  }
  TrainingSequence sequence;
  sequence.tokens = tokenizer.encode(text);
  EXPECT_EQ(sequence.tokens.size(), mask.size());
  sequence.targetMask.assign(mask.begin() + 1, mask.end());
  return sequence;
}

class ChatTokenisation : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SHIPPED_MODEL();
    context = tokenizerContext(shippedModel());
  }
  std::vector<TrainingSequence> tokenise(const std::string& fileText, int64_t maximumLength = 128) {
    writeText(folder / "rows.jsonl", fileText);
    return tokenSequences(folder / "rows.jsonl", context, maximumLength);
  }
  std::string failure(const std::string& fileText) {
    try {
      tokenise(fileText);
    } catch (const NativeTrainerError& e) {
      EXPECT_EQ(e.errorCase(), NativeTrainerError::Case::invalidDataset);
      return e.message();
    }
    return "(no failure)";
  }
  TemporaryFolder folder;
  lm::ModelContext context;
};

// The shipped template: system "S\n", user "Q:\nU\n", assistant "A:\nR</s>\n",
// and "A:\n" as generation prompt after a non-assistant turn.
TEST_F(ChatTokenisation, OnlyAssistantTurnsAreTargets) {
  const auto& tokenizer = *context.tokenizer;
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::vector<Piece> pieces;  // empty: the row is dropped
  };
  const std::vector<Case> cases = {
      {"assistant first", {{"assistant", "Hello there."}}, {{"A:\nHello there.</s>\n", true}}},
      {"trailing user turn is context",
       {{"system", "Be brief."}, {"user", "Hi?"}, {"assistant", "Hi."}, {"user", "Bye?"}},
       {{"Be brief.\nQ:\nHi?\nA:\n", false}, {"Hi.</s>\n", true}, {"Q:\nBye?\nA:\n", false}}},
      {"two replies",
       {{"user", "One?"}, {"assistant", "Yes."}, {"user", "Two?"}, {"assistant", "No."}},
       {{"Q:\nOne?\nA:\n", false}, {"Yes.</s>\n", true}, {"Q:\nTwo?\nA:\n", false}, {"No.</s>\n", true}}},
      {"no assistant", {{"system", "Be brief."}, {"user", "Hi?"}}, {}},
      {"capital Assistant is no assistant", {{"user", "Hi?"}, {"Assistant", "Hi."}}, {}},
  };
  for (const auto& c : cases) {
    auto sequences = tokenise(chatRow(c.turns) + "\n");
    if (c.pieces.empty()) {
      EXPECT_TRUE(sequences.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sequences.size(), 1u) << c.name;
    EXPECT_EQ(sequences[0], expected(tokenizer, c.pieces)) << c.name;
  }
}

TEST_F(ChatTokenisation, CutKeepsTheFirstTokens) {
  std::string row = chatRow({{"user", "What color is the sky?"}, {"assistant", "Blue."}}) + "\n";
  auto whole = tokenise(row);
  ASSERT_EQ(whole.size(), 1u);
  auto firstTarget = static_cast<int64_t>(
      std::find(whole[0].targetMask.begin(), whole[0].targetMask.end(), 1.0f) - whole[0].targetMask.begin() + 1);
  ASSERT_GE(firstTarget, 4);

  // Cut just after the first target token: kept, with exactly one target.
  auto cut = tokenise(row, firstTarget + 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].tokens, std::vector<int32_t>(whole[0].tokens.begin(), whole[0].tokens.begin() + firstTarget + 1));
  EXPECT_EQ(cut[0].targetMask.size(), static_cast<size_t>(firstTarget));
  EXPECT_EQ(std::count(cut[0].targetMask.begin(), cut[0].targetMask.end(), 1.0f), 1);
  // Cut before the reply: no target left, the row is dropped.
  EXPECT_TRUE(tokenise(row, firstTarget).empty());
  EXPECT_TRUE(tokenise(row, 4).empty());
}

TEST_F(ChatTokenisation, RowsAreSplitAtLineBreaksButNotAtUnicodeSeparators) {
  std::string row = chatRow({{"user", "Hi?"}, {"assistant", "Hi."}});
  EXPECT_EQ(tokenise(row + "\r\n" + row + "\r" + row + "\v" + row + "\f" + row + "\n\n\n").size(), 5u);
  // U+0085, U+2028 and U+2029 may stand raw inside JSON strings.
  std::string separators = chatRow({{"user", "a\u2028b"}, {"assistant", "c\u2029d\u0085e"}});
  ASSERT_NE(separators.find("\u2028"), std::string::npos);
  EXPECT_EQ(tokenise(separators + "\n").size(), 1u);
}

TEST_F(ChatTokenisation, BadRowsFailWithTheirNumberAmongNonEmptyLines) {
  std::string good = chatRow({{"user", "Hi?"}, {"assistant", "Hi."}});
  const std::vector<std::string> bad = {
      "not json",
      R"({"rows": []})",
      R"({"messages": [{"role": "user"}]})",
      R"({"messages": "hello"})",
  };
  const std::string start = "could not tokenize training row 3 of " + (folder / "rows.jsonl").string() + ": ";
  for (const auto& line : bad) {
    std::string message = failure(good + "\n\n" + good + "\n\n\n" + line + "\n" + good + "\n");
    EXPECT_TRUE(message.starts_with(start)) << message;
    EXPECT_GT(message.size(), start.size()) << message;
  }
}

// Finding where each answer starts renders a row once per turn, so a row of
// thousands of turns is refused by name before any of it is rendered.
TEST_F(ChatTokenisation, ARowOfMoreTurnsThanARowMayHoldIsRefusedByName) {
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 0; i < 10000; ++i) turns.push_back({i % 2 ? "assistant" : "user", "t"});
  const std::string message = failure(chatRow({{"user", "Hi?"}, {"assistant", "Hi."}}) + "\n" + chatRow(turns) + "\n");
  EXPECT_EQ(message, "could not tokenize training row 2 of " + (folder / "rows.jsonl").string() +
                         ": has 10000 messages, more than the 500 a row may hold");
}

// The JSON parser reads a NUL byte as the end of its input: a row with one
// outside a string would be trained on without what follows it.
TEST_F(ChatTokenisation, RowsWithANulByteAreBad) {
  std::string good = chatRow({{"user", "Hi?"}, {"assistant", "Hi."}});
  const std::string start = "could not tokenize training row 2 of " + (folder / "rows.jsonl").string() +
                            ": the JSON is not valid: a NUL byte at column ";
  for (const std::string& tail : {std::string("\0 garbage", 9), std::string("\0{\"x\":", 6), std::string("\0", 1)}) {
    std::string message = failure(good + "\n" + good + tail + "\n");
    EXPECT_EQ(message, start + std::to_string(good.size() + 1)) << message;
  }
}

TEST_F(ChatTokenisation, MissingAndUnreadableFiles) {
  fs::path missing = folder / "none.jsonl";
  try {
    tokenSequences(missing, context, 128);
    ADD_FAILURE();
  } catch (const NativeTrainerError& e) {
    EXPECT_EQ(e.message(), "training data not found: " + missing.string());
  }
  writeText(folder / "latin1.jsonl", "{\"messages\": [{\"role\": \"assistant\", \"content\": \"caf\xe9\"}]}\n");
  EXPECT_THROW(tokenSequences(folder / "latin1.jsonl", context, 128), std::exception);
  // A folder or an endless device given as the data names the cause instead
  // of reading as an empty file (or without end).
  fs::create_directories(folder / "rows");
  for (const auto& [path, cause] : {std::pair{folder / "rows", std::string(": it is a folder, not a file")},
                                    std::pair{fs::path("/dev/zero"), std::string(": it is not a regular file")}}) {
    try {
      tokenSequences(path, context, 128);
      ADD_FAILURE() << path;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "could not read " + path.string() + cause);
    }
  }
}

TEST_F(ChatTokenisation, ARowTheTemplateRewritesIsLeftOutAsTheCheckDropsIt) {
  // Shows only the last message in full, so every longer conversation
  // rewrites what came before.
  TemporaryFolder root;
  fs::path rewriting = templateFolder(
      root, "rewriting",
      {{"chat_template",
        "{% for message in messages %}{% if loop.last %}{{ message['content'] }}{% else %}...{% endif %}\n"
        "{% endfor %}"}});
  context = tokenizerContext(rewriting);
  std::string good = chatRow({{"assistant", "Hello."}});
  std::string bad = chatRow({{"user", "Hi?"}, {"assistant", "Hello."}});
  writeText(folder / "rows.jsonl", good + "\n" + bad + "\n" + good + "\n");
  EXPECT_EQ(tokenSequences(folder / "rows.jsonl", context, 128).size(), 2u);
}

// A row longer than the model's context is left out, as the check drops it,
// not cut to the sequence length and trained.
TEST_F(ChatTokenisation, ARowPastTheModelsContextIsLeftOutAsTheCheckDropsIt) {
  auto container = lm::ModelContainer::load(shippedModel());
  container->perform([&](lm::ModelContext& loaded) {
    const int64_t modelContext = loaded.model->config().maxPositionEmbeddings;
    std::string huge;
    while (huge.size() < size_t(modelContext) * 6) huge += "once upon a time ";
    const std::string good = chatRow({{"user", "Hi?"}, {"assistant", "Hello."}});
    writeText(folder / "rows.jsonl", good + "\n" + chatRow({{"user", "Hi?"}, {"assistant", huge}}) + "\n");
    EXPECT_EQ(tokenSequences(folder / "rows.jsonl", loaded, 128).size(), 1u);
  });
}

TEST_F(ChatTokenisation, WithoutTemplateContentsAreJoinedAndANoticeIsGiven) {
  TemporaryFolder root;
  fs::path plain = templateFolder(root, "plain", {{"bos_token", "<s>"}, {"eos_token", "</s>"}, {"add_bos_token", true}});
  context = tokenizerContext(plain);
  std::vector<std::string> notices;
  context.processor->setNoticeSink([&](const std::string& line) { notices.push_back(line); });
  auto sequences = tokenise(chatRow({{"user", "Hi?"}, {"assistant", "Hello."}}) + "\n");
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0], expected(*context.tokenizer, {{"Hi?", false}, {"\n\nHello.", true}}));
  ASSERT_EQ(notices.size(), 2u);  // one per rendering
  EXPECT_TRUE(notices[0].starts_with("No chat template was included or provided")) << notices[0];
}

}  // namespace

namespace {

// Held-out rows are scored on their answer alone: the last assistant turn,
// with every turn before it, earlier replies too, as its context.
TEST_F(ChatTokenisation, HeldOutRowsAreScoredOnTheirLastAnswerAlone) {
  const auto& tokenizer = *context.tokenizer;
  writeText(folder / "held.jsonl",
            chatRow({{"user", "One?"}, {"assistant", "Which one?"}, {"user", "Two?"}, {"assistant", "No."}}) + "\n");
  auto held = training::NativeTrainer::heldOutSequences(folder / "held.jsonl", context, 128);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], expected(tokenizer, {{"Q:\nOne?\nA:\n", false},
                                          {"Which one?</s>\n", false},
                                          {"Q:\nTwo?\nA:\n", false},
                                          {"No.</s>\n", true}}));
  // Training still learns every reply.
  auto trained = tokenSequences(folder / "held.jsonl", context, 128);
  ASSERT_EQ(trained.size(), 1u);
  EXPECT_EQ(std::count(trained[0].targetMask.begin(), trained[0].targetMask.end(), 1.0f),
            std::count(held[0].targetMask.begin(), held[0].targetMask.end(), 1.0f) +
                int64_t(tokenizer.encode("Q:\nOne?\nA:\nWhich one?</s>\n").size() -
                        tokenizer.encode("Q:\nOne?\nA:\n").size()));
}

// Every row the trainer leaves out is named with why and counted by it, so
// a file of which none is left says what left each row out.
TEST_F(ChatTokenisation, RowsLeftOutAreNamedAndCountedByWhy) {
  auto container = lm::ModelContainer::load(shippedModel());
  container->perform([&](lm::ModelContext& loaded) {
    const int64_t modelContext = loaded.model->config().maxPositionEmbeddings;
    std::string huge, longInput;
    while (huge.size() < size_t(modelContext) * 6) huge += "once upon a time ";
    for (int i = 0; i < 20; ++i) longInput += "once upon a time ";
    const std::string good = chatRow({{"user", "Hi?"}, {"assistant", "Hello."}});
    writeText(folder / "rows.jsonl", good + "\n" + chatRow({{"user", "Hi?"}, {"assistant", huge}}) + "\n" +
                                         chatRow({{"user", longInput}, {"assistant", "Yes."}}) + "\n");
    training::NativeTrainer::LeftOutRows leftOut;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto sequences = tokenSequences(folder / "rows.jsonl", loaded, 24, "training row", &leftOut);
    const std::string notes = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sequences.size(), 1u);
    EXPECT_EQ(leftOut.byReason, (std::map<std::string, size_t>{{"past_context", 1}, {"answer_past_limit", 1}}));
    EXPECT_EQ(leftOut.summary(24),
              "1 longer than the model reads, 1 with an answer that starts past max_sequence_length 24");
    EXPECT_NE(notes.find("training row 3 of "), std::string::npos) << notes;
    EXPECT_NE(notes.find("is left out: it is "), std::string::npos) << notes;
    EXPECT_NE(notes.find("past the limit of 24"), std::string::npos) << notes;
  });
}

}  // namespace

namespace {

// A row is measured by its answer, the last assistant turn: a length that
// holds the first reply but not the start of the last leaves the row out
// rather than training it on the conversation before its answer, and a length
// that reaches into the last answer trains it cut.
TEST_F(ChatTokenisation, AMultiTurnRowWhoseAnswerStartsPastTheLengthIsLeftOut) {
  const auto& tokenizer = *context.tokenizer;
  const std::string row =
      chatRow({{"user", "Book a room."}, {"assistant", "Which room?"}, {"user", "Room four, at ten."},
               {"assistant", "{\"room\":\"4\",\"time\":\"10:00\"}"}}) +
      "\n";
  const int64_t answerStart =
      int64_t(tokenizer.encode("Q:\nBook a room.\nA:\nWhich room?</s>\nQ:\nRoom four, at ten.\nA:\n").size());
  const int64_t firstReplyEnd = int64_t(tokenizer.encode("Q:\nBook a room.\nA:\nWhich room?</s>\n").size());
  ASSERT_LT(firstReplyEnd + 2, answerStart);
  struct Case {
    const char* name;
    int64_t length;
    bool kept;
  };
  for (const Case& c : {Case{"the first reply fits, the answer starts past the length", answerStart - 1, false},
                        Case{"the length ends at the answer's first token", answerStart, false},
                        Case{"one answer token within the length", answerStart + 1, true}}) {
    writeText(folder / "rows.jsonl", row);
    training::NativeTrainer::LeftOutRows leftOut;
    ::testing::internal::CaptureStderr();
    auto sequences = tokenSequences(folder / "rows.jsonl", context, c.length, "training row", &leftOut);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sequences.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) EXPECT_EQ(leftOut.byReason, (std::map<std::string, size_t>{{"answer_past_limit", 1}})) << c.name;
  }
}

}  // namespace
