// Messages to model input: the generation-prompt rule, the start token
// exactly once, the prefix rule the trainer depends on, and the plain-text
// fallback without a chat template.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TokenizerTestData.h"
#include "lm/Tokenizer.h"

namespace {

using lm::Conversation;
using lm::InputProcessor;
namespace td = lm::testdata;

class InputOnRealTokenizer : public ::testing::TestWithParam<std::string> {};

// The renderings the trainer compares, in its order: before and after each
// assistant turn, then the whole row. Each must be a token prefix of the next.
void expectPrefixChain(const InputProcessor& processor, const Conversation& messages) {
  std::vector<size_t> cuts;
  for (size_t j = 0; j < messages.size(); ++j) {
    if (messages[j].role != "assistant") continue;
    if (j > 0) cuts.push_back(j);
    cuts.push_back(j + 1);
  }
  if (cuts.back() != messages.size()) cuts.push_back(messages.size());
  std::vector<int32_t> previous;
  for (size_t n : cuts) {
    std::vector<int32_t> next = processor.prepare(Conversation(messages.begin(), messages.begin() + static_cast<long>(n)));
    ASSERT_GE(next.size(), previous.size()) << "rendering of " << n << " messages";
    EXPECT_TRUE(std::equal(previous.begin(), previous.end(), next.begin()))
        << "rendering of " << n << " messages does not extend the one before";
    previous = std::move(next);
  }
}

// Shorter conversations render to token prefixes of longer ones.
void expectPrefixRule(const InputProcessor& processor, const std::string& name) {
  // Qwen 3 drops the empty thinking block of an earlier answer and Llama 3's
  // template always appends an assistant header, so for them only one
  // assistant turn, the last message, keeps the rule.
  Conversation oneAnswer = {{"system", "Read receipts."}, {"user", "Milk 1.99\nTOTAL 1.99"},
                            {"assistant", "{\"total\": 1.99}"}};
  expectPrefixChain(processor, oneAnswer);
  if (name == "stories260K") {
    Conversation turns = {{"system", "You tell tales."}, {"user", "Once upon a time"}, {"assistant", "there was a cat."},
                          {"user", "And then?"}, {"assistant", "It slept. The end."}, {"user", "Thanks!"}};
    expectPrefixChain(processor, turns);
  }
}

// The generation prompt exactly when the last turn is not the assistant's,
// the start token once, and the prefix rule.
TEST_P(InputOnRealTokenizer, PreparesTheReferenceTokensAndKeepsThePrefixRule) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, GetParam());
  InputProcessor processor(tokenizer);
  const nlohmann::json& golden = td::golden(GetParam());
  int checked = 0;
  for (const auto& r : golden["renderings"]) {
    Conversation messages = td::conversation(r["messages"]);
    bool wanted = messages.back().role != "assistant";
    if (r["add_generation_prompt"].get<bool>() != wanted) continue;
    SCOPED_TRACE(r["text"].dump());
    std::string text = r["text"];
    // Templates that write the start token get none added.
    bool writesBos = golden["bos_token"].is_string() && text.rfind(golden["bos_token"].get<std::string>(), 0) == 0;
    std::vector<int32_t> ids = processor.prepare(messages);
    EXPECT_EQ(ids, td::ids(writesBos ? r["ids_no_special"] : r["ids"]));
    if (auto bos = tokenizer->bosTokenId()) {
      ASSERT_GE(ids.size(), 2u);
      EXPECT_EQ(ids[0], *bos);
      EXPECT_NE(ids[1], *bos);
    }
    ++checked;
  }
  EXPECT_GT(checked, 5);
  expectPrefixRule(processor, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Golden, InputOnRealTokenizer, ::testing::Values("qwen3", "llama3", "stories260K"),
                         [](const auto& info) { return info.param; });

// A rendering that changes the tokens of a shorter one is refused, and the
// refusal says which happened: the template wrote the earlier text otherwise,
// or the text stood and the tokenizer joined its end to what followed.
TEST(InputOnChangedTemplate, SaysWhetherTheTemplateOrTheTokensChangedTheEarlierText) {
  const td::TokenizerSource& llama = td::source("llama3");
  if (!std::filesystem::exists(llama.folder / "tokenizer.json")) GTEST_SKIP() << td::missingMessage(llama);
  const std::string turns =
      "{% for m in messages %}<|start_header_id|>{{ m.role }}<|end_header_id|>\n\n{{ m.content }}<|eot_id|>"
      "{% endfor %}{% if add_generation_prompt %}<|start_header_id|>assistant<|end_header_id|>\n\n{% endif %}";
  const struct {
    const char* name;
    std::string chatTemplate;
    std::string answer;
    std::string message;
  } cases[] = {
      {"the answer's first character joins the blank line before it", turns, "\n{\"total\": 1}",
       "the tokens of the text before the answer and of the answer merged where they meet: the model's tokenizer "
       "reads the end of that text otherwise once the answer follows it, so the answer's tokens cannot be told "
       "apart"},
      {"the template writes the earlier text otherwise", "{{ messages|length }}" + turns, "{\"total\": 1}",
       "the model chat template rewrote an earlier message"},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-merge-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(llama.folder / "tokenizer.json", dir / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
    nlohmann::json config = nlohmann::json::parse(std::ifstream(llama.folder / "tokenizer_config.json"));
    config["chat_template"] = c.chatTemplate;
    std::ofstream(dir / "tokenizer_config.json") << config.dump();
    InputProcessor processor(lm::Tokenizer::fromFolder(dir));
    try {
      processor.prepareTurns({{"user", "Milk 1.99"}, {"assistant", c.answer}});
      ADD_FAILURE() << "the row was taken";
    } catch (const lm::ChatTemplateRewriteError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::filesystem::remove_all(dir);
}

const char* const kNotice =
    "No chat template was included or provided, so converting messages to simple text format. This is not "
    "optimal for model performance, so applications should provide a chat template if none is included with "
    "the model.";

class WithoutTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    const td::TokenizerSource& stories = td::source("stories260K");
    if (!std::filesystem::exists(stories.folder / "tokenizer.json")) GTEST_SKIP() << td::missingMessage(stories);
    dir_ = std::filesystem::temp_directory_path() / ("corvane-input-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(stories.folder / "tokenizer.json", dir_ / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
    nlohmann::json config = nlohmann::json::parse(std::ifstream(stories.folder / "tokenizer_config.json"));
    config.erase("chat_template");
    std::ofstream(dir_ / "tokenizer_config.json") << config.dump();
    tokenizer_ = lm::Tokenizer::fromFolder(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<const lm::Tokenizer> tokenizer_;
};

TEST_F(WithoutTemplate, JoinsContentsAndTellsTheSinkEachTime) {
  ASSERT_EQ(tokenizer_->chatTemplate(), nullptr);
  EXPECT_THROW(tokenizer_->applyChatTemplate({{"user", "x"}}, true), lm::TokenizerError);
  InputProcessor processor(tokenizer_);
  std::vector<std::string> notices;
  processor.setNoticeSink([&](const std::string& line) { notices.push_back(line); });
  Conversation messages = {{"system", "Be brief."}, {"user", "Hello there"}, {"assistant", "Hi."}};
  std::vector<int32_t> ids = processor.prepare(messages);
  EXPECT_EQ(ids, tokenizer_->encode("Be brief.\n\nHello there\n\nHi.", true));
  EXPECT_EQ(ids.front(), 1);
  processor.prepare(messages);
  EXPECT_EQ(notices, (std::vector<std::string>{kNotice, kNotice}));
}

TEST_F(WithoutTemplate, PrintsTheNoticeToStandardOutputByDefault) {
  InputProcessor processor(tokenizer_);
  ::testing::internal::CaptureStdout();
  processor.prepare({{"user", "Hello"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kNotice) + "\n");
}

}  // namespace
