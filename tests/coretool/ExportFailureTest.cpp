// An export that fails half-way (here a file it cannot copy, as a full disk
// would make it) leaves no partial package behind, while the run's adapter
// stays where it was.
#include <gtest/gtest.h>

#include "ToolHarness.h"
#include "coretool/Export.h"

using namespace harness;

TEST(ExportFailure, AFailedExportRemovesItsPartialPackageAndKeepsTheAdapter) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  fs::path runDir = tmp.path / "run";
  writeText(runDir / "adapter" / "adapters.safetensors", "trained weights");
  // Not a file: the copy fails after the package folder was begun.
  fs::create_directories(runDir / "adapter" / "adapter_config.json");

  coretool::JobSpec job;
  job.name = "job-1";
  job.exportSpec = coretool::ExportSpec{.name = "ReceiptKit", .verify = false};
  coretool::ExportInputs in;
  in.job = &job;
  in.runDir = runDir;
  in.baseFolder = model;
  try {
    coretool::buildPackage(in, [](const std::string&, bool) {});
    ADD_FAILURE() << "the export did not fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("adapter_config.json"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(runDir / "ReceiptKit")) << "a partial package was left";
  EXPECT_EQ(readText(runDir / "adapter" / "adapters.safetensors"), "trained weights");
}
