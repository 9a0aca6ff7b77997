#pragma once
// A test suite that shares one engine holding the shipped model trained for
// `Rounds` rounds; every test skips, with the reason, when it could not be
// trained. A test's own SetUp calls this one first and returns when skipped.
#include <gtest/gtest.h>

#include <string>

#include "TrainedEngine.h"

namespace apptest {

template <int Rounds>
class TrainedEngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workspace = new ScopedWorkspace;
    std::string missing;
    if (!prerequisitesBuilt(missing)) {
      skipReason = missing + " is not built";
      return;
    }
    engine = scoringEngine().release();
    trained = trainShippedModel(*engine, Rounds, skipReason);
  }
  static void TearDownTestSuite() {
    if (engine) engine->terminateForQuit();
    delete engine;
    engine = nullptr;
    delete workspace;
  }
  void SetUp() override {
    if (!trained) GTEST_SKIP() << skipReason;
  }

  static inline ScopedWorkspace* workspace = nullptr;
  static inline engine::Engine* engine = nullptr;
  static inline bool trained = false;
  static inline std::string skipReason;
};

}  // namespace apptest
