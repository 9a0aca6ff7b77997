/*
 * Asks the assistant to judge a model's evaluation scores and holds the state, verdict and
 * feedback flag that a view can follow through signals. review() turns the score cards and
 * settings into plain text, sends them through a RemoteCritic and handles the answer in a
 * callback; reviewIfNeeded() does so unless a review is running or the same scores were already
 * judged. A request counter separates the latest answer from overtaken ones, and the fingerprint
 * in judged_ marks which scores have been handled. recordFeedback() needs an earlier answer,
 * because it refers to that answer's log id.
 */
#include "assistant/ResultsReview.h"

#include <QPointer>

#include <charconv>
#include <cmath>
#include <fstream>

#include "assistant/AssistantLog.h"
#include "assistant/Host.h"
#include "assistant/RemoteCritic.h"

namespace assistant {

namespace {

constexpr const char* kTag = "assistant";

// printf's "%.<precision>f", whatever the process locale says about decimal points.
std::string fixed(double value, int precision) {
  // to_chars reports an error instead of overrunning the buffer, so a number needing more than 64
  // characters comes out as "0".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// A zero whole gives 0 instead of a division by zero; 3 of 4 gives 75.
double percent(int64_t part, int64_t whole) { return whole == 0 ? 0.0 : 100.0 * double(part) / double(whole); }

// A single-precision number in its shortest form that reads back the same,
// always with a decimal point or an exponent: 2.0, 0.0001, 1e-05.
std::string shortest(float value) {
  char buffer[64];
  const float magnitude = std::fabs(value);
  // 16777216 is 2^24, up to which a float holds each whole number exactly. Inside the range 2 is
  // written as "2" and gets ".0" below; 0.00001 is under the lower bound and becomes "1e-05".
  const bool plain = value == 0 || (magnitude >= 1e-4f && magnitude < 16777216.0f);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  std::string text(buffer, end);
  if (plain && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Joins the entries as in "date 75%, name 100%", rounded to whole percents.
std::string byName(const std::map<std::string, ResultsReview::Scores::Count>& counts) {
  std::string out;
  for (const auto& [name, count] : counts) {  // std::map: ascending text order
    if (!out.empty()) out += ", ";
    out += name + " " + fixed(percent(count.correct, count.total), 0) + "%";
  }
  return out;
}

// Puts -1 in the log line when a count was not reported.
std::string orMinusOne(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "-1"; }

const char* caseName(ResultsVerdict::Verdict verdict) {
  switch (verdict) {
    case ResultsVerdict::Verdict::ship: return "ship";
    case ResultsVerdict::Verdict::iterate: return "iterate";
    case ResultsVerdict::Verdict::dontShip: return "dontShip";
    case ResultsVerdict::Verdict::unknown: break;
  }
  return "unknown";
}

}  // namespace

// Adds up the per-field counts, so the overall accuracy weights a field by how often it was
// scored. Without fields the sum is 0.
int64_t ResultsReview::Scores::fieldsCorrect() const {
  int64_t sum = 0;
  for (const auto& [name, count] : perField) sum += count.correct;
  return sum;
}

int64_t ResultsReview::Scores::fieldsTotal() const {
  int64_t sum = 0;
  for (const auto& [name, count] : perField) sum += count.total;
  return sum;
}

ResultsReview::ResultsReview(QObject* parent) : ResultsReview(nullptr, nullptr, parent) {}

// An empty factory or null log is replaced by a default. The session id is made once here, so the
// reviews made by one object share it in the log.
ResultsReview::ResultsReview(BackendFactory backend, std::shared_ptr<AssistantLog> log, QObject* parent)
    : QObject(parent),
      backend_(backend ? std::move(backend) : BackendFactory([] { return std::make_shared<CodexBackend>(); })),
      log_(log ? std::move(log) : AssistantLog::defaultLog()),
      session_(newLogID()) {}

ResultsReview::~ResultsReview() = default;

void ResultsReview::review(const std::optional<Scores>& base, const Scores& adapted, const Settings& config,
                           int64_t rows, const std::optional<std::string>& evalProvenance,
                           const std::optional<std::string>& key, std::function<void()> done) {
  // The callback keeps this number and compares it with request_ when the answer arrives. If a
  // second review starts meanwhile, the first answer no longer matches and leaves the state alone.
  const uint64_t request = ++request_;
  setState({State::Phase::running, std::nullopt, std::nullopt, {}});
  setFeedbackGiven(false);
  // Set before the request goes out, so reviewIfNeeded() recognises these scores from now on.
  judged_ = key ? *key : fingerprint(base, adapted);
  appLog(kTag, "judging results (" + std::to_string(adapted.rows) + " rows scored)");

  std::optional<RemoteCritic> critic;
  // An exception from the factory or the critic's constructor becomes a failed state, and done
  // still runs, so a caller waiting on it is not left hanging.
  try {
    critic.emplace(backend_());
  } catch (...) {
    fail(std::current_exception());
    if (done) done();
    return;
  }
  // Without a base score card a fixed text takes its place, so the prompt still says something
  // about the base.
  CriticJob job = CriticJob::results(base ? describe(*base) : std::string(kBaseNotScored), describe(adapted),
                                     describe(config, rows, evalProvenance), std::nullopt);
  // The pointer turns null when this object is destroyed, which lets a late answer skip the state.
  // done is called in that case too.
  QPointer<ResultsReview> self(this);
  critic->critique(job, session_, log_, [self, request, done = std::move(done)](Result<CriticOutcome> result) {
    // Only the latest request's answer is shown.
    if (self && request == self->request_) {
      if (!result.ok()) {
        self->fail(result.error());
      } else {
        const CriticOutcome& outcome = result.get();
        // Stored before the verdict is examined, so feedback can also refer to an answer that
        // could not be read.
        self->lastLoggedID_ = outcome.logID;
        // Null both when no verdict was decoded and when the decoded one is of another kind;
        // either way the answer counts as unreadable.
        const auto* verdict = outcome.verdict ? std::get_if<ResultsVerdict>(&outcome.verdict->value) : nullptr;
        if (verdict) {
          self->setState({State::Phase::done, *verdict, outcome, {}});
          const int64_t regressions = verdict->whatRegressed ? int64_t(verdict->whatRegressed->size()) : 0;
          appLog(kTag, std::string("results ") + caseName(verdict->verdict) + " \u00b7 lever " +
                           (verdict->nextLever ? verdict->nextLever->raw() : std::string("none")) + " \u00b7 " +
                           std::to_string(regressions) + " regressions \u00b7 " + orMinusOne(outcome.tokensOut) +
                           "out \u00b7 " + std::to_string(outcome.latencyMS) + "ms \u00b7 id " + outcome.logID);
        } else {
          // `judged` keeps the key: the same results are not sent again by themselves.
          self->setState({State::Phase::failed, std::nullopt, std::nullopt, kUnreadable});
          appLog(kTag, "results verdict unreadable \u2014 id " + outcome.logID);
        }
      }
    }
    if (done) done();
  });
}

// Starts a review only for scores not yet judged and while none is running. When it skips, done
// runs at once, so done does not mean that a new verdict exists. The key is handed on to save
// computing it twice.
void ResultsReview::reviewIfNeeded(const std::optional<Scores>& base, const Scores& adapted, const Settings& config,
                                   int64_t rows, const std::optional<std::string>& evalProvenance,
                                   std::function<void()> done) {
  const std::string key = fingerprint(base, adapted);
  if (isRunning() || judged_ == key) {
    if (done) done();
    return;
  }
  review(base, adapted, config, rows, evalProvenance, key, std::move(done));
}

void ResultsReview::fail(std::exception_ptr error) {
  // Forgetting the key lets reviewIfNeeded() try the same scores again after a failed call, unlike
  // after an unreadable verdict.
  judged_.reset();
  std::string message = assistant::describe(error);
  appLog(kTag, "results judgement failed: " + message);
  setState({State::Phase::failed, std::nullopt, std::nullopt, std::move(message)});
}

// Does nothing until an answer has been received, since the correction is filed under that
// answer's log id.
void ResultsReview::recordFeedback(const std::string& rating, const std::optional<std::string>& note) {
  if (!lastLoggedID_) return;
  log_->recordCorrection(*lastLoggedID_, rating, std::nullopt, note);
  appLog(kTag, "user marked results verdict " + *lastLoggedID_ + " " + rating);
  setFeedbackGiven(true);
}

// Builds the key that decides whether results are the same. A base of 40 of 50 fields with 3
// fabricated, and an adapted card of 45 of 50 with 1 fabricated over 20 rows, give
// "40/50-3|45/50-1-20". Settings, provenance and the per-kind counts are not part of it, so a
// change in those alone does not trigger another automatic review.
std::string ResultsReview::fingerprint(const std::optional<Scores>& base, const Scores& adapted) {
  const auto n = [](int64_t v) { return std::to_string(v); };
  std::string out = base ? n(base->fieldsCorrect()) + "/" + n(base->fieldsTotal()) + "-" + n(base->fabricated)
                         : std::string("-1/-1--1");
  return out + "|" + n(adapted.fieldsCorrect()) + "/" + n(adapted.fieldsTotal()) + "-" + n(adapted.fabricated) + "-" +
         n(adapted.rows);
}

std::string ResultsReview::describe(const Scores& card) {
  const int64_t correct = card.fieldsCorrect(), total = card.fieldsTotal();
  std::vector<std::string> lines;
  lines.push_back("rows scored: " + std::to_string(card.rows));
  lines.push_back("field accuracy: " + fixed(percent(correct, total), 1) + "% (" + std::to_string(correct) + " of " +
                  std::to_string(total) + " fields)");
  lines.push_back("valid JSON: " + fixed(percent(card.jsonValid, card.rows), 1) + "% (" +
                  std::to_string(card.jsonValid) + " of " + std::to_string(card.rows) + ")");
  // With no opportunities percent() would report 0%, which reads like a perfect result, so a
  // sentence says that nothing was tested.
  if (card.fabricationOpportunities < 1)
    lines.push_back(
        "no chances to make something up in this eval \u2014 nothing tests whether it can say 'I don't know'");
  else
    lines.push_back("made something up where the right answer was nothing: " +
                    fixed(percent(card.fabricated, card.fabricationOpportunities), 1) + "% (" +
                    std::to_string(card.fabricated) + " of " + std::to_string(card.fabricationOpportunities) +
                    " chances)");
  if (card.invalidDates >= 1) lines.push_back("impossible dates: " + std::to_string(card.invalidDates));
  if (!card.perField.empty()) lines.push_back("by field \u2014 " + byName(card.perField));
  if (!card.perKind.empty()) lines.push_back("by kind of case \u2014 " + byName(card.perKind));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string ResultsReview::describe(const Settings& config, int64_t rows,
                                    const std::optional<std::string>& evalProvenance) {
  std::string out = "training rows: " + std::to_string(rows) + "\n";
  out += "rounds: " + std::to_string(config.steps) + ", layers adapted: " + std::to_string(config.K) +
         ", rank: " + std::to_string(config.rank) + ", scale: " + shortest(config.scale) +
         ", learning rate: " + shortest(config.lr) + ", max length: " + std::to_string(config.seqMax);
  // A run of 99 rounds gets the note, one of 100 does not.
  if (config.steps <= 99)
    out += "\nNOTE: this was a short run (" + std::to_string(config.steps) +
           " rounds) \u2014 a quick check that the pipeline works, not a real training run.";
  out += "\neval set: " +
         (evalProvenance ? *evalProvenance : std::string("a slice held back from their own training data, never trained on"));
  return out;
}

// Counts the lines of the run's training file that hold more than blanks. The carriage return is
// in the set because binary mode keeps it, so an empty line with a Windows ending is not counted.
// A file that cannot be opened gives 0.
int64_t ResultsReview::trainingRows(const std::filesystem::path& runDir) {
  std::ifstream in(runDir / "data" / "train.jsonl", std::ios::binary);
  int64_t rows = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++rows;
  return rows;
}

// Emits on each call, even for an equal state, whereas setFeedbackGiven() stays silent when
// nothing changes.
void ResultsReview::setState(State state) {
  state_ = std::move(state);
  emit stateChanged();
}

void ResultsReview::setFeedbackGiven(bool given) {
  if (given == feedbackGiven_) return;
  feedbackGiven_ = given;
  emit feedbackGivenChanged();
}

}  // namespace assistant
