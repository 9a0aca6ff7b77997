// The evaluation driver's engine side: structured and prose scoring runs of
// the current model on held-out rows, their published progress and results,
// and the evaluation history line of a structured run.
#include <memory>

#include "engine/AdapterSteps.h"
#include "engine/Engine.h"
#include "engine/EvaluationDriver.h"
#include "inference/EvalLedger.h"

namespace engine {
namespace fs = std::filesystem;

namespace {
const char* const kTrainingRunsForScoring = "Training is running \u2014 score the model when the run has ended.";
const char* const kNothingToScore = "Train a model first \u2014 there's nothing to score yet.";
// Index into the two-element results arrays of both scoring runs: 0 holds the base model's rows, 1
// the adapter's.
size_t slot(evaluation::Arm arm) { return arm == evaluation::Arm::base ? 0 : 1; }
}  // namespace

// Cancels the tokens and leaves the published state alone: evalRunning_ falls when the queued work
// has returned and evalEnded runs on the main thread.
void Engine::cancelEval() {
  evalCancel_.cancelAll();
  heldOutCancel_.cancelAll();
}

// Scores describe the model they were made with; they go when another one
// becomes current.
void Engine::clearScores() {
  setEvalBase(std::nullopt);
  setEvalAdapted(std::nullopt);
  setEvalResults({});
  setProseBase(std::nullopt);
  setProseAdapted(std::nullopt);
  setProseResults({});
  setProseBaseResults({});
}

// Counts runs rather than holding a flag: with two runs queued, the first end takes the count from
// 2 to 1 and scoring still shows as running; the second clears it.
void Engine::evalEnded() {
  if (--evalsQueued_ == 0) setEvalRunning(false);
}

bool Engine::refuseEval() {
  if (!training_) return false;
  setEvalError(std::string(kTrainingRunsForScoring));
  return true;
}

// The epoch is compared inside the posted function, at the moment of publishing, so a clearResults
// that came after the post still drops the update.
void Engine::publishIfCurrent(uint64_t epoch, std::function<void()> fn) {
  onMain([this, epoch, fn = std::move(fn)] {
    if (epoch == modelEpoch_) fn();  // another model became current meanwhile
  });
}

// Runs work on the engine queue and hands the function it returns to the main thread, where
// published state is set. An exception from work becomes the eval error instead, and an empty
// returned function publishes nothing.
void Engine::queueScoring(uint64_t epoch, std::function<std::function<void()>()> work) {
  enqueue([this, epoch, work = std::move(work)] {
    std::function<void()> publish;
    std::optional<std::string> failure;
    try {
      publish = work();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    onMain([this, epoch, publish, failure] {
      // Must come before the epoch check: a run with outdated results has ended too, and without
      // the countdown evalRunning_ would stay set and heavyWorkRunning would keep refusing
      // training.
      evalEnded();
      if (epoch != modelEpoch_) return;
      if (failure)
        setEvalError(failure);
      else if (publish)
        publish();
    });
  });
}

void Engine::publishScoredModel(bool stopped, const std::string& base, const std::string& adapter) {
  setEvalPhase(stopped ? "Stopped." : "Done.");
  setModelLoaded(true);
  setModelPath(base);
  setAttachedAdapters({adapter});
}

// The returned function shares ownership of the token, so it can be asked about a stop for as long
// as answers are being generated. Base path and token are fixed here; the adapter comes with each
// call, which lets one function serve both arms.
evaluation::Generate Engine::scoringAnswers(const std::string& base, std::shared_ptr<CancelToken> cancel) {
  return [this, base, cancel](const lm::Conversation& earlier, const std::string& prompt,
                              const std::optional<std::string>& adapter, const std::string& system, int maxTokens) {
    return runtime().answerAfter(base, adapter, earlier, prompt, maxTokens, system,
                                 [cancel] { return cancel->cancelled(); }, nullptr);
  };
}

void Engine::runEval(const std::vector<inference::EvalRow>& rows, const std::string& instruction, bool includeBase,
                     const std::string& source) {
  evalSource_ = source;
  // The refusals return before evalsQueued_ is raised, since the countdown happens only at the end
  // of work given to queueScoring. A new early return belongs above the increment as well.
  if (refuseEval()) return;
  if (model_.baseModelPath.empty()) return setEvalError(std::string("No base model selected."));
  if (rows.empty()) return setEvalError(std::string("No eval rows loaded."));
  auto cancel = evalCancel_.begin();
  ++evalsQueued_;
  setEvalRunning(true);
  setEvalError(std::nullopt);
  setEvalBase(std::nullopt);
  setEvalAdapted(std::nullopt);
  setEvalResults({});
  setEvalDone(0);
  // One answer per row and arm: 20 rows give 40 with the base model included and 20 without it.
  setEvalTotal(static_cast<int>(rows.size()) * (includeBase ? 2 : 1));
  setEvalPhase(includeBase ? "Scoring the base model\u2026" : "Scoring your model\u2026");

  // Everything the queue reads is taken now, on the GUI thread; the history
  // line names the adapter's own run.
  const std::string base = model_.baseModelPath, adapter = model_.adapterDir;
  // A copy of the shared future: if adoptSystemTurns replaces the model's turns later, this run
  // still uses the ones it started with.
  const SharedTurns turns = model_.turns;
  const std::string selected = selectedSystemPrompt_;
  const std::string job = fs::path(model_.runDir).filename().string();
  const std::optional<int64_t> rounds = model_.trainedSteps;  // what the adapter holds, when its run says
  const std::string runDir = model_.runDir;
  const uint64_t epoch = modelEpoch_;
  auto answer = scoringAnswers(base, cancel);

  // The outer lambda copies its inputs because it runs after runEval has returned. The event
  // handlers inside may refer to its locals, as they are used while runStructured runs, but
  // whatever is posted to the main thread has to carry its own copies.
  queueScoring(epoch, [=, this]() -> std::function<void()> {
    evaluation::StructuredPlan plan;
    for (const auto& row : rows) {
      plan.inputs.push_back(row.text);
      plan.earlier.push_back(row.earlier);
    }
    plan.instruction = instruction;
    plan.includeBase = includeBase;
    plan.adapterDir = adapter;
    // Chosen on the queue because turns.get() waits while the rows are still being read, which
    // would block the GUI thread. A failed read or an unsuitable turn throws, and queueScoring
    // shows the text as the eval error.
    plan.systemTurn = [&] { return chooseSystemTurn(turns.get(), selected, std::nullopt); };
    std::vector<inference::RowResult> results[2];
    evaluation::StructuredEvents events;
    events.answered = [&](evaluation::Arm arm, size_t i, const inference::Answer& raw) {
      results[slot(arm)].push_back(inference::Scoring::scoreAnswer(rows[i], raw));
    };
    events.progressed = [&] { publishIfCurrent(epoch, [this] { setEvalDone(evalDone_ + 1); }); };
    // Publishes the base card halfway through, so it can be seen while the adapter is being
    // scored. The adapter's card goes out with the final function returned below.
    events.armEnded = [&](evaluation::Arm arm) {
      if (arm != evaluation::Arm::base) return;
      auto card = inference::Scoring::summarize(results[0]);
      publishIfCurrent(epoch, [this, card] {
        setEvalBase(card);
        setEvalPhase("Scoring your model\u2026");
      });
    };
    if (evaluation::runStructured(plan, answer, *cancel, events) == evaluation::Outcome::noAdapter)
      return [this] { setEvalError(std::string(kNothingToScore)); };
    const bool stopped = cancel->cancelled();
    // After a stop this card covers just the rows answered so far; it is still published, but left
    // out of the history. It has to be computed before results[1] is moved into the returned
    // function.
    auto card = inference::Scoring::summarize(results[1]);
    // The rows the adapter's own run trained on, as its prepare record says.
    if (!stopped)
      inference::EvalLedger::append(inference::EvalRecord(std::chrono::system_clock::now(), job,
                                                          fs::path(base).filename().string(), adapter, rounds,
                                                          trainedRows(runDir), source, false, card));
    return [this, stopped, base, adapter, card, trained = std::move(results[1])] {
      setEvalAdapted(card);
      setEvalResults(trained);
      publishScoredModel(stopped, base, adapter);
    };
  });
}

// Follows the same path as runEval, but each row brings its own system turn, a missing adapter is
// refused before anything is queued, and no history line is written.
void Engine::runProseEval(const std::vector<inference::ProseEvalRow>& rows, bool includeBase, const std::string& source) {
  evalSource_ = source;
  if (refuseEval()) return;
  if (model_.baseModelPath.empty()) return setEvalError(std::string("No base model selected."));
  if (rows.empty()) return setEvalError(std::string("No eval rows loaded."));
  if (model_.adapterDir.empty()) return setEvalError(std::string(kNothingToScore));

  evaluation::ProsePlan plan;
  for (const auto& row : rows) plan.rows.push_back({row.system, row.text, row.earlier});
  plan.includeBase = includeBase;
  plan.adapterDir = model_.adapterDir;
  plan.tidy = [](const std::string& text) { return inference::ProseScoring::tidy(text); };

  auto cancel = evalCancel_.begin();
  ++evalsQueued_;
  setEvalRunning(true);
  setEvalError(std::nullopt);
  setProseBase(std::nullopt);
  setProseAdapted(std::nullopt);
  setProseResults({});
  setProseBaseResults({});
  clearJudgedComparison();
  setEvalDone(0);
  // The driver counts the answers of a prose plan, so the plan's rows, includeBase and adapterDir
  // must be filled in before this call.
  setEvalTotal(evaluation::plannedProseAnswers(plan));
  setEvalPhase(includeBase ? "Scoring the base model\u2026" : "Scoring your model\u2026");

  const std::string base = model_.baseModelPath, adapter = model_.adapterDir;
  const SharedTurns turns = model_.turns;
  const uint64_t epoch = modelEpoch_;
  auto answer = scoringAnswers(base, cancel);
  queueScoring(epoch, [=, this]() -> std::function<void()> {
    // The model's turns may still be read on the file queue.
    evaluation::ProsePlan checked = plan;
    // Filled in on the queue, not with the rest of the plan, because get() waits until the turns
    // have been read. The captured plan is const inside this lambda, hence the copy.
    checked.knownTurns = turns.get().turns.prompts;
    std::vector<inference::ProseRowResult> results[2];
    evaluation::ProseEvents events;
    events.answered = [&](evaluation::Arm arm, size_t i, const inference::Answer& raw,
                          const std::optional<std::string>& withoutInstruction) {
      // withoutInstruction is an optional second text for the same row, passed on to the scorer
      // together with the answer itself.
      results[slot(arm)].push_back(inference::ProseScoring::scoreAnswer(rows[i], raw, withoutInstruction));
    };
    events.progressed = [&] { publishIfCurrent(epoch, [this] { setEvalDone(evalDone_ + 1); }); };
    events.armEnded = [&](evaluation::Arm arm) {
      if (arm != evaluation::Arm::base) return;
      auto card = inference::ProseScoring::summarize(results[0]);
      // Takes a copy of the base rows, since results is local to the queued work and may be gone
      // when the main thread gets to this function.
      publishIfCurrent(epoch, [this, card, scored = results[0]] {
        setProseBase(card);
        setProseBaseResults(scored);
        setEvalPhase("Scoring your model\u2026");
      });
    };
    evaluation::runProse(checked, answer, *cancel, events);
    const bool stopped = cancel->cancelled();
    auto card = inference::ProseScoring::summarize(results[1]);
    return [this, stopped, base, adapter, card, trained = std::move(results[1])] {
      setProseAdapted(card);
      setProseResults(trained);
      publishScoredModel(stopped, base, adapter);
    };
  });
}

}  // namespace engine
