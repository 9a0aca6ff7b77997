// The built corvane-mlx-trainer run as a child process, the way the core tool
// and the application start it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <regex>

#include <sys/stat.h>

#include "../support/FifoWatch.h"
#include "ChildProcess.h"
#include "TrainingFixtures.h"

namespace {
namespace fs = std::filesystem;
using namespace training::testing;
using trainer::testing::Finished;
using trainer::testing::runProgram;

const fs::path kTrainer = CORVANE_TRAINER;
const fs::path kKernelLibrary = CORVANE_KERNEL_LIBRARY;
// The complete standard error of a wrong command line; tests compare it for equality, so a change
// to the program's usage text has to be made here too.
const std::string kUsageError =
    "error: usage: corvane-mlx-trainer <training-config.json>\n"
    "       corvane-mlx-trainer score <held-out-loss-config.json>\n";

// The trainer copied alone into a folder of its own: no kernel library beside it.
fs::path lonelyTrainer(const TemporaryFolder& root) {
  fs::path program = root / "alone/corvane-mlx-trainer";
  fs::create_directories(program.parent_path());
  fs::copy_file(kTrainer, program);
  // Adds the owner's rights to those the copy already has, so it can be executed whatever mode it
  // was copied with.
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
  return program;
}

// Runs the copy that has no library beside it, so success shows that the version is answered
// before the library is looked for. The extra arguments must be ignored, and standard error must
// stay empty.
TEST(TrainerProgram, VersionNeedsNoKernelLibrary) {
  TemporaryFolder root;
  fs::path program = lonelyTrainer(root);
  Finished run = runProgram(program, {"--version", "anything", "else"}, root.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "corvane-mlx-trainer 1\n");
  EXPECT_EQ(run.err, "");
}

TEST(TrainerProgram, MissingKernelLibraryIsReportedBeforeAnythingElse) {
  TemporaryFolder root;
  fs::path program = lonelyTrainer(root);
  // Without a library these three must all fail alike, although the second would otherwise be a
  // usage error and the third names a request file that doesn't exist. That pins the library check
  // as the first step after the version.
  const std::vector<std::vector<std::string>> commands = {{"--check-metallib"}, {}, {"score", "request.json"}};
  for (const auto& arguments : commands) {
    Finished run = runProgram(program, arguments, root.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: mlx.metallib is missing — ")) << run.err;
    // The message has to list both places searched, each on its own indented line: beside the
    // program, and in the working folder, which is `root` here.
    EXPECT_NE(run.err.find("  " + (program.parent_path() / "mlx.metallib").string() + "\n"), std::string::npos);
    EXPECT_NE(run.err.find("  " + (root / "default.metallib").string() + "\n"), std::string::npos);
    // Exactly one newline at the end, so the list of places isn't followed by a blank line.
    EXPECT_TRUE(run.err.ends_with("\n") && !run.err.ends_with("\n\n")) << run.err;
  }
}

// Builds the search order up one step at a time on the same lonely copy. The order of the steps
// matters: the second one leaves the first library in place, and only that makes it a test of
// precedence.
TEST(TrainerProgram, CheckReportsTheLibraryInSearchOrder) {
  TemporaryFolder root;
  fs::path program = lonelyTrainer(root);
  fs::path work = root / "work";
  fs::create_directories(work);

  // Only default.metallib in the working folder.
  fs::copy_file(kKernelLibrary, work / "default.metallib");
  Finished run = runProgram(program, {"--check-metallib", "anything"}, work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "mlx.metallib: " + (work / "default.metallib").string() + "\n");

  // Beside the executable wins over the working folder.
  fs::copy_file(kKernelLibrary, program.parent_path() / "mlx.metallib");
  // The working folder still holds default.metallib, so this result shows which of the two is
  // preferred.
  run = runProgram(program, {"--check-metallib"}, work);
  EXPECT_EQ(run.out, "mlx.metallib: " + (program.parent_path() / "mlx.metallib").string() + "\n");

  // A symbolic link is followed: the library is looked for beside its target.
  fs::path link = root / "links/corvane-mlx-trainer";
  // Neither the link's folder nor the working folder holds a library, so the check passes only if
  // the program resolves the link and searches the real build folder.
  fs::create_directories(link.parent_path());
  fs::create_symlink(kTrainer, link);
  run = runProgram(link, {"--check-metallib"}, root.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // canonical() because the program reports the resolved location, which can differ from the
  // configured path if that has links of its own.
  EXPECT_EQ(run.out, "mlx.metallib: " + (fs::canonical(kTrainer).parent_path() / "mlx.metallib").string() + "\n");
}

TEST(TrainerProgram, WrongCommandLines) {
  TemporaryFolder root;
  // No argument and one too many after `score` both give the usage text. These runs use the
  // trainer in its build folder, where the library is found, so they get past the check that comes
  // first.
  for (auto arguments : {std::vector<std::string>{}, {"score", "a", "b"}}) {
    Finished run = runProgram(kTrainer, arguments, root.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsageError);
  }
  // "score --version" scores a request file named "--version"; "score" alone
  // is a training configuration path.
  for (auto arguments : {std::vector<std::string>{"score", "--version"}, {"score"}}) {
    Finished run = runProgram(kTrainer, arguments, root.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_NE(run.err.find(arguments.back()), std::string::npos) << run.err;
    // Needed beside the search above: the usage text itself contains the word "score", so finding
    // the argument alone would not show that it had been taken as a path.
    EXPECT_NE(run.err, kUsageError);
  }
}

class TrainerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp when the model is absent, and GoogleTest then leaves out the
    // test body, so the tests below may rely on shippedModel() being a real folder.
    SKIP_WITHOUT_SHIPPED_MODEL();
    // Training data every test of this fixture starts with, at the place their configurations name
    // as "data".
    writeText(root / "data/train.jsonl", lessonFile());
  }
  // Each test gets its own fixture object and with it a new folder, which is removed when the test
  // ends; nothing carries over between tests.
  TemporaryFolder root;
};

// Follows one adapter through the whole program: train it, check the printed lines and the files
// left behind, then score it with and without the adapter. Scoring depends on the files training
// wrote, so ASSERT_EQ stops the test where a run fails.
TEST_F(TrainerRun, TrainsThenScoresItsAdapter) {
  auto config = smallConfiguration(shippedModel(), "data", "adapter");  // relative to the working folder
  // Steps count from 0, so 12 iterations end with step 11. The expected reports are for steps 4, 9
  // and 11, and the checkpoint of step 10 is announced between the last two.
  config.iterations = 12;
  config.keepCheckpoints = std::vector<int64_t>{10};
  writeText(root / "train.json", config.toJson());
  Finished run = runProgram(kTrainer, {"train.json"}, root.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  fs::path adapter = root / "adapter";
  auto lines = splitLines(run.out);
  // ASSERT, because the lines are indexed below and a shorter output would be read out of bounds.
  ASSERT_EQ(lines.size(), 9u) << run.out;
  EXPECT_EQ(lines[0], "loading native model " + shippedModel().string() + " …");
  EXPECT_EQ(lines[1], "loaded 4 usable examples (seq ≤ 128)");
  EXPECT_TRUE(lines[2].ends_with(" …")) << lines[2];
  // Step numbers are right-aligned in four columns: three spaces and "4", or two spaces and "11".
  // Loss, speed and memory vary from run to run, so only their format is checked; the starts_with
  // checks fix which step stands on which line.
  std::regex report(R"(^step ( {3}4| {3}9|  11) loss \d+\.\d{6} ema \d+\.\d{6} seq \d+ \d+\.\d{3} it/s RSS \d+MB$)");
  EXPECT_TRUE(std::regex_match(lines[3], report) && lines[3].starts_with("step    4")) << lines[3];
  EXPECT_EQ(lines[4], "kept checkpoint → " + (adapter / "ckpt-10").string());
  EXPECT_TRUE(std::regex_match(lines[5], report) && lines[5].starts_with("step    9")) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], report) && lines[6].starts_with("step   11")) << lines[6];
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(^=== training done: 12 steps in \d+\.\d\ds \(\d+\.\d{3} it/s\) ===$)")))
      << lines[7];
  EXPECT_TRUE(lines[8].ends_with("→ " + (adapter / "adapters.safetensors").string())) << lines[8];

  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(adapter)) entries.insert(e.path().filename().string());
  // Equality of the whole set also catches a temporary file or an extra checkpoint left in the
  // folder.
  EXPECT_EQ(entries, (std::set<std::string>{"adapter_config.json", "adapters.safetensors", "ckpt-10"}));
  // Compared as text, so key order, spacing and the form "20.0" all count.
  EXPECT_EQ(readText(adapter / "adapter_config.json"),
            R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":20.0},"num_layers":2})");

  // The held-out rows are the very lessons the adapter was trained on. That is what makes the
  // lower tuned loss expected below a sound demand after only 12 steps.
  writeText(root / "held.jsonl", lessonFile());
  nlohmann::json request = {{"model", shippedModel().string()}, {"data", "held.jsonl"},
                            {"adapter_path", "adapter"}, {"max_sequence_length", 128}};
  writeText(root / "score.json", request.dump());
  Finished score = runProgram(kTrainer, {"score", "score.json"}, root.path());
  ASSERT_EQ(score.status, 0) << score.err;
  // The report is one line of JSON with its keys in alphabetical order. Four rows match the four
  // usable examples that training counted.
  EXPECT_TRUE(std::regex_match(
      score.out, std::regex(R"(^\{"base":[0-9.e+-]+,"rows":4,"target_tokens":\d+,"tuned":[0-9.e+-]+\}\n$)")))
      << score.out;
  // Progress goes to standard error, which leaves standard output to the report alone.
  EXPECT_EQ(score.err, "loading " + shippedModel().string() + " …\nscoring 4 held-out rows\n");
  auto scored = nlohmann::json::parse(score.out);
  EXPECT_LT(scored["tuned"].get<double>(), scored["base"].get<double>());

  // An empty adapter path asks for the base model only, so the report must leave "tuned" out
  // altogether instead of giving it some default value.
  request["adapter_path"] = "";
  writeText(root / "score.json", request.dump());
  score = runProgram(kTrainer, {"score", "score.json"}, root.path());
  ASSERT_EQ(score.status, 0) << score.err;
  EXPECT_FALSE(nlohmann::json::parse(score.out).contains("tuned")) << score.out;
}

// Opening a folder for reading can succeed on Linux and fail only at the first read, so the
// program has to recognise the case itself to give a clear message. It is checked for the training
// configuration and for the held-out data.
TEST_F(TrainerRun, AFolderWhereAFileBelongsIsNamedAsOne) {
  fs::create_directories(root / "config-folder");
  Finished train = runProgram(kTrainer, {"config-folder"}, root.path());
  EXPECT_EQ(train.status, 1);
  // The path appears as it was given on the command line, relative and not resolved against the
  // working folder.
  EXPECT_EQ(train.err, "error: could not read config-folder: it is a folder, not a file\n");

  fs::create_directories(root / "held-folder");
  nlohmann::json request = {{"model", shippedModel().string()}, {"data", (root / "held-folder").string()},
                            {"adapter_path", ""}, {"max_sequence_length", 128}};
  writeText(root / "score.json", request.dump());
  Finished score = runProgram(kTrainer, {"score", "score.json"}, root.path());
  EXPECT_EQ(score.status, 1);
  EXPECT_NE(score.err.find((root / "held-folder").string() + ": it is a folder, not a file"), std::string::npos)
      << score.err;
}

TEST_F(TrainerRun, InvalidConfigurationFailsBeforeTheAdapterFolder) {
  auto config = smallConfiguration(shippedModel(), root / "data", root / "adapter");
  // Step 99 lies beyond the run. The upper bound of 6 in the expected message depends on the
  // configuration: the test above sets 12 iterations and may keep step 10. Changing what
  // smallConfiguration returns can therefore change this text.
  config.keepCheckpoints = std::vector<int64_t>{99};
  writeText(root / "train.json", config.toJson());
  Finished run = runProgram(kTrainer, {"train.json"}, root.path());
  EXPECT_EQ(run.status, 1);
  // Empty output shows that the refusal came before the line that announces loading the model.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: keep_checkpoints step 99 is outside 1...6\n");
  EXPECT_FALSE(fs::exists(root / "adapter"));
}

TEST_F(TrainerRun, ScoringAModelWithoutTemplateKeepsStandardOutputForTheReport) {
  fs::path model = root / "plain-model";
  fs::create_directories(model);
  // Leaves out the tokenizer configuration, which is written anew below without its template; the
  // shipped folder itself isn't touched.
  for (const auto& entry : fs::directory_iterator(shippedModel()))
    if (entry.path().filename() != "tokenizer_config.json") fs::copy_file(entry.path(), model / entry.path().filename());
  auto config = nlohmann::json::parse(readText(shippedModel() / "tokenizer_config.json"));
  config.erase("chat_template");
  writeText(model / "tokenizer_config.json", config.dump());

  writeText(root / "held.jsonl", lessonFile());
  nlohmann::json request = {{"model", model.string()}, {"data", (root / "held.jsonl").string()},
                            {"adapter_path", ""}, {"max_sequence_length", 128}};
  writeText(root / "score.json", request.dump());
  Finished score = runProgram(kTrainer, {"score", "score.json"}, root.path());
  ASSERT_EQ(score.status, 0) << score.err;
  // A caller parses standard output as JSON, so the notice about the absent template must not land
  // there. It is looked for in standard error instead, and the output must be a single line.
  EXPECT_NO_THROW(nlohmann::json::parse(score.out)) << score.out;
  EXPECT_EQ(splitLines(score.out).size(), 1u);
  EXPECT_NE(score.err.find("No chat template was included or provided"), std::string::npos) << score.err;
}

}  // namespace

namespace {

// Fails when a message carries text typical of a library's exceptions, such as the
// "[json.exception" prefix of nlohmann::json or the "filesystem error" of std::filesystem.
// Messages are expected to be worded by the program itself.
void expectOwnWords(const std::string& text) {
  for (const char* prefix : {"json.exception", "std::", "filesystem error", "c10::", "parse error"})
    EXPECT_EQ(text.find(prefix), std::string::npos) << text;
}

}  // namespace

// A path past what this system opens is said in one line, without the
// library's text repeating it; so is a file system failure on a shorter one.
TEST_F(TrainerRun, PathsPastTheSystemsLimitGetOneLine) {
  struct Case {
    std::string adapterPath, expected;
  };
  // 5 characters of "/tmp/" plus 100000 make the 100005 in the expected message, far above the
  // limit of 4095 for a whole path.
  const std::string longPath = "/tmp/" + std::string(100000, 'a');
  // Here one name is too long, 300 characters against 255, although the path as a whole can stay
  // under its own limit. The two limits are separate and have separate messages.
  const std::string longName = (root / std::string(300, 'b')).string();
  // A regular file in the place of a parent folder: both lengths are fine, and making the adapter
  // folder fails with "Not a directory".
  fs::path blocker = root / "a-file";
  writeText(blocker, "x");
  const std::vector<Case> cases = {
      {longPath, "error: \"adapter_path\" is 100005 characters long; this system takes paths of at most 4095 characters\n"},
      {longName, "error: \"adapter_path\" holds a name of 300 characters; this system takes names of at most 255 characters\n"},
      {(blocker / "adapter").string(),
       "error: cannot create directories " + (blocker / "adapter").string() + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    auto config = smallConfiguration(shippedModel(), root / "data", c.adapterPath);
    writeText(root / "train.json", config.toJson());
    Finished run = runProgram(kTrainer, {"train.json"}, root.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.expected);
    expectOwnWords(run.err);
  }
}

// A cut-off adapter file in `score` is described in our words, naming it.
TEST_F(TrainerRun, ScoringWithATruncatedAdapterFileNamesIt) {
  fs::path adapter = root / "adapter";
  // A valid configuration, so the run gets as far as the weights and the failure can only come
  // from them.
  writeText(adapter / "adapter_config.json", R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":20.0},"num_layers":2})");
  std::string header = R"({"model.layers.0.self_a)";
  std::string length(8, '\0');
  // The length field is little-endian, so its lowest byte alone holds a small number. The header
  // text is 23 bytes long and the field says 23: the length is right, but the JSON stops in the
  // middle of a string, which is the case the message describes.
  length[0] = char(header.size());
  writeText(adapter / "adapters.safetensors", length + header);
  writeText(root / "held.jsonl", lessonFile());
  nlohmann::json request = {{"model", shippedModel().string()}, {"data", (root / "held.jsonl").string()},
                            {"adapter_path", adapter.string()}, {"max_sequence_length", 128}};
  writeText(root / "score.json", request.dump());
  Finished score = runProgram(kTrainer, {"score", "score.json"}, root.path());
  EXPECT_EQ(score.status, 1);
  // Searched for, not compared whole, since scoring may print progress lines to standard error
  // before the error.
  EXPECT_NE(score.err.find("error: " + (adapter / "adapters.safetensors").string() +
                           ": the header is not valid JSON (its 23 bytes end before the JSON does): the file is damaged or cut short"),
            std::string::npos)
      << score.err;
  expectOwnWords(score.err);
}

namespace {

// A copy of the shipped model to change one file of.
fs::path copyOfShippedModel(const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(shippedModel()))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
  return to;
}

}  // namespace

// Values no run can use are refused before the adapter folder is made,
// naming the value and its bound.
TEST_F(TrainerRun, ValuesAboveTheirBoundsAreRefusedNamingTheBound) {
  const fs::path fewer = copyOfShippedModel(root / "fewer-layers");
  auto config = nlohmann::json::parse(readText(fewer / "config.json"));
  const int64_t layers = config["num_hidden_layers"];
  // Claims one layer fewer than the weights contain. With 5 layers in the file the configuration
  // says 4, which covers layers 0 to 3, and the tensors of layer 4 no longer belong anywhere.
  config["num_hidden_layers"] = layers - 1;
  // Removed first, so that writeText creates a new file and doesn't depend on the permissions of
  // the copied one.
  fs::remove(fewer / "config.json");
  writeText(fewer / "config.json", config.dump());
  struct Case {
    const char* label;
    // Changes one thing in an otherwise valid configuration, so the expected message can have no
    // other cause.
    std::function<void(training::NativeTrainingConfiguration&)> edit;
    std::string expected;
    // When true, the checks for empty output and an absent adapter folder are left out, as the run
    // has already started by then.
    bool adapterFolder;  // whether the refusal comes after the model's weights are read
  };
  // Serves as two numbers in the expected message: the index of the last layer in the weights, and
  // the reduced count written to config.json.
  const std::string last = std::to_string(layers - 1);
  const std::vector<Case> cases = {
      {"num_layers 99", [](auto& c) { c.numLayers = 99; },
       "error: num_layers is 99, more than the " + std::to_string(layers) + " layers of the model in " +
           shippedModel().string() + "\n",
       false},
      {"learning_rate 1e30", [](auto& c) { c.learningRate = 1e30f; },
       "error: learning_rate is 1e+30; the native trainer takes a rate above 0 and at most 1.0\n", false},
      {"scale 1e7", [](auto& c) { c.scale = 1e7f; },
       "error: scale is 10000000.0; a LoRA scale must be above 0 and at most 1000000, the bound every reader of "
       "adapters holds it to\n",
       false},
      {"num_hidden_layers one short", [&](auto& c) { c.model = fewer.string(); },
       "error: " + (fewer / "model.safetensors").string() + ": tensor 'model.layers." + last +
           ".input_layernorm.weight' belongs to layer " + last + ", but config.json (\"num_hidden_layers\" " + last +
           ") counts layers 0 to " + std::to_string(layers - 2) + " only\n",
       true},
  };
  for (const auto& c : cases) {
    auto configuration = smallConfiguration(shippedModel(), root / "data", root / "adapter");
    c.edit(configuration);
    writeText(root / "train.json", configuration.toJson());
    // Clears what an earlier case may have left; otherwise its folder would make the check below
    // fail for the wrong case.
    fs::remove_all(root / "adapter");
    Finished run = runProgram(kTrainer, {"train.json"}, root.path());
    EXPECT_EQ(run.status, 1) << c.label;
    EXPECT_EQ(run.err, c.expected) << c.label;
    if (!c.adapterFolder) {
      EXPECT_EQ(run.out, "") << c.label;
      EXPECT_FALSE(fs::exists(root / "adapter")) << c.label;
    }
  }
}

// A FIFO where the model's or the adapter's weights belong is refused at
// once, by training and by scoring.
TEST_F(TrainerRun, AFifoWhereWeightsBelongIsRefusedAtOnce) {
  const fs::path model = copyOfShippedModel(root / "fifo-model");
  // mkfifo fails if the name is taken, so the copied weights have to go first.
  fs::remove(model / "model.safetensors");
  ASSERT_EQ(::mkfifo((model / "model.safetensors").c_str(), 0644), 0);
  writeText(root / "train.json", smallConfiguration(model, root / "data", root / "adapter").toJson());
  {
    // The program loads in a second or two; one that waits on the FIFO is let go after 15.
    testsupport::FifoWatch watch(model / "model.safetensors", std::chrono::seconds(15));
    // runProgram waits without a time limit. The watch therefore has to exist before this call: a
    // program stuck opening the FIFO would otherwise never end, and neither would the test.
    Finished run = runProgram(kTrainer, {"train.json"}, root.path());
    // finish() ends the watching thread and tells whether it had to release a reader. A false
    // result means the program refused the FIFO without waiting for a writer.
    EXPECT_FALSE(watch.finish()) << "training waited on the FIFO";
    EXPECT_EQ(run.status, 1);
    // Training is expected to print nothing else to standard error, so the whole text is compared;
    // the scoring half below checks only how it ends, because progress lines may come first.
    EXPECT_EQ(run.err, "error: " + (model / "model.safetensors").string() + ": not a regular file\n");
  }

  const fs::path adapter = root / "fifo-adapter";
  // Valid on its own, so that scoring goes on to the weights and meets the FIFO there.
  writeText(adapter / "adapter_config.json", R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":20.0},"num_layers":2})");
  ASSERT_EQ(::mkfifo((adapter / "adapters.safetensors").c_str(), 0644), 0);
  writeText(root / "held.jsonl", lessonFile());
  nlohmann::json request = {{"model", shippedModel().string()}, {"data", (root / "held.jsonl").string()},
                            {"adapter_path", adapter.string()}, {"max_sequence_length", 128}};
  writeText(root / "score.json", request.dump());
  testsupport::FifoWatch watch(adapter / "adapters.safetensors", std::chrono::seconds(15));
  Finished score = runProgram(kTrainer, {"score", "score.json"}, root.path());
  EXPECT_FALSE(watch.finish()) << "scoring waited on the FIFO";
  EXPECT_EQ(score.status, 1);
  EXPECT_EQ(score.out, "");
  EXPECT_TRUE(score.err.ends_with("error: " + (adapter / "adapters.safetensors").string() + ": not a regular file\n"))
      << score.err;
}

// Scoring reads the adapter's configuration as the package check does.
TEST_F(TrainerRun, ScoringRefusesAnAdapterConfigurationThePackageCheckRefuses) {
  const std::string config = readText(shippedModel() / "config.json");
  // Read from the model instead of written as a number, so the expected message follows the
  // shipped model if its layer count changes.
  const int64_t layers = nlohmann::json::parse(config)["num_hidden_layers"];
  const fs::path adapter = root / "adapter";
  writeText(root / "held.jsonl", lessonFile());
  nlohmann::json request = {{"model", shippedModel().string()}, {"data", (root / "held.jsonl").string()},
                            {"adapter_path", adapter.string()}, {"max_sequence_length", 128}};
  // Written once for all cases: the request stays the same and only the adapter's configuration
  // changes between runs.
  writeText(root / "score.json", request.dump());
  const std::string file = (adapter / "adapter_config.json").string();
  struct Case {
    std::string text, expected;
  };
  // One wrong value per case: more layers than the model has, a projection name no decoder layer
  // has, and a scale of 1e7 against the bound of 1000000. The other values stay valid, so each
  // message has a single cause.
  const std::vector<Case> cases = {
      {R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":20.0},"num_layers":99})",
       file + ": \"num_layers\" is 99, more than the " + std::to_string(layers) + " layers of the model"},
      {R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":20.0,"keys":["self_attn.x_proj"]},"num_layers":2})",
       file + ": \"lora_parameters.keys\" entry 'self_attn.x_proj' names no projection of a decoder layer"},
      {R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":1e7},"num_layers":2})",
       file + ": \"lora_parameters.scale\" must be a number above 0 and at most 1000000, not 10000000"},
  };
  for (const auto& c : cases) {
    // The folder never gets an adapters.safetensors, so the expected messages also require that
    // the configuration is judged before the absence of weights is reported.
    writeText(adapter / "adapter_config.json", c.text);
    Finished score = runProgram(kTrainer, {"score", "score.json"}, root.path());
    EXPECT_EQ(score.status, 1) << c.text;
    EXPECT_EQ(score.out, "") << c.text;
    EXPECT_NE(score.err.find("error: " + c.expected), std::string::npos) << score.err;
  }
}
