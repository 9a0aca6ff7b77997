/*
 * Turns the wizard's state into the text of a job spec, and rebuilds that state from a JSON
 * document. The writer emits its sections in a fixed order, drops optional keys that hold no text,
 * and leaves quoting and number spelling to the toml_text helpers. The reader fills a fresh input
 * section by section, then checks the base path, training path and job name before returning it.
 * Both directions keep the sequence length under data, not train.
 */
#include "engine/JobSpec.h"
#include "base/JsonProblem.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "TomlText.h"
#include "assistant/JsonFields.h"
#include "base/Files.h"
#include "base/PackageName.h"
#include "engine/FileErrors.h"

namespace engine {

namespace {
bool presentAndNotEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The job name names folders below jobs/ and runs/, so a name read from a file
// must not reach outside them.
bool isPlainComponent(const std::string& name) {
  // An empty name or "." would mean the parent folder itself and ".." the one above it, while a
  // slash could lead elsewhere. NUL is refused because system calls take a path as ending there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}
}  // namespace

bool ExportInput::validName(std::string_view name) { return base::isValidPackageName(name); }

std::string JobSpecInput::fmt(float value) { return toml_text::decimal(value); }

std::string JobSpecInput::toml() const {
  using toml_text::integer;
  using toml_text::quote;
  std::string t;
  auto line = [&t](const std::string& s) {
    t += s;
    t += '\n';
  };
  line("# Written by Corvane.app \u2014 the wizard's state as a job spec.");
  line("# Re-runnable by hand: `corvane run <this file>`.");
  line("");
  line("[job]");
  line("name = " + quote(jobName));
  line("");
  line("[base]");
  line("model = " + quote(baseModelID));
  if (presentAndNotEmpty(baseModelPath)) line("path  = " + quote(*baseModelPath));
  line("");
  line("[data]");
  line("train   = " + quote(datasetPath));
  if (presentAndNotEmpty(evalPath)) line("eval    = " + quote(*evalPath));
  line("seq_max = " + integer(train.seqMax));
  if (presentAndNotEmpty(schemaPath)) {
    line("");
    line("[template]");
    line("kind   = " + quote("extraction"));
    line("schema = " + quote(*schemaPath));
  }
  line("");
  line("[train]");
  line("adapted_layers = " + integer(train.K));
  line("steps          = " + integer(train.steps));
  line("rank           = " + integer(train.rank));
  line("scale          = " + fmt(train.scale));
  line("lr             = " + fmt(train.lr));
  line("max_rows       = " + integer(train.maxRows));
  if (exportInput) {
    const ExportInput& e = *exportInput;
    line("");
    line("[export]");
    line("name        = " + quote(e.name));
    line("target      = " + quote(e.target));
    // The std::string wrapper is needed because + cannot join two C strings.
    line(std::string("bundle_base = ") + (e.bundleBase ? "true" : "false"));
    line(std::string("verify      = ") + (e.verify ? "true" : "false"));
    if (!e.bundleBase) line("base_url    = " + quote(e.baseURL));
  }
  return t;
}

// Reads no export section, so a spec written from the result has no [export] part unless the
// caller fills exportInput.
JobSpecInput JobSpecInput::recovered(const std::filesystem::path& from) {
  std::string bytes = base::readFile(from);
  JobSpecInput input;
  std::optional<std::string> dataTrain;
  try {
    nlohmann::json doc = base::parseJsonDocument(bytes);
    assistant::JsonFields top(doc);
    auto job = top.object("job");
    auto baseSection = top.object("base");
    auto data = top.object("data");
    auto train = top.object("train");
    input.jobName = job.text("name");
    input.baseModelID = baseSection.optionalText("model").value_or("");
    input.baseModelPath = baseSection.text("path");
    // Kept as an optional so that a missing and an empty training path both end in
    // CorruptFileError below.
    dataTrain = data.optionalText("train");
    input.evalPath = data.optionalText("eval");
    input.train.seqMax = data.integer("seq_max");
    input.train.K = train.integer("adapted_layers");
    input.train.steps = train.integer("steps");
    input.train.rank = train.integer("rank");
    input.train.scale = static_cast<float>(train.number("scale"));
    input.train.lr = static_cast<float>(train.number("lr"));
    input.train.maxRows = train.integer("max_rows");
    if (auto tmpl = top.optionalObject("template")) input.schemaPath = tmpl->optionalText("schema");
  } catch (const nlohmann::json::exception& e) {
    // Both handlers put the file's path in front and throw one type, so callers handle bad JSON
    // and bad fields alike.
    throw assistant::DecodingError(from.string() + ": " + base::notValidJson(e, {}));
  } catch (const assistant::DecodingError& e) {
    throw assistant::DecodingError(from.string() + ": " + e.what());
  }
  // The base path can be dereferenced here because the try block either assigned it or was left by
  // an exception.
  if (input.baseModelPath->empty() || !presentAndNotEmpty(dataTrain) || !isPlainComponent(input.jobName))
    throw CorruptFileError(from);
  input.datasetPath = *dataTrain;
  return input;
}

}  // namespace engine
