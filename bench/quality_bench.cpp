// The quality of the main road: trains the sample job through the core tool
// (or takes an adapter folder) and scores the base model and the tuned one on
// the held-out receipts exactly as the Score step does: the in-process runtime,
// greedy answers of at most 200 tokens, the base arm asked the task instruction
// built from the answer contract before each input, the tuned arm the bare
// input under the training rows' system turn, and structured scoring of every
// reply. Prints one table for both arms per held-out file, with the held-out
// loss beside it.
//
//   quality_bench [--window] [--adapter <folder>] [--steps N] [--rank N] [--layers N] [--lr X] [--scale X]
//                 [--seq-max N] [--max-rows N] [--train <file>] [--eval <file>]... [--schema <file>]
//                 [--model <folder>] [--out <folder>] [--show N] [--no-base]
//
// Defaults are the headless sample job's (scripts/corvane) on the build's
// sample data and shipped model, scored on both shipped held-out files: the
// short receipts the job holds out and the printed-layout receipts written
// apart from its training rows. --window trains as the wizard does for the
// model instead: its sample file, the Train step's defaults from the model's
// catalogue entry, the sequence length the data check settles on and the
// "Train it" rounds, all from the code the wizard takes them from; the
// other flags still override one setting each. Each --eval replaces them; the first one is
// the job's own held-out file. With --adapter nothing is trained; the
// training file then only gives the system turn. CORVANE_THREADS=n sets the
// thread count of the training and of the scoring.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/TrainingSplit.h"
#include "coretool/Child.h"
#include "coretool/Contract.h"
#include "engine/CancelGroup.h"
#include "engine/CoreCLI.h"
#include "engine/DatasetShape.h"
#include "engine/ExamplePairs.h"
#include "engine/JobSpec.h"
#include "engine/TrainDefaults.h"
#include "engine/DatasetSystemTurns.h"
#include "engine/EvaluationDriver.h"
#include "engine/HeldOutSet.h"
#include "inference/MLXInferenceRuntime.h"
#include "inference/Scoring.h"
#include "training/HeldOutLossScorer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::optional<fs::path> adapter;
  int64_t steps = 5000, rank = 32, layers = 5, seqMax = 256, maxRows = 2000;
  double lr = 1e-3, scale = 2.0;
  fs::path resources = CORVANE_BENCH_RESOURCES_DIR;
  fs::path train = resources / "examples" / "train-receipts-v2.jsonl";
  std::vector<fs::path> evals = {resources / "examples" / "eval-receipts.jsonl",
                                 resources / "examples" / "eval-receipts-printed.jsonl"};
  fs::path schema = resources / "examples" / "receipt.schema.toml";
  fs::path model = resources / "models" / "stories260K";
  std::optional<fs::path> out;
  int show = 2;
  bool base = true;  // --no-base: the tuned arm only, for quick comparisons
  bool window = false;  // --window: the wizard's road, its job written as the wizard writes it
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "quality_bench: %s\nusage: quality_bench [--window] [--adapter <folder>] [--steps N] [--rank N] [--layers N] "
               "[--lr X] [--scale X] [--seq-max N] [--max-rows N] [--train <file>] [--eval <file>]... "
               "[--schema <file>] [--model <folder>] [--out <folder>] [--show N] [--no-base]\n",
               problem.c_str());
  std::exit(2);
}

template <class T>
T number(const std::string& flag, const std::string& text, T minimum = T(1)) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < minimum)
    usage(flag + " needs a number of at least " + std::to_string(minimum) + ", not \"" + text + "\"");
  return value;
}

// The settings the wizard's Train step starts from for the model, on its
// sample file, for every setting no flag gave.
void windowRoad(Options& o, const std::set<std::string>& given) {
  const engine::CoreCLI cli(o.resources, o.resources / "bin" / "corvane", true);
  if (!given.count("--train")) o.train = cli.defaultDataset();
  const engine::CatalogResponse catalog = cli.catalog();
  const engine::ModelEntry* entry = nullptr;
  std::error_code ec;
  for (const auto& m : catalog.models)
    if (m.localPath && fs::equivalent(*m.localPath, o.model, ec)) entry = &m;
  if (!entry) throw std::runtime_error("the catalogue lists no model in " + o.model.string());
  engine::TrainSettings s = engine::trainDefaults(entry);
  // The data check runs at the training length and lengthens it to hold cut rows.
  const auto report = cli.validate(o.train.string(), o.schema.string(), s.seqMax);
  if (auto fit = engine::fittingSequenceLength(report, entry, s.seqMax)) s.seqMax = *fit;
  // The "Train it" preset.
  // Advised for the rows the run trains on, as the Train step counts them:
  // the job names the first held-out file, so no training row is held back.
  const int examples = int(
      base::splitTrainingRows(engine::loadExamplePairs(o.train, 0).total, s.maxRows, o.evals.empty()).trained);
  s.steps = engine::recommendedRounds(examples, !engine::DatasetShape::answersAreStructured(o.train), entry);
  std::printf("window road: %s, %d examples in %s, data check at %d tokens: %s\n", entry->id.c_str(), examples,
              o.train.filename().c_str(), s.seqMax, report.passes() ? "passes" : "does not pass");
  if (!given.count("--steps")) o.steps = s.steps;
  if (!given.count("--rank")) o.rank = s.rank;
  if (!given.count("--layers")) o.layers = s.K;
  if (!given.count("--seq-max")) o.seqMax = s.seqMax;
  if (!given.count("--max-rows")) o.maxRows = s.maxRows;
  // The rate as job.toml writes it, not the widened float.
  if (!given.count("--lr")) o.lr = std::stod(engine::JobSpecInput::fmt(s.lr));
  if (!given.count("--scale")) o.scale = double(s.scale);
}

Options parse(int argc, char** argv) {
  Options o;
  bool evalGiven = false;
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    given.insert(flag);
    if (flag == "--no-base") {
      o.base = false;
      continue;
    }
    if (flag == "--window") {
      o.window = true;
      continue;
    }
    if (i + 1 >= argc) usage(flag == "--help" ? "" : flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--adapter") o.adapter = fs::absolute(value);
    else if (flag == "--steps") o.steps = number<int64_t>(flag, value);
    else if (flag == "--rank") o.rank = number<int64_t>(flag, value);
    else if (flag == "--layers") o.layers = number<int64_t>(flag, value);
    else if (flag == "--seq-max") o.seqMax = number<int64_t>(flag, value);
    else if (flag == "--max-rows") o.maxRows = number<int64_t>(flag, value);
    else if (flag == "--lr") o.lr = number<double>(flag, value, 1e-9);
    else if (flag == "--scale") o.scale = number<double>(flag, value, 1e-9);
    else if (flag == "--show") o.show = number<int>(flag, value, 0);
    else if (flag == "--train") o.train = fs::absolute(value);
    else if (flag == "--eval") {
      if (!evalGiven) o.evals.clear();
      evalGiven = true;
      o.evals.push_back(fs::absolute(value));
    }
    else if (flag == "--schema") o.schema = fs::absolute(value);
    else if (flag == "--model") o.model = fs::absolute(value);
    else if (flag == "--out") o.out = fs::absolute(value);
    else usage("unknown option " + flag);
  }
  if (!fs::is_regular_file(o.model / "config.json")) usage("no model folder " + o.model.string());
  if (o.window) windowRoad(o, given);
  std::vector<fs::path> files = o.evals;
  files.insert(files.end(), {o.train, o.schema});
  for (const fs::path& file : files)
    if (!fs::is_regular_file(file)) usage("no file " + file.string());
  if (!fs::is_regular_file(o.model / "config.json")) usage("no model folder " + o.model.string());
  return o;
}

std::string numberText(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// A TOML basic string.
std::string tomlText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The job as the wizard writes it when Start is pressed.
std::string windowJobToml(const Options& o) {
  engine::JobSpecInput input;
  input.jobName = "velkor";
  input.baseModelID = o.model.filename().string();
  input.baseModelPath = o.model.string();
  input.datasetPath = o.train.string();
  input.evalPath = o.evals.front().string();
  input.schemaPath = o.schema.string();
  input.train = {int(o.layers), int(o.rank), float(o.scale), float(o.lr), int(o.seqMax), int(o.maxRows), int(o.steps)};
  return input.toml();
}

// The sample job as scripts/corvane writes it, with the settings of this run.
std::string jobToml(const Options& o) {
  return "[job]\nname = \"sample\"\n\n[base]\npath = " + tomlText(o.model.string()) +
         "\n\n[data]\ntrain   = " + tomlText(o.train.string()) + "\neval    = " + tomlText(o.evals.front().string()) +
         "\nseq_max = " + std::to_string(o.seqMax) + "\n\n[template]\nkind   = \"extraction\"\nschema = " +
         tomlText(o.schema.string()) + "\n\n[train]\nadapted_layers = " + std::to_string(o.layers) +
         "\nsteps          = " + std::to_string(o.steps) + "\nrank           = " + std::to_string(o.rank) +
         "\nscale          = " + numberText(o.scale) + "\nlr             = " + numberText(o.lr) +
         "\nmax_rows       = " + std::to_string(o.maxRows) + "\n";
}

struct Training {
  fs::path adapter;
  double seconds = 0;
  double lastLoss = 0;
};

// Runs the job through the built core tool, echoing its progress about every
// tenth of the run.
Training train(const Options& o, const fs::path& workspace) {
  const fs::path jobFile = workspace / "jobs" / "sample" / "job.toml";
  const fs::path runDir = workspace / "runs" / "sample";
  fs::create_directories(jobFile.parent_path());
  base::writeFileAtomically(jobFile, o.window ? windowJobToml(o) : jobToml(o));
  const fs::path tool = o.resources / "bin" / "corvane";
  std::printf("training: %s run %s --out %s\n", tool.c_str(), jobFile.c_str(), runDir.c_str());
  std::fflush(stdout);
  Training result;
  const int64_t every = std::max<int64_t>(1, o.steps / 10);
  const auto start = Clock::now();
  auto child = coretool::runChild(
      {tool.string(), "run", jobFile.string(), "--out", runDir.string(), "--json", "--force"},
      [&](std::string_view line) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object()) return;
        const std::string kind = event.value("event", "");
        if (kind == "train_step") {
          result.lastLoss = event.value("ema", event.value("loss", 0.0));
          const int64_t step = event.value("step", int64_t(0)) + 1;
          if (step % every == 0 || step == o.steps)
            std::printf("  step %lld/%lld  loss %.3f  ema %.3f  %.1f it/s\n", static_cast<long long>(step),
                        static_cast<long long>(o.steps), event.value("loss", 0.0), event.value("ema", 0.0),
                        event.value("it_per_sec", 0.0));
        } else if (kind == "note" || kind == "stage_fail") {
          std::printf("  %s: %s\n", kind.c_str(), event.value("message", "").c_str());
        } else if (kind == "stage_end" && event.value("stage", "") == "prepare") {
          std::printf("  prepare: %s\n", event.value("detail", "").c_str());
        }
        std::fflush(stdout);
      },
      [](std::string_view line) { std::fprintf(stderr, "  %.*s\n", int(line.size()), line.data()); });
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!child.started) throw std::runtime_error("could not start " + tool.string() + ": " + child.startError);
  if (!child.exited || child.status != 0) throw std::runtime_error("the training run failed");
  result.adapter = runDir / "adapter";
  return result;
}

// The contract as the Data step hands it to the task instruction.
assistant::GuidePlan::OutputSchema outputSchema(const coretool::Contract& contract) {
  assistant::GuidePlan::OutputSchema schema;
  schema.recordName = contract.name;
  schema.description = contract.description;
  for (const auto& f : contract.fields) {
    assistant::GuidePlan::OutputField field;
    field.name = f.name;
    field.type = f.type;
    field.required = true;
    field.description = f.description;
    if (!f.values.empty()) field.values = f.values;
    schema.fields.push_back(field);
  }
  return schema;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

struct Arm {
  std::vector<inference::RowResult> results;
  int64_t contract = 0;  // the whole reply is one object the contract accepts
  int64_t stopped = 0;   // ended by the end token before the token limit
  int64_t tokens = 0;
  double seconds = 0;
  std::optional<double> loss;
  inference::Scorecard card;
};

std::string share(int64_t n, int64_t of) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld/%lld", static_cast<long long>(n), static_cast<long long>(of));
  return buffer;
}

std::string percent(const inference::FieldCount& count) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld/%lld (%.0f%%)", static_cast<long long>(count.correct),
                static_cast<long long>(count.total), count.total ? 100.0 * count.correct / count.total : 0.0);
  return buffer;
}

std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return buffer;
}

// What the trained model is scored with, the same for every held-out file.
struct Scorer {
  const Options& options;
  const coretool::Contract& contract;
  std::string instruction;
  const engine::DatasetSystemTurns& turns;
  std::string systemTurn;
  fs::path adapter;
  inference::MLXInferenceRuntime& runtime;
};

// One held-out file scored by both arms.
struct HeldOut {
  fs::path file;
  std::vector<inference::EvalRow> rows;
  Arm arms[2];
};

HeldOut scoreFile(const Scorer& s, const fs::path& file) {
  const Options& o = s.options;
  HeldOut held;
  held.file = file;
  // The rows the Score step scores with this model.
  held.rows = engine::HeldOutSet::read(file, o.model).rows;
  if (held.rows.empty()) throw std::runtime_error("no held-out rows in " + file.string());
  std::printf("\nscoring %s\n", file.c_str());
  std::fflush(stdout);
  Arm* arms = held.arms;
  int64_t emitted = 0;
  auto answer = [&](const lm::Conversation& earlier, const std::string& prompt,
                    const std::optional<std::string>& adapter, const std::string& system, int maxTokens) {
    emitted = 0;
    const auto start = Clock::now();
    std::string raw = s.runtime
                          .answer(o.model.string(), adapter, prompt, maxTokens, system, [] { return false; },
                                  [&](const std::string&) { ++emitted; }, earlier)
                          .text;
    Arm& current = adapter ? arms[1] : arms[0];
    current.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    current.tokens += emitted;
    if (emitted < maxTokens) ++current.stopped;
    return raw;
  };
  engine::evaluation::StructuredPlan plan;
  for (const auto& row : held.rows) {
    plan.inputs.push_back(row.text);
    plan.earlier.push_back(row.earlier);
  }
  plan.instruction = s.instruction;
  plan.includeBase = o.base;
  plan.adapterDir = s.adapter.string();
  plan.systemTurn = [&] {
    s.turns.assertSendable(s.systemTurn);
    return s.systemTurn;
  };
  engine::evaluation::StructuredEvents events;
  events.answered = [&](engine::evaluation::Arm arm, size_t i, const inference::Answer& reply) {
    const std::string& raw = reply.text;
    Arm& a = arms[arm == engine::evaluation::Arm::base ? 0 : 1];
    a.results.push_back(inference::Scoring::score(held.rows[i], raw));
    if (s.contract.check(trimmed(raw)).empty()) ++a.contract;
  };
  events.progressed = [] {};
  events.armEnded = [&](engine::evaluation::Arm arm) {
    Arm& a = arms[arm == engine::evaluation::Arm::base ? 0 : 1];
    a.card = inference::Scoring::summarize(a.results);
    std::printf("scored the %s model: %lld rows in %.0f s\n", arm == engine::evaluation::Arm::base ? "base" : "tuned",
                static_cast<long long>(a.card.rows), a.seconds);
    std::fflush(stdout);
  };
  engine::CancelToken never;
  engine::evaluation::runStructured(plan, answer, never, events);

  training::HeldOutLossConfiguration lossRequest;
  lossRequest.model = o.model.string();
  lossRequest.data = file.string();
  lossRequest.adapterPath = s.adapter.string();
  lossRequest.maxSequenceLength = o.seqMax;
  const training::HeldOutLossReport loss = training::HeldOutLossScorer::measure(lossRequest);
  arms[0].loss = loss.base;
  arms[1].loss = loss.tuned;
  return held;
}

void showAnswers(const Options& o, const coretool::Contract& contract, const HeldOut& held) {
  for (int shown = 0; shown < o.show && shown < int(held.rows.size()); ++shown) {
    const inference::EvalRow& row = held.rows[size_t(shown)];
    std::string expected;
    for (const auto& f : contract.fields) {
      auto it = row.expected.find(f.name);
      expected += (expected.empty() ? "" : ", ") + f.name + "=" +
                  (it == row.expected.end() || it->second.empty() ? "(none)" : it->second);
    }
    std::printf("\n%s receipt %d: %s\n  expected: %s\n", held.file.filename().c_str(), shown + 1,
                oneLine(row.text).c_str(), expected.c_str());
    for (int a = 0; a < 2; ++a)
      if (held.arms[a].results.size() > size_t(shown))
        std::printf("  %-6s %s\n", a == 0 ? "base:" : "tuned:", oneLine(held.arms[a].results[size_t(shown)].raw).c_str());
  }
}

void printTable(const Options& o, const coretool::Contract& contract, const HeldOut& held) {
  const Arm* arms = held.arms;
  std::printf("\n%s: %zu held-out rows, greedy, %d-token limit\n\n", held.file.filename().c_str(), held.rows.size(),
              engine::evaluation::kAnswerTokens);
  std::printf("| %-26s | %-16s | %-16s |\n", "", "base", "tuned");
  std::printf("|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(18, '-').c_str(),
              std::string(18, '-').c_str());
  auto line = [&](const std::string& label, const std::string& b, const std::string& t) {
    std::printf("| %-26s | %-16s | %-16s |\n", label.c_str(), o.base ? b.c_str() : "-", t.c_str());
  };
  const int64_t n = static_cast<int64_t>(held.rows.size());
  line("answers that are JSON", share(arms[0].card.jsonValid, n), share(arms[1].card.jsonValid, n));
  line("match the contract", share(arms[0].contract, n), share(arms[1].contract, n));
  line("stop by themselves", share(arms[0].stopped, n), share(arms[1].stopped, n));
  line("field accuracy", percent({arms[0].card.fieldsCorrect(), arms[0].card.fieldsTotal()}),
       percent({arms[1].card.fieldsCorrect(), arms[1].card.fieldsTotal()}));
  for (const auto& f : contract.fields) {
    auto count = [&](const Arm& a) {
      auto it = a.card.perField.find(f.name);
      return it == a.card.perField.end() ? inference::FieldCount{} : it->second;
    };
    line("  " + f.name, percent(count(arms[0])), percent(count(arms[1])));
  }
  line("made-up values", share(arms[0].card.fabricated, arms[0].card.fabricationOpportunities),
       share(arms[1].card.fabricated, arms[1].card.fabricationOpportunities));
  line("impossible dates", std::to_string(arms[0].card.invalidDates), std::to_string(arms[1].card.invalidDates));
  char lossText[2][32];
  for (int a = 0; a < 2; ++a) std::snprintf(lossText[a], sizeof lossText[a], "%.3f", arms[a].loss.value_or(0.0));
  std::printf("| %-26s | %-16s | %-16s |\n", "held-out loss per token", lossText[0], arms[1].loss ? lossText[1] : "-");
  char speed[2][32];
  for (int a = 0; a < 2; ++a)
    std::snprintf(speed[a], sizeof speed[a], "%.0f", arms[a].seconds > 0 ? arms[a].tokens / arms[a].seconds : 0.0);
  line("answer tokens per second", speed[0], speed[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    const char* threads = std::getenv("CORVANE_THREADS");
    std::printf("quality_bench %s, %s threads\n", utcNow().c_str(), threads ? threads : "default");
    std::printf("model %s\ntrain %s\n", o.model.c_str(), o.train.c_str());
    for (const fs::path& file : o.evals) std::printf("eval  %s\n", file.c_str());

    Training trained;
    if (o.adapter) {
      trained.adapter = *o.adapter;
    } else {
      const fs::path workspace =
          o.out ? *o.out : fs::temp_directory_path() / ("corvane-quality." + std::to_string(getpid()));
      trained = train(o, workspace);
      std::printf("trained in %.0f s (%.1f steps/s)\n", trained.seconds, double(o.steps) / trained.seconds);
    }
    if (!fs::is_regular_file(trained.adapter / "adapters.safetensors"))
      throw std::runtime_error("no adapter in " + trained.adapter.string());

    const coretool::Contract contract = coretool::Contract::load(o.schema);
    // The Score step's turn when none is picked: the training rows' first one.
    const engine::DatasetSystemTurns turns = engine::DatasetSystemTurns::read(o.train);
    inference::MLXInferenceRuntime runtime;
    const Scorer scorer{o,
                        contract,
                        inference::TaskPrompt::fromContract(outputSchema(contract)),
                        turns,
                        turns.prompts.empty() ? std::string() : turns.prompts.front(),
                        trained.adapter,
                        runtime};
    std::vector<HeldOut> scored;
    for (const fs::path& file : o.evals) scored.push_back(scoreFile(scorer, file));

    for (const HeldOut& held : scored) showAnswers(o, contract, held);
    std::printf("\n");
    if (o.adapter)
      std::printf("adapter %s\n", o.adapter->c_str());
    else
      std::printf("settings: rank %lld, %lld adapted layers, lr %s, scale %s, %lld steps, seq_max %lld, "
                  "max_rows %lld; trained in %.0f s\n",
                  static_cast<long long>(o.rank), static_cast<long long>(o.layers), numberText(o.lr).c_str(),
                  numberText(o.scale).c_str(), static_cast<long long>(o.steps), static_cast<long long>(o.seqMax),
                  static_cast<long long>(o.maxRows), trained.seconds);
    for (const HeldOut& held : scored) printTable(o, contract, held);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quality_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
