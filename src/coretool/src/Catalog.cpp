#include "coretool/Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"
#include "coretool/Events.h"
#include "lm/Model.h"

namespace coretool {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kShippedModel = "stories260K";

// The settings a model trains well with on its typical rows, measured with
// bench/quality_bench; the wizard takes them as its Train step's defaults.
struct TrainingDefaults {
  int64_t seqMax, rank, adaptedLayers, maxRows;
  double lr, roundsPerExample, roundsPerSecond;
};

struct Description {
  std::string displayName, hfRepo, summary, notes;
  std::vector<std::string> goodAt, limits;
  std::optional<TrainingDefaults> training;
};

// What we know about models beyond what their folders say.
std::optional<Description> knownModel(const std::string& id) {
  if (id == kShippedModel)
    return Description{
        "Stories 260K",
        "karpathy/tinyllamas",
        "A 260-thousand-parameter Llama trained on children's stories. Small enough to fine-tune on any CPU in a minute or two.",
        "Ships with Corvane. Its chat template is plain Q:/A: framing, so every conversation prefix tokenises as a prefix of the longer one.",
        {"learning a fixed answer layout quickly", "training and answering in seconds on a CPU",
         "trying the whole road from examples to a package"},
        {"512-token vocabulary: receipts cost many tokens each", "512-token context",
         "knows only simple English stories, so many field values come out wrong"},
        // Its receipts cost 143 to 244 tokens. 5,000 rounds on the 2,000-row
        // sample mix (all of it trained on, a file of its own held out) at
        // rank 32 bring contract answers on 47 or 48 of each 48 held-out
        // receipts, with the kernel library's AVX-512 form and with its
        // AVX2 one; rank 16 left 40 to 44 on the printed file with one form
        // or the other, and fewer rounds fewer still.
        // Rounds per second: 5,000 took 66 to 94 s at two threads on an
        // 8-core AMD EPYC (Zen 5) under loads of 6 to 13.
        TrainingDefaults{256, 32, 5, 2000, 1e-3, 2.5, 50}};
  return std::nullopt;
}

struct TensorSummary {
  int64_t parameters = 0;
  std::set<std::string> dtypes;
};

// Reads only the JSON header of a safetensors file, and checks that the file
// holds the data the header describes. Empty when it does; else what is wrong
// with the file. Opened without blocking, so a pipe in its place is refused
// at once rather than waited on.
std::string readSafetensorsHeader(const fs::path& file, TensorSummary& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  const uint64_t size = uint64_t(st.st_size);
  auto readAll = [fd](char* into, size_t n) {
    for (size_t done = 0; done < n;) {
      ssize_t got = ::read(fd, into + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  };
  const std::string cut = "is cut short (" + std::to_string(size) + " bytes)";
  unsigned char sizeBytes[8];
  if (size < 8 || !readAll(reinterpret_cast<char*>(sizeBytes), 8)) return cut + ": it has no header";
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | sizeBytes[i];
  if (n == 0 || n > (100u << 20)) return "has no safetensors header (a header of " + std::to_string(n) + " bytes)";
  if (n > size - 8) return cut + ": its header alone is " + std::to_string(n) + " bytes";
  std::string header(n, '\0');
  if (!readAll(header.data(), size_t(n))) return "cannot be read: " + std::string(std::strerror(errno));
  json h = base::parseJsonDocument(header, false);
  if (!h.is_object()) return "has a header that is not a JSON object";
  uint64_t dataEnd = 0;
  for (const auto& [name, t] : h.items()) {
    if (name == "__metadata__" || !t.is_object()) continue;
    int64_t count = 1;
    for (const auto& d : t.value("shape", json::array()))
      if (d.is_number_integer()) count *= d.get<int64_t>();
    out.parameters += count;
    if (t.contains("dtype") && t["dtype"].is_string()) out.dtypes.insert(t["dtype"].get<std::string>());
    auto offsets = t.find("data_offsets");
    if (offsets != t.end() && offsets->is_array() && offsets->size() == 2 && (*offsets)[1].is_number_unsigned())
      dataEnd = std::max(dataEnd, (*offsets)[1].get<uint64_t>());
  }
  if (dataEnd > size - 8 - n)
    return cut + ": its header describes " + std::to_string(8 + n + dataEnd) + " bytes";
  return {};
}

// Where byte `offset` (counted from 1, as the JSON parser reports it) of
// `text` stands, for a person: "line 3, column 14".
std::string placeOf(std::string_view text, size_t offset) {
  offset = std::min(std::max<size_t>(offset, 1), text.size() + 1);
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i + 1 < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart);
}

// Checks JSON without building it: a tokenizer's file is megabytes.
struct JsonCheck : json::json_sax_t {
  size_t errorAt = 0;
  bool outOfRange = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const json::exception& e) override {
    errorAt = position;
    outOfRange = e.id == 406;  // a number past the range of a double
    return false;
  }
};

// What is wrong with one of a model's JSON files that stands in the folder
// (anything at all under its name), as words to follow its name: empty when
// it is a regular file of valid JSON, which goes into `into` when given.
std::string jsonFileProblem(const fs::path& file, json* into = nullptr) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (!fs::exists(st)) return "is a link to a file that is not there";
  if (!fs::is_regular_file(st)) return "is not a regular file";
  std::string text;
  try {
    text = base::readFile(file);
  } catch (const std::exception& e) {
    return "cannot be read: " + base::toValidUtf8(e.what());
  }
  JsonCheck check;
  if (!base::saxParseJsonDocument(text, &check) || check.errorAt > 0)
    return (check.outOfRange ? "holds a number out of range at " : "is not valid JSON at ") +
           placeOf(text, check.errorAt);
  if (into) *into = base::parseJsonDocument(text, false);
  return {};
}

std::string precisionText(const std::set<std::string>& dtypes) {
  static const std::map<std::string, std::string> names = {
      {"F32", "fp32"}, {"F16", "fp16"}, {"BF16", "bf16"}, {"F64", "fp64"}, {"I8", "int8"}, {"U8", "uint8"}};
  std::string text;
  for (const auto& d : dtypes) {
    auto it = names.find(d);
    text += (text.empty() ? "" : "+") + (it == names.end() ? d : it->second);
  }
  return text.empty() ? "unknown" : text;
}

int64_t folderBytes(const fs::path& folder) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += int64_t(it->file_size(ec));
  return total;
}

ModelFolder inspect(const std::string& id, const fs::path& folder) {
  ModelFolder m;
  m.id = id;
  m.folder = folder;
  m.bytes = folderBytes(folder);
  // Every damaged file is named: mending one should not uncover the next.
  std::vector<std::string> problems;
  std::error_code ec;
  json config;
  std::string configProblem = jsonFileProblem(folder / "config.json", &config);
  if (configProblem.empty() && !config.is_object()) configProblem = "is not a JSON object";
  if (!configProblem.empty()) configProblem = "config.json " + configProblem;
  if (!configProblem.empty()) problems.push_back(configProblem);
  if (config.is_object()) {
    if (config.contains("model_type") && config["model_type"].is_string()) m.modelType = config["model_type"];
    if (config.contains("architectures") && config["architectures"].is_array() && !config["architectures"].empty() &&
        config["architectures"][0].is_string())
      m.architecture = config["architectures"][0];
    if (config.contains("max_position_embeddings") && config["max_position_embeddings"].is_number_integer())
      m.contextLength = config["max_position_embeddings"].get<int64_t>();
  }

  // Anything standing under a tokenizer file's name is that file: a folder,
  // a dangling link or broken JSON there is named, never taken for a model
  // without the file.
  m.tokenizerPresent = fs::exists(fs::symlink_status(folder / "tokenizer.json", ec));
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    const fs::path file = folder / name;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (std::string wrong = jsonFileProblem(file); !wrong.empty()) {
      problems.push_back(std::string(name) + " " + wrong);
      if (m.tokenizerProblem.empty()) m.tokenizerProblem = base::pathForMessage(file) + " " + wrong;
    }
  }

  TensorSummary tensors;
  std::vector<fs::path> weightFiles;
  // Anything standing under the weights' name is the weights: a pipe or a
  // damaged file there is reported as such, not as weights never installed.
  if (fs::exists(fs::symlink_status(folder / "model.safetensors", ec))) {
    weightFiles.push_back(folder / "model.safetensors");
  } else if (fs::is_regular_file(folder / "model.safetensors.index.json", ec)) {
    json index = base::parseJsonDocument(base::readFile(folder / "model.safetensors.index.json"), false);
    std::set<std::string> shards;
    if (index.is_object() && index.contains("weight_map") && index["weight_map"].is_object())
      for (const auto& [tensor, shard] : index["weight_map"].items())
        if (shard.is_string()) shards.insert(shard.get<std::string>());
    for (const auto& s : shards) weightFiles.push_back(folder / s);
  }
  m.weightsPresent = !weightFiles.empty();
  for (const auto& f : weightFiles)
    if (std::string wrong = readSafetensorsHeader(f, tensors); !wrong.empty()) {
      m.weightsPresent = false;
      problems.push_back("the weights file " + base::pathForMessage(f) + " " + wrong);
    }
  if (weightFiles.empty()) problems.push_back("no model.safetensors in the folder");
  m.parameters = tensors.parameters;
  m.precision = precisionText(tensors.dtypes);

  bool knownArch = m.architecture == "LlamaForCausalLM" || m.architecture == "Qwen2ForCausalLM" ||
                   (m.architecture.empty() && (m.modelType == "llama" || m.modelType == "qwen2"));
  // A damaged config.json hides the architecture: the model is one to mend,
  // not one Corvane cannot train.
  m.supported = (knownArch || !configProblem.empty()) && m.tokenizerPresent;
  if (configProblem.empty() && !knownArch)
    problems.insert(problems.begin(), "architecture " + (m.architecture.empty() ? m.modelType : m.architecture) +
                                          " is not one Corvane trains (Llama and Qwen2 families)");
  if (!m.tokenizerPresent) problems.push_back("no tokenizer.json in the folder");
  // Files that read whole may still describe no model that loads: that is
  // the loader's own question, asked without reading the weights.
  if (problems.empty()) {
    try {
      const lm::ModelConfig config = lm::checkModelFolder(folder).config;
      m.contextLength = config.maxPositionEmbeddings;
      if (config.numHiddenLayers >= 1) m.layers = config.numHiddenLayers;
    } catch (const lm::ModelError& e) {
      problems.push_back(base::toValidUtf8(e.what()));
    }
  }
  m.filesSound = problems.empty();
  for (const auto& p : problems) m.problem += (m.problem.empty() ? "" : "; ") + p;
  return m;
}

std::string modelClass(int64_t parameters) {
  if (parameters < 50'000'000) return "tiny";
  if (parameters < 1'000'000'000) return "small";
  if (parameters < 4'000'000'000) return "medium";
  return "large";
}

std::vector<fs::path> sortedFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string parameterText(int64_t n) {
  const char* units[] = {"", "K", "M", "B", "T"};
  double v = double(n);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  if (v >= 100 || u == 0 || std::fabs(v - std::round(v)) < 0.05) return fixed(std::round(v), 0) + units[u];
  return fixed(v, 1) + units[u];
}

ModelFolder inspectModel(const std::string& id, const fs::path& folder) { return inspect(id, fs::absolute(folder)); }

std::vector<ModelFolder> scanModels(const ToolRoot& root) {
  std::vector<ModelFolder> models;
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& dir : root.modelsDirs) {
    for (const auto& folder : sortedFolders(dir)) {
      std::vector<std::pair<std::string, fs::path>> found;
      // A config.json in any form marks a model folder, so a damaged one is
      // listed with what is wrong rather than not at all.
      auto hasConfig = [&ec](const fs::path& f) { return fs::exists(fs::symlink_status(f / "config.json", ec)); };
      if (hasConfig(folder)) {
        found.emplace_back(folder.filename().string(), folder);
      } else {
        for (const auto& inner : sortedFolders(folder))
          if (hasConfig(inner))
            found.emplace_back(folder.filename().string() + "/" + inner.filename().string(), inner);
      }
      for (auto& [id, path] : found)
        if (ids.insert(id).second) models.push_back(inspect(id, fs::absolute(path)));
    }
  }
  return models;
}

std::optional<ModelFolder> recommendedModel(const std::vector<ModelFolder>& models) {
  for (const auto& m : models)
    if (m.id == kShippedModel && m.ready()) return m;
  for (const auto& m : models)
    if (m.ready()) return m;
  return std::nullopt;
}

std::optional<ModelFolder> intendedModel(const std::vector<ModelFolder>& models) {
  if (auto ready = recommendedModel(models)) return ready;
  for (const auto& m : models)
    if (m.id == kShippedModel && m.supported) return m;
  for (const auto& m : models)
    if (m.supported) return m;
  // Any tokenizer measures rows better than an estimate, and the check then
  // says what keeps the model from training.
  for (const auto& m : models)
    if (m.id == kShippedModel && m.tokenizerPresent) return m;
  for (const auto& m : models)
    if (m.tokenizerPresent) return m;
  return std::nullopt;
}

ordered_json catalogJson(const std::vector<ModelFolder>& models) {
  ordered_json list = ordered_json::array();
  for (const auto& m : models) {
    auto known = knownModel(m.id);
    ordered_json e;
    e["id"] = m.id;
    e["display_name"] = known ? known->displayName : m.id.substr(m.id.find('/') + 1);
    e["arch"] = m.modelType.empty() ? m.architecture : m.modelType;
    e["params"] = m.parameters > 0 ? parameterText(m.parameters) : "unknown";
    e["quant"] = m.precision.empty() ? "unknown" : m.precision;
    e["hf_repo"] = known ? known->hfRepo : (m.id.find('/') != std::string::npos ? m.id : "");
    e["mlx_runtime"] = "corvane-lm (CPU)";
    if (m.contextLength) e["ctx_max"] = *m.contextLength;
    if (m.ready()) e["local_path"] = m.folder.string();
    e["size_mb"] = std::max<int64_t>(1, (m.bytes + (1 << 19)) >> 20);
    if (m.layers) e["layers"] = *m.layers;
    e["class"] = modelClass(m.parameters);
    e["supported"] = m.supported;
    e["status"] = m.ready() ? "ready" : (m.supported ? "incomplete" : "unsupported");
    if (known) {
      e["summary"] = known->summary;
      e["good_at"] = known->goodAt;
      e["limits"] = known->limits;
      if (known->training) {
        const TrainingDefaults& t = *known->training;
        ordered_json training;
        // A sequence past the model's context could not run.
        training["seq_max"] = m.contextLength ? std::min(t.seqMax, *m.contextLength) : t.seqMax;
        training["lr"] = t.lr;
        training["rank"] = t.rank;
        training["adapted_layers"] = t.adaptedLayers;
        training["max_rows"] = t.maxRows;
        training["rounds_per_example"] = t.roundsPerExample;
        training["rounds_per_second"] = t.roundsPerSecond;
        e["training"] = training;
      }
    } else {
      std::string family = m.modelType.empty() ? m.architecture : m.modelType;
      e["summary"] = "A " + (m.parameters > 0 ? parameterText(m.parameters) + "-parameter " : std::string()) +
                     family + " model from " + m.folder.string() + ".";
      e["good_at"] = ordered_json::array();
      e["limits"] = ordered_json::array();
    }
    std::string notes = known ? known->notes : "Found in the models folder.";
    if (!m.ready()) notes += " Not usable yet: " + m.problem + ".";
    e["notes"] = notes;
    list.push_back(std::move(e));
  }

  ordered_json recommended;
  auto pick = recommendedModel(models);
  recommended["id"] = pick ? pick->id : kShippedModel;
  // Models that are listed but none ready: say which one is damaged and how.
  std::optional<ModelFolder> unready = intendedModel(models);
  if (!unready && !models.empty()) unready = models.front();
  if (!pick && unready)
    recommended["tradeoff"] = "No base model is ready: " + unready->id + " cannot be used, because " +
                              unready->problem + ". Mend or replace it in the models folder and look again.";
  else if (!pick)
    recommended["tradeoff"] = std::string("No base model is installed yet: put a model folder into the models folder (") +
                              "for example stories260K) and look again.";
  else if (pick->id == kShippedModel)
    recommended["tradeoff"] = "Trains in a minute or two on any CPU and ships in a package of a few megabytes, "
                              "but it only ever read children's stories: expect the layout of the answer to be "
                              "learned long before the values are right.";
  else
    recommended["tradeoff"] = "The first ready model in the models folder; larger models give better answers "
                              "and train more slowly.";
  ordered_json alternatives = ordered_json::array();
  for (const auto& m : models)
    if (m.ready() && (!pick || m.id != pick->id))
      alternatives.push_back({m.id, m.parameters > 0 ? parameterText(m.parameters) : "unknown", modelClass(m.parameters)});
  recommended["alternatives"] = alternatives;

  ordered_json doc;
  doc["models"] = list;
  doc["recommended"] = recommended;
  return doc;
}

}  // namespace coretool
