#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ModelFixtures.h"
#include "ToolHarness.h"
#include "base/ErrorText.h"
#include "base/FolderRename.h"
#include "coretool/Export.h"
#include "coretool/Validation.h"
#include "coretool/Sha256.h"

using namespace harness;

namespace {

struct JobOptions {
  int steps = 3;
  int seqMax = 256;
  bool eval = true;
  bool schema = true;
  std::optional<std::string> exportName = std::nullopt;
  bool verify = false;
  bool bundle = true;
  int64_t rank = 2;
  std::optional<fs::path> schemaFile = std::nullopt;  // in place of the shipped receipt contract
};

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    model = testModel();
    if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built (fixtures or shipped stories260K)";
    root = makeRoot(tmp.path, model);
    dataset = tmp.path / "train.jsonl";
    writeText(dataset, sampleRows("train-receipts-v2.jsonl", 12));
    heldOut = tmp.path / "eval.jsonl";
    writeText(heldOut, sampleRows("eval-receipts.jsonl", 4));
    runDir = tmp.path / "runs" / "job-1";
  }

  fs::path writeJob(const JobOptions& o, const std::string& file = "job.toml") {
    std::string t = "[job]\nname = \"job-1\"\n\n[base]\nmodel = \"test-model\"\n\n[data]\ntrain   = \"" + dataset.string() +
                    "\"\n";
    if (o.eval) t += "eval    = \"" + heldOut.string() + "\"\n";
    t += "seq_max = " + std::to_string(o.seqMax) + "\n";
    if (o.schema)
      t += "\n[template]\nkind   = \"extraction\"\nschema = \"" +
           o.schemaFile.value_or(fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml").string() + "\"\n";
    t += "\n[train]\nadapted_layers = 1\nsteps          = " + std::to_string(o.steps) +
         "\nrank           = " + std::to_string(o.rank) + "\nscale          = 2.0\nlr             = 0.001\nmax_rows       = 300\n";
    if (o.exportName) {
      t += "\n[export]\nname        = \"" + *o.exportName + "\"\ntarget      = \"staticlib\"\nbundle_base = " +
           (o.bundle ? "true" : "false") + "\nverify      = " + (o.verify ? "true" : "false") + "\n";
      if (!o.bundle) t += "base_url    = \"https://example.com/weights/model.safetensors\"\n";
    }
    fs::path job = tmp.path / file;
    writeText(job, t);
    return job;
  }

  Result run(const fs::path& job, bool force, std::map<std::string, std::optional<std::string>> env = {},
             std::optional<fs::path> out = std::nullopt) {
    env.emplace("CORVANE_ROOT", root.string());
    env.emplace("CORVANE_MODELS_DIR", std::nullopt);
    env.emplace("CORVANE_MLX_TRAINER", std::string(CORVANE_FAKE_TRAINER));
    std::vector<std::string> args = {"run", job.string(), "--out", (out ? *out : runDir).string(), "--json"};
    if (force) args.push_back("--force");
    return runTool(args, env, through);
  }

  static std::vector<std::string> sequence(const Result& r) {
    std::vector<std::string> s;
    for (const auto& e : r.events) {
      std::string name = e["event"];
      if (name == "stage_start" || name == "stage_end") name += ":" + e.value("stage", "") + ":" + e.value("status", "");
      if (name != "note" && (s.empty() || s.back() != name)) s.push_back(name);
    }
    return s;
  }

  TempDir tmp;
  fs::path model, root, dataset, heldOut, runDir;
  std::string through;  // a program the tool is started by
};

}  // namespace

TEST_F(Run, RunsEveryStageThenSkipsWhatIsUnchanged) {
  fs::path copy = tmp.path / "trainer-config.json";
  auto r = run(writeJob({}), true, {{"FAKE_TRAINER_CONFIG_COPY", copy.string()}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(sequence(r), (std::vector<std::string>{
                             "run_start", "stage_start:resolve_base:", "stage_end:resolve_base:ok",
                             "stage_start:prepare:", "stage_end:prepare:ok", "stage_start:validate_data:",
                             "stage_end:validate_data:ok", "stage_start:train:", "train_step", "stage_end:train:ok",
                             "run_end"}));
  EXPECT_EQ(r.stageEnd("resolve_base")->value("detail", ""), (root / "models" / "test-model").string());
  auto steps = r.named("train_step");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["step"], 0);
  EXPECT_EQ(steps[2]["step"], 2);
  EXPECT_EQ(steps[2]["total"], 3);
  EXPECT_DOUBLE_EQ(steps[1]["loss"].get<double>(), 3.2);
  EXPECT_EQ(steps[1]["seq"], 40);
  EXPECT_DOUBLE_EQ(steps[1]["it_per_sec"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(steps[1]["rss_mb"].get<double>(), 33);
  bool sawNote = false;
  for (const auto& n : r.named("note")) sawNote |= n.value("message", "").find("seq ≤ 256") != std::string::npos;
  EXPECT_TRUE(sawNote) << "other trainer lines arrive as notes, multi-byte characters intact";
  auto end = r.named("run_end").at(0);
  EXPECT_EQ(end["adapter"], (runDir / "adapter").string());
  EXPECT_EQ(end["run_dir"], runDir.string());
  EXPECT_FALSE(end.contains("package"));
  EXPECT_FALSE(end.contains("error"));

  // The run folder the application reads.
  auto lines = [](const fs::path& f) {
    std::string t = readText(f);
    return std::count(t.begin(), t.end(), '\n');
  };
  EXPECT_EQ(lines(runDir / "data" / "train.jsonl"), 12) << "a job with its own held-out file trains on every row";
  EXPECT_EQ(lines(runDir / "data" / "eval.jsonl"), 4);
  EXPECT_TRUE(fs::is_regular_file(runDir / "adapter" / "adapters.safetensors"));
  EXPECT_FALSE(fs::exists(runDir / "run.lock"));

  json resolved = json::parse(readText(runDir / "job.resolved.json"));
  EXPECT_EQ(resolved["job"]["name"], "job-1");
  EXPECT_EQ(resolved["base"]["model"], "test-model");
  EXPECT_EQ(resolved["base"]["path"], (root / "models" / "test-model").string());
  EXPECT_EQ(resolved["data"]["train"], dataset.string());
  EXPECT_EQ(resolved["data"]["eval"], heldOut.string());
  EXPECT_EQ(resolved["data"]["seq_max"], 256);
  EXPECT_EQ(resolved["train"], json::parse(R"({"adapted_layers":1,"steps":3,"rank":2,"scale":2.0,"lr":0.001,
                                             "max_rows":300,"seed":1})"));
  EXPECT_EQ(resolved["template"]["schema"], (fs::path(CORVANE_EXAMPLES_DIR) / "receipt.schema.toml").string());

  json config = json::parse(readText(copy));
  EXPECT_EQ(config["model"], (root / "models" / "test-model").string());
  EXPECT_EQ(config["data"], (runDir / "data").string());
  EXPECT_EQ(config["adapter_path"], (runDir / "adapter").string());
  EXPECT_EQ(config["num_layers"], 1);
  EXPECT_EQ(config["batch_size"], 1);
  EXPECT_EQ(config["iterations"], 3);
  EXPECT_EQ(config["max_sequence_length"], 256);
  EXPECT_EQ(config["rank"], 2);
  for (const char* key : {"learning_rate", "scale"}) EXPECT_TRUE(config[key].is_number()) << key;
  for (const char* key : {"steps_per_report", "save_every", "seed"}) EXPECT_TRUE(config[key].is_number_integer()) << key;

  // Unchanged inputs: nothing trains again.
  auto again = run(writeJob({}), false);
  ASSERT_EQ(again.status, 0) << again.err;
  for (const char* stage : {"prepare", "validate_data", "train"}) EXPECT_EQ(again.stageEnd(stage)->value("status", ""), "skip") << stage;
  EXPECT_EQ(again.stageEnd("resolve_base")->value("status", ""), "ok");
  EXPECT_TRUE(again.named("train_step").empty());

  // A changed setting retrains; a changed dataset prepares again.
  auto moreSteps = run(writeJob({.steps = 4}), false);
  EXPECT_EQ(moreSteps.stageEnd("prepare")->value("status", ""), "skip");
  EXPECT_EQ(moreSteps.stageEnd("train")->value("status", ""), "ok");
  EXPECT_EQ(moreSteps.named("train_step").size(), 4u);
  writeText(dataset, sampleRows("train-receipts-v2.jsonl", 14));
  auto moreRows = run(writeJob({.steps = 4}), false);
  EXPECT_EQ(moreRows.stageEnd("prepare")->value("status", ""), "ok");
  EXPECT_EQ(moreRows.stageEnd("train")->value("status", ""), "ok");

  // --force runs every stage.
  auto forced = run(writeJob({.steps = 4}), true);
  for (const char* stage : {"prepare", "validate_data", "train"}) EXPECT_EQ(forced.stageEnd(stage)->value("status", ""), "ok") << stage;
}

// Rows are held back from the training file only for a job that brings no
// held-out file; the run folder then holds no rows it says were held back.
// The train stage's record keeps the rows the trainer loaded (the fake
// trainer says 9): rows the sequence length leaves out are counted by the
// trainer alone, not by the prepare stage.
TEST_F(Run, TheTrainRecordKeepsTheRowsTheTrainerLoaded) {
  auto r = run(writeJob({}), true);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("prepare")->value("detail", "").rfind("12 training rows", 0), 0u);
  const json record = json::parse(readText(runDir / ".corvane" / "train.json"));
  EXPECT_EQ(record.value("rows", int64_t(-1)), 9) << record.dump();
  EXPECT_EQ(record.value("message", ""), "smoothed loss 3.3000 after 3 steps") << "the message keeps its form";
}

TEST_F(Run, HoldsRowsBackOnlyWithoutAHeldOutFile) {
  auto lines = [](const fs::path& f) {
    std::string t = readText(f);
    return std::count(t.begin(), t.end(), '\n');
  };
  struct Case {
    bool eval;
    long trained, heldBack;
    std::string detail;
  };
  // Run in this order into one folder: the second case finds the first's files.
  for (const Case& c : std::vector<Case>{
           {false, 10, 2, "10 training rows, 2 held back in data/valid.jsonl"},
           {true, 12, 0, "12 training rows; 4 held-out rows from eval.jsonl"},
           {false, 10, 2, "10 training rows, 2 held back in data/valid.jsonl"}}) {
    SCOPED_TRACE(c.eval ? "with a held-out file" : "without a held-out file");
    auto r = run(writeJob({.eval = c.eval}), false);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
    EXPECT_EQ(r.stageEnd("prepare")->value("detail", ""), c.detail);
    EXPECT_EQ(lines(runDir / "data" / "train.jsonl"), c.trained);
    EXPECT_EQ(fs::exists(runDir / "data" / "valid.jsonl"), c.heldBack > 0);
    if (c.heldBack > 0) EXPECT_EQ(lines(runDir / "data" / "valid.jsonl"), c.heldBack);
    EXPECT_EQ(fs::exists(runDir / "data" / "eval.jsonl"), c.eval);
    json resolved = json::parse(readText(runDir / "job.resolved.json"));
    EXPECT_EQ(resolved["data"].contains("prepared_valid"), !c.eval);
    EXPECT_EQ(resolved["data"].contains("prepared_eval"), c.eval);
  }
}

// A held-out file is kept by the held-out reader: flat evaluation rows,
// which the Score step scores, are held out as the chat rows they stand for;
// a row the check drops is not held out.
TEST_F(Run, KeepsTheHeldOutRowsTheScoreStepScores) {
  std::string held;
  for (int i = 0; i < 3; ++i)
    held += json{{"text", "Receipt " + std::to_string(i)}, {"expected", {{"vendor", "Lidl"}}}, {"category", "r"}}.dump() +
            "\n";
  held += "{not json\n";
  held += std::string(R"({"text":"Receipt N","expected":{"vendor":"N"}})") + '\0' + "\n";
  held += sampleRows("eval-receipts.jsonl", 1);
  writeText(heldOut, held);
  auto r = run(writeJob({.eval = true}), false);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("prepare")->value("detail", ""), "12 training rows; 4 held-out rows from eval.jsonl");
  std::vector<json> rows;
  std::string text = readText(runDir / "data" / "eval.jsonl");
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(json::parse(text.substr(at, end - at)));
  ASSERT_EQ(rows.size(), 4u) << text;
  // Under the training rows' system turn, as the Score step asks it.
  EXPECT_EQ(rows[0], json::parse(R"({"messages":[{"role":"system","content":"Receipt to JSON."},)"
                                 R"({"role":"user","content":"Receipt 0"},)"
                                 R"({"role":"assistant","content":"{\"vendor\":\"Lidl\"}"}]})"));
  EXPECT_TRUE(rows[3].contains("messages"));
  // The rows passed over are named, as the rows a model cannot read are.
  bool named = false;
  for (const auto& n : r.named("note"))
    named |= n.value("message", "").rfind("2 held-out rows of eval.jsonl are not scored: line 4 is not valid JSON", 0) == 0;
  EXPECT_TRUE(named) << r.out;
}

namespace {

// The test model with a chat template that refuses two turns of one role in
// a row, in place of the run's base model.
void useAlternatingTemplate(const fs::path& model, const fs::path& root, const fs::path& copy) {
  testsupport::alternatingTemplateModel(model, copy);
  fs::remove(root / "models" / "test-model");
  fs::create_directory_symlink(copy, root / "models" / "test-model");
}

using testsupport::withTwoUserTurns;

}  // namespace

// A held-out row the base model's chat template refuses is no row of the
// run's held-out set, as the check drops it from a training file, and the run
// says which line it passed over.
TEST_F(Run, HeldOutRowsTheModelCannotReadAreLeftOutAndNamed) {
  useAlternatingTemplate(model, root, tmp.path / "alternating");
  const std::string rows = sampleRows("eval-receipts.jsonl", 3);
  writeText(heldOut, rows + withTwoUserTurns(rows));
  auto r = run(writeJob({.eval = true}), false);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("prepare")->value("detail", ""), "12 training rows; 3 held-out rows from eval.jsonl");
  EXPECT_EQ(readText(runDir / "data" / "eval.jsonl"), rows);
  bool named = false;
  for (const auto& n : r.named("note")) {
    const std::string message = n.value("message", "");
    named |= message.rfind("1 held-out row of eval.jsonl is not scored: line 4 cannot be rendered with the model's "
                           "chat template: ",
                           0) == 0 &&
             message.ends_with("Conversation roles must alternate");
  }
  EXPECT_TRUE(named) << r.out;
}

// One row is counted in the singular.
TEST_F(Run, ARunOfOneRowSaysSoInTheSingular) {
  writeText(dataset, sampleRows("train-receipts-v2.jsonl", 1));
  auto r = run(writeJob({.eval = false}), false);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("prepare")->value("detail", ""), "1 training row, 0 held back in data/valid.jsonl");
}

TEST_F(Run, ExportReusesTheTrainedAdapterAndWritesAFreshPackage) {
  ASSERT_EQ(run(writeJob({}), true).status, 0);
  fs::path pkg = runDir / "ReceiptKit";
  writeText(pkg / "Package.swift", "// left by an earlier export\n");
  writeText(pkg / "stale.txt", "old");

  auto r = run(writeJob({.exportName = "ReceiptKit"}), false);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("train")->value("status", ""), "skip");
  EXPECT_EQ(r.stageEnd("export")->value("status", ""), "ok");
  EXPECT_EQ(r.stageEnd("export")->value("detail", ""), pkg.string());
  EXPECT_EQ(r.stageEnd("export")->value("message", ""),
            "files and sample answer not checked (\u201cCheck the files and a sample answer\u201d is off)");
  EXPECT_EQ(r.named("run_end").at(0)["package"], pkg.string());
  EXPECT_FALSE(fs::exists(pkg / "stale.txt"));
  EXPECT_NE(readText(pkg / "Package.swift").find(".library(name: \"ReceiptKit\", type: .static"), std::string::npos);
  fs::path resources = pkg / "Sources" / "ReceiptKit" / "Resources";
  std::string swift = readText(pkg / "Sources" / "ReceiptKit" / "ReceiptKit.swift");
  EXPECT_NE(swift.find("public static func load() async throws -> ReceiptKit"), std::string::npos);
  EXPECT_NE(swift.find("public func extract(_ _text: String) throws -> Receipt"), std::string::npos);
  EXPECT_NE(swift.find("case paymentLast4 = \"payment_last4\""), std::string::npos);

  json manifest = json::parse(readText(resources / "manifest.json"));
  EXPECT_EQ(manifest["base_model"]["id"], "test-model");
  EXPECT_EQ(manifest["standing_instruction"], "Receipt to JSON.");
  EXPECT_EQ(manifest["contract"]["name"], "Receipt");
  EXPECT_EQ(manifest["contract"]["fields"].size(), 6u);
  for (const char* f : {"Package.swift", "README.md", "Sources/ReceiptKit/ReceiptKit.swift",
                        "Sources/ReceiptKit/Resources/adapter/adapters.safetensors",
                        "Sources/ReceiptKit/Resources/base/model.safetensors",
                        "Sources/ReceiptKit/Resources/base/tokenizer.json",
                        "Sources/ReceiptKit/Resources/answer.schema.toml"})
    EXPECT_TRUE(manifest["files"].contains(f)) << f;
  EXPECT_EQ(coretool::verifyManifest(pkg), manifest["files"].size());

  // The check catches a changed file and a file the manifest does not list.
  writeText(resources / "adapter" / "adapters.safetensors", "tampered");
  EXPECT_THROW(coretool::verifyManifest(pkg), std::runtime_error);
  auto again = run(writeJob({.exportName = "ReceiptKit"}), true);
  ASSERT_EQ(again.status, 0) << again.err;
  writeText(pkg / "extra.txt", "x");
  EXPECT_THROW(coretool::verifyManifest(pkg), std::runtime_error);

  // Weights downloaded on first launch: the package holds their digest and URL instead.
  auto url = run(writeJob({.exportName = "ReceiptKit", .bundle = false}), false);
  ASSERT_EQ(url.status, 0) << url.err;
  json remote = json::parse(readText(resources / "manifest.json"));
  EXPECT_FALSE(fs::exists(resources / "base" / "model.safetensors"));
  EXPECT_EQ(remote["base_model"]["url"], "https://example.com/weights/model.safetensors");
  EXPECT_EQ(remote["base_model"]["weights"][0]["file"], "model.safetensors");
  EXPECT_EQ(remote["base_model"]["weights"][0]["sha256"].get<std::string>().size(), 64u);
}

TEST_F(Run, RefusesAPackageNameThatIsNotAPlainIdentifierBeforeWritingAnything) {
  for (std::string name : {"", "my package", "1Kit", "../escape", "Kit/Sub", "naïve", "-kit", "Kit.swift", "adapter", "Data"}) {
    fs::path out = tmp.path / "untouched";
    auto r = run(writeJob({.exportName = name}), false, {}, out);
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(r.events.empty()) << name;
    EXPECT_NE(r.err.find("\"" + name + "\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << name;
  }
  for (std::string name : {"Kit", "receipt_kit-2", "R"}) {
    auto r = run(writeJob({.exportName = name}), true);
    EXPECT_EQ(r.status, 0) << name << r.err;
  }
}

TEST_F(Run, RefusesALinkWhereItsOwnFoldersGo) {
  for (const char* own : {"data", ".corvane"}) {
    SCOPED_TRACE(own);
    fs::path out = tmp.path / "runs" / (std::string("linked") + own);
    fs::path outside = tmp.path / (std::string("outside") + own);
    fs::create_directories(out);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, out / own);
    auto r = run(writeJob({}), false, {}, out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find((out / own).string() + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside)) << "the run wrote through the link";
  }
}

TEST_F(Run, TrainerFailuresBecomeStageFailuresWithTheReason) {
  struct Case { const char* mode; const char* reason; };
  for (const auto& c : {Case{"fail", "the trainer failed: the fake trainer was told to fail"},
                        Case{"kill", "the trainer was killed by SIGKILL"}}) {
    auto r = run(writeJob({}), true, {{"FAKE_TRAINER_MODE", std::string(c.mode)}});
    EXPECT_EQ(r.status, 1) << c.mode;
    auto fail = r.named("stage_fail");
    ASSERT_EQ(fail.size(), 1u) << r.out;
    EXPECT_EQ(fail[0]["stage"], "train");
    EXPECT_EQ(fail[0]["message"], c.reason);
    EXPECT_EQ(r.stageEnd("train")->value("status", ""), "error");
    EXPECT_EQ(r.stageEnd("train")->value("error", ""), c.reason);
    EXPECT_TRUE(r.named("run_end").empty());
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  auto missing = run(writeJob({}), true, {{"CORVANE_MLX_TRAINER", (tmp.path / "no-trainer").string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the trainer was not found at " + (tmp.path / "no-trainer").string()), std::string::npos);
}

// A rank the model cannot take is refused while the data is checked, in the
// words the trainer would use once it had loaded the model; and again after
// an earlier good run, whose check of the same rows would be reused.
TEST_F(Run, ARankTheModelCannotTakeFailsTheDataCheckWithTheTrainersMessage) {
  // The first projection adapted is q_proj of the last layer.
  const json config = json::parse(std::ifstream(model / "config.json"));
  const int64_t hidden = config["hidden_size"], heads = config["num_attention_heads"];
  const int64_t headDim = config.contains("head_dim") ? config["head_dim"].get<int64_t>() : hidden / heads;
  const int64_t layers = config["num_hidden_layers"];
  ASSERT_LT(std::min(hidden, heads * headDim), 4096) << "the test model takes rank 4096";
  const std::string expected = "LoRA rank 4096 is larger than " + std::to_string(std::min(hidden, heads * headDim)) +
                               ", the smaller dimension of model.layers." + std::to_string(layers - 1) +
                               ".self_attn.q_proj";
  ASSERT_EQ(run(writeJob({}), true).status, 0);
  JobOptions tooLarge;
  tooLarge.rank = 4096;
  for (bool force : {false, true}) {
    auto r = run(writeJob(tooLarge), force, {{"FAKE_TRAINER_MODE", std::string("fail")}});
    EXPECT_EQ(r.status, 1) << force;
    auto fail = r.named("stage_fail");
    ASSERT_EQ(fail.size(), 1u) << r.out;
    EXPECT_EQ(fail[0]["stage"], "validate_data");
    EXPECT_EQ(fail[0]["message"], expected);
    EXPECT_FALSE(r.stageEnd("train")) << "the trainer was started";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  }
}

TEST_F(Run, ALiveRunLocksItsFolderAndAStopEndsItBySignal) {
  fs::path pidFile = tmp.path / "trainer.pid";
  // Starts a run whose trainer hangs; returns the pids of the trainer and the tool.
  auto startHanging = [&](Result& into, std::thread& background) {
    fs::remove(pidFile);
    background = std::thread([&] {
      into = run(writeJob({}), true, {{"FAKE_TRAINER_MODE", std::string("hang")}, {"FAKE_TRAINER_PID_FILE", pidFile.string()}});
    });
    for (int i = 0; i < 300 && readText(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (readText(pidFile).empty()) return std::pair<pid_t, pid_t>(0, 0);
    return std::pair<pid_t, pid_t>(std::stoi(readText(pidFile)), std::stoi(readText(runDir / "run.lock")));
  };

  Result first;
  std::thread background;
  auto [trainer, tool] = startHanging(first, background);
  ASSERT_NE(trainer, 0) << "the fake trainer did not start";
  auto second = run(writeJob({.exportName = "Kit"}), false);
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("another run is using the run folder " + runDir.string()), std::string::npos) << second.err;
  EXPECT_FALSE(fs::exists(runDir / "Kit"));

  ::kill(tool, SIGTERM);
  background.join();
  EXPECT_FALSE(first.exited) << "a stopped run must not read as an exit status";
  EXPECT_EQ(first.signal, SIGTERM);
  EXPECT_TRUE(first.named("run_end").empty());
  EXPECT_FALSE(fs::exists(runDir / "run.lock"));
  EXPECT_NE(::kill(trainer, 0), 0) << "the trainer was stopped with the run";

  // The application's Stop signals the trainer first and the tool a moment
  // later: the run still ends as stopped, not as a failed stage.
  Result stopped;
  auto [trainer2, tool2] = startHanging(stopped, background);
  ASSERT_NE(trainer2, 0);
  ::kill(trainer2, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(tool2, SIGTERM);
  background.join();
  EXPECT_EQ(stopped.signal, SIGTERM);
  EXPECT_TRUE(stopped.named("stage_fail").empty()) << stopped.out;

  // A lock left by a run that died without cleaning up is taken over.
  writeText(runDir / "run.lock", "999999999\n");
  EXPECT_EQ(run(writeJob({}), true).status, 0);
}

// A stopped run's checkpoint is its result: the export packages it without
// training again, and no later training clears it unless it finishes.
TEST_F(Run, AStoppedRunsCheckpointIsExportedAndNeverCleared) {
  fs::path pidFile = tmp.path / "trainer.pid";
  fs::path weights = runDir / "adapter" / "adapters.safetensors";
  // The application's Stop signals the trainer first and the tool a moment
  // later; a stop of the tool alone reaches the trainer through the tool.
  for (bool trainerFirst : {true, false}) {
    fs::remove_all(runDir);
    fs::remove(pidFile);
    Result stopped;
    std::thread background([&] {
      stopped = run(writeJob({}), true,
                    {{"FAKE_TRAINER_MODE", std::string("checkpoint-hang")}, {"FAKE_TRAINER_PID_FILE", pidFile.string()}});
    });
    for (int i = 0; i < 300 && readText(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(readText(pidFile).empty()) << "the fake trainer did not start";
    const pid_t trainer = std::stoi(readText(pidFile)), tool = std::stoi(readText(runDir / "run.lock"));
    if (trainerFirst) {
      ::kill(trainer, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::kill(tool, SIGTERM);
    background.join();
    EXPECT_EQ(stopped.signal, SIGTERM) << trainerFirst;
    EXPECT_TRUE(stopped.named("stage_fail").empty()) << stopped.out;
    ASSERT_EQ(readText(weights), "checkpoint weights") << trainerFirst;
    EXPECT_EQ(json::parse(readText(runDir / ".corvane" / "train.json")).value("rows", int64_t(-1)), 9)
        << "a stopped run's record keeps the rows its trainer loaded";

    // The export of the stopped run reuses its checkpoint; a trainer that
    // would fail shows that it is not started.
    auto exported = run(writeJob({.exportName = "Kit"}), false, {{"FAKE_TRAINER_MODE", std::string("fail")}});
    ASSERT_EQ(exported.status, 0) << trainerFirst << exported.err << exported.out;
    EXPECT_EQ(exported.stageEnd("train")->value("status", ""), "skip");
    EXPECT_TRUE(exported.named("train_step").empty());
    EXPECT_EQ(readText(weights), "checkpoint weights");
    EXPECT_EQ(readText(runDir / "Kit" / "Sources" / "Kit" / "Resources" / "adapter" / "adapters.safetensors"),
              "checkpoint weights");
  }

  // A retraining that fails, is killed or is stopped leaves the adapter it
  // would have replaced, and that adapter's record: the next export still
  // reuses it.
  for (const char* mode : {"fail", "kill"}) {
    auto r = run(writeJob({}), true, {{"FAKE_TRAINER_MODE", std::string(mode)}});
    EXPECT_EQ(r.status, 1) << mode << r.out;
    EXPECT_EQ(readText(weights), "checkpoint weights") << mode;
    EXPECT_FALSE(fs::exists(runDir / "adapter.next")) << mode;
  }
  fs::remove(pidFile);
  Result stoppedRetraining;
  std::thread background([&] {
    stoppedRetraining = run(writeJob({}), true,
                            {{"FAKE_TRAINER_MODE", std::string("checkpoint-hang")}, {"FAKE_TRAINER_PID_FILE", pidFile.string()}});
  });
  for (int i = 0; i < 300 && readText(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(readText(pidFile).empty());
  ::kill(std::stoi(readText(runDir / "run.lock")), SIGTERM);
  background.join();
  EXPECT_EQ(stoppedRetraining.signal, SIGTERM);
  EXPECT_EQ(readText(weights), "checkpoint weights");
  EXPECT_FALSE(fs::exists(runDir / "adapter.next"));
  auto reused = run(writeJob({.exportName = "Kit"}), false, {{"FAKE_TRAINER_MODE", std::string("fail")}});
  EXPECT_EQ(reused.status, 0) << reused.err;
  EXPECT_EQ(reused.stageEnd("train")->value("status", ""), "skip");

  // A retraining that finishes replaces it, and the folder names the new adapter.
  auto retrained = run(writeJob({.steps = 4}), false);
  ASSERT_EQ(retrained.status, 0) << retrained.err;
  EXPECT_EQ(retrained.stageEnd("train")->value("status", ""), "ok");
  EXPECT_EQ(readText(weights), "fake adapter weights");
  EXPECT_FALSE(fs::exists(runDir / "adapter.next"));
  EXPECT_EQ(json::parse(readText(runDir / "train-config.json"))["adapter_path"], (runDir / "adapter").string());
  EXPECT_EQ(run(writeJob({.steps = 4}), false).stageEnd("train")->value("status", ""), "skip");
}

// A run folder on a file system that refuses rename flags (NFS, FUSE, the
// 9p mounts of Windows drives) is trained again and its package built again,
// each in place of the earlier one.
TEST_F(Run, AFolderWhoseFileSystemRefusesRenameFlagsIsTrainedAndExportedAgain) {
  through = CORVANE_REFUSE_RENAME_FLAGS;
  auto first = run(writeJob({.exportName = "Kit"}), true);
  ASSERT_EQ(first.status, 0) << first.err;
  auto again = run(writeJob({.steps = 4, .exportName = "Kit", .bundle = false}), false);
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  EXPECT_EQ(again.stageEnd("train")->value("status", ""), "ok");
  EXPECT_EQ(again.stageEnd("export")->value("status", ""), "ok");
  EXPECT_EQ(readText(runDir / "adapter" / "adapters.safetensors"), "fake adapter weights");
  EXPECT_EQ(json::parse(readText(runDir / "train-config.json"))["iterations"], 4);
  const auto manifest = json::parse(readText(runDir / "Kit" / "Sources" / "Kit" / "Resources" / "manifest.json"));
  EXPECT_EQ(manifest["base_model"]["bundled"], false) << "the earlier package still stands";
  for (const char* gone : {"adapter.next", ".adapter.replaced", ".Kit.replaced", ".Kit.exporting"})
    EXPECT_FALSE(fs::exists(runDir / gone)) << gone;
}

// A folder of the user's at the name the earlier adapter is moved aside to
// stops a retraining before it trains, naming that folder; the folder and
// the adapter stay as they were.
TEST_F(Run, AUsersFolderAtTheAdaptersAsideNameIsNamedBeforeARetrain) {
  through = CORVANE_REFUSE_RENAME_FLAGS;
  ASSERT_EQ(run(writeJob({.exportName = "Kit"}), true).status, 0);
  const std::string weights = readText(runDir / "adapter" / "adapters.safetensors");
  writeText(runDir / ".adapter.replaced" / "mine.txt", "mine");
  auto again = run(writeJob({.steps = 4, .exportName = "Kit"}), false);
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find(base::pathForMessage(runDir / ".adapter.replaced") +
                           " stands where the earlier adapter is moved aside, and this run did not make it"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(readText(runDir / ".adapter.replaced" / "mine.txt"), "mine");
  EXPECT_EQ(readText(runDir / "adapter" / "adapters.safetensors"), weights);
}

// What a run killed in the middle of putting its adapter or package in place
// leaves beside them goes back, whole, before the next run does anything.
TEST_F(Run, AnAdapterOrPackageMovedAsideByAKilledRunIsPutBack) {
  ASSERT_EQ(run(writeJob({.exportName = "Kit"}), true).status, 0);
  const std::string weights = readText(runDir / "adapter" / "adapters.safetensors");
  // Each swap killed where the earlier folder stands aside and the new one
  // has not yet taken its name, on a file system without rename flags.
  for (const char* folder : {"adapter", "Kit"}) {
    const fs::path next = tmp.path / ("new-" + std::string(folder));
    fs::create_directories(next);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int calls = 0;
      const auto& system = base::systemFolderCalls();
      base::FolderCalls killing = system;
      killing.rename = [&](const fs::path& from, const fs::path& to, unsigned flags) {
        if (++calls == 3) ::_exit(0);
        if (flags != 0) {
          errno = EINVAL;
          return -1;
        }
        return system.rename(from, to, 0);
      };
      base::renameFolder(next, runDir / folder, base::FolderRename::exchange, killing);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << folder << ": the swap was not killed half-way";
    ASSERT_TRUE(fs::is_directory(runDir / ("." + std::string(folder) + ".replaced"))) << folder;
    ASSERT_FALSE(fs::exists(runDir / folder)) << folder;
  }
  fs::create_directories(runDir / "adapter.next");
  auto r = run(writeJob({.exportName = "Kit"}), false, {{"FAKE_TRAINER_MODE", std::string("fail")}});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("train")->value("status", ""), "skip");
  EXPECT_EQ(r.stageEnd("export")->value("status", ""), "skip");
  EXPECT_EQ(readText(runDir / "adapter" / "adapters.safetensors"), weights);
  for (const char* gone : {"adapter.next", ".adapter.replaced", ".Kit.replaced"})
    EXPECT_FALSE(fs::exists(runDir / gone)) << gone;
}

#ifdef CORVANE_REAL_TRAINER
TEST_F(Run, TheRealTrainerTrainsAndTheExportedPackageAnswers) {
  auto r = run(writeJob({.steps = 3, .exportName = "ReceiptKit", .verify = true}), true,
               // More tensor threads than CI's two cores only fight each other.
               {{"CORVANE_MLX_TRAINER", std::string(CORVANE_REAL_TRAINER)}, {"CORVANE_THREADS", std::string("2")}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.named("train_step").size(), 3u);
  const std::string check = r.stageEnd("export")->value("message", "");
  EXPECT_NE(check.find("file digests match; the packaged model loaded and answered a sample input"), std::string::npos)
      << check;
  bool answered = false;
  for (const auto& n : r.named("note"))
    answered |= n.value("message", "").rfind("the packaged model answered the sample input: ", 0) == 0;
  EXPECT_TRUE(answered) << r.out;
}

// An itemised supermarket roll of 24 items (about 580 characters), as long
// again as needed for its prompt to pass the model's context.
static std::string longReceipt(const fs::path& model, const std::string& instruction) {
  const char* items[] = {"Bananas", "Oat milk", "Sourdough", "Eggs x12", "Butter", "Cheddar", "Apples", "Carrots",
                         "Rice 2kg", "Pasta", "Tomatoes", "Olive oil", "Coffee", "Tea", "Yoghurt", "Chicken",
                         "Salmon", "Spinach", "Onions", "Garlic", "Lemons", "Honey", "Flour", "Sugar"};
  coretool::TokenCounter counter(model);
  std::string receipt = "FreshMart Superstore\n2025-03-14 18:42\n";
  for (int round = 0;; ++round) {
    for (int i = 0; i < 24; ++i) receipt += std::string(items[i]) + "  " + std::to_string(1 + (i * 7 + round) % 9) + ".49\n";
    if (counter.promptTokens({{"system", instruction}, {"user", receipt + "TOTAL 131.76\nVISA ..4821"}}) > 600) break;
  }
  return receipt + "TOTAL 131.76\nVISA ..4821";
}

// A held-out file that begins with a receipt longer than the model reads with
// its prompt: the check asks the first held-out input that fits, and the
// package is checked and answers.
TEST_F(Run, ALongFirstHeldOutRowDoesNotStopThePackageCheck) {
  std::string rows = sampleRows("eval-receipts.jsonl", 4);
  json first = json::parse(rows.substr(0, rows.find('\n')));
  first["messages"][1]["content"] = longReceipt(model, first["messages"][0]["content"]);
  writeText(heldOut, first.dump() + "\n" + rows);
  auto r = run(writeJob({.steps = 3, .exportName = "ReceiptKit", .verify = true}), true,
               {{"CORVANE_MLX_TRAINER", std::string(CORVANE_REAL_TRAINER)}, {"CORVANE_THREADS", std::string("2")}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  const std::string check = r.stageEnd("export")->value("message", "");
  EXPECT_NE(check.find("the packaged model loaded and answered a sample input"), std::string::npos) << check;
  EXPECT_TRUE(fs::is_regular_file(runDir / "ReceiptKit" / "Package.swift"));
}

// What the check's answer depends on makes the export stage unchanged: once
// the held-out file's first input changed, the package is checked again on
// the new one.
TEST_F(Run, AChangedSampleInputChecksThePackageAgain) {
  const JobOptions options{.steps = 3, .exportName = "ReceiptKit", .verify = true};
  const std::map<std::string, std::optional<std::string>> real = {
      {"CORVANE_MLX_TRAINER", std::string(CORVANE_REAL_TRAINER)}, {"CORVANE_THREADS", std::string("2")}};
  auto r = run(writeJob(options), true, real);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  auto same = run(writeJob(options), false, real);
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.stageEnd("export")->value("status", ""), "skip");

  const std::string rows = sampleRows("eval-receipts.jsonl", 4);
  const size_t firstEnd = rows.find('\n') + 1;
  writeText(heldOut, rows.substr(firstEnd) + rows.substr(0, firstEnd));
  auto changed = run(writeJob(options), false, real);
  ASSERT_EQ(changed.status, 0) << changed.err << changed.out;
  EXPECT_EQ(changed.stageEnd("train")->value("status", ""), "skip");
  EXPECT_EQ(changed.stageEnd("export")->value("status", ""), "ok") << changed.out;
}

// A row the model's chat template refuses ("Conversation roles must
// alternate") is dropped by the check and left out by the training alike:
// the run trains the rest instead of ending on that row.
TEST_F(Run, ARowTheTemplateRefusesIsDroppedByTheCheckAndTheTrainingAlike) {
  useAlternatingTemplate(model, root, tmp.path / "alternating");
  std::string rows = sampleRows("train-receipts-v2.jsonl", 9);
  writeText(dataset, rows + withTwoUserTurns(rows));

  auto check = runTool({"validate", dataset.string(), "--seq-max", "256", "--json"},
                       {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
  ASSERT_TRUE(check.exited && check.status == 0) << check.err;
  json doc = json::parse(check.out);
  EXPECT_TRUE(doc["ok"]) << doc.dump(2);
  EXPECT_EQ(doc["dropped"], json({{"template_error", 1}})) << doc.dump(2);

  auto r = run(writeJob({.steps = 2, .eval = false, .schema = false}), true,
               {{"CORVANE_MLX_TRAINER", std::string(CORVANE_REAL_TRAINER)}, {"CORVANE_THREADS", std::string("2")}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_EQ(r.stageEnd("train")->value("status", ""), "ok") << r.out << r.err;
}
#endif

namespace {

// Running and not yet a zombie: a process that ended but that nobody reaped
// writes nothing more.
bool running(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !running(pid);
}

unsigned long long startTime(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

}  // namespace

// A core tool killed outright takes its trainer along at once, and the half
// trained adapter.next/ it leaves is gone after the next run, which reuses
// the adapter.
TEST_F(Run, AKilledRunsTrainerEndsWithItAndItsUnfinishedAdapterGoes) {
  ASSERT_EQ(run(writeJob({}), true).status, 0);
  fs::path pidFile = tmp.path / "trainer.pid";
  for (int kill = 0; kill < 3; ++kill) {
    fs::remove(pidFile);
    Result killed;
    std::thread background([&] {
      killed = run(writeJob({}), true,
                   {{"FAKE_TRAINER_MODE", std::string("checkpoint-hang")}, {"FAKE_TRAINER_PID_FILE", pidFile.string()}});
    });
    for (int i = 0; i < 300 && readText(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(readText(pidFile).empty()) << "the fake trainer did not start";
    const pid_t trainer = std::stoi(readText(pidFile)), tool = std::stoi(readText(runDir / "run.lock"));
    ASSERT_TRUE(fs::is_directory(runDir / "adapter.next"));
    ::kill(tool, SIGKILL);
    background.join();
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_TRUE(endsWithin(trainer, std::chrono::seconds(5))) << "the trainer outlived the core tool, kill " << kill;
    ::kill(trainer, SIGKILL);  // never leave it behind, whatever the test saw
  }
  auto reused = run(writeJob({}), false);
  ASSERT_EQ(reused.status, 0) << reused.err;
  EXPECT_EQ(reused.stageEnd("train")->value("status", ""), "skip");
  EXPECT_FALSE(fs::exists(runDir / "adapter.next"));
  EXPECT_EQ(readText(runDir / "adapter" / "adapters.safetensors"), "fake adapter weights");

  // A run that ends also leaves none, even where it did not train.
  fs::create_directories(runDir / "adapter.next");
  writeText(runDir / "adapter.next" / "adapters.tmp.safetensors", "half");
  EXPECT_EQ(run(writeJob({}), false).status, 0);
  EXPECT_FALSE(fs::exists(runDir / "adapter.next"));
}

// The lock of a run that died notes the children it started; the run that
// takes the folder over ends one still running before it starts, and leaves
// alone a process that merely has the same pid now.
TEST_F(Run, TakingOverADeadRunsFolderFirstEndsItsTrainer) {
  auto spawnSleep = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  for (bool sameProcess : {true, false}) {
    pid_t orphan = spawnSleep();
    ASSERT_GT(orphan, 0);
    for (int i = 0; i < 100 && startTime(orphan) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::create_directories(runDir);
    writeText(runDir / "run.lock", "999999999\nchild " + std::to_string(orphan) + " " +
                                       std::to_string(startTime(orphan) + (sameProcess ? 0 : 1)) + "\n");
    auto r = run(writeJob({}), true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(running(orphan), !sameProcess) << sameProcess;
    ::kill(orphan, SIGKILL);
    int status = 0;
    ::waitpid(orphan, &status, 0);
  }
}

// Limits a run states before it spends time: a sequence past the model's
// context, a training or held-out file past what is read.
// The rows a training file leaves out are counted in words that agree with
// the count.
TEST_F(Run, ATrainingFilesLeftOutRowIsOneRow) {
  std::string rows = sampleRows("train-receipts-v2.jsonl", 3) + "{\"messages\":[]}\n";
  writeText(dataset, rows);
  auto r = run(writeJob({}), true);
  bool named = false;
  for (const auto& n : r.named("note")) named |= n.value("message", "").rfind("1 row of train.jsonl is left out: line 4 ", 0) == 0;
  EXPECT_TRUE(named) << r.out;
}

TEST_F(Run, ASequenceOrFilePastItsLimitFailsAtOnceNamingIt) {
  const int64_t context = json::parse(readText(model / "config.json"))["max_position_embeddings"];
  auto r = run(writeJob({.seqMax = 100000}), true);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.named("stage_fail").size(), 1u) << r.out;
  EXPECT_EQ(r.named("stage_fail")[0]["stage"], "resolve_base");
  EXPECT_EQ(r.named("stage_fail")[0]["message"],
            "seq_max is 100000 in " + (tmp.path / "job.toml").string() + ", longer than the base model's context of " +
                std::to_string(context) + " tokens (max_position_embeddings in " +
                (root / "models" / "test-model" / "config.json").string() + "); use at most " + std::to_string(context));
  EXPECT_EQ(run(writeJob({.seqMax = int(context)}), true).status, 0);

  struct Case {
    fs::path* file;
    const char* which;
  };
  for (const auto& c : {Case{&heldOut, "held-out"}, Case{&dataset, "training"}}) {
    const std::string rows = readText(*c.file);
    fs::resize_file(*c.file, 300'000'000);  // sparse: nothing is written
    auto big = run(writeJob({}), true);
    EXPECT_EQ(big.status, 1) << c.which;
    ASSERT_EQ(big.named("stage_fail").size(), 1u) << big.out;
    EXPECT_EQ(big.named("stage_fail")[0]["stage"], "prepare");
    EXPECT_EQ(big.named("stage_fail")[0]["message"],
              std::string("cannot read the ") + c.which + " file: could not read " + c.file->string() +
                  ": the file is 300.0 MB, larger than the 250.0 MB this program reads");
    writeText(*c.file, rows);
  }
}

// A key, section or kind the reader does not know is refused with its line
// before anything runs: a typo must never quietly become the default.
TEST_F(Run, AnUnknownKeySectionOrKindInTheJobIsRefusedNamingItsLine) {
  const fs::path job = writeJob({.exportName = std::string("Kit")});
  const std::string text = readText(job);
  auto lineOf = [&](const std::string& piece) {
    return std::to_string(1 + std::count(text.begin(), text.begin() + long(text.find(piece)), '\n'));
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string file = job.string() + ": line ";
  struct Case {
    std::string text, says;
  };
  const std::vector<Case> cases = {
      {replaced("[train]\n", "[train]\nstepz = 3\n"),
       file + lineOf("adapted_layers") +
           ": [train] has no key \"stepz\"; its keys are adapted_layers, steps, rank, scale, lr and max_rows"},
      {replaced("[train]", "[trian]"),
       file + lineOf("[train]") +
           ": there is no section [trian]; the sections are [job], [base], [data], [template], [train] and [export]"},
      {replaced("\"extraction\"", "\"poem\""),
       file + lineOf("kind") + ": [template] kind is \"poem\"; the only kind is \"extraction\""},
      {replaced("\"extraction\"", "\"\""), file + lineOf("kind") + ": [template] kind is \"\"; the only kind is"},
      {"steps = 3\n" + text, job.string() + ": line 1: the key \"steps\" stands outside any section"},
      {replaced("[export]\n", "[export]\nbundle = false\n"), file + lineOf("name        = \"Kit\"") +
                                                                 ": [export] has no key \"bundle\""},
      {replaced("[job]\n", "[job]\nnmae = \"x\"\n"), file + "2: [job] has no key \"nmae\"; its keys are name"},
      {replaced("[data]\n", "[data]\n[data.extra]\nx = 1\n"), file + std::to_string(std::stoi(lineOf("[data]")) + 1) +
                                                                   ": [data] has no key \"extra\""},
  };
  for (const auto& c : cases) {
    writeText(job, c.text);
    fs::path out = tmp.path / "untouched";
    auto r = run(job, false, {}, out);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_TRUE(r.events.empty()) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.says;
  }
}

// The trainer adapts the model's last layers: a count past them is refused
// before any stage spends time, naming both counts.
TEST_F(Run, MoreAdaptedLayersThanTheModelHasFailAtOnceNamingBoth) {
  const int64_t layers = json::parse(readText(model / "config.json"))["num_hidden_layers"];
  fs::path job = writeJob({});
  const std::string text = readText(job);
  auto withLayers = [&](int64_t n) {
    std::string t = text;
    const std::string key = "adapted_layers = 1";
    t.replace(t.find(key), key.size(), "adapted_layers = " + std::to_string(n));
    writeText(job, t);
    return job;
  };
  auto r = run(withLayers(layers + 1), true);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.named("stage_fail").size(), 1u) << r.out;
  EXPECT_EQ(r.named("stage_fail")[0]["stage"], "resolve_base");
  EXPECT_EQ(r.named("stage_fail")[0]["message"],
            "adapted_layers is " + std::to_string(layers + 1) + " in " + job.string() +
                ", more than the base model's " + std::to_string(layers) + " layers (num_hidden_layers in " +
                (root / "models" / "test-model" / "config.json").string() + "); use at most " + std::to_string(layers));
  EXPECT_FALSE(fs::exists(runDir / "data" / "train.jsonl"));
  EXPECT_EQ(run(withLayers(layers), true).status, 0);

  // A job that leaves the key out is held to the default, and told so.
  ASSERT_LT(layers, 4) << "the test model has fewer layers than the default";
  std::string without = text;
  const size_t at = without.find("adapted_layers = 1\n");
  ASSERT_NE(at, std::string::npos);
  without.erase(at, std::string("adapted_layers = 1\n").size());
  writeText(job, without);
  auto d = run(job, true);
  ASSERT_EQ(d.named("stage_fail").size(), 1u) << d.out;
  EXPECT_EQ(d.named("stage_fail")[0]["message"],
            "adapted_layers is 4 (the default: " + job.string() + " does not set it), more than the base model's " +
                std::to_string(layers) + " layers (num_hidden_layers in " +
                (root / "models" / "test-model" / "config.json").string() + "); use at most " + std::to_string(layers));
}

namespace {

// Rewrites one file of a package and its digest in the manifest, so that
// only the check that reads the file itself can find what is wrong.
void rewriteListedFile(const fs::path& pkg, const std::string& module, const std::string& rel, const std::string& text) {
  writeText(pkg / rel, text);
  const fs::path manifestFile = pkg / "Sources" / module / "Resources" / "manifest.json";
  json manifest = json::parse(readText(manifestFile));
  manifest["files"][rel] = coretool::sha256File(pkg / rel);
  writeText(manifestFile, manifest.dump(2));
}

}  // namespace

// Fields whose names give one Swift name get distinct properties, by the rule
// the package's README and manifest show; the package check refuses a source
// that declares one property twice.
TEST_F(Run, FieldsOfOneSwiftNameGetDistinctProperties) {
  const fs::path contract = tmp.path / "clash.schema.toml";
  writeText(contract, "[extraction]\nname = \"Clash\"\ndescription = \"Names that meet in Swift.\"\n\n"
                      "[[field]]\nname = \"a b\"\ntype = \"string\"\n\n[[field]]\nname = \"aB\"\ntype = \"number\"\n\n"
                      "[[field]]\nname = \"\U0001F600\"\ntype = \"string\"\n\n[[field]]\nname = \"\U0001F603\"\ntype = \"string\"\n");
  auto r = run(writeJob({.exportName = "Kit", .schemaFile = contract}), true);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const fs::path pkg = runDir / "Kit";
  const std::string swift = readText(pkg / "Sources/Kit/Kit.swift");
  for (const char* line : {"    public var aB: String?\n", "    public var aB2: Double?\n", "    public var field: String?\n",
                           "    public var field2: String?\n", "        case aB = \"a b\"\n", "        case aB2 = \"aB\"\n",
                           "        case field2 = \"\U0001F603\"\n"})
    EXPECT_NE(swift.find(line), std::string::npos) << line << swift;
  json manifest = json::parse(readText(pkg / "Sources/Kit/Resources/manifest.json"));
  std::vector<std::string> names;
  for (const auto& f : manifest["contract"]["fields"]) names.push_back(f["swift_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"aB", "aB2", "field", "field2"}));
  const std::string readme = readText(pkg / "README.md");
  EXPECT_NE(readme.find("    fields.aB2  // \"aB\"\n"), std::string::npos) << readme;
  EXPECT_NO_THROW(coretool::verifyPackage(pkg));

  std::string twice = swift;
  twice.replace(twice.find("aB2: Double?"), 3, "aB:");
  rewriteListedFile(pkg, "Kit", "Sources/Kit/Kit.swift", twice);
  EXPECT_NO_THROW(coretool::verifyManifest(pkg));
  try {
    coretool::verifyPackage(pkg);
    ADD_FAILURE() << "a source with two properties aB passed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Sources/Kit/Kit.swift declares the property aB twice (line ", 0), 0u) << e.what();
  }
}

// A record named as a word Swift keeps for itself ("self" gives Self) takes
// "Fields" after its name, as one named after a type of the sources does; the
// package check refuses a record type or a module that is such a word.
TEST_F(Run, ARecordNamedAsASwiftKeywordIsRenamedAndTheCheckRefusesOne) {
  for (const char* name : {"self", "Self", "type", "protocol"}) {
    SCOPED_TRACE(name);
    const fs::path contract = tmp.path / "keyword.schema.toml";
    writeText(contract, "[extraction]\nname = \"" + std::string(name) +
                            "\"\n\n[[field]]\nname = \"total\"\ntype = \"number\"\n");
    auto r = run(writeJob({.exportName = "Kit", .schemaFile = contract}), true);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::string type(name);
    type[0] = char(std::toupper(static_cast<unsigned char>(type[0])));
    const std::string swift = readText(runDir / "Kit" / "Sources/Kit/Kit.swift");
    EXPECT_NE(swift.find("public struct " + type + "Fields: Codable"), std::string::npos) << swift;
    EXPECT_NE(swift.find("public func extract(_ _text: String) throws -> " + type + "Fields {"), std::string::npos);
    EXPECT_NO_THROW(coretool::verifyPackage(runDir / "Kit"));
  }
  const fs::path pkg = runDir / "Kit";
  std::string swift = readText(pkg / "Sources/Kit/Kit.swift");
  swift.replace(swift.find("public struct ProtocolFields:"), 29, "public struct Self:");
  rewriteListedFile(pkg, "Kit", "Sources/Kit/Kit.swift", swift);
  try {
    coretool::verifyPackage(pkg);
    ADD_FAILURE() << "a record type Self passed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Sources/Kit/Kit.swift declares the record type Self, a word Swift keeps", 0),
              0u)
        << e.what();
  }

  // The same package under the module "class": its files moved and listed
  // again, so that only the name is wrong.
  auto r = run(writeJob({.exportName = "Kit"}), true);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path renamed = tmp.path / "class-package";
  fs::copy(pkg, renamed, fs::copy_options::recursive);
  fs::rename(renamed / "Sources/Kit", renamed / "Sources/class");
  fs::rename(renamed / "Sources/class/Kit.swift", renamed / "Sources/class/class.swift");
  const fs::path manifestFile = renamed / "Sources/class/Resources/manifest.json";
  json manifest = json::parse(readText(manifestFile));
  manifest["module"] = "class";
  json files = json::object();
  for (const auto& [rel, digest] : manifest["files"].items()) {
    std::string moved = rel;
    if (moved.rfind("Sources/Kit/", 0) == 0) moved = "Sources/class/" + moved.substr(12);
    if (moved == "Sources/class/Kit.swift") moved = "Sources/class/class.swift";
    files[moved] = digest;
  }
  manifest["files"] = files;
  writeText(manifestFile, manifest.dump(2));
  EXPECT_NO_THROW(coretool::verifyManifest(renamed));
  try {
    coretool::verifyPackage(renamed);
    ADD_FAILURE() << "a package of the module class passed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Sources/class/class.swift is the module class, a word Swift keeps", 0), 0u)
        << e.what();
  }
}

// Whatever a contract's names and descriptions hold, the source it gives is
// one Swift compiles: text from the contract only inside a comment line or a
// string literal, every property a name Swift takes, and no name that meets
// one of the source's own declarations; the check refuses a source that
// breaks any of these.
TEST_F(Run, AContractsTextGivesSwiftThatCompiles) {
  const fs::path contract = tmp.path / "swift.schema.toml";
  writeText(contract,
            "[extraction]\nname = \"JSONValue\"\ndescription = \"Fields.\\rpublic var injected: Int = 1\"\n\n"
            "[[field]]\nname = \"CodingKeys\"\ntype = \"string\"\n"
            "description = \"ends here\\rpublic var injected: Int = 1\\u2028\\u0085x\"\n\n"
            "[[field]]\nname = \"Type\"\ntype = \"string\"\n\n[[field]]\nname = \"Protocol\"\ntype = \"string\"\n\n"
            "[[field]]\nname = \"precedencegroup\"\ntype = \"string\"\n\n[[field]]\nname = \"self\"\ntype = \"number\"\n");
  auto r = run(writeJob({.exportName = "Kit", .schemaFile = contract}), true);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const fs::path pkg = runDir / "Kit";
  const std::string swift = readText(pkg / "Sources/Kit/Kit.swift");
  EXPECT_EQ(swift.find('\r'), std::string::npos) << "a carriage return ends a Swift comment line";
  EXPECT_EQ(swift.find("\npublic var injected"), std::string::npos);
  EXPECT_EQ(swift.find("\n    public var injected"), std::string::npos);
  for (const char* line : {"/// Fields. public var injected: Int = 1\n", "public struct JSONValueFields: Codable",
                           "    /// ends here public var injected: Int = 1  x\n", "    public var CodingKeys2: String?\n",
                           "    public var `Type`: String?\n", "    public var `Protocol`: String?\n",
                           "    public var `precedencegroup`: String?\n", "    public var self2: Double?\n",
                           "        case CodingKeys2 = \"CodingKeys\"\n", "        case `Type` = \"Type\"\n"})
    EXPECT_NE(swift.find(line), std::string::npos) << line << swift;
  EXPECT_NE(readText(pkg / "README.md").find("    fields.`Type`  // \"Type\"\n"), std::string::npos);
  EXPECT_NO_THROW(coretool::verifyPackage(pkg));

  struct Broken {
    const char* what;
    std::string from, to;
    std::string refusal;  // how the check's reason starts, after the file's name
  };
  const std::vector<Broken> broken = {
      {"a carriage return in a comment", "/// ends here public", "/// ends here\rpublic",
       "holds the control character U+000D (line "},
      {"a reserved word unescaped", "public var `Type`:", "public var Type:", "declares the property Type, a name"},
      {"a property named after the coding keys", "public var CodingKeys2:", "public var CodingKeys:",
       "declares the property CodingKeys, a name"},
      {"a record named after a type of the sources", "public struct JSONValueFields:", "public struct JSONValue:",
       "declares the record type JSONValue, a name"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    std::string text = swift;
    ASSERT_NE(text.find(b.from), std::string::npos);
    text.replace(text.find(b.from), b.from.size(), b.to);
    rewriteListedFile(pkg, "Kit", "Sources/Kit/Kit.swift", text);
    try {
      coretool::verifyPackage(pkg);
      ADD_FAILURE() << "the check passed it";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Sources/Kit/Kit.swift " + b.refusal, 0), 0u) << e.what();
    }
  }
  rewriteListedFile(pkg, "Kit", "Sources/Kit/Kit.swift", swift);

  // A package named after a module its sources import, or a type they
  // declare, is refused before any stage runs.
  for (const char* name : {"Foundation", "MLXLLM", "JSONValue"}) {
    auto refused = run(writeJob({.exportName = name, .schemaFile = contract}), false);
    EXPECT_EQ(refused.status, 2) << name << refused.out;
    EXPECT_TRUE(refused.events.empty()) << name;
    EXPECT_NE(refused.err.find("the package name \"" + std::string(name) +
                               "\" can't be used: the package's Swift sources already "),
              std::string::npos)
        << refused.err;
  }
}

// A stage record's texts are printed on one line and bounded, whatever the
// record holds: it cannot write lines of its own into the output, nor make
// a run read and print hundreds of megabytes. A record much larger than
// any the tool writes counts as absent; a folder where a record belongs is
// said before the run starts.
TEST_F(Run, AStageRecordsTextIsPrintedOnOneLineAndBounded) {
  ASSERT_EQ(run(writeJob({}), true).status, 0);
  const fs::path record = runDir / ".corvane" / "prepare.json";
  const json written = json::parse(readText(record));
  auto rewrite = [&](const std::string& detail) {
    json changed = written;
    changed["detail"] = detail;
    writeText(record, changed.dump());
  };
  auto human = [&] {
    return runTool({"run", (tmp.path / "job.toml").string(), "--out", runDir.string()},
                   {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt},
                    {"CORVANE_MLX_TRAINER", std::string(CORVANE_FAKE_TRAINER)}});
  };
  writeJob({});

  rewrite("12 rows\x1b[2J\x07\n[train] ok: nothing was trained");
  Result r = human();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n[train] ok: nothing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[prepare] unchanged, reused: 12 rows\\x1b[2J\\x07\\n[train] ok: nothing was trained\n"),
            std::string::npos)
      << r.out;

  // The characters a quoted value escapes, as validate writes them: the
  // marks that reorder text, a next line, a line separator.
  rewrite("12 rows \u202Eswor 21\u2066 \u0085next\u2028line, \u65e5\u672c \u0391");
  r = human();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* raw : {"\u202E", "\u2066", "\u0085", "\u2028"}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[prepare] unchanged, reused: 12 rows \\u202Eswor 21\\u2066 \\u0085next\\u2028line, "
                       "\u65e5\u672c \u0391\n"),
            std::string::npos)
      << r.out;

  rewrite(std::string(100'000, 'x'));
  r = human();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[prepare] unchanged, reused: " + std::string(2000, 'x') + "…\n"), std::string::npos);
  EXPECT_LT(r.out.size(), size_t{20000});

  rewrite(std::string(size_t{2} << 20, 'x'));
  r = run(writeJob({}), false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.stageEnd("prepare")->value("status", ""), "ok") << "a record of megabytes was taken for one";
  EXPECT_LT(r.out.size(), size_t{100000});

  fs::remove(runDir / ".corvane" / "validate_data.json");
  fs::create_directories(runDir / ".corvane" / "validate_data.json" / "inside");
  r = run(writeJob({}), false);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.events.empty()) << r.out;
  EXPECT_EQ(r.err, "corvane: " + (runDir / ".corvane" / "validate_data.json").string() +
                       " is a folder; the run keeps its record of the validate_data stage there. Remove the folder "
                       "and start the run again.\n");
  EXPECT_TRUE(fs::exists(runDir / ".corvane" / "validate_data.json" / "inside"));
}

// A result a stage left is reused only while it is still what the stage
// recorded at its end (a package: while it matches its own manifest);
// otherwise the stage runs again and a note says why.
TEST_F(Run, AResultThatNoLongerMatchesItsRecordIsMadeAgainAndSaysWhy) {
  const JobOptions job{.exportName = "Kit"};
  ASSERT_EQ(run(writeJob(job), true).status, 0);
  const fs::path pkg = runDir / "Kit", resources = pkg / "Sources/Kit/Resources";
  auto cut = [](const fs::path& file) { fs::resize_file(file, 10); };
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* stage;       // the first stage that runs again
    std::string noteStarts;  // what the note says first
  };
  const std::vector<Case> cases = {
      {"packaged adapter cut", [&] { cut(resources / "adapter/adapters.safetensors"); }, "export",
       "the package " + pkg.string() + " does not pass its check (Sources/Kit/Resources/adapter/adapters.safetensors"},
      {"packaged base weights cut", [&] { cut(resources / "base/model.safetensors"); }, "export",
       "the package " + pkg.string() + " does not pass its check (Sources/Kit/Resources/base/model.safetensors"},
      {"manifest rewritten", [&] { writeText(resources / "manifest.json", "{}"); }, "export",
       (resources / "manifest.json").string() + " is not the file the export stage left"},
      {"run adapter cut", [&] { cut(runDir / "adapter/adapters.safetensors"); }, "train",
       (runDir / "adapter/adapters.safetensors").string() + " is not the file the train stage left"},
      {"prepared rows changed", [&] { writeText(runDir / "data/train.jsonl", "{}\n"); }, "prepare",
       (runDir / "data/train.jsonl").string() + " is not the file the prepare stage left"},
      {"validation report gone", [&] { fs::remove(runDir / "data/validation.json"); }, "validate_data",
       (runDir / "data/validation.json").string() + " is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    auto r = run(writeJob(job), false);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.stageEnd(c.stage)->value("status", ""), "ok");
    bool said = false;
    for (const auto& n : r.named("note"))
      said |= n.value("stage", "") == c.stage && n.value("message", "").rfind(c.noteStarts, 0) == 0 &&
              n.value("level", "") == "warn";
    EXPECT_TRUE(said) << r.out;
    EXPECT_NO_THROW(coretool::verifyPackage(pkg));
  }

  // Undamaged, it is reused, and the export says what it verified.
  auto again = run(writeJob(job), false);
  ASSERT_EQ(again.status, 0) << again.err;
  const size_t files = json::parse(readText(resources / "manifest.json"))["files"].size();
  for (const char* stage : {"prepare", "validate_data", "train", "export"})
    EXPECT_EQ(again.stageEnd(stage)->value("status", ""), "skip") << stage;
  EXPECT_EQ(again.stageEnd("export")->value("message", ""),
            "unchanged, reused; its " + std::to_string(files) + " files match the digests in its manifest");
}

// A record from before stages recorded the files they left names no digests:
// its results are reused while they are there (a package while it passes its
// check), so a run trained earlier is not trained again on its next export.
TEST_F(Run, ARecordThatNamesNoOutputsIsReusedWhileItsFilesAreThere) {
  const JobOptions job{.exportName = "Kit"};
  ASSERT_EQ(run(writeJob(job), true).status, 0);
  for (const char* stage : {"prepare", "validate_data", "train", "export"}) {
    const fs::path file = runDir / ".corvane" / (std::string(stage) + ".json");
    json record = json::parse(readText(file));
    record.erase("outputs");
    writeText(file, record.dump());
  }
  auto again = run(writeJob(job), false);
  ASSERT_EQ(again.status, 0) << again.err;
  for (const char* stage : {"prepare", "validate_data", "train", "export"})
    EXPECT_EQ(again.stageEnd(stage)->value("status", ""), "skip") << stage;

  fs::resize_file(runDir / "Kit/Sources/Kit/Resources/adapter/adapters.safetensors", 10);
  auto damaged = run(writeJob(job), false);
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(damaged.stageEnd("train")->value("status", ""), "skip");
  EXPECT_EQ(damaged.stageEnd("export")->value("status", ""), "ok");
  EXPECT_NO_THROW(coretool::verifyPackage(runDir / "Kit"));
}

// A stage record that is not what a finished stage writes counts as absent:
// the stage runs again instead of the run failing on the record.
TEST_F(Run, ADamagedStageRecordCountsAsAbsent) {
  const JobOptions job{.exportName = "Kit"};
  ASSERT_EQ(run(writeJob(job), true).status, 0);
  struct Case {
    const char* stage;
    std::string record;
  };
  std::vector<Case> cases;
  for (const char* stage : {"prepare", "train", "export"})
    for (const char* key : {"inputs", "detail", "message"}) {
      json record = json::parse(readText(runDir / ".corvane" / (std::string(stage) + ".json")));
      record[key] = 7;
      cases.push_back({stage, record.dump()});
    }
  cases.push_back({"validate_data", "not JSON"});
  cases.push_back({"validate_data", "[1, 2]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + ": " + c.record);
    writeText(runDir / ".corvane" / (std::string(c.stage) + ".json"), c.record);
    auto r = run(writeJob(job), false);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.stageEnd(c.stage)->value("status", ""), "ok");
  }
}

// A run killed outright cleans up nothing; the next run into its folder
// removes what it left half-written, and keeps the package it had checked.
TEST_F(Run, WhatAKilledRunLeftHalfWrittenGoesWithTheNextRun) {
  const JobOptions job{.exportName = "Kit"};
  ASSERT_EQ(run(writeJob(job), true).status, 0);
  const std::vector<fs::path> leftovers = {
      runDir / ".job.resolved.json.tmp-a1B2c3", runDir / "data/.train.jsonl.tmp-XXXXXX",
      runDir / ".corvane/.export.json.tmp-q9w8e7", runDir / "adapter/adapters.tmp.safetensors",
      runDir / ".Kit.exporting/Package.swift", runDir / ".corvane/export-check-base/config.json"};
  for (const auto& f : leftovers) writeText(f, "half");
  // The package being assembled is one the killed export noted as its own.
  writeText(runDir / ".corvane/.Kit.exporting.made", base::folderIdentityText(runDir / ".Kit.exporting"));
  auto r = run(writeJob(job), false);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(runDir / ".corvane/.Kit.exporting.made"));
  EXPECT_FALSE(fs::exists(runDir / ".Kit.exporting"));
  EXPECT_EQ(r.stageEnd("export")->value("status", ""), "skip");
}

// What `corvane validate` calls ready is what a run trains from, and what it
// refuses a run refuses, by the same rule: the run holds rows back at random,
// so a rule applied to only the rows it kept could decide otherwise.
TEST_F(Run, TheCheckAndTheRunJudgeAFileAlike) {
  const std::vector<std::string> sample = [] {
    std::vector<std::string> lines;
    std::istringstream in(sampleRows("train-receipts-v2.jsonl", 10));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }();
  auto withoutSystem = [](const std::string& line) {
    json r = json::parse(line);
    r["messages"].erase(0);
    return r.dump();
  };
  // An input so long that the answer starts past the sequence length.
  auto cut = [](const std::string& line) {
    json r = json::parse(line);
    r["messages"][1]["content"] = std::string(3000, 'x');
    return r.dump();
  };
  struct Case {
    const char* name;
    std::string rows;
    bool ready;
  };
  std::string mixed, halfCut;
  for (size_t i = 0; i < 10; ++i) mixed += (i < 5 ? sample[i] : withoutSystem(sample[i])) + "\n";
  for (size_t i = 0; i < 4; ++i) halfCut += (i < 2 ? sample[i] : cut(sample[i])) + "\n";
  const Case cases[] = {
      {"five rows with a system turn, five without", mixed, false},
      {"two of four rows ready, two answers cut", halfCut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dataset, c.rows);
    auto check = runTool({"validate", dataset.string(), "--seq-max", "256", "--json"},
                         {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt}});
    ASSERT_TRUE(check.exited && check.status == 0) << check.err;
    json doc = json::parse(check.out);
    EXPECT_EQ(doc["ok"], c.ready) << doc.dump(2);
    auto r = run(writeJob({.eval = false, .schema = false}), true);
    auto status = [&](const char* stage) {
      auto end = r.stageEnd(stage);
      return end ? end->value("status", "") : std::string("not reached");
    };
    EXPECT_EQ(status("validate_data"), c.ready ? "ok" : "error") << r.out << r.err;
    EXPECT_EQ(status("train"), c.ready ? "ok" : "not reached") << r.out << r.err;
    if (!c.ready) {
      const bool said = r.stageEnd("validate_data")->value("error", "").find(
                            "5 rows carry a system turn and 5 do not") != std::string::npos;
      EXPECT_TRUE(said) << r.out;
    }
  }
}

// What the tool says before its first stage (the job file's refusals, a run
// folder it cannot make or use) reaches the terminal as every later line
// does: on one line, the marks that reorder text escaped.
TEST_F(Run, TheLinesBeforeTheFirstStageEscapeWhatATerminalWouldObey) {
  const std::string mark = "\u202E";
  const fs::path folder = tmp.path / ("runs" + mark + "kcab");
  const fs::path job = writeJob({});
  std::string jobText = readText(job);
  struct Case {
    const char* what;
    std::function<std::pair<fs::path, fs::path>()> stage;  // the job file and the run folder
  };
  const std::vector<Case> cases = {
      {"a job file that is not there", [&] { return std::pair{tmp.path / ("job" + mark + "lmot.toml"), folder}; }},
      {"a key the job file does not take",
       [&] {
         const fs::path odd = tmp.path / "odd.toml";
         writeText(odd, jobText + "\n[extra" + mark + "]\nx = 1\n");
         return std::pair{odd, folder};
       }},
      {"a run folder under a file",
       [&] {
         writeText(tmp.path / ("file" + mark), "a file");
         return std::pair{job, tmp.path / ("file" + mark) / "run"};
       }},
      {"a link where the run keeps its rows",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(tmp.path, folder / "data");
         return std::pair{job, folder};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [file, out] = c.stage();
    const Result r = runTool({"run", file.string(), "--out", out.string()},
                             {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt},
                              {"CORVANE_MLX_TRAINER", std::string(CORVANE_FAKE_TRAINER)}});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find(mark), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\u202E"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // A live run's folder, named in the refusal of a second run: its lock
  // names a live process called as the tool is.
  std::error_code ec;
  fs::remove(folder / "data", ec);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::prctl(PR_SET_NAME, "corvane");
    for (;;) ::pause();
  }
  const fs::path comm = "/proc/" + std::to_string(holder) + "/comm";
  for (int i = 0; i < 500 && readText(comm) != "corvane\n"; ++i) ::usleep(10'000);
  writeText(folder / "run.lock", std::to_string(holder) + "\n");
  const Result r = runTool({"run", job.string(), "--out", folder.string()},
                           {{"CORVANE_ROOT", root.string()}, {"CORVANE_MODELS_DIR", std::nullopt},
                            {"CORVANE_MLX_TRAINER", std::string(CORVANE_FAKE_TRAINER)}});
  const std::string named = readText(comm);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(named, "corvane\n") << "the stand-in run did not take its name within 5 s";
  EXPECT_NE(r.err.find("another run is using the run folder"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(mark), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\\u202E"), std::string::npos) << r.err;
}
