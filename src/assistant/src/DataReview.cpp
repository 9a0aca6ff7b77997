#include "assistant/DataReview.h"

#include <QPointer>

#include <cmath>
#include <fstream>
#include <sstream>

#include "assistant/AssistantLog.h"
#include "assistant/Host.h"
#include "assistant/RemoteCritic.h"

namespace assistant {

namespace {

constexpr const char* kTag = "assistant";

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string orMinusOne(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "-1"; }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

}  // namespace

DataReview::DataReview(QObject* parent) : DataReview(nullptr, nullptr, parent) {}

DataReview::DataReview(BackendFactory backend, std::shared_ptr<AssistantLog> log, QObject* parent)
    : QObject(parent),
      backend_(backend ? std::move(backend) : BackendFactory([] { return std::make_shared<CodexBackend>(); })),
      log_(log ? std::move(log) : AssistantLog::defaultLog()),
      session_(newLogID()) {}

DataReview::~DataReview() = default;

const DataQualityVerdict* DataReview::verdict() const {
  if (state_.phase != State::Phase::done || !state_.outcome || !state_.outcome->verdict) return nullptr;
  return std::get_if<DataQualityVerdict>(&state_.outcome->verdict->value);
}

const DataValidityVerdict* DataReview::validity() const {
  if (state_.phase != State::Phase::done || !state_.outcome || !state_.outcome->verdict) return nullptr;
  return std::get_if<DataValidityVerdict>(&state_.outcome->verdict->value);
}

std::optional<bool> DataReview::blocks() const {
  if (state_.phase != State::Phase::done || !state_.outcome || !state_.outcome->verdict) return std::nullopt;
  return state_.outcome->verdict->blocks();
}

void DataReview::review(Kind kind, const std::string& datasetPath, const std::string& schemaPath,
                        std::optional<ValidationReport> report, std::optional<std::string> task,
                        std::function<void()> done) {
  auto finish = [&done] {
    if (done) done();
  };
  if (datasetPath.empty()) return finish();

  const uint64_t request = ++request_;
  setState({State::Phase::running, std::nullopt, {}});
  setKind(kind);
  setFeedbackGiven(false);
  reviewedPath_ = datasetPath;
  const bool seed = kind == Kind::seed;
  appLog(kTag, "checking " + std::filesystem::path(datasetPath).filename().string() +
                   (seed ? " (validity)" : " (quality)"));

  std::vector<std::string> sample = sampleRows(datasetPath, seed ? kSeedSample : kFullSample);
  if (sample.empty()) {
    setState({State::Phase::failed, std::nullopt, kNoRows});
    return finish();
  }

  CriticJob job = seed ? CriticJob::validity(schemaPath.empty() ? std::nullopt : readWhole(schemaPath),
                                             std::move(sample), std::move(report))
                       : CriticJob::quality(std::move(report), std::move(sample), std::move(task));

  std::optional<RemoteCritic> critic;
  try {
    critic.emplace(backend_());
  } catch (...) {
    fail(std::current_exception());
    return finish();
  }
  QPointer<DataReview> self(this);
  critic->critique(job, session_, log_, [self, request, done = std::move(done)](Result<CriticOutcome> outcome) {
    // Gone, reset or asked again since: this answer is for a dataset no
    // longer on screen.
    if (self && request == self->request_) {
      if (!outcome.ok()) {
        self->fail(outcome.error());
      } else {
        self->lastLoggedID_ = outcome.get().logID;
        self->setState({State::Phase::done, outcome.get(), {}});
        self->logSummary(outcome.get());
      }
    }
    if (done) done();
  });
}

void DataReview::fail(std::exception_ptr error) {
  reviewedPath_.reset();
  std::string message = describe(error);
  appLog(kTag, "failed: " + message);
  setState({State::Phase::failed, std::nullopt, std::move(message)});
}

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

void DataReview::reset() {
  ++request_;
  setState({});
  setFeedbackGiven(false);
  lastLoggedID_.reset();
  reviewedPath_.reset();
}

void DataReview::recordFeedback(const std::string& rating, const std::optional<std::string>& note) {
  if (!lastLoggedID_) return;
  const std::optional<std::string> kept = note && !note->empty() ? note : std::nullopt;
  log_->recordCorrection(*lastLoggedID_, rating, std::nullopt, kept);
  appLog(kTag, "user marked verdict " + *lastLoggedID_ + " " + rating + (note ? ": " + *note : std::string()));
  setFeedbackGiven(true);
}

std::vector<std::string> DataReview::sampleRows(const std::filesystem::path& path, size_t limit) {
  std::optional<std::string> text = readWhole(path);
  if (!text) return {};
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    // A file written with CR LF pairs splits like any other.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) kept.push_back(std::move(line));
    start = end + 1;
  }
  const size_t n = kept.size();
  if (limit >= n) return kept;
  std::vector<std::string> picks;
  picks.reserve(limit);
  const double spacing = double(n) / double(limit);
  for (size_t i = 0; i < limit; ++i) {
    const size_t at = std::min(n - 1, size_t(std::floor(spacing * double(i))));
    picks.push_back(kept[at]);
  }
  return picks;
}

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
