/*
 * Generates example rows through a backend, pass by pass, until the requested count is accepted,
 * then holds them for editing and saving. Each pass runs through pass(), dropRepeats(),
 * afterInputs() and endPass(): inputs are written, repeats are dropped on a worker, answers are
 * extracted and checked, and the run then finishes, fails or goes round again. The steps share one
 * Run, kept alive by the callbacks that hold it, and its rows are published only when the set is
 * full. After that update(), remove() and writeDataset() work on the batch in state_.
 */
#include "assistant/ExampleGenerationModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <map>

#include "assistant/ContractSchema.h"
#include "assistant/RemoteCritic.h"
#include "assistant/Text.h"

namespace assistant {
using nlohmann::json;
using OutputSchema = GuidePlan::OutputSchema;

namespace {

// The single problem named most often across the rejections' reasons.
std::string commonReason(const std::vector<RowRejection>& rejections) {
  std::vector<std::pair<std::string, int>> tally;  // in the order first met
  std::map<std::string, size_t> where;
  for (const RowRejection& r : rejections) {
    std::string_view rest(r.reason);
    while (true) {
      size_t cut = rest.find("; ");
      std::string problem(rest.substr(0, cut));
      auto [it, fresh] = where.emplace(problem, tally.size());
      if (fresh) tally.emplace_back(problem, 0);
      ++tally[it->second].second;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 2);
    }
  }
  // Reached when a run gives up without a single rejection, as when the replies held no inputs at
  // all.
  if (tally.empty()) return "no rows were returned";
  const auto* best = &tally.front();
  for (const auto& entry : tally)
    if (entry.second > best->second) best = &entry;
  return best->first;
}

std::optional<json> answerObject(const std::string& answerJSON) {
  // The false turns exceptions off: text that does not parse comes back as a discarded value.
  json value = json::parse(answerJSON, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

}  // namespace

// The base class is built before the members, so the message has read reason by the time it is
// moved into commonReason.
ExampleGenerationModel::GenerationError::GenerationError(int rejectedRows, std::string reason)
    : std::runtime_error("Codex kept producing rows that failed Corvane's checks (" + std::to_string(rejectedRows) +
                         " dropped). Most common reason: " + reason + "."),
      rejected(rejectedRows),
      commonReason(std::move(reason)) {}

struct ExampleGenerationModel::Run {
  std::string goal;
  OutputSchema schema;
  int count = 0;
  std::vector<std::string> seedInputs;
  std::optional<std::string> reviewGuidance;
  std::string systemPrompt;
  std::shared_ptr<AssistantBackend> backend;

  std::vector<GeneratedExample> accepted;
  std::vector<RowRejection> rejections;
  // Passes in a row that accepted nothing; a single accepted row sets it back to zero.
  int noProgressPasses = 0;
  int passesDone = 0;
  int64_t latencyMS = 0;
  std::string model = "unknown";
  std::optional<RemoteCritic> client;  // made for each pass, serving both its requests
  // The seed inputs and the accepted rows' inputs, for the repeat check; made
  // on the first pass, off the GUI thread, and grown as rows are accepted.
  std::shared_ptr<GeneratedRowCheck::DuplicateIndex> earlier;

  std::vector<std::string> avoidList() const {
    std::vector<std::string> avoid = seedInputs;
    for (const auto& row : accepted) avoid.push_back(row.input);
    return avoid;
  }
  // The division rounds up, and three passes are added for rows lost to the checks. With a count
  // of 25 and a pass size of 10, for example, that is 3 + 3 = 6.
  int maxPasses() const { return (count + kPassSize - 1) / kPassSize + 3; }
};

ExampleGenerationModel::ExampleGenerationModel(QObject* parent) : QObject(parent) {}

// The pointer leads into state_ and must not be kept across an update, a removal or a new run.
const GeneratedBatch* ExampleGenerationModel::batch() const {
  return state_.kind == State::Kind::ready ? &state_.batch : nullptr;
}

void ExampleGenerationModel::generate(const std::string& goal, const OutputSchema& schema, int count,
                                      const std::vector<GeneratedExample>& seed,
                                      const std::optional<std::string>& reviewGuidance,
                                      const std::string& systemPrompt, std::shared_ptr<AssistantBackend> backend) {
  // A call during a run is ignored, without a finished() signal of its own.
  if (isRunning()) return;
  setState(State::running());
  setRejected({});
  setThinFields({});
  // Nothing to generate counts as success with an empty batch, and finished() is still sent for
  // those waiting on it.
  if (count <= 0) {
    setThinFields(thinFields({}, schema));
    setState(State::ready(GeneratedBatch{}));
    setRejected({});
    emit finished();
    return;
  }
  // Such a contract makes a reply schema no answer can meet: every pass
  // would fail, so say which field to fix instead.
  if (auto reason = ContractSchema::unfillableReason(schema)) {
    setState(State::failed(*reason));
    emit finished();
    return;
  }
  auto run = std::make_shared<Run>();
  run->goal = goal;
  run->schema = schema;
  run->count = count;
  // Only the inputs of the seed rows are used, as texts the new rows must not repeat.
  for (const auto& row : seed) run->seedInputs.push_back(row.input);
  run->reviewGuidance = reviewGuidance;
  run->systemPrompt = systemPrompt;
  run->backend = std::move(backend);
  pass(run);
}

void ExampleGenerationModel::pass(std::shared_ptr<Run> run) {
  // Asks for no more than is still missing. This is at least 1, because generate() returns early
  // for a count of zero or less and endPass() stops once the set is full.
  int wanted = std::min(run->count - static_cast<int>(run->accepted.size()), kPassSize);
  const std::vector<std::string> avoid = run->avoidList();
  try {
    run->client.emplace(run->backend ? run->backend : std::make_shared<CodexBackend>());
  } catch (...) {
    return fail(run, std::current_exception());
  }
  // The callbacks below can outlive the model. They hold the run by shared pointer and check self
  // before going on.
  QPointer<ExampleGenerationModel> self(this);
  run->client->generateInputs(
      run->goal, run->schema, wanted, avoid, run->systemPrompt, run->reviewGuidance,
      [self, run](Result<RemoteCritic::Inputs> written) {
        if (!self) return;
        if (!written.ok()) return self->fail(run, written.error());
        run->latencyMS += written.get().latencyMS;
        run->model = written.get().model;
        std::vector<std::string> inputs = written.get().inputs;
        // A reply may hold more inputs than were asked for. Those past this cap are cut off, which
        // bounds the work of the repeat check and of the second request.
        if (inputs.size() > kMostInputsRead) {
          appLog("assistant", "example generation read the first " + std::to_string(kMostInputsRead) + " of " +
                                  std::to_string(inputs.size()) + " inputs");
          inputs.resize(kMostInputsRead);
        }
        self->dropRepeats(run, std::move(inputs));
      });
}

void ExampleGenerationModel::dropRepeats(std::shared_ptr<Run> run, std::vector<std::string> inputs) {
  // With many seed rows the check can take longer than a frame: it runs on a
  // worker, and the pass goes on on this thread. Nothing else touches the
  // run meanwhile: the next step of a run starts only from here.
  std::vector<std::string> seeds;
  // Only true on the first pass, when nothing has been accepted yet, so the list holds just the
  // seed inputs. Later passes find the index already filled.
  if (!run->earlier) {
    run->earlier = std::make_shared<GeneratedRowCheck::DuplicateIndex>();
    seeds = run->avoidList();
  }
  QPointer<ExampleGenerationModel> self(this);
  // The worker posts back through the application object and not through the model, which may be
  // destroyed at any moment and so must not be touched from another thread.
  QObject* home = QCoreApplication::instance();
  QThreadPool::globalInstance()->start([self, home, run, seeds = std::move(seeds), inputs = std::move(inputs)] {
    for (const std::string& seed : seeds) run->earlier->add(seed);
    // Catches repeats within this reply. These inputs have no answers yet, so they stay out of the
    // earlier index; one whose answer is rejected later may be offered again in another pass.
    GeneratedRowCheck::DuplicateIndex thisPass;
    std::vector<std::string> kept;
    std::vector<RowRejection> rejections;
    for (const std::string& input : inputs) {
      // The earlier rows come before this pass's own, so the first match is theirs.
      auto reason = run->earlier->duplicateReason(input);
      if (!reason) reason = thisPass.duplicateReason(input);
      if (reason) {
        rejections.push_back({QUuid::createUuid(), input, *reason});
      } else {
        kept.push_back(input);
        thisPass.add(input);
      }
    }
    QMetaObject::invokeMethod(
        home,
        [self, run, kept = std::move(kept), rejections = std::move(rejections)]() mutable {
          if (!self) return;
          run->rejections.insert(run->rejections.end(), rejections.begin(), rejections.end());
          // With no input left there is nothing to extract answers for, so the second request is
          // skipped and the pass counts as one without progress.
          if (kept.empty()) return self->endPass(run, false);
          self->afterInputs(run, std::move(kept));
        },
        Qt::QueuedConnection);
  });
}

void ExampleGenerationModel::afterInputs(std::shared_ptr<Run> run, std::vector<std::string> kept) {
  QPointer<ExampleGenerationModel> self(this);
  run->client->extractAnswers(
      run->goal, run->schema, kept, run->systemPrompt, [self, run](Result<RemoteCritic::Answers> answered) {
        if (!self) return;
        if (!answered.ok()) return self->fail(run, answered.error());
        run->latencyMS += answered.get().latencyMS;
        bool progress = false;
        for (const GeneratedExample& row : answered.get().examples) {
          // Surplus rows are dropped without being listed as rejections, since nothing is wrong
          // with them.
          if (static_cast<int>(run->accepted.size()) >= run->count) continue;  // the set is full
          auto answer = answerObject(row.answerJSON);
          if (!answer) {
            run->rejections.push_back({QUuid::createUuid(), row.input, "answer is not a JSON object"});
            continue;
          }
          auto found = GeneratedRowCheck::problems(row.input, *answer, run->schema);
          if (!found.empty()) {
            // True when at least one problem is something other than an empty input.
            // rejectionsPointAtContract() reads this flag to tell whether the contract is the
            // likely cause.
            const bool aboutContract =
                std::any_of(found.begin(), found.end(),
                            [](const std::string& problem) { return problem != GeneratedRowCheck::kEmptyInput; });
            run->rejections.push_back({QUuid::createUuid(), row.input, joined(found, "; "), aboutContract});
            continue;
          }
          run->accepted.push_back(row);
          // From the next pass on, inputs that repeat this row are dropped before an answer is
          // requested.
          run->earlier->add(row.input);
          progress = true;
        }
        self->endPass(run, progress);
      });
}

// Decides how the run goes on. Fullness is tested before the limits, so a pass that completes the
// set succeeds however many passes came before it.
void ExampleGenerationModel::endPass(std::shared_ptr<Run> run, bool progress) {
  run->client.reset();
  run->noProgressPasses = progress ? 0 : run->noProgressPasses + 1;
  if (static_cast<int>(run->accepted.size()) >= run->count) {
    setThinFields(thinFields(run->accepted, run->schema));
    setState(State::ready(GeneratedBatch{run->accepted, run->model, run->latencyMS}));
    setRejected(run->rejections);
    // Sent last, once thin fields, state and rejections are all in place; a slot on stateChanged
    // would still see the old rejections.
    emit finished();
    return;
  }
  ++run->passesDone;
  // Two passes in a row without an accepted row end the run early, whatever the total so far.
  if (run->noProgressPasses >= 2 || run->passesDone > run->maxPasses()) {
    // Counts the rejections of the whole run, not just those of the last pass.
    int rejected = static_cast<int>(run->rejections.size());
    return fail(run, std::make_exception_ptr(GenerationError(rejected, commonReason(run->rejections))));
  }
  // The stack does not grow from pass to pass, because dropRepeats() continues each one through a
  // queued call.
  pass(std::move(run));
}

// Rows accepted before the failure are not published: the failed state carries the message, and
// the rejections are set beside it.
void ExampleGenerationModel::fail(const std::shared_ptr<Run>& run, std::exception_ptr error) {
  run->client.reset();
  setState(State::failed(describe(error)));
  setRejected(run->rejections);
  emit finished();
}

void ExampleGenerationModel::update(const GeneratedExample& example) {
  if (state_.kind != State::Kind::ready) return;
  // The change is made on a copy, because setState() compares with the current state and would see
  // no difference after an edit in place. An id that is not in the batch changes nothing.
  GeneratedBatch changed = state_.batch;
  for (auto& row : changed.examples) {
    if (row.id == example.id) {
      row = example;
      setState(State::ready(std::move(changed)));
      return;
    }
  }
}

void ExampleGenerationModel::remove(const GeneratedExample& example) {
  if (state_.kind != State::Kind::ready) return;
  GeneratedBatch changed = state_.batch;
  // If no row has this id the batch stays equal, and setState() then sends no signal.
  std::erase_if(changed.examples, [&](const GeneratedExample& row) { return row.id == example.id; });
  setState(State::ready(std::move(changed)));
}

// Lists the fields left empty in at least 90 percent of the rows: of 10 rows, 9 empty ones list a
// field and 8 do not. Unreadable answers stay in the total, so they lower a field's share.
std::vector<ExampleGenerationModel::ThinField> ExampleGenerationModel::thinFields(
    const std::vector<GeneratedExample>& rows, const OutputSchema& schema) {
  std::vector<ThinField> thin;
  // Also keeps the share below from dividing by zero.
  if (rows.empty()) return thin;
  std::vector<std::optional<json>> answers;
  for (const auto& row : rows) answers.push_back(answerObject(row.answerJSON));
  const int total = static_cast<int>(rows.size());
  for (const auto& field : schema.fields) {
    int empty = 0;
    for (const auto& answer : answers) {
      if (!answer) continue;  // unreadable: counted in the total only
      auto it = answer->find(field.name);
      // Missing, null and blank text count as empty; values such as 0, false or an empty list
      // count as filled.
      if (it == answer->end() || it->is_null() || (it->is_string() && text::trimmed(it->get<std::string>()).empty()))
        ++empty;
    }
    if (static_cast<double>(empty) / static_cast<double>(total) >= 0.9) thin.push_back({field.name, empty, total});
  }
  return thin;
}

// All or nothing: the first answer that cannot be used throws, naming its example by a number that
// starts at 1.
std::vector<ChatRow> ExampleGenerationModel::datasetRows(const OutputSchema& schema,
                                                         const std::string& systemPrompt) const {
  const GeneratedBatch* ready = batch();
  if (!ready || ready->examples.empty()) throw DatasetError("There are no generated examples to save.");
  std::vector<ChatRow> rows;
  for (size_t i = 0; i < ready->examples.size(); ++i) {
    const GeneratedExample& example = ready->examples[i];
    const std::string which = "The answer of example " + std::to_string(i + 1);
    json answer;
    try {
      // Parsed and checked again, because update() takes an edited row without checking its
      // answer.
      answer = json::parse(example.answerJSON);
    } catch (const json::parse_error& e) {
      throw DatasetError(which + " is not valid JSON: " + e.what());
    }
    if (!answer.is_object()) throw DatasetError(which + " is not a JSON object.");
    auto ordered = ContractSchema::orderedJSON(answer, schema);
    if (!ordered) throw DatasetError(which + " cannot be written as JSON.");
    rows.push_back({systemPrompt, example.input, *ordered});
  }
  return rows;
}

void ExampleGenerationModel::writeDataset(const std::filesystem::path& to, const OutputSchema& schema,
                                          const std::string& systemPrompt) const {
  // Every row is converted before the writer is called, so a bad answer throws before anything is
  // written.
  std::vector<ChatRow> rows = datasetRows(schema, systemPrompt);
  if (!host().writeChatFile) throw DatasetError("No chat-file writer is installed, so " + to.string() + " was not written.");
  host().writeChatFile(rows, to);
}

void ExampleGenerationModel::setState(State state) {
  // An equal state sends no signal, so listeners hear only of real changes.
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

bool ExampleGenerationModel::rejectionsPointAtContract() const {
  // The emptiness test is needed because all_of is true for an empty list.
  return !rejected_.empty() &&
         std::all_of(rejected_.begin(), rejected_.end(), [](const RowRejection& r) { return r.aboutContract; });
}

void ExampleGenerationModel::setRejected(std::vector<RowRejection> rejected) {
  // Rejections are compared by input and reason; a fresh list of equal
  // rows still replaces the old one so the ids shown are this run's.
  bool changed = rejected != rejected_;
  rejected_ = std::move(rejected);
  if (changed) emit rejectedChanged();
}

void ExampleGenerationModel::setThinFields(std::vector<ThinField> thin) {
  if (thin == thinFields_) return;
  thinFields_ = std::move(thin);
  emit thinFieldsChanged();
}

}  // namespace assistant
