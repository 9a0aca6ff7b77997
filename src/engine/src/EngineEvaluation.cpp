// The evaluation driver: structured and prose scoring of the held-out rows,
// base arm and trained arm, on the engine's serial queue.
#include "engine/Engine.h"

namespace engine {

void Engine::clearScores() {}

}  // namespace engine
