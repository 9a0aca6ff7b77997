// An export that fails half-way (here a file it cannot copy, as a full disk
// would make it) leaves no partial package behind, while the run's adapter
// stays where it was.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ToolHarness.h"
#include "base/ErrorText.h"
#include "coretool/Export.h"

using namespace harness;

namespace {

// Builds the package in a child process and SIGKILLs it once the stand-in
// check has written its pid into `started`. Returns that pid (0 when the
// check did not start within 5 s) and whether the exporter died by a signal.
std::pair<pid_t, bool> killExportDuringCheck(const coretool::ExportInputs& in, const fs::path& started) {
  fs::remove(started);
  const pid_t exporter = ::fork();
  if (exporter < 0) return {0, false};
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
  return {checkPid.empty() ? 0 : std::stoi(checkPid), WIFSIGNALED(status)};
}

}  // namespace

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
    in.checker = hanging;
    const auto [checkPid, signalled] = killExportDuringCheck(in, started);
    if (checkPid > 0) ::kill(checkPid, SIGKILL);  // never leave it behind
    ASSERT_GT(checkPid, 0) << "the package check did not start within 5 s";
    EXPECT_TRUE(signalled);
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

namespace {

// A run folder with a stand-in adapter and an export job of the package
// ReceiptKit, checked by the stand-in checker given to `in.checker`.
struct ExportFixture {
  TempDir tmp;
  fs::path runDir = tmp.path / "run";
  coretool::JobSpec job;
  coretool::ExportInputs in;
  explicit ExportFixture(const fs::path& model) {
    writeText(runDir / "adapter" / "adapters.safetensors", "trained weights");
    writeText(runDir / "adapter" / "adapter_config.json", "{}");
    job.name = "job-1";
    job.exportSpec = coretool::ExportSpec{.name = "ReceiptKit", .verify = true};
    in.job = &job;
    in.runDir = runDir;
    in.baseFolder = model;
    in.sampleInput = "Total 3.50";
  }
  fs::path checker(const std::string& name, const std::string& script) {
    const fs::path file = tmp.path / name;
    writeText(file, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
};

bool gone(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

// A model that loads and gives nothing back fails the check; the package is
// not built on that answer.
TEST(ExportFailure, AnEmptyAnswerFailsTheCheck) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  for (const char* script : {"exit 0\n", "printf '\\n  \\n'\n"}) {
    SCOPED_TRACE(script);
    ExportFixture f(model);
    f.in.checker = f.checker("empty-check", script);
    try {
      coretool::buildPackage(f.in, [](const std::string&, bool) {});
      ADD_FAILURE() << "an empty answer passed the check";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "the packaged model gave no answer to the sample input");
    }
    EXPECT_FALSE(fs::exists(f.runDir / "ReceiptKit"));
  }
}

// A package that is whole and whose model loads and answers is made, even
// when the model's context cut its answer: that is the model's answer, told
// as a warning that names the input, as an answer outside the contract is.
TEST(ExportFailure, AnAnswerTheContextCutIsToldNotRefused) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  const std::string stopped = "the prompt and the answer together reached the 512 tokens this model reads";
  for (const char* answer : {"", "echo '{\"merchant\": \"Caf'\n"}) {
    SCOPED_TRACE(answer);
    ExportFixture f(model);
    f.in.checker = f.checker("full-check", std::string(answer) + "echo \"note: the answer stopped at the model's "
                                                                  "context: " + stopped + "\" >&2\n");
    std::vector<std::pair<std::string, bool>> notes;
    coretool::ExportResult result;
    ASSERT_NO_THROW(result = coretool::buildPackage(f.in, [&](const std::string& line, bool warn) {
      notes.emplace_back(line, warn);
    }));
    EXPECT_TRUE(fs::exists(f.runDir / "ReceiptKit" / "Package.swift"));
    EXPECT_NO_THROW(coretool::verifyPackage(f.runDir / "ReceiptKit"));
    const std::pair<std::string, bool> told{
        "the sample answer did not stop before the model's context: " + stopped +
            "; the input it was given: \u201cTotal 3.50\u201d",
        true};
    EXPECT_NE(std::find(notes.begin(), notes.end(), told), notes.end()) << ::testing::PrintToString(notes);
    EXPECT_NE(result.checkSummary.find("the packaged model loaded and answered a sample input"), std::string::npos)
        << result.checkSummary;
  }
}

// A re-export keeps the package that passed its check under its name until
// the new one has passed: a failed check and a kill during the check both
// leave it, whole, and the killed export's check ends with it.
TEST(ExportFailure, AReExportKeepsTheCheckedPackageUntilTheNewOnePasses) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  ExportFixture f(model);
  const fs::path pkg = f.runDir / "ReceiptKit";
  const fs::path manifest = pkg / "Sources/ReceiptKit/Resources/manifest.json";
  f.in.checker = f.checker("answering-check", "printf 'an answer'\n");
  coretool::buildPackage(f.in, [](const std::string&, bool) {});
  const std::string checked = readText(manifest);
  writeText(f.runDir / "adapter" / "adapters.safetensors", "retrained weights");

  f.in.checker = f.checker("failing-check", "echo 'error: the model would not load' >&2; exit 1\n");
  EXPECT_THROW(coretool::buildPackage(f.in, [](const std::string&, bool) {}), std::runtime_error);
  EXPECT_EQ(readText(manifest), checked);
  EXPECT_NO_THROW(coretool::verifyPackage(pkg));

  const fs::path started = f.tmp.path / "check-started";
  f.in.checker = f.checker("hanging-check", "echo $$ > '" + started.string() + "'\nexec sleep 30\n");
  const pid_t check = killExportDuringCheck(f.in, started).first;
  ASSERT_GT(check, 0) << "the package check did not start within 5 s";
  for (int i = 0; i < 500 && !gone(check); ++i) ::usleep(10'000);
  const bool orphaned = !gone(check);
  if (orphaned) ::kill(check, SIGKILL);
  EXPECT_FALSE(orphaned) << "the package check outlived its export by 5 s";
  EXPECT_EQ(readText(manifest), checked);
  EXPECT_NO_THROW(coretool::verifyPackage(pkg));

  f.in.checker = f.checker("answering-check", "printf 'an answer'\n");
  coretool::buildPackage(f.in, [](const std::string&, bool) {});
  EXPECT_NE(readText(manifest), checked) << "the new package took its name";
  EXPECT_EQ(readText(pkg / "Sources/ReceiptKit/Resources/adapter/adapters.safetensors"), "retrained weights");
  EXPECT_FALSE(fs::exists(coretool::stagingFolder(f.runDir, "ReceiptKit")));
}

// A folder of the user's at the name where the export assembles the package
// is never removed: the export refuses naming it, and goes on once it is gone.
TEST(ExportFailure, AUsersFolderAtTheStagingNameIsKeptAndNamed) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  ExportFixture f(model);
  f.in.checker = f.checker("answer", "echo '{\"total\": 3.5}'\n");
  const fs::path staging = coretool::stagingFolder(f.runDir, "ReceiptKit");
  writeText(staging / "notes.txt", "mine");
  try {
    coretool::buildPackage(f.in, [](const std::string&, bool) {});
    ADD_FAILURE() << "the export went on past the user's folder";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind(base::pathForMessage(staging) + " is a folder this run did not make", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(readText(staging / "notes.txt"), "mine");
  EXPECT_FALSE(coretool::removeStagingLeftover(staging));
  EXPECT_EQ(readText(staging / "notes.txt"), "mine");
  fs::remove_all(staging);
  EXPECT_NO_THROW(coretool::buildPackage(f.in, [](const std::string&, bool) {}));
  EXPECT_TRUE(fs::is_regular_file(f.runDir / "ReceiptKit" / "Package.swift"));
}

namespace {

// The swap's system calls as a file system answers them: with rename flags
// or refusing them (bindfs, NFS), and a kill right after the plain rename
// numbered `killAfter` (0: right after a flagged exchange).
struct SwapCalls {
  bool refuseFlags = false;
  int killAfter = -1;
  int plainRenames = 0;
  base::FolderCalls calls;
  SwapCalls(bool refuse, int kill) : refuseFlags(refuse), killAfter(kill) {
    const base::FolderCalls& system = base::systemFolderCalls();
    calls = system;
    calls.rename = [this, &system](const fs::path& from, const fs::path& to, unsigned flags) {
      if (flags != 0 && refuseFlags) {
        errno = EINVAL;
        return -1;
      }
      const int done = system.rename(from, to, flags);
      if (done == 0 && ((flags != 0 && killAfter == 0) || (flags == 0 && ++plainRenames == killAfter)))
        ::raise(SIGKILL);
      return done;
    };
  }
};

}  // namespace

// An export killed at any step of the swap that puts the new package in
// place of the earlier one leaves only what it noted as its own; the next
// export clears it, whichever package stands under the name, and takes the
// name with its own package.
TEST(ExportFailure, AnExportKilledDuringItsSwapLeavesNothingTheNextOneRefuses) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  struct Case {
    const char* when;
    bool refuseFlags;
    int killAfter;
  };
  const Case cases[] = {
      {"after the exchange in one call", false, 0},
      {"once the earlier package stands aside", true, 1},
      {"once the new package took the name", true, 2},
      {"once the earlier package took the staging name", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    ExportFixture f(model);
    const fs::path pkg = f.runDir / "ReceiptKit";
    const fs::path weights = pkg / "Sources/ReceiptKit/Resources/adapter/adapters.safetensors";
    f.in.checker = f.checker("answering-check", "printf 'an answer'\n");
    coretool::buildPackage(f.in, [](const std::string&, bool) {});

    writeText(f.runDir / "adapter" / "adapters.safetensors", "retrained weights");
    SwapCalls killing(c.refuseFlags, c.killAfter);
    f.in.folderCalls = &killing.calls;
    const pid_t exporter = ::fork();
    ASSERT_GE(exporter, 0);
    if (exporter == 0) {
      try {
        coretool::buildPackage(f.in, [](const std::string&, bool) {});
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(exporter, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the export was not stopped in its swap";

    writeText(f.runDir / "adapter" / "adapters.safetensors", "weights of the third export");
    SwapCalls plain(c.refuseFlags, -1);
    f.in.folderCalls = &plain.calls;
    try {
      coretool::buildPackage(f.in, [](const std::string&, bool) {});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the next export failed: " << e.what();
    }
    EXPECT_EQ(readText(weights), "weights of the third export");
    EXPECT_NO_THROW(coretool::verifyPackage(pkg));
    EXPECT_FALSE(fs::exists(coretool::stagingFolder(f.runDir, "ReceiptKit")));
    EXPECT_FALSE(fs::exists(base::asideName(pkg)));
    EXPECT_FALSE(fs::exists(base::asideNoteName(pkg)));
  }
}

// A folder of the user's where the swap moves the earlier package aside is
// kept; the export is refused naming it and saying what to do.
TEST(ExportFailure, AUsersFolderAtThePackagesAsideNameIsNamedWithWhatToDo) {
  fs::path model = testModel();
  if (model.empty()) GTEST_SKIP() << "no model folder with a tokenizer was built";
  ExportFixture f(model);
  const fs::path pkg = f.runDir / "ReceiptKit";
  f.in.checker = f.checker("answering-check", "printf 'an answer'\n");
  SwapCalls noFlags(true, -1);
  f.in.folderCalls = &noFlags.calls;
  coretool::buildPackage(f.in, [](const std::string&, bool) {});
  const std::string manifest = readText(pkg / "Sources/ReceiptKit/Resources/manifest.json");
  writeText(base::asideName(pkg) / "notes.txt", "mine");
  writeText(f.runDir / "adapter" / "adapters.safetensors", "retrained weights");
  try {
    coretool::buildPackage(f.in, [](const std::string&, bool) {});
    ADD_FAILURE() << "the export went on past the user's folder";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not put the new package in place of " + base::pathForMessage(pkg) + ": " +
                  base::pathForMessage(base::asideName(pkg)) +
                  " stands where the earlier package is moved aside, and this run did not make it; move it out of "
                  "the run folder and export again");
  }
  EXPECT_EQ(readText(base::asideName(pkg) / "notes.txt"), "mine");
  EXPECT_EQ(readText(pkg / "Sources/ReceiptKit/Resources/manifest.json"), manifest);
  EXPECT_FALSE(fs::exists(coretool::stagingFolder(f.runDir, "ReceiptKit")));
}
