/*
 * Sets up a critic with its backend and knowledge packs, discovering the packs when the caller
 * passes none.
 */
#include "assistant/RemoteCritic.h"

namespace assistant {

RemoteCritic::RemoteCritic(std::shared_ptr<AssistantBackend> backend, std::optional<KnowledgePacks> packs)
    : backend_(std::move(backend)), packs_(packs ? std::move(*packs) : KnowledgePacks::discover()) {}

}  // namespace assistant
