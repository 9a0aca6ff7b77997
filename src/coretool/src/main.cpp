// corvane: the core tool. Catalogue of base models, validation of chat
// datasets, and job runs (data, training through corvane-mlx-trainer, export).
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/Utf8.h"
#include "coretool/Catalog.h"
#include "coretool/ChatRows.h"
#include "coretool/Child.h"
#include "coretool/Contract.h"
#include "coretool/Events.h"
#include "coretool/RunJob.h"
#include "coretool/ToolRoot.h"
#include "coretool/Validation.h"

namespace {

using namespace coretool;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: corvane catalog list [--json]\n"
    "       corvane validate <dataset.jsonl> --seq-max <n> [--json] [--schema <contract.toml>]\n"
    "       corvane run <job.toml> --out <run folder> [--json] [--force]\n";


int usage(const std::string& problem) {
  say(std::cerr, "corvane: " + problem);
  std::cerr << kUsage;
  return 2;
}

struct Args {
  std::vector<std::string> positional;
  bool json = false, force = false;
  std::optional<std::string> seqMax, schema, out;
  std::string unknown;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 < argc) into = argv[++i];
      else a.unknown = s + " needs a value";
    };
    if (s == "--json") a.json = true;
    else if (s == "--force") a.force = true;
    else if (s == "--seq-max") value(a.seqMax);
    else if (s == "--schema") value(a.schema);
    else if (s == "--out") value(a.out);
    else if (s.size() > 1 && s[0] == '-' && a.unknown.empty()) a.unknown = "unknown option " + s;
    else a.positional.push_back(s);
  }
  return a;
}

int catalog(const ToolRoot& root, const Args& a) {
  auto models = scanModels(root);
  auto doc = catalogJson(models);
  if (a.json) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  for (const auto& m : doc["models"])
    say(std::cout, m["id"].get<std::string>() + "  " + m["params"].get<std::string>() + "  " +
                       m["status"].get<std::string>() + "  " + m.value("local_path", ""));
  if (models.empty()) say(std::cout, "no models in " + root.modelsDirs.back().string());
  // The document always names a model to recommend; a person is told only of a ready one.
  if (recommendedModel(models)) say(std::cout, "recommended: " + doc["recommended"]["id"].get<std::string>());
  else say(std::cout, doc["recommended"]["tradeoff"].get<std::string>());
  return 0;
}

int validate(const ToolRoot& root, const Args& a) {
  if (a.positional.size() != 2) return usage("validate takes one dataset");
  if (!a.seqMax) return usage("validate needs --seq-max <n>");
  int seqMax = 0;
  const std::string& text = *a.seqMax;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seqMax);
  if (ec != std::errc() || end != text.data() + text.size() || seqMax < 4)
    return usage("--seq-max must be a whole number of at least 4, not \"" + base::textForMessage(text) + "\"");

  const std::string dataset = a.positional[1];
  std::vector<ChatRow> rows;
  UnkeptRows unkept;
  try {
    rows = readChatFile(dataset, &unkept);
  } catch (const base::FileError& e) {
    say(std::cerr, std::string("corvane: ") + e.what());
    return 1;
  }
  std::optional<Contract> contract;
  if (a.schema) {
    try {
      contract = Contract::load(*a.schema);
    } catch (const std::exception& e) {
      say(std::cerr, std::string("corvane: ") + e.what());
      return 1;
    }
  }
  // The rows are measured with the tokenizer of the model a training run would start from.
  // A model that is there but whose tokenizer or chat template cannot be read
  // fails the check as it would fail training, rather than passing every row
  // on estimated lengths. A model whose weights are damaged still has its
  // tokenizer: rows are measured with it, and the report says what is wrong
  // with which file instead of estimating as if no model were there.
  std::optional<TokenCounter> counter;
  CutAnswers cut;
  // The application names the model the user chose; by itself the check
  // takes the one a run would start from.
  std::optional<ModelFolder> model;
  if (const char* chosen = std::getenv("CORVANE_BASE_MODEL"); chosen && *chosen) {
    std::error_code ec;
    if (!fs::is_directory(chosen, ec)) {
      say(std::cerr, "corvane: the chosen base model " + base::pathForMessage(chosen) + " is not a folder");
      return 1;
    }
    for (const auto& listed : scanModels(root))
      if (fs::equivalent(listed.folder, chosen, ec)) model = listed;
    if (!model) model = inspectModel(fs::path(chosen).filename().string(), chosen);
  } else {
    model = intendedModel(scanModels(root));
  }
  if (model && !model->ready())
    cut.modelProblem = "The base model " + model->id + " cannot be trained on: " + model->problem + ".";
  if (model) {
    cut.context = model->contextLength;
    // Measuring by estimate would pass rows the tokenizer cuts.
    if (!model->tokenizerProblem.empty()) {
      say(std::cerr, "corvane: cannot read the base model's tokenizer: " + model->tokenizerProblem);
      return 1;
    }
    try {
      counter.emplace(model->folder);
    } catch (const std::exception& e) {
      say(std::cerr, std::string("corvane: cannot read the base model's tokenizer: ") + e.what());
      return 1;
    }
  }
  // This is the check before training: an answer the sequence length would
  // cut is reported as not ready, never as cut to fit.
  auto report =
      validateRows(dataset, rows, seqMax, counter ? &*counter : nullptr, contract ? &*contract : nullptr, cut, unkept);
  if (a.json) {
    std::cout << report.document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    say(std::cout, dataset + ": " + report.summary);
    if (report.document.contains("warning")) say(std::cout, report.document["warning"].get<std::string>());
    if (report.document.contains("schema")) {
      say(std::cout, report.document["schema"]["summary"].get<std::string>());
      for (const auto& p : report.document["schema"]["problems"]) say(std::cout, "  " + p.get<std::string>());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  installSignalHandlers();
  Args a = parse(argc, argv);
  if (a.positional.size() == 1 && a.positional[0] == "--version") a.positional.clear();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "corvane 1\n";
    return 0;
  }
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!a.unknown.empty()) return usage(a.unknown);
  if (a.positional.empty()) return usage("no command given");
  ToolRoot root = ToolRoot::find(argv[0]);
  const std::string& command = a.positional[0];
  try {
    if (command == "catalog") {
      if (a.positional.size() != 2 || a.positional[1] != "list") return usage("the catalogue command is \"catalog list\"");
      return catalog(root, a);
    }
    if (command == "validate") return validate(root, a);
    if (command == "run") {
      if (a.positional.size() != 2) return usage("run takes one job spec");
      if (!a.out) return usage("run needs --out <run folder>");
      return runJob(root, a.positional[1], *a.out, a.json, a.force);
    }
  } catch (const std::exception& e) {
    say(std::cerr, "corvane: " + base::errorText(e));
    return 1;
  }
  return usage("unknown command \"" + base::nameForMessage(command) + "\"");
}
