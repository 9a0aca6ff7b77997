/*
 * Runs the command-line tool's `catalog list` and `validate` commands against temporary folders
 * and checks exit status, JSON fields and printed text. The helpers write tiny model folders, pass
 * their root to the tool through CORVANE_ROOT, and parse the document it prints. A test has to
 * write its folders before the run that should see them, and two tests change the files and run
 * the tool again to see the answer change. Each test makes its own TempDir, so they share no
 * files. The expected statuses follow from which of the three model files a folder holds and from
 * its model type.
 */
#include <gtest/gtest.h>

#include "ToolHarness.h"

using namespace harness;

namespace {

// The smallest model of its family that loads: one layer, hidden size 4,
// one head, 600 tokens, tied embeddings; 2,500 parameters (2,512 with
// Qwen2's q/k/v biases). Its weights are zeros.
constexpr int kHidden = 4, kVocab = 600, kIntermediate = 2;

// Writes a safetensors file in three parts: an 8-byte header length, a JSON header giving each
// tensor's type, shape and byte range, then the data. The tensor list is built first because the
// header's offsets and the size of the data both come from it.
void writeSafetensors(const fs::path& file, const std::string& modelType) {
  std::vector<std::pair<std::string, std::vector<int>>> tensors = {{"model.embed_tokens.weight", {kVocab, kHidden}},
                                                                   {"model.norm.weight", {kHidden}}};
  const std::string layer = "model.layers.0.";
  tensors.push_back({layer + "input_layernorm.weight", {kHidden}});
  tensors.push_back({layer + "post_attention_layernorm.weight", {kHidden}});
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
    tensors.push_back({layer + "self_attn." + p + ".weight", {kHidden, kHidden}});
    // Qwen2 carries biases on q, k and v but not on o, which adds 3 × 4 = 12 parameters to the
    // 2,500.
    if (modelType == "qwen2" && std::string(p) != "o_proj") tensors.push_back({layer + "self_attn." + p + ".bias", {kHidden}});
  }
  // Shapes are {outputs, inputs}: gate and up map 4 values to 2, and down maps 2 back to 4.
  tensors.push_back({layer + "mlp.gate_proj.weight", {kIntermediate, kHidden}});
  tensors.push_back({layer + "mlp.up_proj.weight", {kIntermediate, kHidden}});
  tensors.push_back({layer + "mlp.down_proj.weight", {kHidden, kIntermediate}});
  json header = json::object();
  size_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    size_t count = 1;
    for (int d : shape) count *= size_t(d);
    // Offsets count bytes from the start of the data, not of the file, and the end is exclusive.
    // F32 takes 4 bytes a value, so the embedding's 600 × 4 values span 0 to 9,600 and the 4-value
    // norm after it spans 9,600 to 9,616.
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + 4 * count}}};
    offset += 4 * count;
  }
  // The JSON object sorts its keys by name, so the header's order differs from the data's; the
  // offsets are what tie a name to its bytes. The text has to be final here, since its length is
  // written in front of it.
  const std::string text = header.dump();
  std::string bytes(8, '\0');
  // The length is an unsigned 64-bit number, lowest byte first, whatever the host's byte order: a
  // length of 1,000 (0x3E8) gives E8, 03 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = char((uint64_t(text.size()) >> (8 * i)) & 0xff);
  // After the loop `offset` is the size of all the data, 10,000 bytes for the 2,500 parameters, so
  // the file ends exactly where the last tensor does.
  writeText(file, bytes + text + std::string(offset, '\0'));
}

// Leaving out `weights` or `tokenizer` gives the broken folders the tests need. Any type other
// than llama or qwen2 gets the GPT-2 architecture name, while its weights keep the llama-style
// tensor names.
void writeModel(const fs::path& folder, const std::string& modelType, bool weights, bool tokenizer = true) {
  std::string arch = modelType == "llama" ? "LlamaForCausalLM" : modelType == "qwen2" ? "Qwen2ForCausalLM" : "GPT2LMHeadModel";
  json config = {{"architectures", {arch}},
                 {"model_type", modelType},
                 {"max_position_embeddings", 2048},
                 {"hidden_size", kHidden},
                 {"intermediate_size", kIntermediate},
                 {"num_hidden_layers", 1},
                 {"num_attention_heads", 1},
                 {"vocab_size", kVocab},
                 {"tie_word_embeddings", true}};
  writeText(folder / "config.json", config.dump());
  if (tokenizer) writeText(folder / "tokenizer.json", "{}");
  if (weights) writeSafetensors(folder / "model.safetensors", modelType);
}

json catalog(const fs::path& root, std::optional<std::string> modelsDir = std::nullopt) {
  auto r = runTool({"catalog", "list", "--json"}, {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", modelsDir}});
  // A function that returns a value cannot use ASSERT, so a failed run is recorded here and
  // parsing still goes on; output that is not JSON then throws and fails the test as well.
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return json::parse(r.out);
}

}  // namespace

TEST(Catalog, ListsEveryModelFolderWithItsStatusAndRecommendsAReadyOne) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  writeModel(root / "models" / "ready-llama", "llama", true);
  writeModel(root / "models" / "no-weights", "llama", false);
  writeModel(root / "models" / "org" / "nested-qwen", "qwen2", true);
  writeModel(root / "models" / "gpt2ish", "gpt2", true);
  writeModel(root / "models" / "no-tokenizer", "llama", true, false);
  fs::path extra = tmp.path / "extra";
  writeModel(extra / "from-env", "llama", true);

  json doc = catalog(root, extra.string());
  ASSERT_TRUE(doc["models"].is_array());
  std::map<std::string, json> byId;
  for (const auto& m : doc["models"]) {
    // Every key the application requires, with its kind.
    for (const char* key : {"id", "display_name", "arch", "params", "quant", "hf_repo", "mlx_runtime", "class",
                            "status", "summary", "notes"})
      EXPECT_TRUE(m.contains(key) && m[key].is_string()) << key << " in " << m.dump();
    EXPECT_TRUE(m["supported"].is_boolean());
    EXPECT_TRUE(m["good_at"].is_array() && m["limits"].is_array());
    EXPECT_TRUE(m["size_mb"].is_number_integer());
    byId[m["id"]] = m;
  }
  // Checked before the lookups below, because indexing the map with an unknown id would add an
  // empty entry. The count is of distinct ids: five folders under the root and one under `extra`.
  ASSERT_EQ(byId.size(), 6u) << doc.dump(2);
  EXPECT_EQ(doc["models"][0]["id"], "from-env") << "CORVANE_MODELS_DIR is listed first";

  struct Expect { const char* id; const char* status; bool supported; bool local; };
  for (const auto& e : {Expect{"ready-llama", "ready", true, true}, Expect{"org/nested-qwen", "ready", true, true},
                        Expect{"from-env", "ready", true, true}, Expect{"no-weights", "incomplete", true, false},
                        Expect{"no-tokenizer", "unsupported", false, false},
                        Expect{"gpt2ish", "unsupported", false, false}}) {
    const auto& m = byId[e.id];
    EXPECT_EQ(m["status"], e.status) << e.id;
    EXPECT_EQ(m["supported"], e.supported) << e.id;
    // In this table the local path goes with the ready status: a folder without a tokenizer has
    // its weights on disk and still gets none.
    EXPECT_EQ(m.contains("local_path"), e.local) << e.id;
  }
  EXPECT_EQ(byId["ready-llama"]["local_path"], (root / "models" / "ready-llama").string());
  // 2,500 parameters shorten to "2.5K"; fp32 matches the F32 type in the weights' header, and 2048
  // is the config's max_position_embeddings.
  EXPECT_EQ(byId["ready-llama"]["params"], "2.5K");
  EXPECT_EQ(byId["ready-llama"]["quant"], "fp32");
  EXPECT_EQ(byId["ready-llama"]["ctx_max"], 2048);
  // The layers a run may adapt, from the loader's own check; none for a model that does not load.
  EXPECT_EQ(byId["ready-llama"]["layers"], 1);
  EXPECT_FALSE(byId["no-weights"].contains("layers"));
  EXPECT_NE(byId["no-weights"]["notes"].get<std::string>().find("model.safetensors"), std::string::npos);

  const auto& rec = doc["recommended"];
  EXPECT_EQ(rec["id"], "from-env");
  EXPECT_TRUE(rec["tradeoff"].is_string());
  ASSERT_TRUE(rec["alternatives"].is_array());
  for (const auto& alt : rec["alternatives"]) {
    ASSERT_TRUE(alt.is_array());
    for (const auto& t : alt) EXPECT_TRUE(t.is_string());
  }
  // Three of the six models are ready, so two remain beside the recommended one.
  EXPECT_EQ(rec["alternatives"].size(), 2u);
}

TEST(Catalog, RecommendsTheShippedModelAndSaysSoWhenNoneIsInstalled) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  // This name sorts before stories260K, so a recommendation that simply took the first ready model
  // by name would fail below.
  writeModel(root / "models" / "a-first", "llama", true);
  writeModel(root / "models" / "stories260K", "llama", true);
  json doc = catalog(root);
  EXPECT_EQ(doc["recommended"]["id"], "stories260K");
  for (const auto& m : doc["models"]) {
    if (m["id"] == "stories260K") {
      EXPECT_EQ(m["display_name"], "Stories 260K");
    }
  }

  fs::path empty = tmp.path / "empty";
  // This root has not even a `models` folder; the listing still has to succeed, with an empty
  // array and an explanation.
  fs::create_directories(empty);
  json none = catalog(empty);
  EXPECT_TRUE(none["models"].empty());
  EXPECT_NE(none["recommended"]["tradeoff"].get<std::string>().find("No base model"), std::string::npos);
}

// The shipped model's entry carries the settings it was measured to train
// well with; a model Corvane knows nothing about carries none.
TEST(Catalog, TheShippedModelsEntrySaysWhatItTrainsWellWith) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  writeModel(root / "models" / "a-first", "llama", true);
  writeModel(root / "models" / "stories260K", "llama", true);
  json doc = catalog(root);
  // Both folders hold the same files and differ just in name, so the training settings below
  // cannot come from the model's files: the config written here has one layer, yet 5 adapted
  // layers are expected.
  ASSERT_EQ(doc["models"].size(), 2u);
  for (const auto& m : doc["models"]) {
    SCOPED_TRACE(m["id"].get<std::string>());
    if (m["id"] != "stories260K") {
      EXPECT_FALSE(m.contains("training"));
      continue;
    }
    // Stops the test when the key is absent, since indexing a const JSON object with a missing key
    // is undefined.
    ASSERT_TRUE(m.contains("training"));
    const json& t = m["training"];
    EXPECT_EQ(t["seq_max"], 256);
    EXPECT_EQ(t["rank"], 32);
    EXPECT_EQ(t["adapted_layers"], 5);
    EXPECT_DOUBLE_EQ(t["lr"].get<double>(), 1e-3);
    EXPECT_GT(t["max_rows"].get<int64_t>(), 300);
    // The rounds that brought contract answers on nearly every held-out
    // receipt: 5,000 for the 2,000 sample rows a run trains on.
    EXPECT_DOUBLE_EQ(t["rounds_per_example"].get<double>(), 2.5);
    EXPECT_GT(t["rounds_per_second"].get<double>(), 0);
  }
}

TEST(Catalog, AFolderWithBrokenFilesIsMarkedAndTheOthersStillListed) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  writeModel(root / "models" / "stories260K", "llama", true);
  writeModel(root / "models" / "not-utf8", "llama", true);
  writeText(root / "models" / "not-utf8" / "config.json", "{\"model_type\": \"ll\xffama\"}");
  json doc = catalog(root);
  std::map<std::string, json> byId;
  for (const auto& m : doc["models"]) byId[m["id"]] = m;
  ASSERT_EQ(byId.count("stories260K"), 1u) << doc.dump(2);
  EXPECT_EQ(byId["stories260K"]["status"], "ready");
  ASSERT_EQ(byId.count("not-utf8"), 1u) << doc.dump(2);
  EXPECT_NE(byId["not-utf8"]["status"], "ready");
  const std::string notes = byId["not-utf8"]["notes"];
  // Column 19 is the byte that breaks UTF-8: the brace is column 1, the quoted key 2 to 13, the
  // colon 14, the space 15, the opening quote 16 and the two letters 17 and 18.
  EXPECT_NE(notes.find("config.json is not valid JSON at line 1, column 19"), std::string::npos) << notes;
  // The JSON library starts its exception texts with a "json.exception" tag; the note must be
  // worded for a user instead.
  EXPECT_EQ(notes.find("json.exception"), std::string::npos) << notes;
  EXPECT_EQ(doc["recommended"]["id"], "stories260K");
}

// The plain-text listing recommends only a model that is ready.
TEST(Catalog, ThePlainListRecommendsNoIncompleteModel) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  writeModel(root / "models" / "stories260K", "llama", false);
  auto r = runTool({"catalog", "list"}, {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("stories260K"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("incomplete"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("recommended:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No base model is ready: stories260K cannot be used, because no model.safetensors in the folder"),
            std::string::npos)
      << r.out;

  // Adding the weights is the one change between the two runs, so it alone turns the model from
  // incomplete to recommended. The newline in the expected text pins the id as the end of its
  // line.
  writeSafetensors(root / "models" / "stories260K" / "model.safetensors", "llama");
  auto ready = runTool({"catalog", "list"}, {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  EXPECT_NE(ready.out.find("recommended: stories260K\n"), std::string::npos) << ready.out;
}

// A terminal line goes through the one rule that keeps a text on one line:
// a model folder whose name holds U+202E (which would print what follows
// backwards) and a line separator is listed with those written as escapes,
// and so is a data file's path in `corvane validate`'s summary and in its
// "could not read" error; the --json document keeps JSON's own escapes.
TEST(Catalog, TerminalLinesEscapeWhatWouldMisleadAndJsonKeepsItsOwn) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  const std::string odd = "shop\u202Egnp.\u2028kit";
  writeModel(root / "models" / odd, "llama", true);
  auto r = runTool({"catalog", "list"}, {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  // The doubled backslash looks for the six visible characters of the escape, while the two checks
  // after it look for the raw characters themselves.
  EXPECT_NE(r.out.find("shop\\u202Egnp.\\u2028kit"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\u202E"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\u2028"), std::string::npos) << r.out;
  // The comparison is made after parsing, so it holds however the document spelled the characters.
  EXPECT_EQ(catalog(root)["models"][0]["id"], odd) << "the JSON document holds the name itself";

  // Without a model the check measures by estimate, which is enough here.
  const fs::path bare = tmp.path / "bare";
  fs::create_directories(bare / "models");
  // Nothing exists at this path yet, which brings out the read error; the same path is written
  // further down so that the second run reaches the summary.
  const fs::path missing = tmp.path / (odd + ".jsonl");
  auto v = runTool({"validate", missing.string(), "--seq-max", "64"},
                   {{"CORVANE_ROOT", bare.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  EXPECT_NE(v.status, 0);
  EXPECT_NE(v.err.find("\\u202E"), std::string::npos) << v.err;
  EXPECT_EQ(v.err.find("\u202E"), std::string::npos) << v.err;
  EXPECT_EQ(v.err.find("\u2028"), std::string::npos) << v.err;

  writeText(missing, "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"},{\"role\":\"assistant\",\"content\":\"ok\"}]}\n");
  auto ok = runTool({"validate", missing.string(), "--seq-max", "64"},
                    {{"CORVANE_ROOT", bare.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  EXPECT_TRUE(ok.exited && ok.status == 0) << ok.err;
  EXPECT_NE(ok.out.find("\\u202Egnp.\\u2028kit.jsonl: "), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("\u202E"), std::string::npos) << ok.out;
}
