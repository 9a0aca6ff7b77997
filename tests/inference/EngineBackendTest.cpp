// The runtime behind the engine's InferenceBackend.
#include <gtest/gtest.h>

#include "InferenceTestSupport.h"
#include "engine/MLXInferenceBackend.h"
#include "inference/MLXInferenceRuntime.h"

namespace inference {
namespace {

TEST(EngineBackend, AnswersThroughTheEnginesInterface) {
  SKIP_WITHOUT_SHIPPED_MODEL();
  const std::string model = testing::shippedModel().string();
  auto backend = engine::makeMLXInferenceBackend();
  EXPECT_FALSE(backend->isLoaded());
  std::vector<std::string> seen;
  // The callback gets the whole text so far and not just the new piece: six tokens make six calls,
  // and the last one equals the answer.
  const std::string answer = backend->generate(model, std::nullopt, "Once upon a time", 6, "", [] { return false; },
                                               [&](const std::string& text) { seen.push_back(text); });
  EXPECT_TRUE(backend->isLoaded());
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), answer);

  // An empty system turn is no system turn.
  MLXInferenceRuntime runtime;
  // Equal answers from two separate objects also require the generation to be repeatable.
  EXPECT_EQ(runtime.generate(model, std::nullopt, "Once upon a time", 6, std::nullopt, [] { return false; }), answer);

  try {
    // The empty callback is not reached, as the missing folder throws first.
    backend->generate("/nowhere", std::nullopt, "Hi", 4, "", [] { return false; }, {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "MLX model directory is incomplete: /nowhere");
  }
  EXPECT_TRUE(backend->isLoaded());  // the model loaded earlier stays
  // Unloading takes an explicit reset; the failed call above did not do it.
  backend->reset();
  EXPECT_FALSE(backend->isLoaded());
}

}  // namespace
}  // namespace inference
