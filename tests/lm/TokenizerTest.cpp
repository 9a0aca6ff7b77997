// The tokenizer against the reference ids of four real tokenizers, and on
// small hand-made tokenizer.json files for the rules and the error messages.
#include <gtest/gtest.h>

#include "base/Utf8.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TokenizerTestData.h"
#include "lm/Tokenizer.h"

namespace {

using lm::Tokenizer;
using lm::TokenizerError;
namespace td = lm::testdata;
namespace fs = std::filesystem;

// The parameter names a tokenizer, and the same name picks its golden data, so a name added to the
// list below needs both.
class RealTokenizer : public ::testing::TestWithParam<std::string> {};

// The first loop checks encoding in both modes, the next the chat renderings, the third decoding
// in both modes, and the last the bytes of single tokens. SCOPED_TRACE prints the text as JSON, so
// that a failure shows control characters in escaped form.
TEST_P(RealTokenizer, EncodesDecodesAndSpellsTokensAsTheReference) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, GetParam());
  for (const auto& t : td::golden(GetParam())["texts"]) {
    const std::string text = t["text"];
    SCOPED_TRACE(nlohmann::json(text).dump());
    EXPECT_EQ(tokenizer->encode(text, true), td::ids(t["ids"]));
    EXPECT_EQ(tokenizer->encode(text, false), td::ids(t["ids_no_special"]));
  }
  // Renderings carry the special tokens of the chat format inside the text.
  for (const auto& r : td::golden(GetParam())["renderings"]) {
    SCOPED_TRACE(r["text"].dump());
    // The false only leaves out the tokens that encoding would add around the text. Special tokens
    // spelled inside the text are still matched, as the case "<s>a" of the small tokenizer below
    // shows with {1, 2}.
    EXPECT_EQ(tokenizer->encode(r["text"].get<std::string>(), false), td::ids(r["ids_no_special"]));
  }

  for (const auto& t : td::golden(GetParam())["texts"]) {
    const std::string text = t["text"];
    SCOPED_TRACE(nlohmann::json(text).dump());
    std::vector<int32_t> ids = td::ids(t["ids"]);
    EXPECT_EQ(tokenizer->decode(ids, false), t["decoded"].get<std::string>());
    EXPECT_EQ(tokenizer->decode(ids, true), t["decoded_skip_special"].get<std::string>());
    // The way back to the text is asked for only where the reference decoding gives the text back
    // too. Where decoding changes spaces by design, equality could not hold.
    if (t["decoded_skip_special"] == text) {
      EXPECT_EQ(tokenizer->decode(tokenizer->encode(text, false)), text);
    }
  }

  // tokenBytes, which constrained decoding builds its masks from.
  for (const auto& t : td::golden(GetParam())["texts"]) {
    const std::string text = t["text"];
    SCOPED_TRACE(nlohmann::json(text).dump());
    std::string bytes;
    for (int32_t id : td::ids(t["ids"])) {
      // A special token has no bytes of its own. Appending it below therefore adds nothing, and
      // the sum stays comparable to the decoding that skips special tokens.
      if (tokenizer->isSpecial(id)) {
        EXPECT_EQ(tokenizer->tokenBytes(id), "");
      }
      bytes += tokenizer->tokenBytes(id);
    }
    // Decoding may strip the one leading space SentencePiece adds and tidy
    // spaces before punctuation; the token bytes are the text before that.
    std::string decoded = tokenizer->decode(td::ids(t["ids"]), true);
    // The llama3 and stories260K tokenizers tidy spaces while decoding: "Hello , world" becomes
    // "Hello, world", but the token bytes keep the space before the comma. An exact comparison
    // holds only for the two tokenizers named here.
    if (GetParam() == "qwen3" || GetParam() == "llama2") {
      EXPECT_TRUE(bytes == decoded || bytes == " " + decoded) << nlohmann::json(bytes).dump();
    }
  }
}

// GoogleTest builds each test's name from the parameter, so a name may hold only letters, digits
// and underscores and must not occur twice.
INSTANTIATE_TEST_SUITE_P(Golden, RealTokenizer, ::testing::Values("qwen3", "llama3", "llama2", "stories260K"),
                         [](const auto& info) { return info.param; });

TEST(TokenizerSpecialTokens, StoriesTokenizerKnowsItsStartAndEnd) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, "stories260K");
  EXPECT_EQ(tokenizer->bosToken(), "<s>");
  EXPECT_EQ(tokenizer->eosToken(), "</s>");
  EXPECT_EQ(tokenizer->bosTokenId(), 1);
  EXPECT_EQ(tokenizer->eosTokenId(), 2);
  EXPECT_EQ(tokenizer->unkTokenId(), 0);
  EXPECT_EQ(tokenizer->specialPrefix(), std::vector<int32_t>{1});
  EXPECT_TRUE(tokenizer->specialSuffix().empty());
  // StreamingDecoderTest.cpp draws random ids as 3 + random() % 509, which is 3 to 511, and so
  // rests on this size.
  EXPECT_EQ(tokenizer->vocabSize(), 512u);
  EXPECT_TRUE(tokenizer->isSpecial(2));
  // A byte token stands for the one byte it names, here 10, and not for the six characters of its
  // spelling.
  EXPECT_EQ(tokenizer->tokenBytes(*tokenizer->tokenToId("<0x0A>")), "\n");
  EXPECT_EQ(tokenizer->idToToken(1), "<s>");
  EXPECT_EQ(tokenizer->idToToken(100000), std::nullopt);
  ASSERT_NE(tokenizer->chatTemplate(), nullptr);
}

TEST(TokenizerSpecialTokens, QwenHasNoStartTokenAndEndsTurnsWithImEnd) {
  LOAD_TOKENIZER_OR_SKIP(tokenizer, "qwen3");
  EXPECT_EQ(tokenizer->bosToken(), "");
  // A missing token shows in two ways: its text is an empty string, while its id is nullopt. Code
  // that needs to know whether there is a start token can ask the id, as no number stands for
  // "none".
  EXPECT_EQ(tokenizer->bosTokenId(), std::nullopt);
  EXPECT_EQ(tokenizer->unkTokenId(), std::nullopt);
  EXPECT_EQ(tokenizer->eosTokenId(), tokenizer->tokenToId("<|im_end|>"));
  EXPECT_TRUE(tokenizer->specialPrefix().empty());
  // <think> is an added token but not a special one: it stays in decoded text.
  int32_t think = *tokenizer->tokenToId("<think>");
  // Not being special is what gives <think> bytes below; a special token's bytes would be empty.
  EXPECT_FALSE(tokenizer->isSpecial(think));
  EXPECT_EQ(tokenizer->tokenBytes(think), "<think>");
  // Byte-level vocabularies spell each byte as a printable character. The space, 0x20, is written
  // as U+0120, in UTF-8 C4 A0, and tokenBytes turns it back into the space.
  EXPECT_EQ(tokenizer->tokenBytes(*tokenizer->tokenToId("\xC4\xA0hello")), " hello");  // "Ġhello"
}

// A small SentencePiece-style tokenizer written by the test.
nlohmann::json tinyTokenizer() {
  // The tests lean on this layout. Cases below address merges and added tokens by position, such
  // as /model/merges/1 and /added_tokens/2/id, and expect ids by number, so reordering entries
  // breaks them. The normalizer only replaces spaces and adds none in front, so a leading "ab" is
  // id 6 and not 7. <unk> and <s> stand in both the vocabulary and the added tokens and count
  // twice in the 12 tokens that the range errors speak of.
  return nlohmann::json::parse(R"({
    "version": "1.0",
    "added_tokens": [
      {"id": 0, "content": "<unk>", "special": true, "normalized": false},
      {"id": 1, "content": "<s>", "special": true, "normalized": false},
      {"id": 9, "content": "[X]", "special": false, "normalized": false, "lstrip": true},
      {"id": 10, "content": "[Y]", "special": false, "normalized": false, "rstrip": true, "single_word": true}
    ],
    "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
    "pre_tokenizer": null,
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
    "decoder": {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
    "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": true, "byte_fallback": false,
      "vocab": {"<unk>": 0, "<s>": 1, "a": 2, "b": 3, "\u2581": 4, "\u2581a": 5, "ab": 6, "\u2581ab": 7},
      "merges": ["\u2581 a", "a b", "\u2581a b"]}
  })");
}

class TokenizerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart that run side by side in several
    // processes.
    dir_ = fs::temp_directory_path() / ("corvane-tokenizer-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder of the same name behind; a leftover
    // tokenizer_config.json would change what the loader sees.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the loader reads it. Writing a name again replaces the old content.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};

TEST_F(TokenizerFolder, AppliesMergesUnknownsAndAddedTokenRules) {
  for (bool pairMerges : {false, true}) {
    nlohmann::json j = tinyTokenizer();
    if (pairMerges) {
      // The newer file form: each merge a pair of tokens.
      nlohmann::json pairs = nlohmann::json::array();
      // The first space separates the two halves. It can't belong to a token here, since the
      // vocabulary spells spaces as "▁": "▁a b" becomes ["▁a", "b"].
      for (const std::string m : j["model"]["merges"]) {
        pairs.push_back({m.substr(0, m.find(' ')), m.substr(m.find(' ') + 1)});
      }
      j["model"]["merges"] = pairs;
    }
    write("tokenizer.json", j.dump());
    auto t = Tokenizer::fromFolder(dir_);
    struct Case {
      std::string text;
      std::vector<int32_t> ids;
    };
    // "ab ab" is normalized to "ab▁ab". The merges turn a, b, ▁, a, b into a, b, ▁a, b, then ab,
    // ▁a, b, then ab, ▁ab, which is {6, 7}. Taking "a b" first would leave ▁ and ab, which no
    // merge joins, and give {6, 4, 6}. In "a[Y]b" the three characters of [Y] are each unknown and
    // fuse into the single 0.
    const Case cases[] = {
        {"ab ab", {6, 7}},       // merges by rank: "▁ a" first, then "a b", then "▁a b"
        {"axxb", {2, 0, 3}},     // unknown characters fuse into one <unk>
        {"a  [X]b", {2, 9, 3}},  // lstrip: the spaces before [X] belong to it
        {"a [Y] b", {2, 4, 10, 3}},  // rstrip: the space after [Y] belongs to it
        {"a[Y]b", {2, 0, 3}},    // single_word: [Y] inside a word is plain text
        {"<s>a", {1, 2}},        // special tokens are matched in text
        {"", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + (pairMerges ? " (pair merges)" : " (string merges)"));
      EXPECT_EQ(t->encode(c.text, false), c.ids);
      // The start token is added whatever the text holds: empty text gives {1}, and "<s>a" gives
      // {1, 1, 2}, without dropping the second one.
      std::vector<int32_t> withStart = {1};
      withStart.insert(withStart.end(), c.ids.begin(), c.ids.end());
      EXPECT_EQ(t->encode(c.text, true), withStart);
    }
    // [X] is an added token but not special, so it stays even when special tokens are skipped,
    // whereas <s> goes. The spaces that lstrip took while encoding don't come back.
    EXPECT_EQ(t->decode(std::vector<int32_t>{6, 7, 9, 1}, true), "ab ab[X]");
    EXPECT_EQ(t->decode(std::vector<int32_t>{6, 7, 9, 1}, false), "ab ab[X]<s>");
    EXPECT_EQ(t->decode(std::vector<int32_t>{6, 12345, -1, 3}), "abb");  // ids without a token are skipped
  }
}

TEST_F(TokenizerFolder, InvalidUtf8IsEncodedAsReplacementCharacters) {
  write("tokenizer.json", tinyTokenizer().dump());
  auto t = Tokenizer::fromFolder(dir_);
  // 0xFF can't start a UTF-8 sequence, and 0xC3 announces a second byte that the end of the text
  // cuts off. The expected side spells one replacement character, EF BF BD, for each.
  EXPECT_EQ(t->encode("a\xFF\xC3", false), t->encode("a\xEF\xBF\xBD\xEF\xBF\xBD", false));
}

TEST_F(TokenizerFolder, BadFilesFailNamingTheFileAndField) {
  struct Case {
    std::string what;
    // Each change gets both documents, so one table covers errors in either file; a case leaves
    // the document it doesn't need alone.
    std::function<void(nlohmann::json& tokenizer, nlohmann::json& config)> change;
    std::string file;  // "tokenizer.json" or "tokenizer_config.json"
    std::string expected;
  };
  // The returned function runs long after set has returned, so it captures the pointer and the
  // value by copy. Assigning through the pointer overwrites a field or creates it.
  auto set = [](const std::string& pointer, nlohmann::json value) {
    return [pointer, value](nlohmann::json& j, nlohmann::json&) { j[nlohmann::json::json_pointer(pointer)] = value; };
  };
  // The expected texts are matched as parts of the message. Some stop after the field's name,
  // which leaves the rest of the wording free to change.
  const std::vector<Case> cases = {
      {"model missing", [](nlohmann::json& j, nlohmann::json&) { j.erase("model"); }, "tokenizer.json",
       "field \"model\": missing"},
      {"unsupported model", set("/model/type", "Unigram"), "tokenizer.json", "field \"model.type\""},
      {"merge without space", set("/model/merges/1", "ab"), "tokenizer.json", "field \"model.merges[1]\""},
      {"merge of unknown token", set("/model/merges/0", nlohmann::json::array({"q", "a"})), "tokenizer.json",
       "field \"model.merges[0]\": merge of \"q\" and \"a\""},
      {"merge of one token", set("/model/merges/2", nlohmann::json::array({"a"})), "tokenizer.json",
       "field \"model.merges[2]\": expected \"a b\" or [\"a\", \"b\"]"},
      {"id not a number", set("/model/vocab/a", "two"), "tokenizer.json", "field \"model.vocab.a\""},
      {"vocabulary not an object", set("/model/vocab", nlohmann::json::array({"a"})), "tokenizer.json",
       "field \"model.vocab\": expected an object"},
      // Ids index tables as long as the highest one: 8 vocabulary entries and
      // 4 added tokens leave room for ids 0 to 11.
      {"id far past the vocabulary", set("/model/vocab/b", 490000000), "tokenizer.json",
       "field \"model.vocab.b\": the token \"b\" has the id 490000000, outside the ids 0 to 11 of the file's 12 tokens"},
      {"id just past the vocabulary", set("/model/vocab/b", 12), "tokenizer.json",
       "field \"model.vocab.b\": the token \"b\" has the id 12"},
      {"added token id far past the vocabulary", set("/added_tokens/2/id", 25000000), "tokenizer.json",
       "field \"added_tokens[2].id\": the token \"[X]\" has the id 25000000, outside the ids 0 to 11"},
      {"unsupported pre-tokenizer", set("/pre_tokenizer", {{"type", "Whitespace"}}), "tokenizer.json",
       "field \"pre_tokenizer.type\": unsupported pre-tokenizer \"Whitespace\""},
      {"bad regex",
       set("/pre_tokenizer", nlohmann::json::parse(R"({"type": "Sequence", "pretokenizers": [
          {"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated"}]})")),
       "tokenizer.json", "field \"pre_tokenizer.pretokenizers[0].pattern\": regular expression does not compile"},
      {"added token without content", [](nlohmann::json& j, nlohmann::json&) { j["added_tokens"][0].erase("content"); },
       "tokenizer.json", "field \"added_tokens[0].content\": missing"},
      {"unsupported decoder", set("/decoder", {{"type", "CTC"}}), "tokenizer.json", "field \"decoder.type\""},
      {"unsupported normalizer", set("/normalizer", {{"type", "Precompiled"}}), "tokenizer.json",
       "field \"normalizer.type\""},
      {"undefined special token", set("/post_processor/special_tokens", nlohmann::json::object()),
       "tokenizer.json", "field \"post_processor.special_tokens\": \"<s>\" is used but not defined"},
      {"template syntax error", [](nlohmann::json&, nlohmann::json& c) { c["chat_template"] = "ok\n{% for %}"; },
       "tokenizer_config.json", "line 2, column 8: expected a loop variable"},
      {"start token that is not a token",
       [](nlohmann::json&, nlohmann::json& c) {
         // Both fields are needed: the flag asks for a start token, and the name given has no id.
         // The message names the flag, not bos_token.
         c["add_bos_token"] = true;
         c["bos_token"] = "<nope>";
       },
       "tokenizer_config.json", "field \"add_bos_token\""},
      {"token field of the wrong type", [](nlohmann::json&, nlohmann::json& c) { c["eos_token"] = 5; },
       "tokenizer_config.json", "field \"eos_token\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh documents for each case keep one case's damage out of the next, and both files are
    // written again each time.
    nlohmann::json tokenizer = tinyTokenizer(), config = {{"bos_token", "<s>"}};
    c.change(tokenizer, config);
    write("tokenizer.json", tokenizer.dump());
    write("tokenizer_config.json", config.dump());
    // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still run.
    try {
      Tokenizer::fromFolder(dir_);
      ADD_FAILURE() << "no error";
    } catch (const TokenizerError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find((dir_ / c.file).string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}

TEST_F(TokenizerFolder, UnreadableFilesFailNamingTheFile) {
  // The inner handler checks the message and the outer macro checks that an error of this type
  // came at all.
  EXPECT_THROW(
      {
        try {
          Tokenizer::fromFolder(dir_);
        } catch (const TokenizerError& e) {
          EXPECT_EQ(std::string(e.what()), (dir_ / "tokenizer.json").string() +
                                               ": there is no such file; a model folder needs its tokenizer.json");
          // Without passing the error on, EXPECT_THROW would see a statement that threw nothing.
          throw;
        }
      },
      TokenizerError);
  // A folder where the file belongs is named as one, not as a missing file.
  std::filesystem::create_directory(dir_ / "tokenizer.json");
  try {
    Tokenizer::fromFolder(dir_);
    ADD_FAILURE() << "no error";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), "could not read " + (dir_ / "tokenizer.json").string() + ": it is a folder, not a file");
  }
  // The folder has to go first, as a file stream can't open a folder for writing and the next
  // write would leave nothing behind.
  std::filesystem::remove(dir_ / "tokenizer.json");
  // The text is 10 characters long, so the column 11 in the message is the place just past its
  // end.
  write("tokenizer.json", "{\"model\": ");
  try {
    Tokenizer::fromFolder(dir_);
    ADD_FAILURE() << "no error";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), (dir_ / "tokenizer.json").string() +
                                         ": not valid JSON at line 1, column 11, in \"model\": the text ends before "
                                         "the JSON does: the file is cut short or a closing quote is missing");
  }
  // With a valid tokenizer.json back in place, the configuration is the only broken file.
  write("tokenizer.json", tinyTokenizer().dump());
  write("tokenizer_config.json", "[1,");
  try {
    Tokenizer::fromFolder(dir_);
    ADD_FAILURE() << "no error";
  } catch (const TokenizerError& e) {
    EXPECT_NE(std::string(e.what()).find((dir_ / "tokenizer_config.json").string() + ": not valid JSON"),
              std::string::npos)
        << e.what();
  }
  // A byte that is not UTF-8: the message names the file and is itself
  // well-formed, so it can be written into JSON reports.
  for (const char* file : {"tokenizer_config.json", "tokenizer.json"}) {
    SCOPED_TRACE(file);
    // Both files are made valid first, and then the one under test is overwritten, so the error
    // can only be about that one.
    write("tokenizer.json", tinyTokenizer().dump());
    write("tokenizer_config.json", "{}");
    write(file, "{\"bos_token\": \"\xff\xfe\"}");
    try {
      Tokenizer::fromFolder(dir_);
      ADD_FAILURE() << "no error";
    } catch (const TokenizerError& e) {
      std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the file's path. The column is left open.
      EXPECT_EQ(message.rfind((dir_ / file).string() + ": not valid JSON at line 1, column ", 0), 0u) << message;
      EXPECT_NE(message.find("in \"bos_token\": a text value holds bytes that are not UTF-8"), std::string::npos) << message;
      EXPECT_TRUE(base::isValidUtf8(message)) << message;
      // The JSON library's own exception texts carry this marker; the message has to be the
      // tokenizer's wording instead.
      EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    }
  }
}

// Special tokens and the chat template come from tokenizer_config.json:
// something there that is no file fails the load naming it, never reads as
// a tokenizer without them.
TEST_F(TokenizerFolder, ATokenizerConfigThatIsNoFileFailsNamingIt) {
  write("tokenizer.json", tinyTokenizer().dump());
  const fs::path config = dir_ / "tokenizer_config.json";
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a dangling link");
    // This removes the link itself and not what it points to, and does nothing on the first pass,
    // when there is no configuration yet.
    fs::remove_all(config);
    // A plain existence check follows links and reports a dangling one as absent. It would then
    // pass for a folder without a configuration, which loads without complaint, as the last line
    // shows.
    if (folder) fs::create_directory(config);
    else fs::create_symlink(dir_ / "gone.json", config);
    try {
      Tokenizer::fromFolder(dir_);
      ADD_FAILURE() << "loaded without its configuration";
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(config.string()), std::string::npos) << e.what();
    }
  }
  // The counterpart: with nothing at all under that name the load succeeds, so the configuration
  // is optional and only something unusable in its place is an error.
  fs::remove_all(config);
  EXPECT_NO_THROW(Tokenizer::fromFolder(dir_));
}

}  // namespace
