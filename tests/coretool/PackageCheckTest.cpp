// corvane-package-check on a damaged adapter: the failure names the file and
// the field in our own words, never the JSON library's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../support/FifoWatch.h"
#include "ToolHarness.h"

using namespace harness;

namespace {

// Characters of the receipt sentence below that make a prompt of 507 tokens
// of the fixture's tokenizer under its chat template.
constexpr size_t kNearlyFullInput = 735;

Result check(const fs::path& model, const fs::path& adapter, const std::string& maxTokens = "4",
             const std::string& input = "Total?") {
  Result r;
  auto child = coretool::runChild({CORVANE_PACKAGE_CHECK, model.string(), adapter.string(), maxTokens, "", input},
                                  [&](std::string_view line) { r.out += std::string(line) + "\n"; },
                                  [&](std::string_view line) { r.err += std::string(line) + "\n"; });
  r.exited = child.exited;
  r.status = child.status;
  return r;
}

void expectOwnWords(const std::string& text) {
  for (const char* prefix : {"json.exception", "std::", "filesystem error", "c10::", "parse error"})
    EXPECT_EQ(text.find(prefix), std::string::npos) << text;
}

// A safetensors file of F32 tensors, written here because this program does
// not link the tensor library.
struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  float fill;
};

void writeSafetensors(const fs::path& file, const std::vector<Tensor>& tensors) {
  json header = json::object();
  std::string data;
  for (const auto& t : tensors) {
    int64_t count = 1;
    for (int64_t d : t.shape) count *= d;
    const size_t begin = data.size();
    for (int64_t i = 0; i < count; ++i) {
      char bytes[4];
      std::memcpy(bytes, &t.fill, 4);
      data.append(bytes, 4);
    }
    header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string length(8, '\0');
  const uint64_t n = text.size();
  std::memcpy(length.data(), &n, 8);
  writeText(file, length + text + data);
}

// The LoRA matrices of q_proj and v_proj in the last `layers` layers of the
// model whose config.json is given, named as the trainer saves them.
std::vector<Tensor> loraTensors(const json& config, int64_t layers, int64_t rank, float fill = 0.01f) {
  const int64_t hidden = config["hidden_size"], heads = config["num_attention_heads"];
  const int64_t kvHeads = config.value("num_key_value_heads", heads);
  const int64_t headDim = config.value("head_dim", hidden / heads);
  const int64_t count = config["num_hidden_layers"];
  std::vector<Tensor> tensors;
  for (int64_t i = count - layers; i < count; ++i)
    for (const auto& [key, out] : {std::pair{"q_proj", heads * headDim}, std::pair{"v_proj", kvHeads * headDim}}) {
      const std::string path = "model.layers." + std::to_string(i) + ".self_attn." + key;
      tensors.push_back({path + ".lora_a", {hidden, rank}, fill});
      tensors.push_back({path + ".lora_b", {rank, out}, fill});
    }
  return tensors;
}

// A rank-2 adapter of the last layer of the model whose config.json is
// given, written into `adapter`.
fs::path smallAdapter(const fs::path& adapter, const json& config) {
  writeText(adapter / "adapter_config.json", R"({"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0},"num_layers":1})");
  writeSafetensors(adapter / "adapters.safetensors", loraTensors(config, 1, 2));
  return adapter;
}

// A copy of the model folder to change one file of.
fs::path copyModel(const fs::path& model, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(model))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
  return to;
}

}  // namespace

// An adapter that does not fit its configuration and model, or a model that
// computes no numbers, is refused naming the file: the export reports a
// package checked when this program answers.
TEST(PackageCheck, BrokenAdaptersAndModelsAreRefusedNeverAnswered) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  const json config = json::parse(readText(model / "config.json"));
  const int64_t layers = config["num_hidden_layers"];
  TempDir tmp;
  const std::string good = R"({"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0},"num_layers":2})";
  auto adapterConfig = [&](const std::string& parameters, const std::string& numLayers, const std::string& type) {
    return R"({"fine_tune_type":")" + type + R"(","lora_parameters":)" + parameters + R"(,"num_layers":)" + numLayers + "}";
  };
  const std::vector<Tensor> whole = loraTensors(config, 2, 2);
  auto without = [&](const std::string& name) {
    std::vector<Tensor> kept;
    for (const auto& t : whole)
      if (t.name != name) kept.push_back(t);
    return kept;
  };
  const std::string last = "model.layers." + std::to_string(layers - 1) + ".self_attn.v_proj.lora_b";
  auto nanTensors = whole;
  nanTensors[1].fill = std::numeric_limits<float>::quiet_NaN();

  // Base models that compute nothing or name a token they do not have.
  auto changedModel = [&](const std::string& name, const char* key, json value) {
    json changed = config;
    changed[key] = value;
    fs::path folder = copyModel(model, tmp.path / name);
    fs::remove(folder / "config.json");
    writeText(folder / "config.json", changed.dump());
    return folder;
  };
  const fs::path negativeEps = changedModel("eps", "rms_norm_eps", -1);
  const fs::path farBos = changedModel("bos", "bos_token_id", 100000);

  struct Case {
    const char* label;
    fs::path model;
    std::string config;
    std::vector<Tensor> tensors;
    std::string expected;  // "" for an answer
  };
  const std::string adapterFile = (tmp.path / "adapter" / "adapters.safetensors").string();
  const std::string configFile = (tmp.path / "adapter" / "adapter_config.json").string();
  const std::vector<Case> cases = {
      {"whole", model, good, whole, ""},
      {"a matrix missing", model, good, without(last),
       adapterFile + ": the adapter lacks tensor '" + last + "' of the 4 LoRA layers its configuration calls for"},
      {"no tensors", model, good, {}, adapterFile + ": the file holds no tensors"},
      {"num_layers 99", model, adapterConfig(R"({"rank":2,"scale":2.0})", "99", "lora"), whole,
       configFile + ": \"num_layers\" is 99, more than the " + std::to_string(layers) + " layers of the model"},
      {"dora", model, adapterConfig(R"({"rank":2,"scale":2.0})", "2", "dora"), whole,
       "adapter type 'dora' is not supported; expected lora"},
      {"scale 1e7", model, adapterConfig(R"({"rank":2,"scale":1e7})", "2", "lora"), whole,
       configFile + ": \"lora_parameters.scale\" must be a number above 0 and at most 1000000, not 10000000"},
      {"an unknown key", model, adapterConfig(R"({"rank":2,"scale":2.0,"keys":["self_attn.x_proj"]})", "2", "lora"), whole,
       configFile + ": \"lora_parameters.keys\" entry 'self_attn.x_proj' names no projection"},
      {"not-a-number weights", model, good, nanTensors,
       adapterFile + ": tensor '" + whole[1].name + "' holds values that are not finite numbers"},
      {"rms_norm_eps -1", negativeEps, good, whole, (negativeEps / "config.json").string() + ": \"rms_norm_eps\" must be a positive number"},
      {"bos_token_id 100000", farBos, good, whole, (farBos / "config.json").string() + ": \"bos_token_id\" holds 100000"},
  };
  for (const auto& c : cases) {
    fs::path adapter = tmp.path / "adapter";
    fs::remove_all(adapter);
    writeText(adapter / "adapter_config.json", c.config);
    writeSafetensors(adapter / "adapters.safetensors", c.tensors);
    auto r = check(c.model, adapter);
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.label << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(r.err.rfind("error: " + c.expected, 0), 0u) << c.label << ": " << r.err;
    expectOwnWords(r.err);
  }
}

// Base weights that are not numbers leave every logit not a number.
TEST(PackageCheck, AModelThatComputesNoNumbersIsRefused) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  const fs::path broken = copyModel(model, tmp.path / "nan-model");
  // model.norm.weight overwritten in place with not-a-number values.
  std::string bytes = readText(broken / "model.safetensors");
  uint64_t headerLength = 0;
  std::memcpy(&headerLength, bytes.data(), 8);
  const json header = json::parse(bytes.substr(8, headerLength));
  ASSERT_EQ(header["model.norm.weight"]["dtype"], "F32");
  const uint64_t begin = header["model.norm.weight"]["data_offsets"][0], end = header["model.norm.weight"]["data_offsets"][1];
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint64_t at = 8 + headerLength + begin; at < 8 + headerLength + end; at += 4) std::memcpy(&bytes[at], &nan, 4);
  fs::remove(broken / "model.safetensors");
  writeText(broken / "model.safetensors", bytes);
  const json config = json::parse(readText(model / "config.json"));
  const fs::path adapter = smallAdapter(tmp.path / "adapter", config);
  auto r = check(broken, adapter);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: the model in " + broken.string() +
                            " with this adapter computes no finite output (not-a-number logits at token 1)",
                        0),
            0u)
      << r.err;
}

// A FIFO where the adapter's weights or the package's model weights belong
// is refused at once, never waited on.
TEST(PackageCheck, AFifoWhereWeightsBelongIsRefusedAtOnce) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  const json config = json::parse(readText(model / "config.json"));
  const fs::path adapter = tmp.path / "adapter";
  writeText(adapter / "adapter_config.json", R"({"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0},"num_layers":1})");
  const fs::path base = copyModel(model, tmp.path / "base");
  for (const fs::path& fifo : {adapter / "adapters.safetensors", base / "model.safetensors"}) {
    fs::remove(adapter / "adapters.safetensors");
    writeSafetensors(adapter / "adapters.safetensors", loraTensors(config, 1, 2));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The program loads in a few seconds; one that waits on the FIFO is let go after 15.
    testsupport::FifoWatch watch(fifo, std::chrono::seconds(15));
    auto r = check(base, adapter);
    EXPECT_FALSE(watch.finish()) << fifo << ": the check waited on the FIFO";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "error: " + fifo.string() + ": not a regular file\n");
    fs::remove(fifo);
    if (fifo.filename() == "model.safetensors") fs::copy_file(model / "model.safetensors", fifo);
  }
}

TEST(PackageCheck, AWrongAdapterConfigurationNamesItsFileAndField) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  fs::path adapter = tmp.path / "adapter";
  fs::path config = adapter / "adapter_config.json";
  // Each case starts the program, whose tensor library takes a while to load.
  struct Case {
    const char* text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"lora_parameters":{"rank":[1]},"num_layers":5})", "\"lora_parameters.rank\" must be a whole number of at least 1"},
      {R"({"lora_parameters":{"rank":2},"num_layers":"5"})", "\"num_layers\" must be a whole number of at least 1"},
      {R"({"lora_parameters":{"ra)", "not valid JSON at line 1, column 24, in \"lora_parameters.ra\": the text ends "
                                     "before the JSON does: the file is cut short or a closing quote is missing"},
  };
  for (const auto& c : cases) {
    writeText(config, c.text);
    auto r = check(model, adapter);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.err, "error: " + config.string() + ": " + c.message + "\n") << c.text;
    expectOwnWords(r.err);
  }
}

TEST(PackageCheck, ATruncatedAdapterFileIsDescribedNotParsedAloud) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  fs::path adapter = tmp.path / "adapter";
  writeText(adapter / "adapter_config.json",
            R"({"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0},"num_layers":1})");
  // A header length of 30 over a JSON text cut off after eight bytes.
  std::string header = R"({"a":{"d)";
  header.resize(30, '\0');
  std::string bytes(8, '\0');
  bytes[0] = char(header.size());
  writeText(adapter / "adapters.safetensors", bytes + header);
  auto r = check(model, adapter);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find((adapter / "adapters.safetensors").string() + ": the header is not valid JSON"),
            std::string::npos)
      << r.err;
  expectOwnWords(r.err);
}

// A prompt of about 507 tokens leaves a model that reads 512 room for five
// more, whatever limit the check was given: the answer ends there and the
// check says why, after the answer's own line.
TEST(PackageCheck, AnAnswerStopsAtTheModelsContextAndSaysSo) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  const json config = json::parse(readText(model / "config.json"));
  ASSERT_EQ(config["max_position_embeddings"], 512);
  TempDir tmp;
  const fs::path adapter = smallAdapter(tmp.path / "adapter", config);
  std::string input;
  while (input.size() < kNearlyFullInput) input += "Total 3.50 at the corner shop. ";
  input.resize(kNearlyFullInput);
  auto r = check(model, adapter, "2000", input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "note: the answer stopped at the model's context: the prompt and the answer together reached the "
                   "512 tokens this model reads\n");
  // Five tokens of a 512-token vocabulary: a few characters each.
  EXPECT_LT(r.out.size(), 60u) << r.out;

  // A short prompt under a small limit ends at the limit and says nothing more.
  r = check(model, adapter, "4", "Total?");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A sample of several exchanges is asked after its conversation: the same
// short question and answer limit fill the model's context only when the
// long turns before it are asked with it.
TEST(PackageCheck, TheEarlierTurnsAreAskedBeforeTheInput) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  const json config = json::parse(readText(model / "config.json"));
  ASSERT_EQ(config["max_position_embeddings"], 512);
  TempDir tmp;
  const fs::path adapter = smallAdapter(tmp.path / "adapter", config);
  // With the turns' framing and the question, a prompt a few tokens short
  // of the context.
  constexpr size_t kLongTurn = kNearlyFullInput - 40;
  std::string longTurn;
  while (longTurn.size() < kLongTurn) longTurn += "Total 3.50 at the corner shop. ";
  longTurn.resize(kLongTurn);
  const std::string full = "note: the answer stopped at the model's context: the prompt and the answer together "
                           "reached the 512 tokens this model reads\n";
  struct Case {
    const char* what;
    std::optional<json> earlier;  // none: the argument is not given
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no earlier turns", std::nullopt, 0, ""},
      {"no turns", json::array(), 0, ""},
      {"a short conversation",
       json::array({{{"role", "user"}, {"content", "Cafe"}}, {{"role", "assistant"}, {"content", "Which total?"}}}), 0,
       ""},
      {"a long conversation",
       json::array({{{"role", "user"}, {"content", longTurn}}, {{"role", "assistant"}, {"content", "Which total?"}}}),
       0, full},
      {"turns that are not a list", json::object(), 2,
       "error: the earlier turns must be a JSON array of {\"role\", \"content\"} objects\n"},
      {"a turn without its text", json::array({{{"role", "user"}}}), 2,
       "error: the earlier turns must be a JSON array of {\"role\", \"content\"} objects\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{CORVANE_PACKAGE_CHECK, model.string(), adapter.string(), "40", "", "Total?"};
    if (c.earlier) argv.push_back(c.earlier->dump());
    Result r;
    auto child = coretool::runChild(argv, [&](std::string_view line) { r.out += std::string(line) + "\n"; },
                                    [&](std::string_view line) { r.err += std::string(line) + "\n"; });
    ASSERT_TRUE(child.exited) << r.err;
    EXPECT_EQ(child.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}
