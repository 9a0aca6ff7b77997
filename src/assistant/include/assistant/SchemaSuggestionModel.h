#pragma once
// The Data step's request to have the assistant propose an answer contract:
// one suggestion at a time, its progress and failure published, the
// contract handed back to the caller, nothing stored.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assistant/AssistantBackend.h"
#include "assistant/GuidePlan.h"

namespace assistant {

class SchemaSuggestionModel : public QObject {
  Q_OBJECT
 public:
  struct State {
    enum class Kind { idle, running, failed };
    Kind kind = Kind::idle;
    std::string message;  // failed
    bool operator==(const State&) const = default;
  };

  // `backend` none means a new CodexBackend for each suggestion.
  explicit SchemaSuggestionModel(std::shared_ptr<AssistantBackend> backend = nullptr, QObject* parent = nullptr);

  const State& state() const { return state_; }

  // Calls `done` with the proposed contract (at least one field), or none
  // when the suggestion failed; the state then carries the message. A call
  // while one runs is ignored and answered none at once.
  void suggest(const std::string& goal, std::function<void(std::optional<GuidePlan::OutputSchema>)> done);

 signals:
  void stateChanged();

 private:
  void setState(State state);
  std::shared_ptr<AssistantBackend> backend_;
  State state_;
};

}  // namespace assistant
