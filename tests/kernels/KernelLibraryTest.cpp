// Where the kernel library is looked for, which candidate wins, and loading
// it: in this process and in a probe program started from other places.
#include "lm/KernelLibrary.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace k = lm::kernels;

namespace {

// A folder that lives as long as the object. Tests that use two of them keep the program's place
// and the working folder apart, so that a library found in one cannot be mistaken for the other.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("corvane-kernels-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file merely exists; its content is no kernel library. That is enough for the search tests
// and serves as the broken file in the loading test.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

struct ProbeResult {
  // Stays -1 when the pipe cannot be made or the program did not exit normally, for instance when
  // a signal killed it.
  int status = -1;
  std::map<std::string, std::string> lines;  // "key: value"
};

// Runs `program` with `workingDirectory` as its current folder.
ProbeResult runProbe(const fs::path& program, const fs::path& workingDirectory) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output must point at the pipe before execl, since the started program inherits it.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // _exit, not exit: the child is a copy of the test program and must not run its exit handlers
    // or flush its buffered output a second time.
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent has to close its own write end, or read would never report the end of the output.
  // Reading everything before waitpid also keeps the child from blocking on a full pipe.
  close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(got));
  close(pipeFds[0]);
  ProbeResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The error text runs over several lines; later lines belong to it.
  std::string key;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const size_t colon = line.find(": ");
    // A line indented by two spaces continues the previous value even if it contains ": ", as a
    // listed path might. "found: " with nothing after it still makes an entry, with an empty
    // value.
    if (colon != std::string::npos && line.rfind("  ", 0) != 0) {
      key = line.substr(0, colon);
      result.lines[key] = line.substr(colon + 2);
    } else if (!key.empty()) {
      result.lines[key] += "\n" + line;
    }
    start = end + 1;
  }
  return result;
}

const fs::path kProbe = CORVANE_KERNELS_PROBE;
const fs::path kLibrary = CORVANE_KERNEL_LIBRARY;

TEST(KernelLibrarySearch, ListsTheFourPlacesInOrder) {
  const auto paths = k::searchPaths("/opt/corvane/bin/corvane-mlx-trainer", "/home/user/work");
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], fs::path("/opt/corvane/bin/mlx.metallib"));
  EXPECT_EQ(paths[1], fs::path("/opt/corvane/bin/Resources/mlx.metallib"));
  // The bundle's own name is left open; only the shape
  // X.bundle/Contents/Resources/default.metallib is checked, which is why four parents are
  // climbed.
  EXPECT_EQ(paths[2].parent_path().parent_path().parent_path().parent_path(),
            fs::path("/opt/corvane/bin"));
  EXPECT_EQ(paths[2].filename(), "default.metallib");
  EXPECT_EQ(paths[2].parent_path().parent_path().parent_path().extension(), ".bundle");
  EXPECT_EQ(paths[2].parent_path().filename(), "Resources");
  EXPECT_EQ(paths[2].parent_path().parent_path().filename(), "Contents");
  EXPECT_EQ(paths[3], fs::path("/home/user/work/default.metallib"));
}

TEST(KernelLibrarySearch, TheFirstExistingCandidateWins) {
  struct Case {
    // The order of the search decides, not the order of this list: {1, 2} must give 1.
    std::vector<int> present;  // indices into the four places
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},  {{3}, 3},       {{0, 3}, 0},    {{1, 3}, 1},
      {{2, 3}, 2},         {{1, 2}, 1},    {{0, 1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    // The trainer itself is never created, as the search uses only its folder.
    const auto paths = k::searchPaths(temp.path() / "bin" / "trainer", temp.path() / "work");
    for (int i : c.present) touch(paths[size_t(i)]);
    const auto found = k::locate(paths);
    SCOPED_TRACE(testing::PrintToString(c.present));
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(*found, paths[size_t(*c.expected)]);
    }
  }
}

TEST(KernelLibraryLoading, ThisTestProgramLoadsTheLibraryBesideIt) {
  k::ensureLoaded();
  ASSERT_TRUE(k::isLoaded());
  EXPECT_EQ(fs::canonical(*k::loadedPath()), fs::canonical(kLibrary));
  EXPECT_EQ(k::runningExecutable().parent_path(), fs::canonical(kLibrary).parent_path());
  EXPECT_NO_THROW(k::load(*k::loadedPath()));  // loading the same file again is a no-op
}

TEST(KernelLibraryLoading, UnusableFilesFailNamingTheFile) {
  TempFolder temp;
  const fs::path garbage = temp.path() / "broken.metallib";
  touch(garbage);
  // One file exists but is not a library, the other is absent; both errors must contain the full
  // path.
  for (const fs::path& file : {garbage, temp.path() / "absent.metallib"}) {
    try {
      k::load(file);
      ADD_FAILURE() << "loaded " << file;
    } catch (const k::KernelLibraryError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
  }
}

// Neither the link's folder nor the working folder holds a library, so loading can succeed only if
// the link is resolved to the real program.
TEST(KernelLibraryProbe, StartedThroughASymbolicLinkLooksBesideTheTarget) {
  TempFolder links, work;
  const fs::path link = links.path() / "corvane-mlx-trainer";
  fs::create_symlink(kProbe, link);
  const auto result = runProbe(link, work.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines.at("executable"), fs::canonical(kProbe).string());
  EXPECT_EQ(fs::canonical(result.lines.at("loaded")), fs::canonical(kLibrary));
}

TEST(KernelLibraryProbe, LoadsDefaultMetallibFromTheWorkingFolder) {
  TempFolder programs, work;
  const fs::path program = programs.path() / "corvane-mlx-trainer";
  // A copy, not a link: resolving the path must not lead back to the library beside the original.
  fs::copy_file(kProbe, program);
  fs::copy_file(kLibrary, work.path() / "default.metallib");
  const auto result = runProbe(program, work.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines.at("loaded"), (work.path() / "default.metallib").string());

  // With a copy beside the program as well, that one is taken.
  fs::copy_file(kLibrary, programs.path() / "mlx.metallib");
  EXPECT_EQ(runProbe(program, work.path()).lines.at("loaded"),
            (programs.path() / "mlx.metallib").string());
}

TEST(KernelLibraryProbe, AbsentLibraryIsAClearErrorListingThePlaces) {
  TempFolder programs, work;
  const fs::path program = programs.path() / "corvane-mlx-trainer";
  fs::copy_file(kProbe, program);
  const auto result = runProbe(program, work.path());
  // The probe returns 1 after catching a library error, unlike 126 or 127, which runProbe's child
  // gives when it could not start the program.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.lines.at("found"), "");
  const std::string& error = result.lines.at("error");
  // The places are listed on indented lines of their own, which runProbe joins to the "error"
  // value.
  EXPECT_NE(error.find("mlx.metallib"), std::string::npos) << error;
  for (const auto& place : k::searchPaths(program, work.path()))
    EXPECT_NE(error.find("\n  " + place.string()), std::string::npos) << error;
}

}  // namespace
