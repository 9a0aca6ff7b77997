// An export that fails half-way (here a file it cannot copy, as a full disk
// would make it) leaves no partial package behind, while the run's adapter
// stays where it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// An export killed while its package check runs leaves nothing under the
// package's name that could pass for a checked package; the next export
// clears what it left, builds the package again and checks it.
TEST(ExportFailure, AnExportKilledDuringItsCheckLeavesNoPackageUnderItsName) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  TempDir tmp;
  fs::path runDir = tmp.path / "run";
  writeText(runDir / "adapter" / "adapters.safetensors", "trained weights");
  writeText(runDir / "adapter" / "adapter_config.json", "{}");
  const fs::path started = tmp.path / "check-started";
  // Stand-ins for corvane-package-check: one that waits to be killed, one that answers.
  const fs::path hanging = tmp.path / "hanging-check", answering = tmp.path / "answering-check";
  writeText(hanging, "#!/bin/sh\necho $$ > '" + started.string() + "'\nexec sleep 30\n");
  writeText(answering, "#!/bin/sh\nprintf 'an answer'\n");
  fs::permissions(hanging, fs::perms::owner_all);
  fs::permissions(answering, fs::perms::owner_all);

  coretool::JobSpec job;
  job.name = "job-1";
  job.exportSpec = coretool::ExportSpec{.name = "ReceiptKit", .verify = true};
  coretool::ExportInputs in;
  in.job = &job;
  in.runDir = runDir;
  in.baseFolder = model;
  in.sampleInput = "Total 3.50";

  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    fs::remove(started);
    in.checker = hanging;
    const pid_t exporter = ::fork();
    ASSERT_GE(exporter, 0);
    if (exporter == 0) {
      try {
        coretool::buildPackage(in, [](const std::string&, bool) {});
      } catch (...) {
      }
      ::_exit(0);
    }
    for (int i = 0; i < 500 && readText(started).empty(); ++i) ::usleep(10'000);
    const std::string checkPid = readText(started);
    ::kill(exporter, SIGKILL);
    int status = 0;
    ::waitpid(exporter, &status, 0);
    if (!checkPid.empty()) ::kill(std::stoi(checkPid), SIGKILL);  // never leave it behind
    ASSERT_FALSE(checkPid.empty()) << "the package check did not start within 5 s";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(runDir / "ReceiptKit")) << "an unchecked package stands under its name";
  }

  in.checker = answering;
  const auto result = coretool::buildPackage(in, [](const std::string&, bool) {});
  EXPECT_EQ(result.packageDir, runDir / "ReceiptKit");
  EXPECT_NE(result.checkSummary.find("answered a sample input"), std::string::npos) << result.checkSummary;
  EXPECT_TRUE(fs::is_regular_file(runDir / "ReceiptKit" / "Package.swift"));
  EXPECT_EQ(coretool::verifyManifest(runDir / "ReceiptKit"), result.files);
  EXPECT_FALSE(fs::exists(coretool::stagingFolder(runDir, "ReceiptKit")));
}
