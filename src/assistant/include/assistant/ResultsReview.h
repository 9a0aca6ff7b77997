#pragma once
// The Score step's second opinion on the scored results: both scorecards
// and the training settings described in plain text, the assistant's
// ship / iterate / don't-ship verdict published for the results card, one
// summary line per review in the application log, and the user's rating of
// the verdict in the assistant log. Only figures are sent, never examples.
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "assistant/AssistantBackend.h"
#include "assistant/CriticOutcome.h"
#include "assistant/CriticVerdict.h"

namespace assistant {

class AssistantLog;

class ResultsReview : public QObject {
  Q_OBJECT
 public:
  // The figures of one structured scorecard that a review states. The
  // scoring library owns the scorecard itself; `of` copies any record with
  // these members (inference::Scorecard).
  struct Scores {
    struct Count {
      int64_t correct = 0;
      int64_t total = 0;
      bool operator==(const Count&) const = default;
    };
    int64_t rows = 0;
    int64_t jsonValid = 0;
    std::map<std::string, Count> perField;
    int64_t fabricated = 0;
    int64_t fabricationOpportunities = 0;
    int64_t invalidDates = 0;
    std::map<std::string, Count> perKind;

    int64_t fieldsCorrect() const;
    int64_t fieldsTotal() const;

    template <class Scorecard>
    static Scores of(const Scorecard& card) {
      Scores out;
      out.rows = card.rows;
      out.jsonValid = card.jsonValid;
      for (const auto& [name, count] : card.perField) out.perField[name] = {count.correct, count.total};
      out.fabricated = card.fabricated;
      out.fabricationOpportunities = card.fabricationOpportunities;
      out.invalidDates = card.invalidDates;
      for (const auto& [name, count] : card.perKind) out.perKind[name] = {count.correct, count.total};
      return out;
    }
    bool operator==(const Scores&) const = default;
  };

  // The training settings a review states; `of` copies engine::TrainSettings.
  struct Settings {
    int K = 4;
    int rank = 8;
    float scale = 2.0f;
    float lr = 1e-4f;
    int seqMax = 128;
    int steps = 15;

    template <class TrainSettings>
    static Settings of(const TrainSettings& s) {
      return Settings{s.K, s.rank, s.scale, s.lr, s.seqMax, s.steps};
    }
    bool operator==(const Settings&) const = default;
  };

  static constexpr const char* kUnreadable = "The verdict came back in a shape we couldn't read. It's been logged.";
  static constexpr const char* kBaseNotScored = "(not measured \u2014 the base model wasn't scored)";

  struct State {
    enum class Phase { idle, running, done, failed };
    Phase phase = Phase::idle;
    std::optional<ResultsVerdict> verdict;  // done
    std::optional<CriticOutcome> outcome;   // done
    std::string message;                    // failed: what the user is told
  };

  // Makes the backend of each review; the default makes a new CodexBackend.
  using BackendFactory = std::function<std::shared_ptr<AssistantBackend>()>;

  explicit ResultsReview(QObject* parent = nullptr);
  ResultsReview(BackendFactory backend, std::shared_ptr<AssistantLog> log, QObject* parent = nullptr);
  ~ResultsReview() override;

  // ---- published (each with its ...Changed signal)
  const State& state() const { return state_; }
  bool feedbackGiven() const { return feedbackGiven_; }

  // ---- not published
  const std::shared_ptr<AssistantLog>& log() const { return log_; }
  const std::string& session() const { return session_; }
  const std::optional<std::string>& lastLoggedID() const { return lastLoggedID_; }
  // The key of the review last started; cleared when it fails with an error.
  const std::optional<std::string>& judged() const { return judged_; }
  bool isRunning() const { return state_.phase == State::Phase::running; }

  // Asks for a verdict on the results and publishes it; never fails its
  // caller. `base` none: the base model was not scored. `rows` is printed
  // after "training rows: " (the rows of the run's training file, see
  // trainingRows). `key` none records the fingerprint of the two cards.
  // `done`, when given, is called once the review has ended (also when a
  // later request superseded it: only the latest request's result shows).
  void review(const std::optional<Scores>& base, const Scores& adapted, const Settings& config, int64_t rows,
              const std::optional<std::string>& evalProvenance, const std::optional<std::string>& key,
              std::function<void()> done = {});

  // The automatic entry: does nothing while a review runs or when these
  // results were already judged; `done` is then called at once.
  void reviewIfNeeded(const std::optional<Scores>& base, const Scores& adapted, const Settings& config, int64_t rows,
                      const std::optional<std::string>& evalProvenance, std::function<void()> done = {});

  // A rating ("good" or "wrong") of the verdict shown; the note is recorded
  // as given, an empty one included. Without a logged call nothing changes.
  void recordFeedback(const std::string& rating, const std::optional<std::string>& note);

  // "<bc>/<bt>-<bf>|<ac>/<at>-<af>-<ar>": the counts that matter, -1 for a
  // missing base card.
  static std::string fingerprint(const std::optional<Scores>& base, const Scores& adapted);
  // A scorecard in a few lines of plain text.
  static std::string describe(const Scores& card);
  // The training settings, the training row count and where the eval set came from.
  static std::string describe(const Settings& config, int64_t rows, const std::optional<std::string>& evalProvenance);

  // The number of training rows of a run: the non-blank lines of the run
  // folder's data/train.jsonl; 0 when it cannot be read.
  static int64_t trainingRows(const std::filesystem::path& runDir);

 signals:
  void stateChanged();
  void feedbackGivenChanged();

 private:
  void setState(State state);
  void setFeedbackGiven(bool given);
  void fail(std::exception_ptr error);

  BackendFactory backend_;
  State state_;
  bool feedbackGiven_ = false;
  std::shared_ptr<AssistantLog> log_;
  std::string session_;
  std::optional<std::string> lastLoggedID_;
  std::optional<std::string> judged_;
  // Counts requests; a reply that belongs to an older one is dropped.
  uint64_t request_ = 0;
};

}  // namespace assistant
