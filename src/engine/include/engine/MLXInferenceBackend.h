#pragma once
// The in-process runtime of the inference library behind the engine's
// InferenceBackend: what the application passes as EngineOptions::inference.
// Built as corvane_engine_mlx, apart from corvane_engine, so that the engine's
// own tests start without the tensor library.
#include <memory>

#include "engine/InferenceBackend.h"

namespace engine {

std::shared_ptr<InferenceBackend> makeMLXInferenceBackend();

}  // namespace engine
