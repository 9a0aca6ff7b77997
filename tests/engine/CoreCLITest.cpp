/*
 * Drives CoreCLI against small shell scripts written into a temporary workspace, so arguments,
 * environment, output and exit status are checked through real child processes. A test builds a
 * client with tool(), then either calls it directly and inspects the result or the CLIError, or
 * goes through start(), whose callbacks fill a Run that the test waits on. Discovery and child
 * environment tests steer the code through process-wide environment variables. Those outlive a
 * test, so whatever one sets has to be cleared or restored before the next begins.
 */
#include "engine/CoreCLI.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <utime.h>

#include "EngineTestSupport.h"
#include "TempWorkspace.h"

using namespace enginetest;
using engine::CLIError;
using engine::CoreCLI;
using engine::ProcessExit;
using engine::RunEvent;

namespace {

class CoreCLITest : public TempWorkspace {
 protected:
  void TearDown() override {
    ::unsetenv("CORVANE_ROOT");
    // Runs even when a fatal assertion ended the test early, so a background process listed here
    // does not outlive it.
    for (pid_t p : stray) ::kill(p, SIGKILL);
    engine::AppLog::flush();  // queued log lines must land before the folder goes
    TempWorkspace::TearDown();
  }
  // A core tool in resources mode whose whole behaviour is `body`.
  CoreCLI tool(const std::string& body) {
    // The path is the same on every call, so a second tool() in one test replaces the script that
    // the first client runs.
    fs::path root = dir / "resources";
    writeScript(root / "bin" / "corvane", body);
    return CoreCLI(root, root / "bin" / "corvane", true);
  }
  // The callbacks hold a reference to this, so it has to outlive the job. Tests declare it before
  // the job, which makes it the later of the two to be destroyed.
  struct Run {
    std::vector<RunEvent> events;
    // Stays empty until the end callback has run, which makes it the condition to wait on.
    std::optional<ProcessExit> exit;
    std::string stderrText;
    bool eventAfterExit = false;
  };
  std::unique_ptr<engine::CoreJob> start(const CoreCLI& cli, Run& run) {
    // No script here opens job.toml; the path only has to arrive as an argument.
    return cli.runJob(dir / "job.toml", dir / "run", true,
                      [&run](const RunEvent& e) {
                        // Recorded rather than asserted, so the test can check the order once the
                        // run is over.
                        if (run.exit) run.eventAfterExit = true;
                        run.events.push_back(e);
                      },
                      [&run](const ProcessExit& x, const std::string& err) {
                        run.exit = x;
                        run.stderrText = err;
                      });
  }
  std::vector<pid_t> stray;
};

// Leaves an executable stub whose access and modification times are both `when`, in seconds since
// the epoch. The times are set last because writing the file would move them to now.
void touch(const fs::path& p, time_t when) {
  writeFile(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
  utimbuf times{when, when};
  ::utime(p.c_str(), &times);
}

}  // namespace

TEST_F(CoreCLITest, DiscoverHonoursCorvaneRootWithTildeAndIgnoresAnEmptyOne) {
  ::setenv("CORVANE_ROOT", "~/somewhere/corvane", 1);
  CoreCLI cli = CoreCLI::discover();
  EXPECT_EQ(cli.repoRoot, fs::path(::getenv("HOME")) / "somewhere/corvane");
  EXPECT_FALSE(cli.bundled);
  EXPECT_EQ(cli.binary, cli.repoRoot / "core/target/release/corvane");
  EXPECT_EQ(cli.defaultDataset(), (cli.repoRoot / "data/train-receipts-v2.jsonl").string());
  EXPECT_NE(appLog().find("cli        using CORVANE_ROOT=" + cli.repoRoot.string()), std::string::npos);

  ::setenv("CORVANE_ROOT", "", 1);
  // Where an empty value leads depends on the machine, so only a non-empty root is required, and
  // the schema path is checked only when resources were found.
  CoreCLI fallback = CoreCLI::discover();
  EXPECT_NE(fallback.repoRoot, fs::path());
  if (fallback.bundled) {
    EXPECT_EQ(fallback.defaultSchema(), (fallback.repoRoot / "examples/receipt.schema.toml").string());
  }
}

TEST_F(CoreCLITest, RepositoryModePicksTheNewerBuildAndReleaseOnATie) {
  fs::path root = dir / "checkout";
  fs::path release = root / "core/target/release/corvane", debug = root / "core/target/debug/corvane";
  ::setenv("CORVANE_ROOT", root.c_str(), 1);
  // The release path comes back although no file exists there; a missing binary is reported when a
  // command is run, as the end of this test shows.
  EXPECT_EQ(CoreCLI::discover().binary, release) << "neither present";
  touch(debug, 1000000);
  EXPECT_EQ(CoreCLI::discover().binary, debug) << "only debug present";
  touch(release, 1000000);
  EXPECT_EQ(CoreCLI::discover().binary, release) << "same date";
  touch(debug, 2000000);
  EXPECT_EQ(CoreCLI::discover().binary, debug) << "debug newer";

  CoreCLI missing(dir / "nowhere", dir / "nowhere/core/target/release/corvane", false);
  try {
    missing.catalog();
    FAIL();
  } catch (const CLIError& e) {
    EXPECT_EQ(e.kind, CLIError::Kind::binaryMissing);
    EXPECT_EQ(std::string(e.what()), "corvane CLI not found at " + missing.binary.string() +
                                         " \u2014 build core first (cmake --build build --target corvane).");
  }
}

TEST_F(CoreCLITest, ChildEnvironmentFillsTheTrainerAndTheModelsFolder) {
  CoreCLI cli = tool("exit 0\n");
  writeScript(cli.repoRoot / "bin/corvane-mlx-trainer", "exit 0\n");
  ::unsetenv("CORVANE_MLX_TRAINER");
  ::setenv("CORVANE_MODELS_DIR", "/elsewhere", 1);
  auto env = cli.childEnvironment();
  EXPECT_EQ(env["CORVANE_MLX_TRAINER"], (cli.repoRoot / "bin/corvane-mlx-trainer").string());
  EXPECT_EQ(env["CORVANE_MODELS_DIR"], (cli.repoRoot / "models").string()) << "resources mode always sets it";
  EXPECT_EQ(env["HOME"], ::getenv("HOME"));

  ::setenv("CORVANE_MLX_TRAINER", "", 1);
  // at() throws if the variable is absent, whereas [] would insert an empty string and the
  // comparison would pass for the wrong reason.
  EXPECT_EQ(cli.childEnvironment().at("CORVANE_MLX_TRAINER"), "") << "an empty inherited value passes through";

  CoreCLI repo(dir / "checkout", dir / "checkout/core/target/release/corvane", false);
  ::unsetenv("CORVANE_MLX_TRAINER");
  env = repo.childEnvironment();
  EXPECT_FALSE(env.count("CORVANE_MLX_TRAINER")) << "no candidate is executable";
  EXPECT_EQ(env["CORVANE_MODELS_DIR"], "/elsewhere") << "repository mode passes it through";
  ::unsetenv("CORVANE_MODELS_DIR");
}

// The core tool and its trainer wait passively in their OpenMP threads, since
// spinning ones stall a run on a busy machine; a user's own choice stands.
TEST_F(CoreCLITest, ChildrenWaitPassivelyUnlessTheUserChoseAPolicy) {
  CoreCLI cli = tool("exit 0\n");
  const char* inherited = ::getenv("OMP_WAIT_POLICY");
  // Copied because the pointer from getenv may no longer be valid once the variable is changed.
  const std::string saved = inherited ? inherited : "";
  ::unsetenv("OMP_WAIT_POLICY");
  EXPECT_EQ(cli.childEnvironment()["OMP_WAIT_POLICY"], "PASSIVE");
  ::setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
  EXPECT_EQ(cli.childEnvironment()["OMP_WAIT_POLICY"], "ACTIVE");
  // The checks above are non-fatal, so this restoring step is reached even when one of them fails.
  if (inherited) ::setenv("OMP_WAIT_POLICY", saved.c_str(), 1);
  else ::unsetenv("OMP_WAIT_POLICY");
}

#ifdef CORVANE_RESOURCES
// CORVANE_ROOT at the build's resources folder: the link finds the core tool
// and the trainer where a checkout keeps them, so the held-out loss run and
// training find their trainer without CORVANE_MLX_TRAINER.
TEST_F(CoreCLITest, TheBuiltResourcesServeAsACheckoutRootWithTheTrainerWhereTheLinkLooks) {
  ::setenv("CORVANE_ROOT", CORVANE_RESOURCES, 1);
  ::unsetenv("CORVANE_MLX_TRAINER");
  CoreCLI cli = CoreCLI::discover();
  EXPECT_FALSE(cli.bundled);
  EXPECT_EQ(::access(cli.binary.c_str(), X_OK), 0) << cli.binary;
  auto env = cli.childEnvironment();
  ASSERT_TRUE(env.count("CORVANE_MLX_TRAINER")) << "no trainer below " << CORVANE_RESOURCES << "/app/build";
  const fs::path trainer = env["CORVANE_MLX_TRAINER"];
  EXPECT_EQ(::access(trainer.c_str(), X_OK), 0) << trainer;
  std::error_code ec;
  // Compares the identity of the files, not their paths, so a link and its target count as equal.
  // With the error code a missing file gives false instead of an exception.
  EXPECT_TRUE(fs::equivalent(trainer, fs::path(CORVANE_RESOURCES) / "bin" / "corvane-mlx-trainer", ec)) << trainer;
}
#endif

TEST_F(CoreCLITest, OneShotCommandsPassTheirArgumentsAndReportFailures) {
  // The stand-in answers `validate` with a report whose dataset names its arguments.
  CoreCLI cli = tool(R"SH(
if [ "$1" = validate ]; then
  printf '{"dataset":"%s","total":1,"valid":1,"roles":{},"max_chars":1,"seq_max":%s,"over_seq_heuristic":0,"dropped":{},"ok":true}' "$*|$(pwd)" "$4"
  exit 0
fi
if [ "$1" = catalog ]; then echo '{"models":[]}'; exit 0; fi
exit 2
)SH");
  auto report = cli.validate("/d/train.jsonl", std::string("/d/c.toml"), 96);
  // The script joins its arguments and its working directory with a bar, so one comparison covers
  // both. The sequence length is its fourth argument, which is how 96 comes back in seq_max.
  EXPECT_EQ(report.dataset, "validate /d/train.jsonl --seq-max 96 --json --schema /d/c.toml|" + cli.repoRoot.string());
  EXPECT_EQ(report.seqMax, 96);
  EXPECT_EQ(cli.validate("/d/t.jsonl", std::string(""), 128).dataset.substr(0, 36),
            "validate /d/t.jsonl --seq-max 128 --");
  EXPECT_EQ(cli.validate("/d/t.jsonl", std::nullopt, 128).dataset.find("--schema"), std::string::npos);
  try {
    // The script exits 0 with valid JSON that lacks `recommended`, so a zero status alone does not
    // make the call succeed.
    cli.catalog();
    FAIL();
  } catch (const CLIError& e) {
    EXPECT_EQ(e.kind, CLIError::Kind::decode);
    EXPECT_EQ(std::string(e.what()), "could not decode CLI output: recommended: required key is missing or null");
  }
  try {
    // Falls through to the script's last line, which exits 2 and writes nothing, so the message
    // ends right after the colon and space.
    cli.run({"other"});
    FAIL();
  } catch (const CLIError& e) {
    EXPECT_EQ(std::string(e.what()), "corvane exited 2: ");
  }
  CoreCLI noisy = tool("printf 'first\\n  second  \\n' >&2; exit 3\n");
  try {
    noisy.run({"x"});
    FAIL();
  } catch (const CLIError& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(e.stderrText, "first\n  second  \n") << "whole and untrimmed";
  }
}

TEST_F(CoreCLITest, RunJobDeliversEventsInOrderAndTheLastLineWithoutALineFeed) {
  // Positions 2 and 4 are the job and run paths, so only the fixed words are compared. The raw
  // string leaves the \x escapes to the shell's printf, and the pauses let the halves of a
  // character arrive in separate reads: C3 then A9, and E2 86 then 92.
  CoreCLI cli = tool(R"(
[ "$1 $3 $5 $6" = "run --out --json --force" ] || { echo "bad args: $*" >&2; exit 9; }
echo '{"event":"run_start"}'
echo 'a plain line'
echo ''
printf '{"event":"note","message":"caf\xc3'
sleep 0.2
printf '\xa9 \xe2\x86'
sleep 0.2
printf '\x92 ok"}\n{"event":"train_step","step":"bad"}\n'
echo 'oops' >&2
printf '{"event":"run_end","adapter":"/a"}'
exit 0
)");
  Run run;
  auto job = start(cli, run);
  ASSERT_TRUE(waitUntil([&] { return run.exit.has_value(); }));
  // Six lines are written and three become events: the plain line, the blank one and the
  // train_step whose step is text are dropped without ending the run.
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0].event, "run_start");
  EXPECT_EQ(run.events[1].message, "caf\xc3\xa9 \xe2\x86\x92 ok");
  EXPECT_EQ(run.events[2].event, "run_end");
  EXPECT_EQ(run.events[2].adapter, "/a");
  EXPECT_FALSE(run.eventAfterExit);
  EXPECT_TRUE(run.exit->succeeded());
  EXPECT_EQ(run.stderrText, "oops\n");
}

TEST_F(CoreCLITest, RunJobStandardErrorIsUtf8TextWithWhatDoesNotDecodeReplaced) {
  // A character split between two writes is kept whole; a byte that never
  // decodes, in the middle or left unfinished at the end, becomes U+FFFD.
  CoreCLI cli = tool(R"(
printf 'caf\xc3' >&2
sleep 0.2
printf '\xa9 bad \xff\xfe here \xe2\x86' >&2
sleep 0.2
printf '\x92 ok \xe2\x86' >&2
exit 1
)");
  Run run;
  auto job = start(cli, run);
  ASSERT_TRUE(waitUntil([&] { return run.exit.has_value(); }));
  // FF and FE give one U+FFFD each, while the unfinished pair E2 86 at the end gives a single one
  // for both bytes.
  EXPECT_EQ(run.stderrText, "caf\xc3\xa9 bad \xef\xbf\xbd\xef\xbf\xbd here \xe2\x86\x92 ok \xef\xbf\xbd");
}

TEST_F(CoreCLITest, AChildKilledBySignalNeverReadsAsSuccess) {
  // $$ is the shell's own process id, so the script dies by the signal without reaching an exit
  // status. The event written before that must still be delivered.
  CoreCLI cli = tool("echo '{\"event\":\"run_start\"}'\nkill -9 $$\n");
  Run run;
  auto job = start(cli, run);
  ASSERT_TRUE(waitUntil([&] { return run.exit.has_value(); }));
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_FALSE(run.exit->succeeded());
  EXPECT_EQ(run.exit->signal, SIGKILL);
  // Follows the shell convention of 128 plus the signal number, here 137.
  EXPECT_EQ(run.exit->status, 128 + SIGKILL);
  EXPECT_EQ(run.exit->describe(), "killed by signal 9 (SIGKILL)");
  EXPECT_EQ((ProcessExit{3, 0}).describe(), "exit 3");
}

TEST_F(CoreCLITest, AGrandchildHoldingThePipesDoesNotHoldUpTheEnd) {
  fs::path pidFile = dir / "grandchild.pid";
  CoreCLI cli = tool("sleep 300 &\necho $! > '" + pidFile.string() +
                     "'\necho '{\"event\":\"run_end\",\"adapter\":\"/a\"}'\nexit 4\n");
  Run run;
  auto job = start(cli, run);
  // The sleep has to outlast this limit; otherwise the pipes would close by themselves and the
  // test could not tell whether the end had waited for them.
  bool ended = waitUntil([&] { return run.exit.has_value(); }, 60000);
  // Read before the assertion, so that TearDown can kill the sleeper even when the wait failed.
  stray = pidsIn(pidFile);
  ASSERT_TRUE(ended) << "the end waited for the grandchild";
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_TRUE(alive(stray[0])) << "the grandchild was still holding the pipes";
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.exit->status, 4);
}

TEST_F(CoreCLITest, ALaunchFailureThrowsAndCallsNothing) {
  CoreCLI cli = tool("exit 0\n");
  fs::path notRunnable = dir / "resources/bin/corvane";
  // The ELF magic followed by garbage passes the executable bit check but cannot be executed. The
  // literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  writeFile(notRunnable, "\x7f" "ELF garbage");
  ::chmod(notRunnable.c_str(), 0755);
  Run run;
  EXPECT_THROW(start(cli, run), engine::LaunchError);
  // Gives a late callback time to arrive before its absence is checked.
  spin(100);
  EXPECT_FALSE(run.exit);
}

ENGINE_TEST_MAIN()
