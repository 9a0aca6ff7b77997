// The thread policy's choices, the passive OpenMP wait of every program that
// links the library, and the memory a dropped model gives back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lm/Model.h"
#include "lm/ThreadPolicy.h"

extern char** environ;

namespace {

constexpr int64_t kStories260K = 260'000;
constexpr int64_t k135M = 135'000'000;

TEST(ThreadPolicy, FollowsTheWorkAndTheMachine) {
  struct Case {
    const char* what;
    lm::ThreadInputs inputs;
    int expected;
  };
  auto in = [](int64_t parameters, int allowed, double quota, int physical, double busy,
               std::optional<int> override = std::nullopt) {
    lm::ThreadInputs i;
    i.modelParameters = parameters;
    i.allowedCpus = allowed;
    i.machineCpus = 8;
    i.quotaCpus = quota;
    i.physicalCores = physical;
    i.busyCpus = busy;
    i.override = override;
    return i;
  };
  const std::vector<Case> cases = {
      {"a tiny model runs on one thread", in(kStories260K, 8, 0, 8, 0), 1},
      {"a large model on a quiet machine takes every core", in(k135M, 8, 0, 8, 0), 8},
      {"a model of 13M parameters has work for three threads", in(13'000'000, 8, 0, 8, 0), 3},
      {"a size not known yet is sized as a large model", in(0, 8, 0, 8, 0), 8},
      {"only the cores this process may run on", in(k135M, 4, 0, 4, 0), 4},
      {"a quota of 2.5 CPUs gives two threads", in(k135M, 8, 2.5, 8, 0), 2},
      {"a quota below one CPU still gives one thread", in(k135M, 8, 0.5, 8, 0), 1},
      {"never more than the physical cores", in(k135M, 8, 0, 4, 0), 4},
      {"physical cores not known: the allowed CPUs", in(k135M, 8, 0, 0, 0), 8},
      {"half the machine busy: the free half", in(k135M, 8, 0, 8, 4), 4},
      {"a run queue of 3.4 counts as three busy cores", in(k135M, 8, 0, 8, 3.4), 5},
      {"a machine busier than its cores: one thread", in(k135M, 8, 0, 8, 23), 1},
      {"busy cores and a quota: the tighter", in(k135M, 8, 3, 8, 2), 3},
      {"CORVANE_THREADS overrides the model size and the load", in(kStories260K, 8, 0, 8, 23, 6), 6},
      {"CORVANE_THREADS may ask for more than the cores", in(k135M, 8, 0, 8, 0, 16), 16},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::chooseThreads(c.inputs), c.expected) << c.what;
}

TEST(ThreadPolicy, ReadsTheMachineAndTheOverride) {
  ::unsetenv("CORVANE_THREADS");
  lm::ThreadInputs machine = lm::machineThreadInputs(k135M);
  EXPECT_EQ(machine.modelParameters, k135M);
  EXPECT_GE(machine.allowedCpus, 1);
  EXPECT_LE(machine.allowedCpus, machine.machineCpus);
  EXPECT_LE(machine.physicalCores, machine.allowedCpus);
  EXPECT_GE(machine.busyCpus, 0);
  EXPECT_GE(machine.quotaCpus, 0);
  EXPECT_FALSE(machine.override);
  const int chosen = lm::chooseThreads(machine);
  EXPECT_GE(chosen, 1);
  EXPECT_LE(chosen, machine.allowedCpus);

  for (const char* bad : {"0", "-2", "two", "3x", ""}) {
    ::setenv("CORVANE_THREADS", bad, 1);
    EXPECT_FALSE(lm::threadOverride()) << "'" << bad << "'";
  }
  ::setenv("CORVANE_THREADS", "3", 1);
  EXPECT_EQ(lm::threadOverride(), 3);
  EXPECT_EQ(lm::configureThreads(k135M), 3);
  ::setenv("CORVANE_THREADS", "2", 1);  // as the test run sets it
}

// The policy leaves this process's own threads out of the machine's busy
// count, so it has to see them: three spinning threads are three more.
TEST(ThreadPolicy, SeesItsOwnRunningThreads) {
  const int alone = lm::runningThreadsOfThisProcess();
  EXPECT_GE(alone, 1) << "the calling thread is running";
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 3; ++i)
    spinners.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen < alone + 3 && std::chrono::steady_clock::now() < deadline) seen = lm::runningThreadsOfThisProcess();
  stop = true;
  for (auto& t : spinners) t.join();
  EXPECT_GE(seen, alone + 3) << "three spinning threads were not seen in 5 s";
  EXPECT_LE(seen, alone + 3 + 8) << "more threads than this process runs";
}

// Runs this test program again, without the variables starting with `drop`
// and with `extra` added; returns what it printed to stderr.
std::string startupOutputOfAChild(const char* drop, const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, drop, std::strlen(drop)) != 0) entries.emplace_back(*e);
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::vector<char*> env;
  for (auto& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  char program[] = "/proc/self/exe", list[] = "--gtest_list_tests";
  char* argv[] = {program, list, nullptr};
  // One file per test process: ctest runs the tests of this program side by side.
  const std::string output = ::testing::TempDir() + "startup-settings-" + std::to_string(getpid()) + ".txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "spawn failed: " + std::string(std::strerror(rc));
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(output);
  std::string printed(std::istreambuf_iterator<char>(in), {});
  std::remove(output.c_str());
  return printed;
}

// With `policy` (or without the variable) and OMP_DISPLAY_ENV, which makes
// the OpenMP runtime print the settings it started with.
std::string openMpSettingsOfAChild(const char* policy) {
  std::vector<std::string> extra = {"OMP_DISPLAY_ENV=VERBOSE"};
  if (policy) extra.push_back(std::string("OMP_WAIT_POLICY=") + policy);
  return startupOutputOfAChild("OMP_", extra);
}

// OPENBLAS_VERBOSE=2 makes OpenBLAS print the kernels it picked ("Core: ...").
std::string blasCoreOfAChild(const char* coreType) {
  std::vector<std::string> extra = {"OPENBLAS_VERBOSE=2"};
  if (coreType) extra.push_back(std::string("OPENBLAS_CORETYPE=") + coreType);
  return startupOutputOfAChild("OPENBLAS_", extra);
}

// Set before the OpenMP runtime reads it, in every program that links the
// library; a user's own choice stands.
TEST(ThreadPolicy, OurProgramsWaitPassivelyUnlessTheUserChoseAPolicy) {
  // Passive waiting is a spin count of 0; the runtime's own default spins.
  const std::string unset = openMpSettingsOfAChild(nullptr);
  EXPECT_NE(unset.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << unset;
  const std::string active = openMpSettingsOfAChild("ACTIVE");
  EXPECT_NE(active.find("OMP_WAIT_POLICY = 'ACTIVE'"), std::string::npos) << active;
  EXPECT_EQ(active.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << active;
}

// OpenBLAS 0.3.21 gives AMD's AVX-512 cores its AVX2 kernels; our programs
// start with its AVX-512 ones there, and a user's choice stands.
TEST(ThreadPolicy, OurProgramsMultiplyWithAvx512KernelsOnAmdCoresThatHaveThem) {
  const std::string chosen = blasCoreOfAChild("HASWELL");
  EXPECT_NE(chosen.find("Core: Haswell"), std::string::npos) << chosen;
  __builtin_cpu_init();
  if (!__builtin_cpu_is("amd") || !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("avx512vl"))
    GTEST_SKIP() << "not an AMD core with AVX-512";
  const std::string unset = blasCoreOfAChild(nullptr);
  EXPECT_NE(unset.find("Core: SkylakeX"), std::string::npos) << unset;
}

long residentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Programs keep freed memory for the next training step; dropping a model
// hands it back to the system.
TEST(ModelMemory, DroppingAModelGivesFreedMemoryBack) {
  lm::configureThreads();
  auto model = lm::LanguageModel::load(std::string(CORVANE_FIXTURES_DIR) + "/models/tiny-llama");
  ASSERT_FALSE(model->logits(std::vector<int32_t>{1, 2, 3}).empty());
  // What a training step leaves behind: many blocks below the mapping
  // threshold, freed again.
  constexpr long kBlocks = 96, kBlockBytes = 1 << 20;
  std::vector<char*> blocks;
  for (long i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlockBytes)));
    std::memset(blocks.back(), 1, kBlockBytes);
  }
  for (char* block : blocks) std::free(block);
  const long kept = residentBytes();
  model.reset();
  const long afterDrop = residentBytes();
  EXPECT_GT(kept - afterDrop, kBlocks * kBlockBytes / 2)
      << "resident " << kept / 1e6 << " MB with the model, " << afterDrop / 1e6 << " MB after dropping it";
}

}  // namespace
