/*
 * Reads a TOML job file into a checked JobSpec and turns a finished spec into the JSON kept with a
 * run. JobSpec::load parses the text, refuses unknown sections, then takes the sections in turn
 * through a Reader, which throws a JobSpecError at the first problem. Absent optional settings
 * keep the defaults JobSpec starts with, and the range checks run on the resulting value, so a
 * default is held to the same limits as a written one. resolvedJobJson comes later, once the base
 * model's folder is known.
 */
#include "coretool/JobSpec.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/PackageName.h"
#include "training/NativeTrainingConfiguration.h"
#include "TomlProblem.h"

namespace coretool {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using base::nameForMessage;

// Holds references only, so the path and the parsed table must both outlive it; load keeps them on
// its own stack for as long as it reads.
struct Reader {
  const fs::path& file;
  const toml::table& root;

  [[noreturn]] void fail(const std::string& what) const { throw JobSpecError(file.string() + ": " + what); }

  // Returns null for an absent optional section. value(), onlyKeys() and where() accept that null,
  // so load can read [train] without asking whether it was written.
  const toml::table* section(const char* name, bool required) const {
    auto node = root.get(name);
    if (!node) {
      if (required) fail("has no [" + std::string(name) + "] section");
      return nullptr;
    }
    if (!node->is_table()) fail("[" + std::string(name) + "] must be a section");
    return node->as_table();
  }

  // The value of `key` when present; a value of another kind fails naming the key.
  template <class T>
  std::optional<T> value(const toml::table* t, const char* section, const char* key, bool (toml::node::*isKind)() const,
                         const char* kind) const {
    if (!t) return std::nullopt;
    auto node = t->get(key);
    if (!node) return std::nullopt;
    // The kind is tested before the value is taken because toml++'s value<T>() converts between
    // kinds where nothing is lost: steps = 100.0 would otherwise pass as the whole number 100.
    if (!(node->*isKind)()) fail(lineOf(*node) + ": [" + std::string(section) + "] " + key + " must be " + kind);
    return node->value<T>();
  }
  std::optional<std::string> text(const toml::table* t, const char* section, const char* key) const {
    return value<std::string>(t, section, key, &toml::node::is_string, "text");
  }
  std::optional<int64_t> integer(const toml::table* t, const char* section, const char* key) const {
    return value<int64_t>(t, section, key, &toml::node::is_integer, "a whole number");
  }
  std::optional<double> number(const toml::table* t, const char* section, const char* key) const {
    // is_number holds for whole numbers and floats alike, so scale = 20 is read as 20.0, while a
    // quoted "20" is refused.
    return value<double>(t, section, key, &toml::node::is_number, "a number");
  }
  std::optional<bool> boolean(const toml::table* t, const char* section, const char* key) const {
    return value<bool>(t, section, key, &toml::node::is_boolean, "true or false");
  }

  // A key or section this reader does not know is a typo or a setting from
  // elsewhere: taking the default in its place would run a job nobody wrote.
  void onlyKeys(const toml::table* t, const char* section, std::initializer_list<std::string_view> keys) const {
    if (!t) return;
    // toml++ keeps a table's keys sorted, so of two unknown keys the one reported is the first by
    // name, not the first in the file.
    for (auto&& [key, node] : *t)
      if (std::find(keys.begin(), keys.end(), key.str()) == keys.end())
        fail(lineOf(node) + ": [" + std::string(section) + "] has no key \"" + nameForMessage(key.str()) +
             "\"; its keys are " + joined(keys));
  }

  void onlySections(std::initializer_list<std::string_view> sections) const {
    for (auto&& [key, node] : root) {
      std::string name = nameForMessage(key.str());
      // A top-level value that is not a table was usually written above the first section header;
      // it gets its own message, since calling it an unknown section would mislead.
      if (!node.is_table())
        fail(lineOf(node) + ": the key \"" + name + "\" stands outside any section; the sections are " +
             joined(sections, true));
      if (std::find(sections.begin(), sections.end(), key.str()) == sections.end())
        fail(lineOf(node) + ": there is no section [" + name + "]; the sections are " + joined(sections, true));
    }
  }

  static std::string lineOf(const toml::node& node) { return "line " + std::to_string(node.source().begin.line); }

  static std::string joined(std::initializer_list<std::string_view> names, bool brackets = false) {
    std::string list;
    size_t i = 0;
    for (auto name : names) {
      // The last name is joined with "and", the ones before it with commas: three names give "a, b
      // and c", two give "a and b", and a single name stands alone.
      list += i == 0 ? "" : (i + 1 == names.size() ? " and " : ", ");
      list += brackets ? "[" + std::string(name) + "]" : std::string(name);
      ++i;
    }
    return list;
  }

  // Relative paths count from the job file's folder, not the working directory: "../data/t.jsonl"
  // in /work/jobs/a.toml gives /work/data/t.jsonl. Normalising works on the text alone, so the
  // target need not exist and symbolic links are not resolved.
  fs::path path(const std::string& p) const {
    fs::path given = p;
    if (given.is_relative()) given = fs::absolute(file).parent_path() / given;
    return given.lexically_normal();
  }

  // "line 9: [train] steps", or without a line when the key is absent and its default was taken.
  std::string where(const toml::table* t, const char* section, const char* key) const {
    const toml::node* node = t ? t->get(key) : nullptr;
    return (node ? lineOf(*node) + ": " : std::string()) + "[" + section + "] " + key;
  }

  void atMost(const toml::table* t, int64_t value, int64_t maximum, const char* section, const char* key) const {
    if (value > maximum)
      fail(where(t, section, key) + " is " + std::to_string(value) + "; it must be at most " + std::to_string(maximum));
  }

  void atLeast(const toml::table* t, int64_t value, int64_t minimum, const char* section, const char* key) const {
    if (value < minimum)
      fail(where(t, section, key) + " is " + std::to_string(value) + "; it must be at least " + std::to_string(minimum));
  }

  // A rate or a scale, which the trainer holds as a 32-bit number and bounds
  // by `maximum`: refused here as the trainer would refuse it, before any
  // stage runs, and never turned into infinity or 0 on the way there.
  void trainerNumber(const toml::table* t, double value, double maximum, const char* section, const char* key,
                     const char* what) const {
    constexpr double smallest = double(std::numeric_limits<float>::min());
    // Written as negated comparisons so that nan, which TOML allows and which compares false with
    // everything, is refused too.
    if (!(value > 0) || !(value <= maximum))
      fail(where(t, section, key) + " is " + shortNumber(value) + "; it must be above 0 and at most " +
           shortNumber(maximum));
    // A positive double can still be too small for a normal 32-bit float, whose least value is
    // about 1.18e-38: 1e-40 passes the test above and is refused here.
    if (value < smallest)
      fail(where(t, section, key) + " is " + shortNumber(value) + ", closer to 0 than the trainer can hold; the " +
           "smallest " + what + " it takes is " + shortNumber(smallest));
  }

  // Keeps two significant digits and switches to an exponent when that is shorter to write:
  // 0.00123 gives "0.0012" and 1e-40 gives "1e-40".
  static std::string shortNumber(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 2);
    // to_chars writes no terminating NUL, so the string is built from the range it filled.
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
  }
};

}  // namespace

bool isPlainIdentifier(std::string_view name) { return base::isPlainPackageName(name); }

JobSpec JobSpec::load(const fs::path& file) {
  std::string textOfFile;
  try {
    textOfFile = base::readFile(file);
  } catch (const base::FileError& e) {
    // Rethrown as JobSpecError, like a parse error below, because runJob catches just that type
    // around load and answers it with exit status 2.
    throw JobSpecError(e.what());
  }
  toml::table root;
  try {
    root = toml::parse(textOfFile, file.string());
  } catch (const toml::parse_error& e) {
    throw JobSpecError(file.string() + ": " + tomlProblem(e, textOfFile));
  }
  Reader r{file, root};
  r.onlySections({"job", "base", "data", "template", "train", "export"});
  JobSpec job;
  job.file = fs::absolute(file).lexically_normal();

  auto jobSection = r.section("job", true);
  r.onlyKeys(jobSection, "job", {"name"});
  job.name = r.text(jobSection, "job", "name").value_or("");
  if (job.name.empty()) r.fail("[job] name is missing or empty");

  auto baseSection = r.section("base", true);
  r.onlyKeys(baseSection, "base", {"model", "path"});
  job.baseModel = r.text(baseSection, "base", "model").value_or("");
  // An empty path counts as not given; passed to r.path it would name the job file's own folder.
  if (auto p = r.text(baseSection, "base", "path"); p && !p->empty()) job.basePath = r.path(*p);
  // One of the two is enough. When both are given, the run's resolve_base stage uses the path and
  // does not look the model up.
  if (job.baseModel.empty() && !job.basePath) r.fail("[base] names neither a model nor a path");

  auto data = r.section("data", true);
  r.onlyKeys(data, "data", {"train", "eval", "seq_max"});
  auto train = r.text(data, "data", "train").value_or("");
  if (train.empty()) r.fail("[data] train is missing or empty");
  job.train = r.path(train);
  if (auto e = r.text(data, "data", "eval"); e && !e->empty()) job.eval = r.path(*e);
  job.seqMax = r.integer(data, "data", "seq_max").value_or(job.seqMax);
  // Only the lower bound can be judged here; resolve_base compares seq_max with the model's
  // context when the model's config.json states one.
  r.atLeast(data, job.seqMax, 4, "data", "seq_max");

  if (auto tmpl = r.section("template", false)) {
    r.onlyKeys(tmpl, "template", {"kind", "schema"});
    auto kind = r.text(tmpl, "template", "kind");
    job.templateKind = kind.value_or("");
    // Every job is an extraction; another kind would run as one all the same.
    if (kind && *kind != "extraction")
      r.fail(Reader::lineOf(*tmpl->get("kind")) + ": [template] kind is \"" + nameForMessage(job.templateKind) +
             "\"; the only kind is \"extraction\"");
    if (auto s = r.text(tmpl, "template", "schema"); s && !s->empty()) job.schema = r.path(*s);
  }

  auto trainSection = r.section("train", false);
  r.onlyKeys(trainSection, "train", {"adapted_layers", "steps", "rank", "scale", "lr", "max_rows"});
  if (auto layers = r.integer(trainSection, "train", "adapted_layers")) {
    job.adaptedLayers = *layers;
    // Lets resolve_base say whether a layer count too large for the model came from the job file
    // or from the default.
    job.adaptedLayersGiven = true;
  }
  job.steps = r.integer(trainSection, "train", "steps").value_or(job.steps);
  job.rank = r.integer(trainSection, "train", "rank").value_or(job.rank);
  job.scale = r.number(trainSection, "train", "scale").value_or(job.scale);
  job.lr = r.number(trainSection, "train", "lr").value_or(job.lr);
  job.maxRows = r.integer(trainSection, "train", "max_rows").value_or(job.maxRows);
  r.atLeast(trainSection, job.adaptedLayers, 1, "train", "adapted_layers");
  r.atLeast(trainSection, job.steps, 1, "train", "steps");
  r.atMost(trainSection, job.steps, kMaxTrainSteps, "train", "steps");
  r.atLeast(trainSection, job.rank, 1, "train", "rank");
  r.atLeast(trainSection, job.maxRows, 1, "train", "max_rows");
  r.trainerNumber(trainSection, job.scale, training::kMaxLoraScale, "train", "scale", "scale");
  r.trainerNumber(trainSection, job.lr, training::kMaxLearningRate, "train", "lr", "rate");

  // The section's presence alone asks for a package: without it exportSpec stays empty and the run
  // has no export stage.
  if (auto ex = r.section("export", false)) {
    r.onlyKeys(ex, "export", {"name", "target", "bundle_base", "verify", "base_url"});
    ExportSpec e;
    e.name = r.text(ex, "export", "name").value_or("");
    e.target = r.text(ex, "export", "target").value_or(e.target);
    e.bundleBase = r.boolean(ex, "export", "bundle_base").value_or(e.bundleBase);
    e.verify = r.boolean(ex, "export", "verify").value_or(e.verify);
    e.baseURL = r.text(ex, "export", "base_url").value_or("");
    // Said with the line of the key, or of the section when the key is absent.
    auto at = [&](const char* key) { return Reader::lineOf(ex->get(key) ? *ex->get(key) : *ex) + ": "; };
    const std::string quotedName = "\"" + nameForMessage(e.name) + "\"";
    // The name becomes a folder directly inside the run folder, so it is judged here, before any
    // stage has run.
    if (auto problem = base::packageNameProblem(e.name))
      r.fail(at("name") + "the package name " + quotedName + " can't be used: " + *problem);
    if (e.target != "staticlib" && e.target != "xcframework")
      r.fail(at("target") + "[export] target is \"" + nameForMessage(e.target) +
             "\"; it must be \"staticlib\" or \"xcframework\"");
    if (!e.bundleBase && e.baseURL.empty())
      r.fail(at("bundle_base") + "[export] bundle_base is false but base_url is empty: the package would have no way to get the weights");
    job.exportSpec = e;
  }
  return job;
}

// basePath is passed apart from the job because a job may name only a model, whose folder is found
// by resolve_base. That stage writes this document before the data is prepared, so the prepared
// files and adapter it names may not exist yet. The seed also comes from the caller, as the job
// file has no key for it.
ordered_json resolvedJobJson(const JobSpec& job, const fs::path& basePath, const fs::path& runDir, uint64_t seed) {
  ordered_json doc;
  doc["job"] = {{"name", job.name}, {"spec", job.file.string()}};
  doc["base"] = {{"model", job.baseModel}, {"path", basePath.string()}};
  ordered_json data;
  data["train"] = job.train.string();
  if (job.eval) data["eval"] = job.eval->string();
  data["seq_max"] = job.seqMax;
  // These names must stay the ones the prepare stage writes under data/; changing one side alone
  // would leave the document pointing at files nobody makes.
  data["prepared_train"] = (runDir / "data" / "train.jsonl").string();
  // Rows are held back only when the job brings no held-out file.
  if (job.eval) data["prepared_eval"] = (runDir / "data" / "eval.jsonl").string();
  else data["prepared_valid"] = (runDir / "data" / "valid.jsonl").string();
  doc["data"] = data;
  ordered_json train;
  train["adapted_layers"] = job.adaptedLayers;
  train["steps"] = job.steps;
  train["rank"] = job.rank;
  train["scale"] = job.scale;
  train["lr"] = job.lr;
  train["max_rows"] = job.maxRows;
  train["seed"] = seed;
  doc["train"] = train;
  if (job.schema || !job.templateKind.empty()) {
    ordered_json tmpl;
    if (!job.templateKind.empty()) tmpl["kind"] = job.templateKind;
    if (job.schema) tmpl["schema"] = job.schema->string();
    doc["template"] = tmpl;
  }
  if (job.exportSpec) {
    const auto& e = *job.exportSpec;
    ordered_json ex = {{"name", e.name}, {"target", e.target}, {"bundle_base", e.bundleBase}, {"verify", e.verify}};
    // A base_url given together with bundle_base = true is accepted by load but left out here,
    // since the weights then travel in the package.
    if (!e.bundleBase) ex["base_url"] = e.baseURL;
    doc["export"] = ex;
  }
  doc["run_dir"] = runDir.string();
  doc["adapter"] = (runDir / "adapter").string();
  return doc;
}

}  // namespace coretool
