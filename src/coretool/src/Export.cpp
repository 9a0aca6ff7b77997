#include "coretool/Export.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <set>

#include "PackageCheck.h"
#include "SwiftLexer.h"
#include "SwiftSources.h"
#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/FolderRename.h"
#include "base/JsonProblem.h"
#include "base/PackageName.h"
#include "base/SwiftNames.h"
#include "base/Utf8.h"
#include "coretool/Events.h"
#include "coretool/Sha256.h"

namespace coretool {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* kManifest = "manifest.json";

// The files of a model folder that loading it needs, weights apart.
std::vector<std::string> baseSupportFiles(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const char* name : {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
                           "special_tokens_map.json", "model.safetensors.index.json"})
    if (fs::is_regular_file(folder / name, ec)) out.push_back(name);
  return out;
}

std::vector<std::string> baseWeightFiles(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(folder / "model.safetensors", ec)) return {"model.safetensors"};
  std::vector<std::string> shards;
  if (fs::is_regular_file(folder / "model.safetensors.index.json", ec)) {
    json index = base::parseJsonDocument(base::readFile(folder / "model.safetensors.index.json"), false);
    std::set<std::string> unique;
    if (index.is_object() && index.contains("weight_map") && index["weight_map"].is_object())
      for (const auto& [tensor, file] : index["weight_map"].items())
        if (file.is_string()) unique.insert(file.get<std::string>());
    shards.assign(unique.begin(), unique.end());
  }
  if (shards.empty()) throw std::runtime_error("the base model folder " + folder.string() + " has no weights");
  return shards;
}

void copyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  base::copyFile(from, to);
}

// Regular files below the folder, as paths relative to it with "/" separators, sorted.
std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

ordered_json contractJson(const Contract& c) {
  ordered_json fields = ordered_json::array();
  const auto properties = swiftPropertyNames(c);
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const auto& f = c.fields[i];
    ordered_json field = {{"name", f.name}, {"swift_name", properties[i]}, {"type", f.type}};
    if (f.maxLen) field["max_len"] = *f.maxLen;
    if (!f.values.empty()) field["values"] = f.values;
    field["description"] = f.description;
    fields.push_back(field);
  }
  return {{"name", c.name}, {"description", c.description}, {"fields", fields}};
}

}  // namespace

namespace {

// The package's manifest, found among its files.
struct Manifest {
  fs::path file;
  json doc;
  std::vector<std::string> packageFiles;  // every file below the package, as filesBelow lists them
};

Manifest readManifest(const fs::path& packageDir) {
  Manifest m;
  m.packageFiles = filesBelow(packageDir);
  for (const auto& rel : m.packageFiles)
    if (fs::path(rel).filename() == kManifest) m.file = packageDir / rel;
  if (m.file.empty()) throw std::runtime_error("the package has no " + std::string(kManifest));
  m.doc = base::parseJsonDocument(base::readFile(m.file), false);
  if (!m.doc.is_object() || !m.doc.contains("files") || !m.doc["files"].is_object())
    throw std::runtime_error(m.file.string() + " has no \"files\" table");
  return m;
}

size_t verifyDigests(const fs::path& packageDir, const Manifest& m) {
  const auto& files = m.doc["files"];
  size_t checked = 0;
  for (const auto& [rel, digest] : files.items()) {
    fs::path file = packageDir / rel;
    if (!fs::is_regular_file(file)) throw std::runtime_error("the manifest lists " + rel + ", which is not in the package");
    if (!digest.is_string() || sha256File(file) != digest.get<std::string>())
      throw std::runtime_error(rel + " does not match its SHA-256 in the manifest");
    ++checked;
  }
  std::string manifestRel = fs::relative(m.file, packageDir).generic_string();
  for (const auto& rel : m.packageFiles)
    if (rel != manifestRel && !files.contains(rel))
      throw std::runtime_error(rel + " is in the package but not in the manifest");
  return checked;
}

}  // namespace

size_t verifyManifest(const fs::path& packageDir) { return verifyDigests(packageDir, readManifest(packageDir)); }

namespace {

std::string declarationWord(const swiftlex::Declaration& d) {
  if (d.kind == "let") return d.member ? "the constant property" : "the constant";
  if (d.kind == "var") return d.member ? "the property" : "the variable";
  if (d.kind == "func") return d.member ? "the method" : "the function";
  return "the " + d.kind;
}

// The names of the source as Swift reads them: each name at the file's top
// level is declared once; no declaration inside takes a top-level name, a
// module the file imports or a type of the table of names that it calls by
// name (base/SwiftNames.h), since within its scope that name would mean the
// declaration instead; and no captured variable is written inside a Task's
// closure, which Swift refuses in code that runs concurrently.
template <typename Refusal>
void checkSwiftNames(const std::string& source, const Refusal& wouldNotCompile) {
  using swiftlex::Token;
  const auto tokens = swiftlex::tokens(source);
  const auto declarations = swiftlex::declarations(tokens);
  std::set<size_t> declaring;
  for (const auto& d : declarations) declaring.insert(d.token);
  // A name as code reads it: neither a member after a dot, a label, an
  // attribute nor a declaration's own name.
  auto named = [&](size_t i) {
    const Token& t = tokens[i];
    return t.kind == Token::identifier && !t.afterDot && !t.attribute && !t.label && !declaring.count(i);
  };
  std::set<std::string> imported;
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].kind == Token::keyword && tokens[i].text == "import") imported.insert(tokens[i + 1].text);
  std::map<std::string, const swiftlex::Declaration*> topLevel;
  for (const auto& d : declarations) {
    if (!d.fileScope) continue;
    auto [it, fresh] = topLevel.emplace(d.name, &d);
    if (!fresh)
      throw wouldNotCompile("declares " + d.name + " twice, as " + declarationWord(*it->second) + " of line " +
                                std::to_string(it->second->line) + " and as " + declarationWord(d),
                            d.line);
  }
  for (const auto& d : declarations) {
    if (d.fileScope) continue;
    const auto top = topLevel.find(d.name);
    const bool module = imported.count(d.name) > 0;
    // The table's names of things declared elsewhere (its members and
    // declared types are declarations of this file).
    const auto use = base::swift::nameUse(d.name);
    const bool elsewhere = use && *use != base::swift::NameUse::declaredType &&
                           *use != base::swift::NameUse::classMember && *use != base::swift::NameUse::manifestName;
    if (top == topLevel.end() && !module && !elsewhere) continue;
    for (size_t i = d.scopeBegin; i < d.scopeEnd && i < tokens.size(); ++i) {
      if (tokens[i].text != d.name || !named(i)) continue;
      const std::string meant = top != topLevel.end()
                                    ? declarationWord(*top->second) + " " + d.name + " of line " +
                                          std::to_string(top->second->line)
                                    : std::string(module ? "the module " : "the type ") + d.name;
      throw wouldNotCompile("declares " + declarationWord(d) + " " + d.name + ", which hides " + meant +
                                " where line " + std::to_string(tokens[i].line) + " names it",
                            d.line);
    }
  }
  for (const auto* write : swiftlex::capturedVariablesWrittenInTasks(tokens))
    throw wouldNotCompile("writes the captured variable " + write->text +
                              " inside a Task's closure, which Swift refuses in code that runs concurrently",
                          write->line);
}

}  // namespace

size_t verifyPackage(const fs::path& packageDir) {
  const Manifest manifest = readManifest(packageDir);
  const size_t checked = verifyDigests(packageDir, manifest);
  // The manifest's digests say the files are the ones written; that the
  // answer record compiles needs its properties distinct (the one thing of
  // the generated source that depends on the user's contract).
  const json& named = manifest.doc.contains("module") ? manifest.doc["module"] : json();
  // The manifest is not among the files its digests cover: its module is a
  // plain name before it becomes a path.
  if (!named.is_string() || !base::isPlainPackageName(named.get<std::string>()))
    throw std::runtime_error(manifest.file.string() + " names no \"module\" of letters and digits");
  const std::string module = named.get<std::string>();
  const std::string rel = "Sources/" + module + "/" + module + ".swift";
  verifyLibrarySource(rel, base::readFile(packageDir / rel), module);
  return checked;
}

void verifyLibrarySource(const std::string& rel, const std::string& source, const std::string& module) {
  auto wouldNotCompile = [&](const std::string& what, size_t line) {
    return std::runtime_error(rel + " " + what + " (line " + std::to_string(line) + "), so the package would not compile");
  };
  if (base::isSwiftReservedName(module))
    throw wouldNotCompile("is the module " + module + ", a word Swift keeps for itself", 1);
  if (auto meets = base::swift::nameMeets(module, true)) throw wouldNotCompile("is the module " + module + ": " + *meets, 1);
  std::set<std::string> seen;
  bool inRecord = false;
  size_t start = 0;
  for (size_t line = 1; start < source.size(); ++line) {
    size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    const std::string_view text(source.data() + start, end - start);
    start = end + 1;
    // Swift reads UTF-8 only, and a carriage return ends a comment line as a
    // line feed does: what followed it in a comment would be code.
    if (!base::isValidUtf8(text)) throw wouldNotCompile("holds bytes that are not UTF-8", line);
    if (auto c = std::find_if(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
        c != text.end()) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", unsigned((unsigned char)*c));
      throw wouldNotCompile(std::string("holds the control character ") + code, line);
    }
    const std::string_view structDecl = "public struct ";
    if (text.rfind(structDecl, 0) == 0) {
      inRecord = true;
      const std::string type(text.substr(structDecl.size(), text.find(':') - structDecl.size()));
      if (type == module || type == module + std::string(base::swift::kErrorSuffix) ||
          base::isNameTheSwiftSourcesUse(type))
        throw wouldNotCompile("declares the record type " + type + ", a name its own sources use", line);
      if (base::isSwiftReservedName(type))
        throw wouldNotCompile("declares the record type " + type + ", a word Swift keeps for itself", line);
    } else if (text == "}") {
      inRecord = false;
    }
    const std::string_view decl = "    public var ";
    if (!inRecord || text.rfind(decl, 0) != 0) continue;
    std::string name(text.substr(decl.size(), text.find(':') - decl.size()));
    if (!isSwiftPropertyName(name))
      throw wouldNotCompile("declares the property " + base::textForMessage(name) + ", a name Swift does not take there",
                            line);
    if (!seen.insert(name).second) throw wouldNotCompile("declares the property " + name + " twice", line);
  }
  checkSwiftNames(source, wouldNotCompile);
}

namespace {

// Builds and checks the package in `pkg`, the folder it is assembled in.
ExportResult assemblePackage(const ExportInputs& in, const fs::path& pkg,
                             const std::function<void(const std::string&, bool)>& note) {
  const ExportSpec& spec = *in.job->exportSpec;
  ExportResult result;
  fs::create_directories(pkg);

  SwiftPackageText text;
  text.packageName = spec.name;
  text.module = swiftModuleName(spec.name);
  text.target = spec.target;
  text.baseModelID = in.job->baseModel.empty() ? in.baseFolder.filename().string() : in.job->baseModel;
  text.standingInstruction = in.standingInstructions.empty() ? "" : in.standingInstructions.front();
  text.bundledWeights = spec.bundleBase;
  text.weightsURL = spec.bundleBase ? "" : spec.baseURL;
  text.maxTokens = int(in.job->seqMax);
  text.contract = in.contract;
  if (in.standingInstructions.size() > 1)
    note("the training rows carry " + std::to_string(in.standingInstructions.size()) +
             " different system turns; the package asks under the first one",
         true);

  const fs::path sources = pkg / "Sources" / text.module;
  const fs::path resources = sources / "Resources";
  const fs::path adapterIn = in.runDir / "adapter";
  for (const char* name : {"adapters.safetensors", "adapter_config.json"})
    copyFile(adapterIn / name, resources / "adapter" / name);

  for (const auto& name : baseSupportFiles(in.baseFolder)) copyFile(in.baseFolder / name, resources / "base" / name);
  ordered_json weights = ordered_json::array();
  for (const auto& name : baseWeightFiles(in.baseFolder)) {
    fs::path file = in.baseFolder / name;
    std::string digest = sha256File(file);
    text.weights.emplace_back(name, digest);
    weights.push_back({{"file", name}, {"sha256", digest}, {"bytes", fs::file_size(file)}});
    if (spec.bundleBase) copyFile(file, resources / "base" / name);
  }
  if (in.contract) base::writeFileAtomically(resources / "answer.schema.toml", in.contract->text);
  base::writeFileAtomically(sources / (text.module + ".swift"), librarySwift(text));
  base::writeFileAtomically(pkg / "README.md", packageReadme(text));

  json adapterConfig = base::parseJsonDocument(base::readFile(adapterIn / "adapter_config.json"), false);
  const std::string packageSwiftText = packageSwift(text);

  ordered_json manifest;
  manifest["format"] = 1;
  manifest["package"] = spec.name;
  manifest["module"] = text.module;
  manifest["target"] = spec.target;
  ordered_json baseModel = {{"id", text.baseModelID}, {"bundled", spec.bundleBase}, {"weights", weights}};
  if (!spec.bundleBase) baseModel["url"] = spec.baseURL;
  manifest["base_model"] = baseModel;
  manifest["adapter"] = adapterConfig.is_object() ? adapterConfig : json::object();
  manifest["standing_instruction"] = text.standingInstruction;
  manifest["contract"] = in.contract ? contractJson(*in.contract) : ordered_json();
  manifest["max_tokens"] = text.maxTokens;
  ordered_json files = ordered_json::object();
  for (const auto& rel : filesBelow(pkg)) files[rel] = sha256File(pkg / rel);
  files["Package.swift"] = sha256Hex(packageSwiftText);
  ordered_json sorted = ordered_json::object();
  std::map<std::string, std::string> order;
  for (auto& [k, v] : files.items()) order[k] = v.get<std::string>();
  for (auto& [k, v] : order) sorted[k] = v;
  manifest["files"] = sorted;
  base::writeFileAtomically(resources / kManifest, manifest.dump(2) + "\n");
  base::writeFileAtomically(pkg / "Package.swift", packageSwiftText);
  result.files = order.size();

  if (!spec.verify) {
    // Named as the wizard's Ship step names the choice.
    result.checkSummary = "files and sample answer not checked (\u201cCheck the files and a sample answer\u201d is off)";
    return result;
  }
  size_t checked = verifyPackage(pkg);
  // Without the weights inside, the check loads the package's own base files
  // beside the local weights the manifest's digests were taken from.
  fs::path loadFrom = resources / "base";
  fs::path assembled;
  if (!spec.bundleBase) {
    assembled = checkBaseFolder(in.runDir);
    fs::remove_all(assembled);
    fs::create_directories(assembled);
    for (const auto& name : baseSupportFiles(in.baseFolder)) fs::create_symlink(fs::absolute(loadFrom / name), assembled / name);
    for (const auto& [name, digest] : text.weights) fs::create_symlink(fs::absolute(in.baseFolder / name), assembled / name);
    loadFrom = assembled;
  }
  if (!in.sampleInput) {
    result.checkSummary = std::to_string(checked) + " file digests match; no sample input to answer";
  } else {
    auto started = std::chrono::steady_clock::now();
    // The package's own token limit: a shorter one cuts an answer the package
    // would give whole (a six-field receipt answer alone is about 100 tokens
    // of the shipped model's vocabulary), so the check could never see JSON.
    // The limit counts the answer alone; generation itself ends it where the
    // prompt and the answer fill the model's context, and says so.
    PackageAnswer answer = answerWithPackage(in.checker, loadFrom, resources / "adapter", text.standingInstruction,
                                             *in.sampleInput, text.maxTokens, in.sampleEarlier);
    const std::string& reply = answer.text;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A model that loads but gives nothing back would ship as if it worked.
    // What a model that did answer says is its own: an answer the context
    // cut is told, with the input it was given, as an answer that does not
    // fit the contract is; the package is whole and loads.
    const bool blank = reply.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank && answer.stopped.empty())
      throw std::runtime_error("the packaged model gave no answer to the sample input");
    std::string shown = reply;
    if (shown.size() > 240) {
      size_t cut = 240;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
      shown = shown.substr(0, cut) + "…";
    }
    note("the packaged model answered the sample input: " + shown, false);
    if (!answer.stopped.empty()) {
      std::string why = answer.stopped;
      const std::string said = "the answer stopped at the model's context: ";
      if (why.rfind(said, 0) == 0) why.erase(0, said.size());
      note("the sample answer did not stop before the model's context: " + why + "; the input it was given: \u201c" +
               base::textForMessage(*in.sampleInput) + "\u201d",
           true);
    }
    if (in.contract) {
      auto problems = in.contract->check(reply);
      if (problems.empty())
        note("the sample answer fits the " + base::nameForMessage(in.contract->name) + " contract", false);
      else
        note("the sample answer does not fit the " + base::nameForMessage(in.contract->name) + " contract yet: " + problems.front(), true);
    }
    result.checkSummary = std::to_string(checked) + " file digests match; the packaged model loaded and answered a "
                          "sample input in " + fixed(seconds, 1) + " s";
  }
  if (!assembled.empty()) fs::remove_all(assembled);
  return result;
}

}  // namespace

fs::path stagingFolder(const fs::path& runDir, const std::string& packageName) {
  // A package name starts with a letter, so no package is ever called this.
  return runDir / ("." + packageName + ".exporting");
}

bool isStagingFolderName(const std::string& name) {
  const std::string_view suffix = ".exporting";
  return name.size() > suffix.size() + 1 && name[0] == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

fs::path checkBaseFolder(const fs::path& runDir) { return runDir / ".corvane" / "export-check-base"; }

namespace {

// Where an export notes which folders its staging name may hold, so that
// only those are ever removed, never a folder of the user's of that name:
// the folder it made there, and from the swap on the earlier package, which
// the swap leaves at that name. One identity a line.
fs::path stagingNote(const fs::path& staging) {
  return staging.parent_path() / ".corvane" / (staging.filename().string() + ".made");
}

bool stagingIsOurs(const fs::path& staging) {
  std::error_code ec;
  if (!fs::is_regular_file(stagingNote(staging), ec)) return false;
  std::string noted;
  try {
    noted = base::readFile(stagingNote(staging), 256);
  } catch (const base::FileError&) {
    return false;
  }
  const std::string standing = base::folderIdentityText(staging);
  if (standing.empty()) return false;
  for (size_t at = 0; at < noted.size();) {
    const size_t end = std::min(noted.find('\n', at), noted.size() - 1) + 1;
    if (noted.compare(at, end - at, standing) == 0) return true;
    at = end;
  }
  return false;
}

void forgetStaging(const fs::path& staging) {
  std::error_code ec;
  fs::remove(stagingNote(staging), ec);
}

void makeStaging(const fs::path& staging) {
  fs::create_directories(stagingNote(staging).parent_path());
  fs::create_directory(staging);
  base::writeFileAtomically(stagingNote(staging), base::folderIdentityText(staging));
}

}  // namespace

bool removeStagingLeftover(const fs::path& staging) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(staging, ec))) {
    forgetStaging(staging);
    return true;
  }
  if (!stagingIsOurs(staging)) return false;
  fs::remove_all(staging, ec);
  forgetStaging(staging);
  return !ec;
}

ExportResult buildPackage(const ExportInputs& in, const std::function<void(const std::string&, bool)>& note) {
  const fs::path pkg = in.runDir / in.job->exportSpec->name;
  const fs::path staging = stagingFolder(in.runDir, in.job->exportSpec->name);
  // The package is put together and checked under another name beside its
  // own, and takes its name only once the check has passed, in one rename:
  // until then the earlier package, checked when it was built, stays. An
  // export that fails (a full disk) or is killed leaves at most the staging
  // folder, which the next run clears. The run and its adapter stay.
  // What an earlier export's swap killed part-way left beside the package
  // is put right first, as a run does before its stages.
  base::finishInterruptedRename(pkg, in.folderCalls ? *in.folderCalls : base::systemFolderCalls());
  if (!removeStagingLeftover(staging))
    throw std::runtime_error(base::pathForMessage(staging) +
                             " is a folder this run did not make, at the name where the export assembles the "
                             "package; move it out of the run folder and export again");
  makeStaging(staging);
  const base::FolderCalls& calls = in.folderCalls ? *in.folderCalls : base::systemFolderCalls();
  try {
    ExportResult result = assemblePackage(in, staging, note);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(pkg, ec))) {
      // Swapped, so that no moment leaves the name empty; the staging name
      // then holds the earlier package, which goes. It is noted as ours
      // first: an export killed after the swap leaves it there, and the
      // next one removes it as it removes its own staging folder.
      const std::string earlier = base::folderIdentityText(pkg);
      if (!earlier.empty())
        base::writeFileAtomically(stagingNote(staging), base::folderIdentityText(staging) + earlier);
      try {
        base::renameFolder(staging, pkg, base::FolderRename::exchange, calls);
      } catch (const fs::filesystem_error& e) {
        if (auto inTheWay = base::foreignAside(pkg))
          throw std::runtime_error("could not put the new package in place of " + base::pathForMessage(pkg) + ": " +
                                   base::pathForMessage(*inTheWay) +
                                   " stands where the earlier package is moved aside, and this run did not make "
                                   "it; move it out of the run folder and export again");
        throw;
      }
      fs::remove_all(staging, ec);
    } else {
      base::renameFolder(staging, pkg, base::FolderRename::noReplace, calls);
    }
    forgetStaging(staging);
    result.packageDir = pkg;
    return result;
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    forgetStaging(staging);
    throw;
  }
}

}  // namespace coretool
