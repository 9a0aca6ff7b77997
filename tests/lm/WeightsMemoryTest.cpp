// Loading reads only the tensors the model uses, and refuses, before reading
// any, weights that need more memory than the machine has available.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "LmTestSupport.h"
#include "lm/Model.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `header` and `data`, then extends the file with a hole to `size`
// bytes of data: the tail costs no disk and reads as zeros.
void writeSparse(const fs::path& file, const json& header, const std::string& data, uint64_t size) {
  std::string text = header.dump();
  // Pads the header with spaces, which JSON ignores, to a multiple of 8. A text of 61 bytes gets
  // (8 - 5) % 8 = 3 spaces; one of 64 gets none, thanks to the outer remainder.
  text.append((8 - text.size() % 8) % 8, ' ');
  // Taken after the padding, since the length field has to cover the spaces as well.
  const uint64_t n = text.size();
  {
    // The inner block closes the stream, so everything is flushed before truncate() sets the final
    // length. Truncating earlier would let a late flush change the file again.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << text << data;
  }
  ASSERT_EQ(::truncate(file.c_str(), off_t(8 + n + size)), 0);
}

uint64_t residentBytes() {
  // The kernel reports VmRSS in kB, hence the factor 1024. A status without that line gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class WeightsMemory : public lmtest::TempFolderTest {};

}  // namespace

TEST_F(WeightsMemory, ATensorTheModelNeverUsesIsNotRead) {
  const fs::path fixture = lmtest::fixtureModel("tiny-llama");
  const fs::path folder = dir_ / "model";
  fs::create_directories(folder);
  // Works on a copy, because model.safetensors is rewritten below and the fixture must stay as it
  // is for other tests.
  for (const auto& entry : fs::directory_iterator(fixture)) fs::copy_file(entry.path(), folder / entry.path().filename());
  const std::string bytes = readAll(fixture / "model.safetensors");
  uint64_t length = 0;
  // A safetensors file starts with an 8-byte header length, then the JSON header, then the tensor
  // data, so the data begins at 8 + length.
  std::memcpy(&length, bytes.data(), 8);
  json header = json::parse(bytes.substr(8, length));
  const std::string data = bytes.substr(8 + length);
  constexpr uint64_t unused = uint64_t(512) << 20;
  // Offsets count from the start of the data, so a tensor appended at data.size() leaves those of
  // the existing tensors valid. Its 512 MiB make 134217728 F32 elements of 4 bytes, and the
  // offsets span exactly that many bytes.
  header["unused.weight"] = {{"dtype", "F32"}, {"shape", {unused / 4}}, {"data_offsets", {data.size(), data.size() + unused}}};
  writeSparse(folder / "model.safetensors", header, data, data.size() + unused);

  // Measured after the fixture's bytes are already in memory, so these buffers don't count towards
  // the growth.
  const uint64_t before = residentBytes();
  auto model = lm::LanguageModel::load(folder);
  const uint64_t grown = residentBytes() - std::min(before, residentBytes());
  // Reading the unused tensor into memory would add about 512 MiB; the limit of 128 MiB leaves
  // room for the small model and its runtime but not for that.
  EXPECT_LT(grown, uint64_t(128) << 20) << "resident memory grew by " << grown << " bytes";
  EXPECT_FALSE(model->logits(std::vector<int32_t>{1, 2, 3}).empty());
}

TEST_F(WeightsMemory, WeightsLargerThanTheMemoryAvailableAreRefusedBeforeReading) {
  // One layer of a model whose tied embedding alone is 1 TiB of F32, in a
  // file that is all hole.
  const int64_t hidden = 16384, vocab = int64_t(1) << 24, heads = 128, intermediate = 16;
  const fs::path folder = dir_ / "huge";
  fs::create_directories(folder);
  std::ofstream(folder / "config.json")
      << json{{"model_type", "llama"},       {"architectures", {"LlamaForCausalLM"}},
              {"hidden_size", hidden},       {"intermediate_size", intermediate},
              {"num_hidden_layers", 1},      {"num_attention_heads", heads},
              {"vocab_size", vocab},         {"tie_word_embeddings", true},
              {"max_position_embeddings", 64}}
             .dump();
  json header = json::object();
  uint64_t offset = 0;
  // Lays each tensor directly behind the previous one, so the data has no gaps and `offset` ends
  // as its total size. The embedding comes first: 2^24 * 2^14 = 2^38 elements, which take bytes 0
  // to 2^40.
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    uint64_t count = 1;
    for (int64_t d : shape) count *= uint64_t(d);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + 4 * count}}};
    offset += 4 * count;
  };
  add("model.embed_tokens.weight", {vocab, hidden});
  const std::string layer = "model.layers.0.";
  add(layer + "input_layernorm.weight", {hidden});
  add(layer + "post_attention_layernorm.weight", {hidden});
  // Each projection is 16384 x 16384 F32, which is 1 GiB, so the four add 4 GiB to the embedding.
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"}) add(layer + "self_attn." + p + ".weight", {hidden, hidden});
  add(layer + "mlp.gate_proj.weight", {intermediate, hidden});
  add(layer + "mlp.up_proj.weight", {intermediate, hidden});
  add(layer + "mlp.down_proj.weight", {hidden, intermediate});
  add("model.norm.weight", {hidden});
  writeSparse(folder / "model.safetensors", header, "", offset);

  try {
    lm::LanguageModel::load(folder);
    // Reached only when load() returns. An exception other than ModelError isn't caught below and
    // fails the test as well.
    FAIL() << "a model of " << offset << " bytes loaded";
  } catch (const lm::ModelError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(folder.string()), std::string::npos) << message;
    // 1024 GiB of embedding plus 4 GiB of attention weights make 1028; the MLP and norm tensors
    // add about 3 MiB, which vanishes in the rounding. The available amount differs between
    // machines, so only the text around it is checked.
    EXPECT_NE(message.find("need 1028.0 GB of memory, but only "), std::string::npos) << message;
    EXPECT_NE(message.find(" is available"), std::string::npos) << message;
  }
}
