// The evaluation driver's engine side: its Stop and the results it publishes.
#include "engine/Engine.h"

namespace engine {

void Engine::cancelEval() { evalCancel_.cancelAll(); }

// Scores describe the model they were made with; they go when another one
// becomes current.
void Engine::clearScores() {}

}  // namespace engine
