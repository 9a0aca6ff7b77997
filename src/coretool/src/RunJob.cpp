#include "coretool/RunJob.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/ChatLines.h"
#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/FolderRename.h"
#include "base/JsonProblem.h"
#include "base/Plural.h"
#include "base/TrainingSplit.h"
#include "base/Utf8.h"
#include "coretool/Catalog.h"
#include "coretool/ChatRows.h"
#include "coretool/Child.h"
#include "coretool/Contract.h"
#include "coretool/Events.h"
#include "coretool/Export.h"
#include "coretool/JobSpec.h"
#include "coretool/RunLock.h"
#include "coretool/SampleInput.h"
#include "coretool/Sha256.h"
#include "coretool/TrainerReport.h"
#include "coretool/Validation.h"
#include "lm/Model.h"

namespace coretool {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct StageFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StageOutcome {
  std::string detail, message;
  // The train stage: the rows the trainer loaded ("loaded 18 usable
  // examples"), which are the rows the adapter was trained on.
  std::optional<int64_t> rows;
};

// What each stage last completed with, so an unchanged stage is skipped:
// <run>/.corvane/<stage>.json holds the digest of its inputs, its detail and
// message, and the digests of the files it left (its outputs), by which a
// reused result is first checked. A record that cannot be read as such (not
// JSON, a key of another kind) counts as absent: the stage runs again.
struct StageRecord {
  std::string inputs;
  StageOutcome outcome;
  std::map<std::string, std::string> outputs;  // run-relative path, SHA-256
  // Records written before outputs were recorded name none; their files are
  // checked for being there (and a package against its manifest), so that a
  // run trained earlier is not trained again only because of its record.
  bool recordsOutputs = false;
};

// A record holds digests and two short texts: a file much larger is not one
// this tool wrote, and is not read whole to find that out.
constexpr uintmax_t kMaxRecordBytes = uintmax_t{1} << 20;
// The longest detail or message of a record that is printed: the texts the
// stages write are a line or two.
constexpr size_t kRecordTextCharacters = 2000;

// A record's text as the events print it: on one line (a record cannot
// write lines of its own into the output) and at most a line or two long.
std::string recordText(const std::string& text) {
  size_t pos = 0, characters = 0;
  while (pos < text.size() && characters < kRecordTextCharacters) {
    const size_t length = base::utf8SequenceLength(text, pos);
    pos += length ? length : 1;
    ++characters;
  }
  return base::utf8::oneLine(std::string_view(text).substr(0, pos)) + (pos < text.size() ? "…" : "");
}

const char* const kStages[] = {"resolve_base", "prepare", "validate_data", "train", "export"};

class StageRecords {
 public:
  explicit StageRecords(fs::path dir) : dir_(std::move(dir)) {}
  static fs::path file(const fs::path& dir, const std::string& stage) { return dir / (stage + ".json"); }
  std::optional<StageRecord> read(const std::string& stage) const {
    std::error_code ec;
    if (!fs::is_regular_file(file(stage), ec)) return std::nullopt;
    json record;
    try {
      record = base::parseJsonDocument(base::readFile(file(stage), kMaxRecordBytes), false);
    } catch (const base::FileError&) {
      return std::nullopt;
    }
    if (!record.is_object()) return std::nullopt;
    StageRecord r;
    for (auto [key, into] : {std::pair{"inputs", &r.inputs}, std::pair{"detail", &r.outcome.detail},
                             std::pair{"message", &r.outcome.message}}) {
      auto it = record.find(key);
      if (it == record.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *into = it->get<std::string>();
    }
    if (r.inputs.empty()) return std::nullopt;
    r.outcome.detail = recordText(r.outcome.detail);
    r.outcome.message = recordText(r.outcome.message);
    if (auto it = record.find("outputs"); it != record.end()) {
      if (!it->is_object()) return std::nullopt;
      r.recordsOutputs = true;
      for (const auto& [rel, digest] : it->items()) {
        if (!digest.is_string()) return std::nullopt;
        r.outputs[rel] = digest.get<std::string>();
      }
    }
    return r;
  }
  void clear(const std::string& stage) const {
    std::error_code ec;
    fs::remove(file(stage), ec);
  }
  void record(const std::string& stage, const std::string& inputs, const StageOutcome& outcome,
              const std::map<std::string, std::string>& outputs) const {
    fs::create_directories(dir_);
    ordered_json r = {{"inputs", inputs}, {"detail", outcome.detail}, {"message", outcome.message},
                      {"outputs", outputs}};
    if (outcome.rows) r["rows"] = *outcome.rows;
    base::writeFileAtomically(file(stage), r.dump(2) + "\n");
  }

 private:
  fs::path file(const std::string& stage) const { return file(dir_, stage); }
  fs::path dir_;
};

std::string digestOrEmpty(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) ? sha256File(file) : std::string();
}

// A model folder's identity without reading gigabytes: digests of the small
// files, size and modification time of the weights.
ordered_json modelIdentity(const fs::path& folder) {
  ordered_json id = {{"folder", folder.string()}};
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto name = it->path().filename().string();
    if (it->path().extension() == ".safetensors") {
      auto time = fs::last_write_time(it->path(), ec).time_since_epoch().count();
      id[name] = std::to_string(it->file_size(ec)) + "@" + std::to_string(time);
    } else if (it->path().extension() == ".json") {
      id[name] = sha256File(it->path());
    }
  }
  return id;
}

// A positive whole number from the model's config.json, when the folder says.
std::optional<int64_t> modelCount(const fs::path& folder, const char* key) {
  json config;
  try {
    config = base::parseJsonDocument(base::readFile(folder / "config.json"), false);
  } catch (const base::FileError&) {
    return std::nullopt;
  }
  auto it = config.is_object() ? config.find(key) : config.end();
  if (it == config.end() || !it->is_number_integer() || it->get<int64_t>() < 1) return std::nullopt;
  return it->get<int64_t>();
}

// The longest sequence the model was made for.
std::optional<int64_t> modelContext(const fs::path& folder) { return modelCount(folder, "max_position_embeddings"); }

// A chat file's digest, or its size alone when it is past what is read: the
// prepare stage then refuses it, naming its size, without reading it first.
std::string chatFileDigest(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec && size > kMaxChatFileBytes) return "too large: " + std::to_string(size);
  return digestOrEmpty(file);
}

std::string fingerprint(const ordered_json& inputs) { return sha256Hex(inputs.dump()); }

// The sample input as the export's fingerprint holds it: its text alone for a
// row of one exchange, so earlier packages of such rows stay current.
std::string sampleKey(const SampleInput& sample) {
  if (sample.earlier.empty()) return sample.text;
  ordered_json turns = ordered_json::array();
  for (const auto& turn : sample.earlier) turns.push_back({turn.role, turn.content});
  turns.push_back(sample.text);
  return turns.dump();
}

bool allFiles(std::initializer_list<fs::path> files) {
  std::error_code ec;
  return std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return fs::is_regular_file(f, ec); });
}

std::string joinLines(const std::vector<ChatRow>& rows, const std::vector<size_t>& pick) {
  std::string out;
  for (size_t i : pick) out += rows[i].text + "\n";
  return out;
}

// Bad rows as one sentence: "line 3 is not valid JSON (column 9); line 7 ...".
// `count` is all of them, those the reader did not keep included.
std::string describeBadRows(const std::vector<const ChatRow*>& bad, size_t count) {
  std::string text;
  for (size_t i = 0; i < bad.size() && i < 5; ++i)
    text += (i ? "; " : "") + std::string("line ") + std::to_string(bad[i]->line) + " " + bad[i]->problemDetail;
  if (count > 5) text += "; and " + std::to_string(count - 5) + " more";
  return text;
}

bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

class Run {
 public:
  Run(const ToolRoot& root, JobSpec job, fs::path runDir, EventSink& events, bool force)
      : root_(root), job_(std::move(job)), runDir_(std::move(runDir)), ev_(events), force_(force),
        records_(runDir_ / ".corvane") {}

  void execute() {
    finishInterruptedRenames();
    removeUnfinishedAdapter();
    removeLeftovers();
    ev_.runStart(runDir_.string());
    stage("resolve_base", "Finding the base model", std::nullopt, [&] { return resolveBase(); });
    stage("prepare", "Preparing the data", prepareInputs(), [&] { return prepare(); });
    stage("validate_data", "Checking the data", validateInputs(), [&] { return validateData(); });
    stage("train", "Training the adapter", trainInputs(), [&] { return train(); });
    std::optional<std::string> package;
    if (job_.exportSpec) {
      stage("export", "Building the Swift package", exportInputs(), [&] { return exportPackage(); });
      package = (runDir_ / job_.exportSpec->name).string();
    }
    ev_.runEnd(adapterDir().string(), package, runDir_.string());
  }

  std::string failedStage;

  // A run killed outright (SIGKILL gives no chance to clean up) leaves files
  // under their temporary names, the package it was assembling or checking
  // and the check's model folder; none of them is ever a result.
  void removeLeftovers() const {
    std::error_code ec;
    std::vector<fs::path> folders = {runDir_, dataDir(), runDir_ / ".corvane", adapterDir()};
    for (auto it = fs::directory_iterator(adapterDir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    for (const auto& folder : folders) {
      std::vector<fs::path> leftovers, stagings;
      ec.clear();
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The trainer publishes each checkpoint by renaming this file.
        if (folder == runDir_ && isStagingFolderName(name))
          stagings.push_back(it->path());
        else if (base::isAtomicWriteTemporary(name) || name == "adapters.tmp.safetensors")
          leftovers.push_back(it->path());
      }
      for (const auto& p : leftovers) fs::remove_all(p, ec);
      // Only a package assembly this tool noted as its own goes.
      for (const auto& p : stagings) removeStagingLeftover(p);
    }
    fs::remove_all(checkBaseFolder(runDir_), ec);
  }

  // An adapter or package swapped in by a run killed part-way stands under
  // its own name or beside it; either way it is whole and goes back first.
  void finishInterruptedRenames() const {
    std::error_code ec;
    std::vector<fs::path> named;
    for (auto it = fs::directory_iterator(runDir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (auto owner = base::asideOwner(name)) named.push_back(runDir_ / *owner);
    }
    for (const auto& folder : named) base::finishInterruptedRename(folder);
  }

  // A retraining killed before it finished leaves adapter.next/ behind; it is
  // never an adapter, whether or not this run trains again.
  void removeUnfinishedAdapter() const {
    std::error_code ec;
    fs::remove_all(nextAdapterDir(), ec);
  }

 private:
  fs::path dataDir() const { return runDir_ / "data"; }
  fs::path adapterDir() const { return runDir_ / "adapter"; }
  fs::path nextAdapterDir() const { return runDir_ / "adapter.next"; }

  // A stage runs, or is skipped when its fingerprint matches the record and
  // the files it left are still the ones it recorded (a package also still
  // matches its own manifest). A result that fails that check is said and
  // made again. The record is removed before a stage runs, so a stage stopped
  // half-way is never taken for done.
  void stage(const std::string& name, const std::string& message, const std::optional<std::string>& inputs,
             const std::function<StageOutcome()>& body) {
    ev_.stageStart(name, message);
    failedStage = name;
    if (!force_ && inputs) {
      if (auto done = records_.read(name); done && done->inputs == *inputs) {
        std::string reused = "unchanged, reused";
        if (auto why = damage(name, *done, reused)) {
          ev_.note(*why + ", so " + name + " runs again", name, true);
        } else {
          ev_.stageEnd(name, "skip", done->outcome.detail, reused);
          failedStage.clear();
          return;
        }
      }
    }
    // The train stage keeps its adapter until a new one is finished (see
    // train()), so its record stays true until then and train() clears it.
    if (name != "train") records_.clear(name);
    StageOutcome outcome;
    try {
      outcome = body();
    } catch (const StageFailure&) {
      throw;
    } catch (const std::exception& e) {
      throw StageFailure(base::errorText(e));
    }
    if (inputs) records_.record(name, *inputs, outcome, outputDigests(name));
    ev_.stageEnd(name, "ok", outcome.detail, outcome.message);
    failedStage.clear();
  }

  // The files a finished stage leaves, relative to the run folder.
  std::vector<std::string> outputFiles(const std::string& name) const {
    if (name == "prepare") return {"data/train.jsonl", job_.eval ? "data/eval.jsonl" : "data/valid.jsonl"};
    if (name == "validate_data") return {"data/validation.json"};
    if (name == "train") return {"adapter/adapters.safetensors", "adapter/adapter_config.json"};
    if (name == "export") {
      const std::string& pkg = job_.exportSpec->name;
      return {pkg + "/Package.swift",
              pkg + "/Sources/" + swiftModuleName(pkg) + "/Resources/manifest.json"};
    }
    return {};
  }

  std::map<std::string, std::string> outputDigests(const std::string& name) const {
    std::map<std::string, std::string> digests;
    for (const auto& rel : outputFiles(name)) digests[rel] = digestOrEmpty(runDir_ / rel);
    return digests;
  }

  // Why a recorded result cannot be reused, or nothing when it can; a
  // package's check then names what it verified in `reused`.
  std::optional<std::string> damage(const std::string& name, const StageRecord& done, std::string& reused) const {
    for (const auto& rel : outputFiles(name)) {
      const fs::path file = runDir_ / rel;
      auto it = done.outputs.find(rel);
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return file.string() + " is missing";
      if (!done.recordsOutputs) continue;
      if (it == done.outputs.end() || it->second.empty())
        return "the record of the " + name + " stage holds no digest of " + file.string();
      if (sha256File(file) != it->second) return file.string() + " is not the file the " + name + " stage left";
    }
    if (name == "export") {
      const fs::path pkg = runDir_ / job_.exportSpec->name;
      try {
        size_t files = verifyPackage(pkg);
        reused += "; its " + std::to_string(files) + (files == 1 ? " file matches" : " files match") +
                  " the digests in its manifest";
      } catch (const std::exception& e) {
        return "the package " + pkg.string() + " does not pass its check (" + base::errorText(e) + ")";
      }
    }
    return std::nullopt;
  }

  // ---- resolve_base
  StageOutcome resolveBase() {
    std::error_code ec;
    if (job_.basePath) {
      if (!fs::is_regular_file(*job_.basePath / "config.json", ec))
        throw StageFailure("the base model folder " + job_.basePath->string() + " has no config.json");
      baseFolder_ = *job_.basePath;
    } else {
      auto models = scanModels(root_);
      auto it = std::find_if(models.begin(), models.end(), [&](const ModelFolder& m) { return m.id == job_.baseModel; });
      if (it == models.end()) {
        std::string dirs;
        for (const auto& d : root_.modelsDirs) dirs += (dirs.empty() ? "" : " or ") + d.string();
        throw StageFailure("the base model \"" + base::nameForMessage(job_.baseModel) + "\" is not installed: put its folder into " + dirs);
      }
      if (!it->ready())
        throw StageFailure("the base model \"" + base::nameForMessage(job_.baseModel) + "\" in " + it->folder.string() +
                           " cannot be used: " + it->problem);
      baseFolder_ = it->folder;
    }
    baseFolder_ = fs::absolute(baseFolder_).lexically_normal();
    // A sequence past the model's context has no positions to run at, and
    // tokenising and training rows that long only costs time.
    if (auto context = modelContext(baseFolder_); context && !sequencePastContext(job_.seqMax, *context).empty())
      throw StageFailure("seq_max is " + std::to_string(job_.seqMax) + " in " + job_.file.string() +
                         ", longer than the base model's context of " + std::to_string(*context) +
                         " tokens (max_position_embeddings in " + (baseFolder_ / "config.json").string() +
                         "); use at most " + std::to_string(*context));
    // The trainer adapts the last layers, as many as there are: a count past
    // them would train fewer layers than the job and its adapter say.
    if (auto layers = modelCount(baseFolder_, "num_hidden_layers"); layers && job_.adaptedLayers > *layers)
      throw StageFailure("adapted_layers is " + std::to_string(job_.adaptedLayers) +
                         (job_.adaptedLayersGiven ? " in " + job_.file.string()
                                                  : " (the default: " + job_.file.string() + " does not set it)") +
                         ", more than the base model's " + std::to_string(*layers) + " layers (num_hidden_layers in " +
                         (baseFolder_ / "config.json").string() + "); use at most " + std::to_string(*layers));
    base::writeFileAtomically(runDir_ / "job.resolved.json",
                              resolvedJobJson(job_, baseFolder_, runDir_, kRunSeed).dump(2) + "\n");
    return {baseFolder_.string(), {}};
  }

  // ---- prepare
  std::string prepareInputs() const {
    // The held-out rows kept are those the base model can read, so another
    // model prepares them again.
    return fingerprint({{"v", 2}, {"train", chatFileDigest(job_.train)},
                        {"eval", job_.eval ? chatFileDigest(*job_.eval) : ""}, {"max_rows", job_.maxRows},
                        {"seed", kRunSeed}, {"model", job_.eval ? modelIdentity(baseFolder_) : ordered_json()}});
  }

  std::vector<ChatRow> readTrainingFile(UnkeptRows& unkept) const {
    try {
      return readChatFile(job_.train, &unkept);
    } catch (const base::FileError& e) {
      throw StageFailure(std::string("cannot read the training file: ") + e.what());
    }
  }

  StageOutcome prepare() {
    UnkeptRows unkept;
    std::vector<ChatRow> rows = readTrainingFile(unkept);
    std::vector<size_t> usable;
    std::vector<const ChatRow*> bad;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].usable()) usable.push_back(i);
      else bad.push_back(&rows[i]);
    }
    const size_t badCount = bad.size() + size_t(unkept.count);
    if (usable.empty())
      throw StageFailure("no row of " + job_.train.string() + " can be trained on" +
                         (badCount == 0 ? std::string(": the file is empty") : ": " + describeBadRows(bad, badCount)));
    if (badCount > 0)
      ev_.note(base::plural((long long)badCount, "row of ", "rows of ") + job_.train.filename().string() +
                   base::pluralWord((long long)badCount, " is left out: ", " are left out: ") +
                   describeBadRows(bad, badCount),
               "prepare", true);

    // A job with a held-out file of its own is scored on that file, so all
    // its training rows are trained on; only without one are rows held back.
    // The wizard counts what a run trains by the same split.
    const base::RowSplit split = base::splitRows(usable.size(), job_.maxRows, !job_.eval);
    std::vector<size_t> valid, train;
    for (size_t k : split.heldOut) valid.push_back(usable[k]);
    for (size_t k : split.trained) train.push_back(usable[k]);
    if (split.uncapped > train.size())
      ev_.note("using " + std::to_string(job_.maxRows) + " of " + std::to_string(split.uncapped) +
                   " training rows (max_rows)", "prepare");
    fs::create_directories(dataDir());
    base::writeFileAtomically(dataDir() / "train.jsonl", joinLines(rows, train));
    std::string detail = base::plural((long long)train.size(), "training row", "training rows");
    std::error_code ec;
    // The Score step offers data/valid.jsonl as rows held back from the
    // training file: a run that held none back leaves none there, not an
    // earlier run's.
    if (job_.eval) {
      fs::remove(dataDir() / "valid.jsonl", ec);
    } else {
      base::writeFileAtomically(dataDir() / "valid.jsonl", joinLines(rows, valid));
      detail += ", " + std::to_string(valid.size()) + " held back in data/valid.jsonl";
    }
    fs::remove(dataDir() / "eval.jsonl", ec);
    if (job_.eval) {
      std::vector<ChatRow> evalRows;
      try {
        // Every line read: a flat evaluation row is no chat row to the
        // training file's reader, yet one the held-out reader keeps.
        evalRows = readChatFile(*job_.eval);
      } catch (const base::FileError& e) {
        throw StageFailure(std::string("cannot read the held-out file: ") + e.what());
      }
      // A held-out file of another kind is told what it is, as a training
      // file is, rather than named line by line.
      base::chat::FileFormat heldFormat;
      try {
        heldFormat = base::chat::judgeFile(base::chat::readText(*job_.eval));
      } catch (const base::FileError&) {
      }
      if (!heldFormat.problem.empty()) {
        ev_.note("the held-out file " + job_.eval->string() + " is not scored: " + heldFormat.problem, "prepare",
                 true);
        evalRows.clear();
      }
      // Kept by the rule every reader of a held-out file keeps its rows by,
      // a flat evaluation row written as the chat row it stands for, and
      // only where the base model can read it (held-out loss and the Score
      // step pass over the others alike). A tokenizer that cannot be read
      // judges nothing here: the check of the data names it.
      std::optional<lm::RowJudge> judge;
      try {
        judge.emplace(baseFolder_);
      } catch (const std::exception&) {
      }
      const base::chat::ModelRowCheck modelReads = judge ? judge->heldOutCheck() : base::chat::ModelRowCheck();
      const std::vector<std::string> trainedTurns = systemTurns(rows);
      const std::string standingInstruction = trainedTurns.empty() ? std::string() : trainedTurns.front();
      std::string kept;
      std::vector<std::string> heldInputs;
      std::vector<const ChatRow*> refused;
      for (auto& row : evalRows) {
        const base::chat::HeldOutReading reading = base::chat::readHeldOutRow(row.text, modelReads);
        // Every row passed over is named, whether the model cannot read it
        // or it does not read as a row at all (not JSON, a NUL, a role).
        if (!reading.usable()) {
          row.problem = reading.problem;
          row.problemDetail = reading.detail;
          refused.push_back(&row);
          continue;
        }
        // Asked as the Score step asks it: under the training rows' system
        // turn, so held-out loss measures the answer the model is asked for.
        const std::optional<base::chat::AskedRow> asked = base::chat::askedRow(reading.row, standingInstruction);
        if (reading.flat || !reading.row.first("system")) kept += asked->chatLine() + "\n";
        else kept += row.text + "\n";
        heldInputs.push_back(asked->promptKey());
      }
      base::writeFileAtomically(dataDir() / "eval.jsonl", kept);
      if (!refused.empty())
        ev_.note(base::plural((long long)refused.size(), "held-out row of ", "held-out rows of ") +
                     job_.eval->filename().string() +
                     base::pluralWord((long long)refused.size(), " is not scored: ", " are not scored: ") +
                     describeBadRows(refused, refused.size()),
                 "prepare", true);
      if (heldInputs.empty() && heldFormat.problem.empty())
        ev_.note("the held-out file " + job_.eval->string() + " has no row that can be scored", "prepare", true);
      std::set<std::string> trained;
      // Compared by the whole conversation each row is asked with, not its
      // last turn alone ("yes", after two different conversations).
      for (size_t i : train)
        if (auto key = base::chat::trainedPromptKey(rows[i].text)) trained.insert(std::move(*key));
      size_t shared = 0;
      for (const std::string& input : heldInputs) shared += trained.count(input);
      if (shared > 0)
        ev_.note(std::to_string(shared) + " held-out inputs also appear in the training rows, so their scores "
                 "will look better than they are", "prepare", true);
      detail += "; " + std::to_string(heldInputs.size()) + " held-out rows from " + job_.eval->filename().string();
    }
    return {detail, {}};
  }

  // ---- validate_data
  std::string validateInputs() const {
    return fingerprint({{"v", 2}, {"train", digestOrEmpty(dataDir() / "train.jsonl")},
                        {"train_file", chatFileDigest(job_.train)}, {"seq_max", job_.seqMax},
                        {"model", modelIdentity(baseFolder_)},
                        {"schema", job_.schema ? digestOrEmpty(*job_.schema) : ""},
                        {"lora", {job_.adaptedLayers, job_.rank}}});
  }

  StageOutcome validateData() {
    // A rank the model's projections cannot take would pass every check
    // here and fail only when the trainer has loaded the model.
    lm::LoraConfiguration lora;
    lora.numLayers = job_.adaptedLayers;
    lora.rank = job_.rank;
    if (auto problem = lora.problemWith(lm::ModelConfig::fromFolder(baseFolder_))) throw StageFailure(*problem);
    // The check's own rule on the file `corvane validate` judges, so that a
    // file it calls ready is one this run trains from: the rows trained are
    // those of it that read, split and held back at random, and a rule
    // applied to a random part of them could refuse what the whole passed.
    UnkeptRows unkept;
    std::vector<ChatRow> rows = readTrainingFile(unkept);
    std::optional<TokenCounter> counter;
    try {
      counter.emplace(baseFolder_);
    } catch (const std::exception& e) {
      throw StageFailure(std::string("cannot read the base model's tokenizer: ") + base::errorText(e));
    }
    std::optional<Contract> contract;
    if (job_.schema) contract = Contract::load(*job_.schema);
    CutAnswers limits;
    limits.context = modelContext(baseFolder_);
    auto report = validateRows(job_.train.string(), rows, int(job_.seqMax), &*counter, contract ? &*contract : nullptr,
                               limits, unkept);
    base::writeFileAtomically(dataDir() / "validation.json", report.document.dump(2) + "\n");
    if (!report.ok) throw StageFailure(report.document.value("warning", "the data is not fit for training"));
    if (report.document.contains("warning")) ev_.note(report.document["warning"].get<std::string>(), "validate_data", true);
    if (report.conforms && !*report.conforms) {
      const auto& schema = report.document["schema"];
      std::string text = schema["summary"].get<std::string>();
      if (!schema["problems"].empty()) text += " First: " + schema["problems"][0].get<std::string>();
      ev_.note(text, "validate_data", true);
    }
    return {report.summary, {}};
  }

  // ---- train
  // The inputs' fingerprint always names the published adapter folder; only
  // the trainer is pointed at the folder it trains into.
  ordered_json trainerConfiguration(const std::optional<fs::path>& trainInto = std::nullopt) const {
    ordered_json c;
    c["model"] = baseFolder_.string();
    c["data"] = dataDir().string();
    c["adapter_path"] = trainInto.value_or(adapterDir()).string();
    c["num_layers"] = job_.adaptedLayers;
    c["batch_size"] = 1;
    c["iterations"] = job_.steps;
    c["learning_rate"] = job_.lr;
    c["max_sequence_length"] = job_.seqMax;
    // One loss point per step for a live chart, at most about a hundred points.
    c["steps_per_report"] = std::max<int64_t>(1, job_.steps / 100);
    // A stopped run keeps an adapter at most a tenth of the run old.
    c["save_every"] = std::max<int64_t>(1, job_.steps / 10);
    c["seed"] = kRunSeed;
    c["rank"] = job_.rank;
    c["scale"] = job_.scale;
    return c;
  }

  std::string trainInputs() const {
    return fingerprint({{"v", 1}, {"train", digestOrEmpty(dataDir() / "train.jsonl")},
                        {"model", modelIdentity(baseFolder_)}, {"config", trainerConfiguration()}});
  }

  bool holdsAdapter(const fs::path& folder) const {
    return allFiles({folder / "adapters.safetensors", folder / "adapter_config.json"});
  }

  StageOutcome train() {
    // An export that would find no input to check its package with says so
    // now, not after the minutes of training.
    if (job_.exportSpec && job_.exportSpec->verify && !sampleInput()) throw StageFailure(noSampleInputReason());
    fs::path trainer = root_.trainer();
    if (!isExecutableFile(trainer))
      throw StageFailure("the trainer was not found at " + trainer.string() +
                         ": build the target corvane-mlx-trainer, or set CORVANE_MLX_TRAINER to its path");
    // Weights in adapter/ are an adapter the user may have tried, scored or
    // adopted after a stop: a new run trains beside them and replaces them
    // only when it finishes, so a failed or stopped retraining loses nothing.
    std::error_code ec;
    const bool replacing = fs::is_regular_file(adapterDir() / "adapters.safetensors", ec);
    // Said before training, so that no new adapter is trained only to be thrown away.
    if (auto inTheWay = replacing ? base::foreignAside(adapterDir()) : std::nullopt) throw StageFailure(asideInTheWay(*inTheWay));
    const fs::path trainInto = replacing ? nextAdapterDir() : adapterDir();
    fs::remove_all(nextAdapterDir());
    if (!replacing) {
      records_.clear("train");
      fs::remove_all(adapterDir());
    }
    fs::path config = runDir_ / "train-config.json";
    base::writeFileAtomically(config, trainerConfiguration(trainInto).dump(2) + "\n");

    std::string lastError;
    std::optional<TrainStep> lastStep;
    std::optional<int64_t> loadedRows;
    auto onOut = [&](std::string_view line) {
      if (auto step = parseReportLine(line)) {
        step->total = job_.steps;
        lastStep = step;
        ev_.trainStep(*step);
      } else if (!line.empty()) {
        if (auto rows = trainerLoadedRows(line)) loadedRows = rows;
        ev_.note(std::string(line), "train");
      }
    };
    auto onErr = [&](std::string_view line) {
      if (line.empty()) return;
      if (line.rfind("error: ", 0) == 0) lastError = std::string(line.substr(7));
      else ev_.note(std::string(line), "train", true);
    };
    auto result = runChild({trainer.string(), config.string()}, onOut, onErr);
    const bool trainerStopped =
        !result.exited && (result.signal == SIGTERM || result.signal == SIGINT || result.signal == SIGHUP);
    if (result.stopRequested || trainerStopped) {
      // A stop reaches the trainer a moment before this process (children
      // are signalled first); wait for it rather than report a failed stage.
      holdStopSignals(true);
      int signal = result.stopRequested ? pendingStopSignal() : waitForStopSignal(1.5);
      if (signal != 0) {
        keepStoppedRun(replacing, lastStep, loadedRows);
        endBySignal(signal);
      }
      holdStopSignals(false);
    }
    if (!result.started)
      throw StageFailure("the trainer " + trainer.string() + " could not be started: " + result.startError);
    auto failed = [&](const std::string& reason) {
      if (replacing) fs::remove_all(nextAdapterDir(), ec);
      return StageFailure(reason);
    };
    if (!result.exited)
      throw failed("the trainer was killed by " + signalName(result.signal) +
                   (lastError.empty() ? std::string() : " (" + lastError + ")"));
    if (result.status != 0)
      throw failed(lastError.empty() ? "the trainer exited with status " + std::to_string(result.status)
                                     : "the trainer failed: " + lastError);
    if (!holdsAdapter(trainInto))
      throw failed("the trainer finished but left no adapter in " + trainInto.string());
    if (replacing) publishRetrainedAdapter(config);
    std::string message = lastStep ? "smoothed loss " + fixed(lastStep->ema, 4) + " after " +
                                         std::to_string(job_.steps) + " steps"
                                   : std::string();
    return {adapterDir().string(), message, loadedRows};
  }

  // A stopped run's latest checkpoint is its result, as a finished run's
  // adapter is: recorded, so that the export packages it instead of training
  // again. A stopped retraining leaves the adapter it would have replaced.
  void keepStoppedRun(bool replacing, const std::optional<TrainStep>& lastStep, std::optional<int64_t> loadedRows) {
    std::error_code ec;
    if (replacing) {
      fs::remove_all(nextAdapterDir(), ec);
      return;
    }
    if (!holdsAdapter(adapterDir())) return;
    std::string message = "stopped";
    if (lastStep) message += " after step " + std::to_string(lastStep->step + 1) + " of " + std::to_string(job_.steps);
    message += "; the latest checkpoint is the adapter";
    try {
      records_.record("train", trainInputs(), {adapterDir().string(), message, loadedRows}, outputDigests("train"));
    } catch (const std::exception&) {
      // Without a record the adapter stays; the next run trains beside it.
    }
  }

  // A folder or file of the user's at the name where the earlier adapter is
  // moved aside on a file system without rename flags.
  std::string asideInTheWay(const fs::path& inTheWay) const {
    return "could not put the new adapter in place of " + base::pathForMessage(adapterDir()) + ": " +
           base::pathForMessage(inTheWay) +
           " stands where the earlier adapter is moved aside, and this run did not make it; move it out of the run "
           "folder and run again";
  }

  // Swaps the finished adapter into adapter/ in one step, then removes the
  // one it replaced.
  void publishRetrainedAdapter(const fs::path& config) {
    records_.clear("train");
    try {
      base::renameFolder(nextAdapterDir(), adapterDir(), base::FolderRename::exchange);
    } catch (const fs::filesystem_error& e) {
      if (auto inTheWay = base::foreignAside(adapterDir())) throw StageFailure(asideInTheWay(*inTheWay));
      throw StageFailure("could not put the new adapter in place of " + adapterDir().string() + ": " +
                         std::strerror(e.code().value()));
    }
    std::error_code ec;
    fs::remove_all(nextAdapterDir(), ec);
    base::writeFileAtomically(config, trainerConfiguration().dump(2) + "\n");
  }

  // ---- export
  std::string exportInputs() const {
    const auto& e = *job_.exportSpec;
    return fingerprint({{"v", 2},
                        {"adapter", digestOrEmpty(adapterDir() / "adapters.safetensors")},
                        {"adapter_config", digestOrEmpty(adapterDir() / "adapter_config.json")},
                        {"model", modelIdentity(baseFolder_)},
                        {"base_id", job_.baseModel},
                        {"name", e.name},
                        {"target", e.target},
                        {"bundle_base", e.bundleBase},
                        {"base_url", e.baseURL},
                        {"verify", e.verify},
                        {"seq_max", job_.seqMax},
                        {"schema", job_.schema ? digestOrEmpty(*job_.schema) : ""},
                        {"train", digestOrEmpty(dataDir() / "train.jsonl")},
                        {"valid", digestOrEmpty(dataDir() / "valid.jsonl")},
                        // The check's answer is to this input (after its
                        // turns, for a row of several exchanges).
                        {"sample", e.verify && sampleInput() ? sampleKey(*sampleInput()) : ""}});
  }

  // The prepared rows the check's input is taken from: the held-out ones
  // first, then the training rows.
  std::vector<fs::path> sampleInputFiles() const {
    return {dataDir() / "valid.jsonl", dataDir() / "eval.jsonl", dataDir() / "train.jsonl"};
  }

  // The input the package check asks the packaged model, worked out once a
  // run (the prepared rows do not change after the prepare stage).
  const std::optional<SampleInput>& sampleInput() const {
    if (!sample_) {
      std::optional<TokenCounter> counter;
      try {
        counter.emplace(baseFolder_);
      } catch (const std::exception& e) {
        throw StageFailure(std::string("cannot read the base model's tokenizer: ") + base::errorText(e));
      }
      const auto trainRows = readChatFile(dataDir() / "train.jsonl");
      const auto turns = systemTurns(trainRows);
      // Room for the longest answer of the training rows, so that a whole
      // answer of the contract is never cut by the context.
      SamplePrompt prompt{&*counter, modelContext(baseFolder_), turns.empty() ? "" : turns.front(),
                          longestAnswerTokens(*counter, trainRows)};
      sampleAnswerTokens_ = prompt.answerTokens;
      size_t shortest = 0;
      sample_.emplace(firstFittingInput(sampleInputFiles(), prompt, &shortest));
      shortestSamplePrompt_ = shortest;
    }
    return *sample_;
  }

  std::string noSampleInputReason() const {
    std::string files = job_.eval ? base::pathForMessage(*job_.eval) + " nor of " : std::string();
    files += base::pathForMessage(job_.train);
    std::string why = "the export cannot check the package: no input of " + files + " fits the base model";
    if (auto context = modelContext(baseFolder_)) {
      why += "'s context of " + std::to_string(*context) + " tokens with the package's standing instruction and " +
             "room for an answer of " + std::to_string(sampleAnswerTokens_) +
             " tokens, the longest of the training rows";
      if (shortestSamplePrompt_ > 0) why += " (the shortest prompt is " + std::to_string(shortestSamplePrompt_) + " tokens)";
    }
    return why + "; shorten an input, or turn off \u201cCheck the files and a sample answer\u201d";
  }

  StageOutcome exportPackage() {
    ExportInputs in;
    in.job = &job_;
    in.runDir = runDir_;
    in.baseFolder = baseFolder_;
    in.checker = root_.packageChecker();
    auto trainRows = readChatFile(dataDir() / "train.jsonl");
    in.standingInstructions = systemTurns(trainRows);
    std::optional<Contract> contract;
    if (job_.schema) contract = Contract::load(*job_.schema);
    in.contract = contract ? &*contract : nullptr;
    if (job_.exportSpec->verify) {
      if (!sampleInput()) throw StageFailure(noSampleInputReason());
      in.sampleInput = sampleInput()->text;
      in.sampleEarlier = sampleInput()->earlier;
    }
    auto result = buildPackage(in, [&](const std::string& text, bool warn) { ev_.note(text, "export", warn); });
    return {result.packageDir.string(), result.checkSummary};
  }

  const ToolRoot& root_;
  JobSpec job_;
  fs::path runDir_;
  EventSink& ev_;
  bool force_;
  StageRecords records_;
  fs::path baseFolder_;
  mutable std::optional<std::optional<SampleInput>> sample_;
  mutable size_t sampleAnswerTokens_ = 0;
  mutable size_t shortestSamplePrompt_ = 0;
};

}  // namespace

int runJob(const ToolRoot& root, const fs::path& jobFile, const fs::path& runDirArg, bool json, bool force) {
  JobSpec job;
  try {
    job = JobSpec::load(jobFile);
  } catch (const JobSpecError& e) {
    say(std::cerr, std::string("corvane: ") + e.what());
    return 2;
  }
  std::error_code ec;
  fs::path runDir = fs::absolute(runDirArg, ec).lexically_normal();
  if (runDir.filename().empty()) runDir = runDir.parent_path();
  fs::create_directories(runDir, ec);
  if (ec) {
    say(std::cerr, "corvane: cannot create the run folder " + runDir.string() + ": " + ec.message());
    return 2;
  }
  std::optional<RunLock> lock;
  try {
    lock.emplace(runDir);
  } catch (const RunLockError& e) {
    say(std::cerr, std::string("corvane: ") + e.what());
    return 2;
  }
  // The run writes its prepared rows and stage records into these folders; a
  // link already standing there would send them wherever it points.
  for (const char* own : {"data", ".corvane"}) {
    if (fs::is_symlink(runDir / own, ec)) {
      say(std::cerr, "corvane: " + (runDir / own).string() +
                         " is a symbolic link; the run keeps its own folder there and does not follow links. Remove "
                         "it and start the run again.");
      return 2;
    }
  }
  // A folder standing where a stage keeps its record would fail that stage
  // each time it ends; said now, in the words of what the run keeps there.
  for (const char* stage : kStages) {
    const fs::path record = StageRecords::file(runDir / ".corvane", stage);
    if (fs::is_directory(fs::symlink_status(record, ec))) {
      say(std::cerr, "corvane: " + record.string() + " is a folder; the run keeps its record of the " + stage +
                         " stage there. Remove the folder and start the run again.");
      return 2;
    }
  }
  EventSink events(json, job.name);
  Run run(root, std::move(job), runDir, events, force);
  try {
    run.execute();
    run.removeUnfinishedAdapter();
  } catch (const StageFailure& e) {
    run.removeUnfinishedAdapter();
    events.stageFailed(run.failedStage, e.what());
    // On one line, escaped as the events are: the reason can quote a file.
    say(std::cerr, "corvane: " + run.failedStage + " failed: " + e.what());
    return 1;
  } catch (const std::exception& e) {
    run.removeUnfinishedAdapter();
    events.runFailed(base::errorText(e), runDir.string());
    say(std::cerr, "corvane: " + base::errorText(e));
    return 1;
  }
  return 0;
}

}  // namespace coretool
