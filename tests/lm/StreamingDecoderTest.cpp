// Streaming decode hands out whole characters only, and what it hands out
// adds up to the plain decoding of the same ids.
#include <gtest/gtest.h>

#include "TokenizerTestData.h"
#include "lm/Tokenizer.h"

namespace {

using lm::StreamingDecoder;
namespace td = lm::testdata;

bool isValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

class StreamingOnRealTokenizer : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamingOnRealTokenizer, YieldsWholeCharactersAddingUpToTheDecoding) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, GetParam());
  std::vector<std::vector<int32_t>> sequences;
  for (const auto& t : td::golden(GetParam())["texts"]) sequences.push_back(td::ids(t["ids"]));
  for (const auto& r : td::golden(GetParam())["renderings"]) sequences.push_back(td::ids(r["ids"]));
  for (const auto& ids : sequences) {
    for (bool skip : {true, false}) {
      SCOPED_TRACE(tokenizer->decode(ids, false) + (skip ? " (skipping special tokens)" : ""));
      StreamingDecoder decoder(tokenizer, skip);
      std::string all;
      for (int32_t id : ids) {
        std::string piece = decoder.push(id);
        EXPECT_TRUE(isValidUtf8(piece)) << nlohmann::json::array({piece}).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos);  // no replacement character mid-stream
        all += piece;
      }
      all += decoder.finish();
      EXPECT_EQ(all, tokenizer->decode(ids, skip));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, StreamingOnRealTokenizer,
                         ::testing::Values("qwen3", "llama3", "llama2", "stories260K"),
                         [](const auto& info) { return info.param; });

TEST(StreamingDecoder, HoldsAnEmojiBackUntilItsLastByteFallbackToken) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, "stories260K");
  // The tiny vocabulary spells the emoji as four <0xNN> tokens after "▁".
  std::vector<int32_t> ids = tokenizer->encode("\xF0\x9F\x98\x80 \xE6\x97\xA5", false);
  StreamingDecoder decoder(tokenizer);
  std::vector<std::string> pieces;
  for (int32_t id : ids) pieces.push_back(decoder.push(id));
  ASSERT_GE(pieces.size(), 9u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pieces[i], "") << i;  // "▁" (the stripped leading space), 3 bytes
  EXPECT_EQ(pieces[4], "\xF0\x9F\x98\x80");
  // "▁" may still begin " ." (tidied to "."): the space waits for the first
  // byte of the CJK character, which waits for its other two.
  EXPECT_EQ(pieces[5], "");
  EXPECT_EQ(pieces[6], " ");
  EXPECT_EQ(pieces[7], "");
  EXPECT_EQ(pieces[8], "\xE6\x97\xA5");
  EXPECT_EQ(decoder.finish(), "");
}

TEST(StreamingDecoder, FinishEndsAnUnfinishedCharacterAsAReplacement) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, "stories260K");
  std::vector<int32_t> ids = tokenizer->encode("a\xF0\x9F\x98\x80", false);
  ASSERT_GE(ids.size(), 4u);
  StreamingDecoder decoder(tokenizer);
  std::string text;
  for (size_t i = 0; i + 2 < ids.size(); ++i) text += decoder.push(ids[i]);  // "a" and two of the four bytes
  EXPECT_EQ(text, "a");
  EXPECT_EQ(decoder.finish(), "\xEF\xBF\xBD");
}

TEST(StreamingDecoder, RandomTokenSequencesAddUpToTheDecoding) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, "stories260K");
  // Spaces, apostrophes, punctuation, "n" and stray bytes in random order:
  // the cases where tidying spaces or completing characters spans tokens.
  std::vector<int32_t> pool;
  for (const char* piece : {"\xE2\x96\x81", "'", ".", ",", "!", "?", "n", "t", "s", "m", "<0xE6>", "<0x97>", "<0xA5>",
                            "<0xF0>", "<0x9F>", "<0x98>", "<0x80>", "<0xFF>", "<s>", "</s>"}) {
    if (auto id = tokenizer->tokenToId(piece)) pool.push_back(*id);
  }
  ASSERT_GT(pool.size(), 15u);
  uint32_t state = 12345;
  auto random = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  for (int round = 0; round < 400; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(random() % 3 ? pool[random() % pool.size()] : 3 + random() % 509);
    for (bool skip : {true, false}) {
      StreamingDecoder decoder(tokenizer, skip);
      std::string all;
      for (int32_t id : ids) {
        std::string piece = decoder.push(id);
        ASSERT_TRUE(isValidUtf8(piece));
        all += piece;
      }
      all += decoder.finish();
      ASSERT_EQ(all, tokenizer->decode(ids, skip)) << "round " << round;
    }
  }
}

TEST(StreamingDecoder, SpaceTidyingWaitsForTheNextToken) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, "llama3");
  // Llama 3's folder asks for " ." -> "."; a space must not be handed out
  // before it is known whether punctuation follows.
  std::vector<int32_t> ids = tokenizer->encode("Hello , world . done", false);
  StreamingDecoder decoder(tokenizer);
  std::string all;
  for (int32_t id : ids) all += decoder.push(id);
  all += decoder.finish();
  EXPECT_EQ(all, "Hello, world. done");
}

}  // namespace
