#pragma once
// The Data step's second opinion on the user's examples: a sample of the
// training file's lines sent to the assistant, its verdict published for the
// review card, one summary line per review in the application log, and the
// user's rating of the verdict in the assistant log.
//
// Examples leave this computer only when the user asks: nothing here starts
// a review by itself. The Data step calls `review` from the card's buttons
// ("Read my examples", "Try again", "Check again") and `reset()` whenever its
// dataset changes.
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/AssistantBackend.h"
#include "assistant/CriticJob.h"
#include "assistant/CriticOutcome.h"
#include "assistant/CriticVerdict.h"

namespace assistant {

class AssistantLog;

class DataReview : public QObject {
  Q_OBJECT
 public:
  // `full`: a quality review of a whole example set (a sample of 20 lines);
  // `seed`: a validity review of seed examples (40 lines).
  enum class Kind { seed, full };

  // `seed` for examples the assistant wrote as a seed set, `full` for every
  // other origin. Takes the engine's `DatasetOrigin` (any enumeration with a
  // `generatedSeed` case), which this library cannot name.
  template <class Origin>
  static Kind forOrigin(Origin origin) {
    return origin == Origin::generatedSeed ? Kind::seed : Kind::full;
  }

  static constexpr size_t kFullSample = 20;
  static constexpr size_t kSeedSample = 40;
  static constexpr const char* kNoRows = "That file has no readable rows yet.";

  struct State {
    enum class Phase { idle, running, done, failed };
    Phase phase = Phase::idle;
    std::optional<CriticOutcome> outcome;  // done: the call, with or without a readable verdict
    std::string message;                   // failed: what the user is told
  };

  // Makes the backend of each review; the default makes a new CodexBackend.
  using BackendFactory = std::function<std::shared_ptr<AssistantBackend>()>;

  // The assistant log is "assistant-log.jsonl" in the workspace unless one
  // is given; every review makes its backend (and finds its knowledge packs)
  // afresh.
  explicit DataReview(QObject* parent = nullptr);
  DataReview(BackendFactory backend, std::shared_ptr<AssistantLog> log, QObject* parent = nullptr);
  ~DataReview() override;

  // ---- published (each with its ...Changed signal)
  const State& state() const { return state_; }
  Kind kind() const { return kind_; }
  bool feedbackGiven() const { return feedbackGiven_; }

  // ---- not published
  const std::shared_ptr<AssistantLog>& log() const { return log_; }
  const std::string& session() const { return session_; }
  // The dataset of the last review started; cleared by an error and by reset().
  const std::optional<std::string>& reviewedPath() const { return reviewedPath_; }
  // The logged call a rating refers to.
  const std::optional<std::string>& lastLoggedID() const { return lastLoggedID_; }

  // ---- derived from the state
  // The quality verdict of a done review, if it is one.
  const DataQualityVerdict* verdict() const;
  // The validity verdict of a done review, if it is one.
  const DataValidityVerdict* validity() const;
  // Whether the verdict held advises against training; none without one.
  // Advice only: it never stops the user.
  std::optional<bool> blocks() const;
  bool isRunning() const { return state_.phase == State::Phase::running; }

  // Sends a sample of the file at `datasetPath` for review and publishes the
  // result; never fails its caller. The sample is taken off the GUI thread;
  // a review reset or asked again before it is taken sends nothing. `schemaPath` is the answer contract file
  // (a seed review sends its text; empty or unreadable: none), `report` the
  // core tool's validation of the file, `task` what the user is building.
  // An empty dataset path does nothing. `done`, when given, is called once
  // the review has ended (also when a later request or reset() superseded it).
  void review(Kind kind, const std::string& datasetPath, const std::string& schemaPath,
              std::optional<ValidationReport> report, std::optional<std::string> task,
              std::function<void()> done = {});

  // Back to idle, rating and reviewed path forgotten; a review still in
  // flight is dropped when it ends, so an old file's verdict never shows
  // for a new one. `kind` and `session` are kept.
  void reset();

  // A rating ("good" or "wrong") of the verdict shown; an empty note is
  // recorded as none. Without a logged call nothing changes.
  void recordFeedback(const std::string& rating, const std::optional<std::string>& note);

  // Up to `limit` lines of the file, spread evenly from the first towards
  // the end, in file order; lines blank but for spaces and tabs are skipped
  // and kept lines are sent untrimmed. Lines end at line feeds; a carriage
  // return before one is not part of the line. Lines that are not UTF-8 text
  // are skipped too, and counted in `notUtf8` when given. The file is read
  // with the limits of base::readFile (a regular file of at most
  // kMaxReadBytes), a line at a time; an unreadable file gives none.
  static std::vector<std::string> sampleRows(const std::filesystem::path& path, size_t limit,
                                             size_t* notUtf8 = nullptr);

 signals:
  void stateChanged();
  void kindChanged();
  void feedbackGivenChanged();

 private:
  void setState(State state);
  void setKind(Kind kind);
  void setFeedbackGiven(bool given);
  struct Sample {
    std::vector<std::string> rows;
    size_t notUtf8 = 0;
    std::optional<std::string> contract;  // a seed review's contract text
  };
  void send(uint64_t request, Kind kind, Sample sample, const std::optional<ValidationReport>& report,
            const std::optional<std::string>& task, const std::function<void()>& done);
  void logSummary(const CriticOutcome& outcome) const;
  void fail(std::exception_ptr error);

  BackendFactory backend_;
  State state_;
  Kind kind_ = Kind::full;
  bool feedbackGiven_ = false;
  std::shared_ptr<AssistantLog> log_;
  std::string session_;
  std::optional<std::string> reviewedPath_;
  std::optional<std::string> lastLoggedID_;
  // Counts requests and resets; a reply that belongs to an older one is dropped.
  uint64_t request_ = 0;
};

}  // namespace assistant
