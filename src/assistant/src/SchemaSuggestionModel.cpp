/*
 * Asks the assistant for an output schema that suits a goal and tracks the request as idle,
 * running or failed. suggest() delivers the schema, or nullopt on refusal or failure, through
 * done.
 */
#include "assistant/SchemaSuggestionModel.h"

#include <QPointer>

#include "assistant/RemoteCritic.h"

namespace assistant {

SchemaSuggestionModel::SchemaSuggestionModel(std::shared_ptr<AssistantBackend> backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)) {}

void SchemaSuggestionModel::suggest(const std::string& goal,
                                    std::function<void(std::optional<GuidePlan::OutputSchema>)> done) {
  // A second request would race the first for the one state and answer.
  if (state_.kind == State::Kind::running) return done(std::nullopt);
  setState({State::Kind::running, {}});
  std::optional<RemoteCritic> critic;
  try {
    // A model built without a backend gets a new default one for each request.
    critic.emplace(backend_ ? backend_ : std::make_shared<CodexBackend>());
  } catch (...) {
    setState({State::Kind::failed, describe(std::current_exception())});
    return done(std::nullopt);
  }
  QPointer<SchemaSuggestionModel> self(this);
  critic->suggestOutputSchema(goal, [self, done = std::move(done)](Result<GuidePlan::OutputSchema> proposed) {
    // The model may be gone when the answer arrives; the caller is still told, with nullopt.
    if (!self) return done(std::nullopt);
    if (!proposed.ok()) {
      self->setState({State::Kind::failed, describe(proposed.error())});
      return done(std::nullopt);
    }
    // Leaving the running state before calling done lets done start another suggestion without
    // being refused.
    self->setState({State::Kind::idle, {}});
    done(proposed.get());
  });
}

void SchemaSuggestionModel::setState(State state) {
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

}  // namespace assistant
