#pragma once
// A test suite that shares one engine holding the shipped model trained for
// `Rounds` rounds; every test skips, with the reason, when it could not be
// trained. A test's own SetUp calls this one first and returns when skipped.
// With `OwnFile` the run trains on a copy of the shipped receipts in the
// workspace (`dataset`), the user's own file a test may edit.
#include <gtest/gtest.h>

#include <string>

#include "TrainedEngine.h"

namespace apptest {

template <int Rounds, bool OwnFile = false>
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
    if (OwnFile) {
      dataset = workspace->dir() / "my-receipts.jsonl";
      fs::copy_file(shippedExample("train-receipts-v2.jsonl"), dataset);
    }
    trained = trainShippedModel(*engine, Rounds, skipReason, dataset);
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
  static inline fs::path dataset;  // empty: the shipped receipts
  static inline std::string skipReason;
};

}  // namespace apptest
