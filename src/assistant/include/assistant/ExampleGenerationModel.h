#pragma once
// Example generation for the Data step: the assistant writes inputs, then
// fills the contract in for them, in passes of at most 20. Repeats are
// rejected before any answer is asked for, every answer is checked against
// the contract, rejected rows are replaced by later passes, and the run gives
// up with a readable error when the rows keep failing. The accepted rows are
// published as one batch the user can edit, with the rejected rows and the
// fields that came back empty in almost every row.
#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assistant/AssistantBackend.h"
#include "assistant/GeneratedExample.h"
#include "assistant/GeneratedRowCheck.h"
#include "assistant/GuidePlan.h"
#include "assistant/Host.h"

namespace assistant {

class ExampleGenerationModel : public QObject {
  Q_OBJECT
 public:
  struct State {
    enum class Kind { idle, running, ready, failed };
    Kind kind = Kind::idle;
    GeneratedBatch batch;  // ready
    std::string message;   // failed
    static State running() { return {Kind::running, {}, {}}; }
    static State ready(GeneratedBatch b) { return {Kind::ready, std::move(b), {}}; }
    static State failed(std::string m) { return {Kind::failed, {}, std::move(m)}; }
    bool operator==(const State&) const = default;
  };

  // A contract field that was empty in at least 90% of the rows looked at.
  struct ThinField {
    std::string field;
    int emptyOf = 0;
    int total = 0;
    bool operator==(const ThinField&) const = default;
  };

  struct GenerationError : std::runtime_error {
    int rejected;
    std::string commonReason;
    GenerationError(int rejectedRows, std::string reason);
  };

  // Converting a batch into training rows failed: nothing to write, or an
  // answer that is not a JSON object.
  struct DatasetError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Rows asked for per request, and what decides when a run gives up.
  static constexpr int kPassSize = 20;
  // Inputs of one reply that are looked at; a pass asks for kPassSize at most.
  static constexpr size_t kMostInputsRead = 2 * kPassSize;

  explicit ExampleGenerationModel(QObject* parent = nullptr);

  const State& state() const { return state_; }
  const std::vector<RowRejection>& rejected() const { return rejected_; }
  // Rows were rejected, and every reason concerns the answer contract.
  bool rejectionsPointAtContract() const;
  const std::vector<ThinField>& thinFields() const { return thinFields_; }
  // The ready state's batch; null in any other state.
  const GeneratedBatch* batch() const;
  bool isRunning() const { return state_.kind == State::Kind::running; }

  // Starts a run; its end is published through the state (ready or failed),
  // then `finished`. A call while a run is going is ignored: a second run
  // would interleave with the first and overwrite its rows. `seed` inputs
  // are not repeated and not part of the result; `backend` none means a new
  // CodexBackend for each pass.
  void generate(const std::string& goal, const GuidePlan::OutputSchema& schema, int count,
                const std::vector<GeneratedExample>& seed, const std::optional<std::string>& reviewGuidance,
                const std::string& systemPrompt, std::shared_ptr<AssistantBackend> backend = nullptr);

  // Only in the ready state: replaces the first row with the same id / drops
  // every row with that id, and publishes the ready state again.
  void update(const GeneratedExample& example);
  void remove(const GeneratedExample& example);

  // The ready batch as chat rows, answers rewritten in contract key order.
  // Throws DatasetError (or the JSON parser's error, named by row) and
  // converts every row before anything is returned.
  std::vector<ChatRow> datasetRows(const GuidePlan::OutputSchema& schema, const std::string& systemPrompt) const;
  // Writes datasetRows through the host's chat-file writer; an existing file
  // is left untouched when any row fails to convert.
  void writeDataset(const std::filesystem::path& to, const GuidePlan::OutputSchema& schema,
                    const std::string& systemPrompt) const;

  static std::vector<ThinField> thinFields(const std::vector<GeneratedExample>& rows,
                                           const GuidePlan::OutputSchema& schema);

 signals:
  void stateChanged();
  void rejectedChanged();
  void thinFieldsChanged();
  void finished();

 private:
  struct Run;
  void pass(std::shared_ptr<Run> run);
  void dropRepeats(std::shared_ptr<Run> run, std::vector<std::string> inputs);
  void afterInputs(std::shared_ptr<Run> run, std::vector<std::string> kept);
  void endPass(std::shared_ptr<Run> run, bool progress);
  void fail(const std::shared_ptr<Run>& run, std::exception_ptr error);
  void setState(State state);
  void setRejected(std::vector<RowRejection> rejected);
  void setThinFields(std::vector<ThinField> thin);

  State state_;
  std::vector<RowRejection> rejected_;
  std::vector<ThinField> thinFields_;
};

}  // namespace assistant
