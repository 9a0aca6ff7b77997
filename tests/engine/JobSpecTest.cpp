/*
 * Checks the job spec in both directions: the TOML text that JobSpecInput::toml() produces, where
 * Workspace::writeSpec puts it on disk, and how JobSpecInput::recovered() reads job.resolved.json
 * back. The inputs minimalJob() and fullJob() are shared, and the writer tests compare them byte
 * for byte with kMinimalToml and kFullToml. The round trip through kResolved also expects
 * fullJob(), less its export part. A changed field or default therefore has to be carried through
 * the helper, its TOML literal and, for the full job, the JSON together.
 */
#include "engine/JobSpec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <toml++/toml.h>

#include "CommaLocale.h"
#include "TempWorkspace.h"
#include "assistant/JsonFields.h"
#include "base/Files.h"
#include "engine/FileErrors.h"
#include "engine/Workspace.h"

using engine::ExportInput;
using engine::JobSpecInput;

namespace {

// Sets only the model and the dataset, so all other values in kMinimalToml, such as the name
// "velkor", 15 steps and rank 8, come from JobSpecInput itself. Changing a default there breaks
// the comparison.
JobSpecInput minimalJob() {
  JobSpecInput in;
  in.baseModelID = "stories260K";
  in.datasetPath = "/data/train.jsonl";
  return in;
}

// Each training number differs from the one in minimalJob(), for example rank 16 against 8 and
// steps 40 against 15, so a setting that is dropped and falls back to its default shows up in the
// text.
JobSpecInput fullJob() {
  JobSpecInput in = minimalJob();
  in.jobName = "run-7";
  in.baseModelPath = "/models/stories260K";
  in.evalPath = "/data/eval.jsonl";
  in.schemaPath = "/jobs/velkor/answer.schema.toml";
  // K is written as adapted_layers, and seqMax goes to seq_max under [data], not under [train].
  in.train = {.K = 2, .rank = 16, .scale = 4.0f, .lr = 5e-5f, .seqMax = 256, .maxRows = 120, .steps = 40};
  // bundleBase must stay false here: base_url is written only for a base that is not bundled.
  in.exportInput = ExportInput{.name = "ReceiptModel", .target = "staticlib", .bundleBase = false,
                               .baseURL = "https://example.com/w", .verify = true};
  return in;
}

// The three hex escapes are one em dash in UTF-8. The space after \x94 also ends that escape,
// since a hex digit there would be read as part of it.
const char* kMinimalToml =
    "# Written by Corvane.app \xE2\x80\x94 the wizard's state as a job spec.\n"
    "# Re-runnable by hand: `corvane run <this file>`.\n"
    "\n"
    "[job]\n"
    "name = \"velkor\"\n"
    "\n"
    "[base]\n"
    "model = \"stories260K\"\n"
    "\n"
    "[data]\n"
    "train   = \"/data/train.jsonl\"\n"
    "seq_max = 128\n"
    "\n"
    "[train]\n"
    "adapted_layers = 4\n"
    "steps          = 15\n"
    "rank           = 8\n"
    "scale          = 2.0\n"
    "lr             = 0.0001\n"
    "max_rows       = 300\n";

// Setting schemaPath alone brings in the whole [template] section, its kind line included. The
// padding before each equals sign is part of the expected text, and OptionalLinesFollowPresence
// searches for it too.
const char* kFullToml =
    "# Written by Corvane.app \xE2\x80\x94 the wizard's state as a job spec.\n"
    "# Re-runnable by hand: `corvane run <this file>`.\n"
    "\n"
    "[job]\n"
    "name = \"run-7\"\n"
    "\n"
    "[base]\n"
    "model = \"stories260K\"\n"
    "path  = \"/models/stories260K\"\n"
    "\n"
    "[data]\n"
    "train   = \"/data/train.jsonl\"\n"
    "eval    = \"/data/eval.jsonl\"\n"
    "seq_max = 256\n"
    "\n"
    "[template]\n"
    "kind   = \"extraction\"\n"
    "schema = \"/jobs/velkor/answer.schema.toml\"\n"
    "\n"
    "[train]\n"
    "adapted_layers = 2\n"
    "steps          = 40\n"
    "rank           = 16\n"
    "scale          = 4.0\n"
    "lr             = 5e-05\n"
    "max_rows       = 120\n"
    "\n"
    "[export]\n"
    "name        = \"ReceiptModel\"\n"
    "target      = \"staticlib\"\n"
    "bundle_base = false\n"
    "verify      = true\n"
    "base_url    = \"https://example.com/w\"\n";

// Counts newline characters, so the totals below hold only if the last line ends in one.
int lineCount(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(JobSpecToml, NothingOptionalGivesTwentyLines) {
  std::string t = minimalJob().toml();
  EXPECT_EQ(t, kMinimalToml);
  EXPECT_EQ(lineCount(t), 20);
}

// The 13 lines beyond the minimal 20 are path, eval, four for [template] with its blank line, and
// seven for [export] with its blank line.
TEST(JobSpecToml, EverythingGivesThirtyThreeLines) {
  std::string t = fullJob().toml();
  EXPECT_EQ(t, kFullToml);
  EXPECT_EQ(lineCount(t), 33);
}

// Each case makes one change to a fresh fullJob(), so a line that appears or vanishes can be put
// down to that change alone.
TEST(JobSpecToml, OptionalLinesFollowPresence) {
  struct Case {
    const char* name;
    void (*change)(JobSpecInput&);
    const char* present;  // a line that must appear ("" for none)
    const char* absent;   // a line that must not appear ("" for none)
  };
  // An empty string counts as absent for eval, schema and base path, but an empty base_url is
  // still written while the base is not bundled. The lambdas may dereference exportInput because
  // fullJob() always fills it.
  const Case cases[] = {
      {"empty eval is absent", [](JobSpecInput& j) { j.evalPath = ""; }, "", "eval    ="},
      {"empty schema is absent", [](JobSpecInput& j) { j.schemaPath = ""; }, "", "[template]"},
      {"empty base path is absent", [](JobSpecInput& j) { j.baseModelPath = ""; }, "", "path  ="},
      {"bundled base has no base_url", [](JobSpecInput& j) { j.exportInput->bundleBase = true; },
       "bundle_base = true\nverify      = true\n", "base_url"},
      {"empty base_url still written", [](JobSpecInput& j) { j.exportInput->baseURL = ""; },
       "base_url    = \"\"\n", ""},
      {"verify false", [](JobSpecInput& j) { j.exportInput->verify = false; }, "verify      = false\n", ""},
      {"no export section", [](JobSpecInput& j) { j.exportInput.reset(); }, "", "[export]"},
  };
  for (const auto& c : cases) {
    JobSpecInput j = fullJob();
    c.change(j);
    std::string t = j.toml();
    if (*c.present) {
      EXPECT_NE(t.find(c.present), std::string::npos) << c.name << "\n" << t;
    }
    if (*c.absent) {
      EXPECT_EQ(t.find(c.absent), std::string::npos) << c.name << "\n" << t;
    }
    // Three newlines in a row would mean two blank lines, which is what a section left out without
    // its separator would leave behind.
    EXPECT_EQ(t.back(), '\n') << c.name;
    EXPECT_EQ(t.find("\n\n\n"), std::string::npos) << c.name;
  }
}

// Six significant digits are kept, so 1234567 becomes 1.23457e+06. Text with neither a point nor
// an exponent gains ".0", as 100 becomes 100.0, because TOML would read a bare 100 as an integer;
// 1e+06 is already a float and stays as it is.
TEST(JobSpecToml, FloatFormatting) {
  const std::pair<float, const char*> cases[] = {
      {2.0f, "2.0"},     {1e-4f, "0.0001"},       {5e-5f, "5e-05"}, {100.0f, "100.0"},
      {1e6f, "1e+06"},   {0.1f, "0.1"},           {3e-4f, "0.0003"}, {1234567.0f, "1.23457e+06"},
      {0.5f, "0.5"},     {-2.0f, "-2.0"},         {0.0f, "0.0"},     {123456.0f, "123456.0"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(JobSpecInput::fmt(value), text) << value;
}

// Texts must come back from a TOML reader exactly as they went in, control
// characters included; plain quotes and backslashes are written as given.
TEST(JobSpecToml, TextValuesParseBackUnchanged) {
  const std::pair<std::string, const char*> cases[] = {
      {"/data/with \"quote\".jsonl", "train   = \"/data/with \\\"quote\\\".jsonl\"\n"},
      {"C:\\data\\x.jsonl", "train   = \"C:\\\\data\\\\x.jsonl\"\n"},
      {"two\nlines", "train   = \"two\\nlines\"\n"},
      {"tab\there\r\x01\x1f\x7f\b\f", "train   = \"tab\\there\\r\\u0001\\u001F\\u007F\\b\\f\"\n"},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", nullptr},
  };
  for (const auto& [value, line] : cases) {
    JobSpecInput j = minimalJob();
    j.datasetPath = value;
    std::string t = j.toml();
    if (line) {
      EXPECT_NE(t.find(line), std::string::npos) << t;
    }
    toml::table parsed = toml::parse(t);
    EXPECT_EQ(parsed["data"]["train"].value<std::string>(), value);
  }
}

// lr is compared as a double: the text 5e-05 parses to the double nearest that decimal, not to the
// widened float. A missing bundle_base would give an empty optional, which is not equal to false.
TEST(JobSpecToml, WholeFileParsesAsToml) {
  toml::table t = toml::parse(fullJob().toml());
  EXPECT_EQ(t["base"]["path"].value<std::string>(), "/models/stories260K");
  EXPECT_EQ(t["train"]["steps"].value<int>(), 40);
  EXPECT_EQ(t["train"]["lr"].value<double>(), 5e-05);
  EXPECT_EQ(t["export"]["bundle_base"].value<bool>(), false);
}

// The byte 0xff cannot occur in UTF-8, and TOML must be UTF-8, so toml() has to throw instead of
// returning text that no reader would take.
TEST(JobSpecToml, InvalidUtf8IsRefused) {
  JobSpecInput j = minimalJob();
  j.datasetPath = "bad\xff";
  EXPECT_THROW(j.toml(), std::invalid_argument);
}

// Formatting that follows the C locale would write 4,0 for the scale here, which is not a TOML
// number.
TEST(JobSpecToml, NumbersIgnoreCommaDecimalLocale) {
  ENTER_COMMA_LOCALE(locale);
  EXPECT_EQ(fullJob().toml(), kFullToml);
  EXPECT_EQ(minimalJob().toml(), kMinimalToml);
}

class WriteSpec : public TempWorkspace {};

TEST_F(WriteSpec, WritesJobTomlAndReplacesItCompletely) {
  JobSpecInput j = fullJob();
  auto written = engine::Workspace::writeSpec(j);
  EXPECT_EQ(written.spec, dir / "Corvane" / "jobs" / "run-7" / "job.toml");
  EXPECT_EQ(written.runDir, dir / "Corvane" / "runs" / "run-7");
  // writeSpec only names the run folder; creating it is not its job.
  EXPECT_FALSE(std::filesystem::exists(written.runDir));
  EXPECT_EQ(base::readFile(written.spec), kFullToml);

  // The second spec is shorter and has the same job name, so it lands on the same path. Any tail
  // left from the first text would make the comparison fail.
  j.exportInput.reset();
  j.evalPath.reset();
  engine::Workspace::writeSpec(j);
  EXPECT_EQ(base::readFile(written.spec), j.toml());
  // One entry in the folder means that no temporary or backup file stays beside job.toml.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(written.spec.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(WriteSpec, RootFollowsXdgDataHome) {
  EXPECT_EQ(engine::Workspace::root(), dir / "Corvane");
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.c_str(), 1);
  // The XDG rules say a relative XDG_DATA_HOME is to be ignored, so the root falls back to
  // .local/share under HOME. Asking for the root must not create it either.
  EXPECT_EQ(engine::Workspace::root(), dir / ".local" / "share" / "Corvane");
  EXPECT_FALSE(std::filesystem::exists(engine::Workspace::root()));
  ::setenv("HOME", home.c_str(), 1);
}

// ---- reading job.resolved.json back ----

class Recovered : public TempWorkspace {
 protected:
  // The name is fixed, so each call replaces the previous document. The stream is a temporary that
  // closes at the end of its statement, which puts the bytes in the file before recovered() opens
  // it.
  std::filesystem::path write(const std::string& json) {
    auto p = file("job.resolved.json");
    std::ofstream(p) << json;
    return p;
  }
};

// The shape the core tool writes: every key it knows, plus more of its own.
const char* kResolved = R"({
  "job": {"name": "run-7", "created": "2026-01-01T00:00:00Z"},
  "base": {"model": "stories260K", "path": "/models/stories260K", "family": "llama"},
  "data": {"train": "/data/train.jsonl", "eval": "/data/eval.jsonl", "seq_max": 256, "rows": 80},
  "template": {"kind": "extraction", "schema": "/jobs/velkor/answer.schema.toml"},
  "train": {"adapted_layers": 2, "steps": 40, "rank": 16, "scale": 4.0, "lr": 5e-05, "max_rows": 120, "seed": 0},
  "export": {"name": "Ignored"}
})";

// Keys the app does not use, such as family, rows and seed, are passed over. The export object is
// not read back even though kResolved has one, hence the reset.
TEST_F(Recovered, RoundTripsTheResolvedJob) {
  JobSpecInput got = JobSpecInput::recovered(write(kResolved));
  JobSpecInput want = fullJob();
  want.exportInput.reset();
  EXPECT_EQ(got, want);
}

TEST_F(Recovered, ReadsNumbersUnderCommaDecimalLocale) {
  auto p = write(kResolved);
  ENTER_COMMA_LOCALE(locale);
  EXPECT_EQ(JobSpecInput::recovered(p).train.lr, 5e-5f);
}

// A null eval and a missing schema both read as unset, while a missing model gives an empty ID.
// The numbers equal the TrainSettings defaults, which also shows that data.seq_max lands in train
// and that an integer scale of 2 is accepted.
TEST_F(Recovered, OptionalMembers) {
  JobSpecInput got = JobSpecInput::recovered(write(R"({
    "job": {"name": "j"}, "base": {"path": "/m"}, "data": {"train": "/t", "seq_max": 128, "eval": null},
    "train": {"adapted_layers": 4, "steps": 15, "rank": 8, "scale": 2, "lr": 0.0001, "max_rows": 300}})"));
  EXPECT_EQ(got.baseModelID, "");
  EXPECT_EQ(got.evalPath, std::nullopt);
  EXPECT_EQ(got.schemaPath, std::nullopt);
  EXPECT_EQ(got.train, engine::TrainSettings{});
  EXPECT_EQ(got.exportInput, std::nullopt);
}

// Values of the right type that cannot be used are CorruptFileError; malformed JSON, wrong types
// and missing numbers are DecodingError. A missing data.train counts as corrupt, like an empty
// one. The job name becomes a folder name in writeSpec, so "..", "a/b" and "/abs", which would
// lead elsewhere, are refused.
TEST_F(Recovered, FailuresByKind) {
  enum Kind { corrupt, decoding };
  const std::string trainOk =
      R"("train": {"adapted_layers": 4, "steps": 15, "rank": 8, "scale": 2, "lr": 0.0001, "max_rows": 300})";
  // The arguments are raw JSON fragments, quotes included, which lets a case pass the number 7 as
  // the name.
  auto doc = [&](const std::string& name, const std::string& path, const std::string& data) {
    return R"({"job": {"name": )" + name + R"(}, "base": {"path": )" + path + R"(}, "data": )" + data + ", " +
           trainOk + "}";
  };
  const std::string dataOk = R"({"train": "/t", "seq_max": 128})";
  struct Case {
    std::string json;
    Kind kind;
    const char* mentions;  // decoding errors name the member
  } cases[] = {
      {doc(R"("j")", R"("")", dataOk), corrupt, ""},
      {doc(R"("j")", R"("/m")", R"({"seq_max": 128})"), corrupt, ""},
      {doc(R"("j")", R"("/m")", R"({"train": "", "seq_max": 128})"), corrupt, ""},
      {doc(R"("")", R"("/m")", dataOk), corrupt, ""},
      {doc(R"("..")", R"("/m")", dataOk), corrupt, ""},
      {doc(R"(".")", R"("/m")", dataOk), corrupt, ""},
      {doc(R"("../escape")", R"("/m")", dataOk), corrupt, ""},
      {doc(R"("a/b")", R"("/m")", dataOk), corrupt, ""},
      {doc(R"("/abs")", R"("/m")", dataOk), corrupt, ""},
      {doc(R"("a\u0000b")", R"("/m")", dataOk), corrupt, ""},
      {doc("7", R"("/m")", dataOk), decoding, "job.name"},
      {doc(R"("j")", R"("/m")", R"({"train": "/t"})"), decoding, "data.seq_max"},
      {doc(R"("j")", R"("/m")", R"({"train": "/t", "seq_max": 1.5})"), decoding, "data.seq_max"},
      {doc(R"("j")", R"("/m")", R"({"train": "/t", "seq_max": "128"})"), decoding, "data.seq_max"},
      {R"({"job": {"name": "j"}, "base": {"path": "/m"}, "data": {"train": "/t", "seq_max": 1}})", decoding,
       "\"train\""},
      {"{\"job\": ", decoding, "not valid JSON"},
      {"[]", decoding, "object"},
  };
  for (const auto& c : cases) {
    auto p = write(c.json);
    // The handler reached tells which kind was thrown. An exception of another type leaves the
    // loop and fails the test, so later cases do not run.
    try {
      JobSpecInput::recovered(p);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const engine::CorruptFileError& e) {
      EXPECT_EQ(c.kind, corrupt) << c.json << ": " << e.what();
    } catch (const assistant::DecodingError& e) {
      EXPECT_EQ(c.kind, decoding) << c.json << ": " << e.what();
      // The message must name the file as well as the member.
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST_F(Recovered, MissingFileIsAReadError) {
  EXPECT_THROW(JobSpecInput::recovered(file("nope.json")), base::FileError);
}
