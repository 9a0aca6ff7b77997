/*
 * Samples a dataset file, sends the sample out for a critique and publishes the outcome as
 * observable state. review() has a pool thread take the sample, send() carries on from the
 * watcher's signal and builds the job, and the critic's callback stores the answer. The steps are
 * tied together by request_: starting a review or resetting raises it, and a step that finds
 * another number drops its result but still calls done. recordFeedback() relies on the log id left
 * by the last critique that succeeded.
 */
#include "assistant/DataReview.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <cmath>

#include "assistant/AssistantLog.h"
#include "assistant/Host.h"
#include "assistant/RemoteCritic.h"
#include "base/Files.h"
#include "base/Utf8.h"

namespace assistant {

namespace {

constexpr const char* kTag = "assistant";

// The contract's text for a seed review; none when it cannot be read as UTF-8.
std::optional<std::string> contractText(const std::string& path) {
  // review() passes an empty schema path for a quality review, so that case ends here without
  // touching the disk.
  if (path.empty()) return std::nullopt;
  try {
    std::string text = base::readFile(path);
    if (base::isValidUtf8(text)) return text;
  } catch (const base::FileError&) {
  }
  return std::nullopt;
}

// Calls `line` with every line of the file (ending at line feeds, a carriage
// return before one dropped), holding one line at a time. False when the
// file cannot be read.
bool forEachLine(const std::filesystem::path& path, const std::function<void(std::string_view)>& line) {
  std::string pending;
  try {
    base::readFileInPieces(path, [&](std::string_view bytes) {
      for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find('\n', start);
        // A piece can end in the middle of a line. The tail waits in pending and the next piece
        // completes it: "ab" followed by "c\nd" reports "abc" and leaves "d" waiting. The return
        // leaves only this piece's callback, not the whole read.
        if (end == std::string_view::npos) {
          pending.append(bytes.substr(start));
          return;
        }
        pending.append(bytes.substr(start, end - start));
        // The check is made on pending and not on the piece, so a carriage return that ended the
        // previous piece is dropped too.
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        line(pending);
        pending.clear();
        start = end + 1;
      }
    });
  } catch (const base::FileError&) {
    return false;
  }
  // What follows the last line feed is reported as a line even when it is empty, so a file ending
  // in a line feed gives one more, empty line. sampleRows() filters blank lines out.
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  line(pending);
  return true;
}

std::string orMinusOne(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "-1"; }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

}  // namespace

DataReview::DataReview(QObject* parent) : DataReview(nullptr, nullptr, parent) {}

// A null factory or log is replaced by a default. The factory is called anew for each critique,
// while session_ is made once and goes with every critique this object sends.
DataReview::DataReview(BackendFactory backend, std::shared_ptr<AssistantLog> log, QObject* parent)
    : QObject(parent),
      backend_(backend ? std::move(backend) : BackendFactory([] { return std::make_shared<CodexBackend>(); })),
      log_(log ? std::move(log) : AssistantLog::defaultLog()),
      session_(newLogID()) {}

DataReview::~DataReview() = default;

// Null until a review is done with a readable verdict, and also when that verdict is of the
// validity kind. The pointer leads into state_, so it must not be kept across a state change.
const DataQualityVerdict* DataReview::verdict() const {
  if (state_.phase != State::Phase::done || !state_.outcome || !state_.outcome->verdict) return nullptr;
  return std::get_if<DataQualityVerdict>(&state_.outcome->verdict->value);
}

const DataValidityVerdict* DataReview::validity() const {
  if (state_.phase != State::Phase::done || !state_.outcome || !state_.outcome->verdict) return nullptr;
  return std::get_if<DataValidityVerdict>(&state_.outcome->verdict->value);
}

// No value means there is no verdict to ask, which differs from false, a verdict that does not
// block.
std::optional<bool> DataReview::blocks() const {
  if (state_.phase != State::Phase::done || !state_.outcome || !state_.outcome->verdict) return std::nullopt;
  return state_.outcome->verdict->blocks();
}

void DataReview::review(Kind kind, const std::string& datasetPath, const std::string& schemaPath,
                        std::optional<ValidationReport> report, std::optional<std::string> task,
                        std::function<void()> done) {
  // This holds done by reference and may only be used before done is moved into the watcher's
  // callback below.
  auto finish = [&done] {
    if (done) done();
  };
  if (datasetPath.empty()) return finish();

  // Raising the number makes any review still under way stale: its sample or answer will be
  // ignored when it arrives.
  const uint64_t request = ++request_;
  setState({State::Phase::running, std::nullopt, {}});
  setKind(kind);
  setFeedbackGiven(false);
  reviewedPath_ = datasetPath;
  const bool seed = kind == Kind::seed;
  appLog(kTag, "checking " + std::filesystem::path(datasetPath).filename().string() +
                   (seed ? " (validity)" : " (quality)"));

  // The file may be large: it is read off the GUI thread, one line at a
  // time, and the review goes on here once its sample is taken.
  const size_t limit = seed ? kSeedSample : kFullSample;
  auto promise = std::make_shared<QPromise<Sample>>();
  auto* watcher = new QFutureWatcher<Sample>(this);
  // Connected before setFuture(), so the finished signal cannot be missed. The callback owns
  // copies of the arguments, since review() returns long before it runs.
  connect(watcher, &QFutureWatcherBase::finished, this,
          [this, watcher, request, kind, report = std::move(report), task = std::move(task), done = std::move(done)] {
            watcher->deleteLater();
            // Asking a future without results for one is not allowed, so that case becomes an
            // empty sample, which send() reports as kNoRows.
            send(request, kind, watcher->future().resultCount() > 0 ? watcher->result() : Sample{}, report, task,
                 done);
          });
  watcher->setFuture(promise->future());
  promise->start();
  // The worker holds copies and the shared promise but not this object, so the review may be
  // destroyed while the file is still being read.
  QThreadPool::globalInstance()->start([promise, path = datasetPath, schema = seed ? schemaPath : std::string(), limit] {
    Sample sample;
    try {
      sample.rows = sampleRows(path, limit, &sample.notUtf8);
      sample.contract = contractText(schema);
    } catch (...) {
      sample = {};  // a sample that cannot be taken has no rows
    }
    promise->addResult(std::move(sample));
    promise->finish();
  });
}

void DataReview::send(uint64_t request, Kind kind, Sample sample, const std::optional<ValidationReport>& report,
                      const std::optional<std::string>& task, const std::function<void()>& done) {
  auto finish = [&done] {
    if (done) done();
  };
  // Reset or asked again while the sample was taken: nothing leaves.
  if (request != request_) return finish();
  if (sample.notUtf8 > 0)
    appLog(kTag, "skipped " + std::to_string(sample.notUtf8) +
                     (sample.notUtf8 == 1 ? " row that is not UTF-8 text" : " rows that are not UTF-8 text"));
  if (sample.rows.empty()) {
    setState({State::Phase::failed, std::nullopt, kNoRows});
    return finish();
  }

  // The contract is used only for a validity job and the task only for a quality job; both get the
  // rows and the report.
  CriticJob job = kind == Kind::seed ? CriticJob::validity(std::move(sample.contract), std::move(sample.rows), report)
                                     : CriticJob::quality(report, std::move(sample.rows), task);

  std::optional<RemoteCritic> critic;
  try {
    // Making the backend or the critic may throw, and that ends in the same failed state as an
    // error in the answer.
    critic.emplace(backend_());
  } catch (...) {
    fail(std::current_exception());
    return finish();
  }
  // The answer may come after this object is destroyed. The pointer then reads null, and done
  // still runs because the callback has its own copy.
  QPointer<DataReview> self(this);
  critic->critique(job, session_, log_, [self, request, done](Result<CriticOutcome> outcome) {
    // Gone, reset or asked again since: this answer is for a dataset no
    // longer on screen.
    if (self && request == self->request_) {
      if (!outcome.ok()) {
        self->fail(outcome.error());
      } else {
        // Set before the state changes, so a slot on stateChanged can already call
        // recordFeedback() for this verdict.
        self->lastLoggedID_ = outcome.get().logID;
        self->setState({State::Phase::done, outcome.get(), {}});
        self->logSummary(outcome.get());
      }
    }
    if (done) done();
  });
}

// The path is cleared before the state is published, so slots on stateChanged no longer find the
// failed file named as reviewed.
void DataReview::fail(std::exception_ptr error) {
  reviewedPath_.reset();
  std::string message = describe(error);
  appLog(kTag, "failed: " + message);
  setState({State::Phase::failed, std::nullopt, std::move(message)});
}

// Writes one log line per critique, its parts set apart by middle dots. A quality verdict could
// start "verdict fix_first · rows 40 · issues [label_noise/high] · risk named", followed by
// tokens, latency, backend and log id. Counts that were not given appear as -1.
void DataReview::logSummary(const CriticOutcome& outcome) const {
  std::vector<std::string> parts;
  const auto* quality = outcome.verdict ? std::get_if<DataQualityVerdict>(&outcome.verdict->value) : nullptr;
  const auto* valid = outcome.verdict ? std::get_if<DataValidityVerdict>(&outcome.verdict->value) : nullptr;
  if (quality) {
    parts.push_back(quality->verdict == DataQualityVerdict::Verdict::train ? "verdict train" : "verdict fix_first");
    parts.push_back("rows " + orMinusOne(quality->rowsSeen));
    std::vector<std::string> items;
    for (const auto& issue : quality->ranked()) items.push_back(issue.code.raw() + "/" + issue.severity.text());
    parts.push_back(items.empty() ? "no issues" : "issues [" + joined(items, " ") + "]");
    parts.push_back(quality->fallFlatRisk ? "risk named" : "no risk named");
  } else if (valid) {
    parts.push_back(valid->ok ? "validity ok" : "validity problems");
    parts.push_back("checked " + orMinusOne(valid->checked));
    std::vector<std::string> kinds;
    for (const auto& problem : valid->problems)
      if (problem.kind) kinds.push_back(problem.kind->raw());
    const std::string text = joined(kinds, " ");
    parts.push_back(text.empty() ? "no problems" : "problems [" + text + "]");
  } else {
    // Neither kind of verdict could be read: the log id is what leads back to the stored answer.
    appLog(kTag, "verdict unreadable (" + outcome.backend + ", " + outcome.promptVersion + "/" + outcome.promptSHA +
                     ") \u2014 logged as id " + outcome.logID);
    return;
  }
  parts.push_back(orMinusOne(outcome.tokensIn) + "in/" + orMinusOne(outcome.tokensOut) + "out");
  parts.push_back(std::to_string(outcome.latencyMS) + "ms");
  parts.push_back(outcome.backend + " " + outcome.promptVersion + "/" + outcome.promptSHA);
  parts.push_back("id " + outcome.logID);
  appLog(kTag, joined(parts, " \u00b7 "));
}

// The number goes up first, so a sample or answer still on its way cannot overwrite the cleared
// state. The kind last asked for is kept.
void DataReview::reset() {
  ++request_;
  setState({});
  setFeedbackGiven(false);
  lastLoggedID_.reset();
  reviewedPath_.reset();
}

void DataReview::recordFeedback(const std::string& rating, const std::optional<std::string>& note) {
  // Without a logged critique there is no entry to attach the rating to, so the call does nothing.
  if (!lastLoggedID_) return;
  // An empty note is recorded as no note.
  const std::optional<std::string> kept = note && !note->empty() ? note : std::nullopt;
  log_->recordCorrection(*lastLoggedID_, rating, std::nullopt, kept);
  appLog(kTag, "user marked verdict " + *lastLoggedID_ + " " + rating + (note ? ": " + *note : std::string()));
  setFeedbackGiven(true);
}

// Reads the file twice, first to count the usable lines and then to collect the picks, so only the
// picked rows are held in memory and not the whole file.
std::vector<std::string> DataReview::sampleRows(const std::filesystem::path& path, size_t limit, size_t* notUtf8) {
  if (notUtf8) *notUtf8 = 0;
  if (limit == 0) return {};
  // Rows that are not UTF-8 text cannot go into a request: they are left
  // out and counted.
  auto kept = [](std::string_view line) {
    return line.find_first_not_of(" \t") != std::string_view::npos && base::isValidUtf8(line);
  };
  size_t n = 0, skipped = 0;
  const bool readable = forEachLine(path, [&](std::string_view line) {
    if (kept(line))
      ++n;
    else if (line.find_first_not_of(" \t") != std::string_view::npos)
      ++skipped;
  });
  if (!readable || n == 0) return {};
  if (notUtf8) *notUtf8 = skipped;

  // The picks, by index among the kept lines: every one when the limit
  // allows, else spread evenly from the first towards the end.
  std::vector<size_t> wanted;
  if (limit >= n) {
    for (size_t i = 0; i < n; ++i) wanted.push_back(i);
  } else {
    // With 10 rows and a limit of 4 the spacing is 2.5 and the picks are rows 0, 2, 5 and 7. As
    // the spacing is above 1 here, no row is picked twice; the min guards against an index past
    // the end.
    const double spacing = double(n) / double(limit);
    for (size_t i = 0; i < limit; ++i) wanted.push_back(std::min(n - 1, size_t(std::floor(spacing * double(i)))));
  }
  std::vector<std::string> picks;
  picks.reserve(wanted.size());
  size_t index = 0, next = 0;
  // Read again for the picked lines only; a file that changed meanwhile
  // gives what it still holds.
  forEachLine(path, [&](std::string_view line) {
    // The index must advance by the same test as the counting pass, or the picks would land on
    // other rows.
    if (!kept(line)) return;
    // The wanted indices ascend, so one cursor moving forward is enough to find them all in a
    // single pass.
    while (next < wanted.size() && wanted[next] == index) {
      picks.emplace_back(line);
      ++next;
    }
    ++index;
  });
  return picks;
}

// Signals on every call, even for an equal state, unlike the two setters below, which stay silent
// when nothing changes.
void DataReview::setState(State state) {
  state_ = std::move(state);
  emit stateChanged();
}

void DataReview::setKind(Kind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  emit kindChanged();
}

void DataReview::setFeedbackGiven(bool given) {
  if (given == feedbackGiven_) return;
  feedbackGiven_ = given;
  emit feedbackGivenChanged();
}

}  // namespace assistant
