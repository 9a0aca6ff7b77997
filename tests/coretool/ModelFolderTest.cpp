// Whether a model folder can be trained from: the catalogue, the data check
// and the program that loads the model (the package check) give one answer
// for the same damaged folder, each naming the file and the key or tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ToolHarness.h"
#include "lm/Model.h"
#include "lm/Safetensors.h"

using namespace harness;

namespace {

namespace st = lm::safetensors;

// Copies the regular files at the top of `model` and skips subfolders. fs::copy_file throws when
// the target exists, so `to` has to be new or free of those names. The copies are independent
// files, which lets a test damage them and leave the shared fixture as it was.
fs::path copyModel(const fs::path& model, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(model))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
  return to;
}

// config.json with one key set to `value`.
std::function<void(const fs::path&)> configWith(const std::string& key, const json& value) {
  // Key and value are captured by copy because the returned function is stored in the case table
  // and runs long after the call's temporaries are gone.
  return [key, value](const fs::path& folder) {
    json config = json::parse(readText(folder / "config.json"));
    config[key] = value;
    // fs::copy_file carries permissions over, so a copy of a read-only model file is read-only
    // too; removing it lets a new file take its place.
    fs::remove(folder / "config.json");
    writeText(folder / "config.json", config.dump());
  };
}

// The weights' header changed by `change`, the data kept byte for byte.
std::function<void(const fs::path&)> weightsHeader(std::function<void(json&)> change) {
  return [change](const fs::path& folder) {
    const fs::path file = folder / "model.safetensors";
    const std::string bytes = readText(file);
    uint64_t length = 0;
    // The first eight bytes hold the header's length as a little-endian number. Copying them
    // straight into a uint64_t relies on a little-endian host and on a file of at least eight
    // bytes.
    std::memcpy(&length, bytes.data(), 8);
    json header = json::parse(bytes.substr(8, length));
    change(header);
    std::string text = header.dump();
    // Pads with spaces to a multiple of 8, which JSON permits after the value. A header of 61
    // bytes gets 3 spaces; one of 64 gets none, since the outer remainder turns 8 into 0.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string prefix(8, '\0');
    // Taken after the padding, so the stored length covers the spaces as well.
    const uint64_t n = text.size();
    std::memcpy(prefix.data(), &n, 8);
    fs::remove(file);
    // The data is cut at the old header length. Offsets in the header count from the start of the
    // data, so a longer or shorter header does not shift them.
    writeText(file, prefix + text + bytes.substr(8 + length));
  };
}

// An adapter of rank 2 on the last layer's q and v projections.
fs::path writeAdapter(const fs::path& dir, const json& config) {
  const int64_t hidden = config["hidden_size"], heads = config["num_attention_heads"];
  // Without its own key, the key-value head count equals the head count. With hidden 64, 8 heads
  // and 4 key-value heads, headDim is 8, q_proj gives 64 outputs and v_proj 32.
  const int64_t kvHeads = config.value("num_key_value_heads", heads);
  const int64_t headDim = config.value("head_dim", hidden / heads);
  const int64_t last = int64_t(config["num_hidden_layers"]) - 1;
  // Owns the floats until writeF32 has returned. When this outer vector grows, the inner ones are
  // moved and their buffers keep their addresses.
  std::vector<std::vector<float>> values;
  std::vector<st::F32Tensor> tensors;
  for (const auto& [key, out] : {std::pair{"q_proj", heads * headDim}, std::pair{"v_proj", kvHeads * headDim}}) {
    const std::string path = "model.layers." + std::to_string(last) + ".self_attn." + key;
    values.emplace_back(size_t(hidden * 2), 0.01f);
    tensors.push_back({path + ".lora_a", {hidden, 2}, values.back()});
    values.emplace_back(size_t(2 * out), 0.01f);
    tensors.push_back({path + ".lora_b", {2, out}, values.back()});
  }
  fs::create_directories(dir);
  st::writeF32(dir / "adapters.safetensors", tensors);
  // Rank and layer count have to agree with the tensors just written: inner dimension 2, one layer
  // counted from the end.
  writeText(dir / "adapter_config.json",
            R"({"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":2.0},"num_layers":1})");
  return dir;
}

}  // namespace

TEST(ModelFolder, TheCatalogueTheCheckAndTheLoaderRefuseTheSameDamagedFolders) {
  const fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  const json config = json::parse(readText(model / "config.json"));
  TempDir tmp;
  // Built once from the undamaged configuration and shared by the cases, so the base folder is
  // what differs between package check runs.
  const fs::path adapter = writeAdapter(tmp.path / "adapter", config);
  const std::string rows = sampleRows("train-receipts-v2.jsonl", 4);

  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> named;  // in every refusal: the file, the key or tensor
  };
  const std::vector<Case> cases = {
      {"vocab_size 0", configWith("vocab_size", 0), {"config.json", "\"vocab_size\""}},
      {"hidden_size 0", configWith("hidden_size", 0), {"config.json", "\"hidden_size\""}},
      {"no attention heads", configWith("num_attention_heads", 0), {"config.json", "\"num_attention_heads\""}},
      {"odd head_dim", configWith("head_dim", 7), {"config.json", "\"head_dim\""}},
      {"rope_theta past a float", configWith("rope_theta", 1e308), {"config.json", "\"rope_theta\""}},
      {"rms_norm_eps 1e300", configWith("rms_norm_eps", 1e300), {"config.json", "\"rms_norm_eps\""}},
      {"config.json then a NUL and junk",
       [](const fs::path& folder) {
         const std::string text = readText(folder / "config.json");
         // The explicit length 5 keeps the NUL and the four letters; built from the bare literal,
         // the string would end at the NUL and add nothing.
         fs::remove(folder / "config.json");
         writeText(folder / "config.json", text + std::string("\0junk", 5));
       },
       {"config.json", "not valid JSON"}},
      {"an I8 tensor", weightsHeader([](json& h) { h["model.norm.weight"]["dtype"] = "I8"; }),
       {"model.safetensors", "model.norm.weight", "I8"}},
      {"a shape the configuration does not give",
       weightsHeader([](json& h) {
         auto& shape = h["model.embed_tokens.weight"]["shape"];
         // Swapping the dimensions keeps their product, so the byte count still matches the
         // offsets and the mismatch shows only against the configuration.
         shape = json::array({shape[1], shape[0]});
       }),
       {"model.safetensors", "model.embed_tokens.weight", "shape"}},
      {"overlapping data",
       weightsHeader([](json& h) {
         // Both norms hold one value per hidden unit, so the borrowed range still has the right
         // length for this tensor.
         h["model.layers.0.post_attention_layernorm.weight"]["data_offsets"] =
             h["model.layers.0.input_layernorm.weight"]["data_offsets"];
       }),
       {"model.safetensors", "overlaps"}},
      {"data past the end",
       weightsHeader([](json& h) {
         auto& offsets = h["model.norm.weight"]["data_offsets"];
         // Both ends move by 1 GiB, so the range keeps its length and fits the shape; only its
         // position is wrong.
         offsets = json::array({uint64_t(offsets[0]) + (1u << 30), uint64_t(offsets[1]) + (1u << 30)});
       }),
       {"model.safetensors"}},
      {"an index that is not JSON beside the weights",
       [](const fs::path& folder) { writeText(folder / "model.safetensors.index.json", "{\"weight_map\": "); },
       {"model.safetensors.index.json", "not valid JSON"}},
      {"generation_config.json not JSON",
       [](const fs::path& folder) { writeText(folder / "generation_config.json", "{\"eos_token_id\": [2,"); },
       {"generation_config.json", "not valid JSON"}},
      {"generation_config.json a folder",
       [](const fs::path& folder) {
         fs::remove(folder / "generation_config.json");
         fs::create_directory(folder / "generation_config.json");
       },
       {"generation_config.json"}},
      {"generation_config.json a dangling link",
       [](const fs::path& folder) {
         fs::remove(folder / "generation_config.json");
         // Nothing creates gone.json. A test for existence follows the link and finds nothing, so
         // the damage could pass for an absent file.
         fs::create_symlink(folder / "gone.json", folder / "generation_config.json");
       },
       {"generation_config.json"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The increment happens here, so below this line `index` is the case's position counted from
    // one.
    const fs::path dir = tmp.path / ("case" + std::to_string(index++));
    const fs::path folder = copyModel(model, dir / "model");
    c.change(folder);
    const fs::path root = makeRoot(dir, folder, "damaged");
    const std::map<std::string, std::optional<std::string>> env = {{"CORVANE_ROOT", root.string()},
                                                                   {"CORVANE_MODELS_DIR", std::nullopt}};
    auto expectNamed = [&](const std::string& text, const char* who) {
      for (const std::string& part : c.named) EXPECT_NE(text.find(part), std::string::npos) << who << ": " << text;
    };

    Result listed = runTool({"catalog", "list", "--json"}, env);
    // A damaged model does not fail the listing: the exit status stays 0 and the damage is
    // reported in the entry's status and notes.
    ASSERT_TRUE(listed.exited && listed.status == 0) << listed.err;
    const json entry = json::parse(listed.out)["models"][0];
    EXPECT_EQ(entry["status"], "incomplete") << entry.dump();
    expectNamed(entry["notes"], "catalogue");

    writeText(dir / "rows.jsonl", rows);
    Result checked = runTool({"validate", (dir / "rows.jsonl").string(), "--seq-max", "256", "--json"}, env);
    ASSERT_TRUE(checked.exited && checked.status == 0) << checked.err;
    const json report = json::parse(checked.out);
    EXPECT_EQ(report["ok"], false) << report.dump();
    // A false "ok" does not say why, so the warning has to name the damage. When it is absent, the
    // empty default fails the expectations instead of throwing.
    expectNamed(report.value("warning", ""), "validate");

    // The loader's own first step, here without the seconds the tensor
    // library takes to start; the package check loads a few for real.
    try {
      lm::checkModelFolder(folder);
      ADD_FAILURE() << "the loader's check passes it";
    } catch (const lm::ModelError& e) {
      expectNamed(e.what(), "loader");
    }
    // Positions counted from one: 5 is rope_theta, 8 the I8 tensor, 13 the generation_config.json
    // that is not JSON, so one case each for configuration, weights and generation settings.
    // Inserting a case earlier in the table shifts which ones run.
    if (index == 5 || index == 8 || index == 13) {
      Result loaded;
      auto child = coretool::runChild({CORVANE_PACKAGE_CHECK, folder.string(), adapter.string(), "4", "", "Total?"},
                                      [&](std::string_view line) { loaded.out += std::string(line) + "\n"; },
                                      [&](std::string_view line) { loaded.err += std::string(line) + "\n"; });
      // Requiring a normal exit keeps a crash by signal from counting as a refusal.
      EXPECT_TRUE(child.exited && child.status != 0) << loaded.out;
      expectNamed(loaded.err, "package check");
    }
  }
}

// The check measures rows with the model the application chose, and no row
// longer than that model's context is ready, whatever length is asked.
TEST(ModelFolder, TheCheckMeasuresWithTheChosenModelAndItsContext) {
  const fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  const fs::path root = tmp.path / "root";
  // The catalogue's own pick is the shipped model's name; the other is chosen.
  const fs::path shipped = copyModel(model, root / "models" / "stories260K");
  configWith("max_position_embeddings", 512)(shipped);
  const fs::path chosen = copyModel(model, root / "models" / "longer");
  configWith("max_position_embeddings", 1024)(chosen);
  // Lies outside the root's models folder, so it is reached only through the path given as the
  // base model.
  const fs::path shortContext = copyModel(model, tmp.path / "short");
  configWith("max_position_embeddings", 32)(shortContext);
  const std::string rows = sampleRows("train-receipts-v2.jsonl", 4);
  writeText(tmp.path / "rows.jsonl", rows);

  auto validate = [&](const fs::path& base, int seqMax) {
    Result r = runTool({"validate", (tmp.path / "rows.jsonl").string(), "--seq-max", std::to_string(seqMax), "--json"},
                       {{"CORVANE_ROOT", root.string()},
                        {"CORVANE_MODELS_DIR", std::nullopt},
                        {"CORVANE_BASE_MODEL", base.string()}});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // JSON.
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    return json::parse(r.out);
  };
  const json longer = validate(chosen, 1024);
  EXPECT_EQ(longer["tokenizer"], fs::absolute(chosen).string()) << longer.dump();
  // The shipped copy reads 512, so 1024 can only come from the chosen folder.
  EXPECT_EQ(longer["ctx_max"], 1024) << longer.dump();
  EXPECT_EQ(longer["ok"], true) << longer.dump();

  // Every sample row is longer than 32 tokens and shorter than 600.
  const json cut = validate(shortContext, 600);
  // 600 was asked and the model reads 32: the smaller one holds.
  EXPECT_EQ(cut["ctx_max"], 32) << cut.dump();
  EXPECT_EQ(cut["valid"], 0) << cut.dump();
  EXPECT_EQ(cut["ok"], false) << cut.dump();
  // Stops the test here, since the next check indexes the first element.
  ASSERT_FALSE(cut["bad_rows"].empty()) << cut.dump();
  EXPECT_NE(cut["bad_rows"][0]["message"].get<std::string>().find("more than the 32 tokens the model reads"),
            std::string::npos)
      << cut.dump();
}
