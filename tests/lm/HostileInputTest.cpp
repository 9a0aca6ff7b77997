// Seeded mutations of a chat template, of a safetensors file and of a
// tokenizer's ids: whatever the bytes, the readers answer with their own error
// naming the problem, never a crash, another exception or a runaway. The seed is fixed, so a failure
// repeats; the rounds are few enough to keep the run within a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "../support/FifoWatch.h"
#include "LmTestSupport.h"
#include "lm/AdapterConfiguration.h"
#include "lm/ChatTemplate.h"
#include "lm/Model.h"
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
    fs::remove(file);
    // Now and then a FIFO stands where the file belongs: refused at once.
    const bool fifo = round % 100 == 99;
    if (fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    else std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    testsupport::FifoWatch watch(file, std::chrono::seconds(fifo ? 5 : 3600));
    try {
      auto f = st::File::open(file);
      for (const auto& t : f->tensors()) (void)st::toFloat32(t);
      ASSERT_FALSE(fifo) << "round " << round << ": a FIFO opened";
      ++opened;
    } catch (const st::SafetensorsError& e) {
      ASSERT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
    ASSERT_FALSE(watch.finish()) << "round " << round << ": the reader waited on a FIFO";
  }
  EXPECT_GT(opened, 0);
  fs::remove_all(dir);
}

// Seeded mutations of an adapter folder, its configuration and its weights:
// the configuration is read as the programs read it, the model converted and
// the weights loaded. Whatever was changed, the adapter is refused with the
// library's own error naming the file, or loaded whole: every LoRA matrix of
// the converted model came from the file. A FIFO in either file's place is
// refused at once.
TEST(HostileInput, MutatedAdaptersAreRefusedOrLoadedWhole) {
  const fs::path fixture = lmtest::fixtureModel("tiny-llama");
  auto model = lm::LanguageModel::load(fixture);
  const lm::ModelConfig config = model->config();
  const fs::path dir = fs::temp_directory_path() / ("corvane-hostile-adapter-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path configFile = dir / "adapter_config.json", weightFile = dir / "adapters.safetensors";
  const std::string seedConfig = R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2.0},"num_layers":2})";
  model->convertToLora({2, 4, 2.0f});
  model->saveAdapterWeights(weightFile);
  model->unloadLora();
  std::vector<st::F32Tensor> seedTensors;
  std::vector<std::vector<float>> seedValues;
  {
    auto file = st::File::open(weightFile);
    for (const auto& t : file->tensors()) seedValues.push_back(st::toFloat32(t));
    for (size_t i = 0; i < file->tensors().size(); ++i)
      seedTensors.push_back({file->tensors()[i].name, file->tensors()[i].shape, seedValues[i]});
  }
  const std::vector<std::string> hostileValues = {"0", "1", "3", "4", "99", "-1", "1e7", "1e6", "0.5", "\"2\"", "null",
                                                  "[]", "[\"self_attn.k_proj\"]", "[\"self_attn.q_proj\",\"mlp.up_proj\"]",
                                                  "[\"lm_head\"]", "\"dora\"", "\"lora\""};
  const std::vector<std::string> keys = {"num_layers", "rank", "scale", "keys", "fine_tune_type"};
  const std::vector<float> stray(48, 1.0f);
  std::mt19937 rng(4242);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    nlohmann::json text = nlohmann::json::parse(seedConfig);
    std::string configText;
    if (rng() % 4 == 0) {
      configText = mutate(seedConfig, rng);
    } else {
      for (int e = 0, edits = int(rng() % 3); e < edits; ++e) {
        const std::string& key = keys[rng() % keys.size()];
        nlohmann::json value = nlohmann::json::parse(hostileValues[rng() % hostileValues.size()]);
        if (key == "rank" || key == "scale" || key == "keys") text["lora_parameters"][key] = value;
        else text[key] = value;
      }
      configText = text.dump();
    }
    std::vector<st::F32Tensor> tensors = seedTensors;
    switch (rng() % 6) {
      case 0:  // one tensor fewer
        tensors.erase(tensors.begin() + long(rng() % tensors.size()));
        break;
      case 1:  // none
        tensors.clear();
        break;
      case 2:  // a base weight among them
        tensors.push_back({"model.norm.weight", {48}, stray});
        break;
      case 3:  // a shape the layer does not have
      {
        auto& t = tensors[rng() % tensors.size()];
        t.shape = {int64_t(t.values.size())};
      }
        break;
      default:  // as trained
        break;
    }
    fs::remove(configFile);
    fs::remove(weightFile);
    const int fifo = round % 50 == 49 ? 1 + int(rng() % 2) : 0;  // 1: the configuration, 2: the weights
    if (fifo == 1) ASSERT_EQ(::mkfifo(configFile.c_str(), 0644), 0);
    else std::ofstream(configFile, std::ios::trunc) << configText;
    if (fifo == 2) ASSERT_EQ(::mkfifo(weightFile.c_str(), 0644), 0);
    else st::writeF32(weightFile, tensors);
    testsupport::FifoWatch watch(fifo == 1 ? configFile : weightFile, std::chrono::seconds(fifo ? 5 : 3600));
    try {
      const lm::LoraConfiguration lora = lm::readAdapterConfiguration(configFile, config);
      model->convertToLora(lora);
      model->loadAdapterWeights(weightFile);
      ASSERT_EQ(fifo, 0) << "round " << round << ": a FIFO was used as an adapter file";
      std::vector<std::string> names;
      const auto weights = st::File::open(weightFile);
      for (const auto& t : weights->tensors()) names.push_back(t.name);
      std::sort(names.begin(), names.end());
      ASSERT_EQ(names, model->trainableParameterNames()) << "round " << round << ": " << configText;
      ++loaded;
    } catch (const lm::ModelError& e) {
      const std::string message = e.what();
      const bool named = message.find(configFile.string()) != std::string::npos ||
                         message.find(weightFile.string()) != std::string::npos ||
                         message.rfind("adapter type '", 0) == 0;
      ASSERT_TRUE(named) << "round " << round << ": " << message << "\nfor: " << configText;
      ++refused;
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what() << "\nfor: " << configText;
    }
    ASSERT_FALSE(watch.finish()) << "round " << round << ": the reader waited on a FIFO";
    model->unloadLora();
  }
  EXPECT_GT(loaded, 10);
  EXPECT_GT(refused, 100);
  fs::remove_all(dir);
}

}  // namespace
