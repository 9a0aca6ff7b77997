// Seeded mutations of a chat template, of a safetensors file and of a
// tokenizer's ids: whatever the bytes, the readers answer with their own error
// naming the problem, never a crash, another exception or a runaway. The seed is fixed, so a failure
// repeats; the rounds are few enough to keep the run within a few seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lm/ChatTemplate.h"
#include "lm/Safetensors.h"
#include "lm/Tokenizer.h"

namespace {

namespace fs = std::filesystem;
namespace st = lm::safetensors;

// A ChatML template with the constructs real ones use: loops, conditions,
// namespaces, filters, tests, macros, slices and string methods.
const char* const kTemplate = R"({%- macro render(m) -%}{{ m.content | trim }}{%- endmacro -%}
{%- set ns = namespace(system=none, count=0) -%}
{%- if messages[0]['role'] == 'system' -%}{%- set ns.system = messages[0]['content'] -%}{%- endif -%}
{%- for message in messages if message.role != 'system' -%}
  {%- set ns.count = ns.count + 1 -%}
  {{- '<|im_start|>' + message['role'] + '\n' -}}
  {%- if message.content is string and message.content.startswith('x') %}{{ message.content[1:] | upper }}
  {%- elif loop.last and not add_generation_prompt %}{{ render(message) ~ (ns.system or '') | tojson(indent=2) }}
  {%- else %}{{ [message.content, loop.index] | join(', ') }}{% endif -%}
  {{- '<|im_end|>\n' -}}
{%- endfor -%}
{%- if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif -%})";

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string kSyntax = "{}%#()[]|~'\"-+*/ ,.:=<>\n\\ifornotendelse";
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t(rng() % n); };
  int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t at = pick(s.size() + 1);
    switch (rng() % 5) {
      case 0:  // delete a run
        if (at < s.size()) s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        break;
      case 1:  // duplicate a slice, which nests and repeats constructs
        if (!s.empty()) {
          size_t from = pick(s.size()), n = 1 + pick(std::min<size_t>(64, s.size() - from));
          std::string slice = s.substr(from, n);
          int copies = 1 + int(rng() % 8);
          for (int c = 0; c < copies; ++c) s.insert(std::min(at, s.size()), slice);
        }
        break;
      case 2:  // a syntax byte
        s.insert(s.begin() + long(std::min(at, s.size())), kSyntax[pick(kSyntax.size())]);
        break;
      case 3:  // any byte
        if (at < s.size()) s[at] = char(rng() & 0xFF);
        break;
      default:  // cut the tail
        s.resize(at);
    }
  }
  return s;
}

// Constructs that grow a template's work without growing its text much: a
// chain of thousands of links (the parse tree as deep as the chain is long)
// and a string doubled in a loop.
std::string hostilePiece(std::mt19937& rng) {
  static const char* const kLinks[] = {".x", "|first", "~'a'", "[0]", "()", "+1", " is defined", "|trim", "['content']"};
  if (rng() % 3 == 0) {
    return "{% set ns = namespace(s='ab') %}{% for i in range(" + std::to_string(10 + rng() % 30) +
           ") %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s|length }}";
  }
  std::string chain = "{{ messages";
  const char* link = kLinks[rng() % std::size(kLinks)];
  for (int n = 50 + int(rng() % 2000); n > 0; --n) chain += link;
  return chain + " }}";
}

TEST(HostileInput, MutatedChatTemplatesFailWithTheirOwnError) {
  const lm::Conversation conversation = {
      {"system", "Be brief."}, {"user", "x hello"}, {"assistant", "hi"}, {"user", "and?"}};
  std::mt19937 rng(20261216);
  int rendered = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string source = mutate(kTemplate, rng);
    if (round % 10 == 0) source.insert(rng() % (source.size() + 1), hostilePiece(rng));
    try {
      lm::ChatTemplate t(source, "mutant");
      t.render(conversation, round % 2 == 0, "<s>", "</s>");
      ++rendered;
    } catch (const lm::TokenizerError& e) {
      ++refused;
      ASSERT_EQ(std::string(e.what()).rfind("mutant: line ", 0), 0u) << e.what() << "\nfor:\n" << source;
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what() << "\nfor:\n" << source;
    }
  }
  // Both paths were exercised, not only the parser's first error.
  EXPECT_GT(rendered, 100);
  EXPECT_GT(refused, 100);
}

// Token ids index the tokenizer's tables: ids past the tokens the file
// defines are refused, naming the file, before any table is made.
TEST(HostileInput, MutatedTokenizerIdsFailWithTheirOwnError) {
  const fs::path shipped = fs::path(CORVANE_SHIPPED_MODEL_DIR) / "tokenizer.json";
  if (!fs::exists(shipped)) GTEST_SKIP() << "no shipped tokenizer at " << shipped;
  nlohmann::json seed;
  {
    std::ifstream in(shipped);
    seed = nlohmann::json::parse(in);
  }
  const fs::path dir = fs::temp_directory_path() / ("corvane-hostile-ids-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "tokenizer.json";
  std::vector<std::string> keys;
  for (auto it = seed["model"]["vocab"].begin(); it != seed["model"]["vocab"].end(); ++it) keys.push_back(it.key());
  const size_t added = seed.value("added_tokens", nlohmann::json::array()).size();
  const int64_t idCount = int64_t(keys.size() + added);
  const int64_t kIds[] = {-1, idCount - 1, idCount, idCount + 1, 25000000, 490000000, INT32_MAX, int64_t(1) << 40};
  std::mt19937 rng(3101);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    nlohmann::json j = seed;
    for (int e = 0, edits = 1 + int(rng() % 3); e < edits; ++e) {
      int64_t id = rng() % 2 ? kIds[rng() % std::size(kIds)] : int64_t(rng() % (2 * idCount));
      if (added > 0 && rng() % 3 == 0) {
        j["added_tokens"][rng() % added]["id"] = id;
      } else {
        j["model"]["vocab"][keys[rng() % keys.size()]] = id;
      }
    }
    bool outside = false;
    auto check = [&](int64_t id) { outside |= id < 0 || id >= idCount; };
    for (const auto& [key, id] : j["model"]["vocab"].items()) check(id.get<int64_t>());
    for (const auto& token : j.value("added_tokens", nlohmann::json::array())) check(token["id"].get<int64_t>());
    std::ofstream(file, std::ios::trunc) << j.dump();
    try {
      auto t = lm::Tokenizer::fromFolder(dir);
      EXPECT_FALSE(outside) << "round " << round << ": an id outside 0 to " << idCount - 1 << " was accepted";
      EXPECT_LE(t->vocabSize(), size_t(idCount));
      ++loaded;
    } catch (const lm::TokenizerError& e) {
      ++refused;
      ASSERT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
  fs::remove_all(dir);
}

// Special tokens of tokenizer_config.json come into every rendering of a
// row: a text longer than any token is refused naming its key, and whatever
// loads renders and tokenises in time bounded by the rows, not by the file.
TEST(HostileInput, MutatedSpecialTokensAreBoundedOrRefusedNamingTheirKey) {
  const fs::path shipped = fs::path(CORVANE_SHIPPED_MODEL_DIR);
  if (!fs::exists(shipped / "tokenizer.json")) GTEST_SKIP() << "no shipped tokenizer at " << shipped;
  nlohmann::json seed;
  {
    std::ifstream in(shipped / "tokenizer_config.json");
    seed = nlohmann::json::parse(in);
  }
  const fs::path dir = fs::temp_directory_path() / ("corvane-hostile-special-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(shipped / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  const fs::path file = dir / "tokenizer_config.json";
  const lm::Conversation conversation = {{"user", "hello"}, {"assistant", "hi"}};
  const std::string kPieces[] = {"</s>", "<s>", "e", "\xE2\x82\xAC", "<unk>", "{{ eos_token }}"};
  std::mt19937 rng(4216);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    nlohmann::json j = seed;
    for (const char* key : {"bos_token", "eos_token"}) {
      if (rng() % 2) continue;
      std::string text;
      const size_t repeats = rng() % 3 == 0 ? 1 + rng() % 3 : size_t(1) << (rng() % 21);  // up to a million
      const std::string& piece = kPieces[rng() % std::size(kPieces)];
      for (size_t i = 0; i < repeats; ++i) text += piece;
      if (rng() % 4 == 0) j[key] = {{"content", text}};
      else j[key] = text;
    }
    std::ofstream(file, std::ios::trunc) << j.dump();
    try {
      auto t = lm::Tokenizer::fromFolder(dir);
      ++loaded;
      EXPECT_LE(t->bosToken().size(), 64u) << "round " << round;
      EXPECT_LE(t->eosToken().size(), 64u) << "round " << round;
      (void)t->encode(t->applyChatTemplate(conversation, false), false);
    } catch (const lm::TokenizerError& e) {
      ++refused;
      const std::string what = e.what();
      ASSERT_EQ(what.rfind(file.string() + ": field \"", 0), 0u) << what.substr(0, 300);
      EXPECT_TRUE(what.find("bos_token") != std::string::npos || what.find("eos_token") != std::string::npos)
          << what.substr(0, 300);
      EXPECT_LT(what.size(), 1000u);
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << std::string(e.what()).substr(0, 300);
    }
  }
  EXPECT_GT(loaded, 10);
  EXPECT_GT(refused, 10);
  fs::remove_all(dir);
}

TEST(HostileInput, MutatedSafetensorsFilesFailWithTheirOwnError) {
  const fs::path dir = fs::temp_directory_path() / ("corvane-hostile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  st::writeF32(dir / "seed.safetensors", {{"a", {2, 3}, values}, {"b", {6}, values}});
  std::string seed;
  {
    std::ifstream in(dir / "seed.safetensors", std::ios::binary);
    seed.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::mt19937 rng(1216);
  int opened = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = seed;
    if (round % 3 == 0) {
      bytes[size_t(rng() % 8)] = char(rng() & 0xFF);  // the header length
    } else {
      bytes = bytes.substr(0, 8) + mutate(bytes.substr(8), rng);
    }
    const fs::path file = dir / "mutant.safetensors";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    try {
      auto f = st::File::open(file);
      for (const auto& t : f->tensors()) (void)st::toFloat32(t);
      ++opened;
    } catch (const st::SafetensorsError& e) {
      ASSERT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
  }
  EXPECT_GT(opened, 0);
  fs::remove_all(dir);
}

}  // namespace
