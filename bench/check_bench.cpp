// The training-file check on files of many rows and on rows of many turns:
// `corvane validate` and a run's prepare stage as child processes, each with
// its peak resident memory, its time and the size of what it printed. Memory
// should grow with the file's bytes at a small constant rate, and a row's
// work with its turns.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// The status stays -1 unless the child exits by itself; death by a signal leaves it at -1 too.
struct Outcome {
  double seconds = 0;
  double peakMB = 0;
  size_t printed = 0;
  int status = -1;
};

// Runs args[0], which must be a path because execv does not search PATH, and sends its standard
// output to a file whose size then tells how much it printed. The time spans fork to exit, so
// process start is included.
Outcome runChild(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the call to execv.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::setenv("CORVANE_ROOT", CORVANE_BENCH_ROOT, 1);
    ::unsetenv("CORVANE_MODELS_DIR");
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit leaves without running the parent's exit handlers in the
    // copy.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child alone, where a total over all children would keep the
  // highest peak of earlier runs.
  wait4(pid, &status, 0, &usage);
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB.
  o.peakMB = double(usage.ru_maxrss) / 1024.0;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::error_code ec;
  o.printed = fs::file_size(out, ec);
  return o;
}

// Writes whole lines until at least the asked bytes are out: "{}" takes 3 bytes with its newline,
// so 1,500,000 bytes make 500,000 lines. A size of 1 gives exactly one line.
void writeLines(const fs::path& file, const std::string& line, size_t bytes) {
  std::ofstream f(file, std::ios::binary);
  for (size_t n = 0; n < bytes; n += line.size() + 1) f << line << '\n';
}

// One system message and then alternating user and assistant turns, so 400 turns make 401 messages
// and an even count ends on the assistant. dump() without an indent keeps it all on one line, as a
// JSONL row must be.
std::string manyTurns(int turns) {
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", "Receipt to JSON."}});
  for (int i = 0; i < turns; ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", i % 2 ? "{\"total\":1}" : "TOTAL 1.00"}});
  return nlohmann::json{{"messages", messages}}.dump();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("corvane-check-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string row =
      R"({"messages":[{"role":"user","content":"TOTAL 1.00"},{"role":"assistant","content":"{\"total\":1}"}]})";
  struct Input {
    std::string name;
    std::string line;
    size_t bytes;
  };
  // The {} files vary the row count and the last three the turns of a single row, so growth along
  // either can be read down the table.
  const std::vector<Input> inputs = {
      {"1.5 MB of {} lines", "{}", 1'500'000},  {"6 MB of {} lines", "{}", 6'000'000},
      {"10 MB of {} lines", "{}", 10'000'000},  {"10 MB of short rows", row, 10'000'000},
      {"one row of 400 turns", manyTurns(400), 1}, {"one row of 4000 turns", manyTurns(4000), 1},
      {"one row of 10000 turns", manyTurns(10000), 1},
  };
  std::printf("%-26s %10s %10s %12s %12s %10s\n", "input", "MB in", "validate s", "validate MB", "printed KB",
              "prepare MB");
  for (const auto& in : inputs) {
    const fs::path data = dir / "data.jsonl";
    writeLines(data, in.line, in.bytes);
    // Taken from the file itself, as the single-row inputs ask for just 1 byte.
    const double mbIn = double(fs::file_size(data)) / 1e6;
    Outcome v = runChild({CORVANE_BENCH_TOOL, "validate", data.string(), "--seq-max", "256", "--json"}, dir / "out.json");
    // A run whose job refuses nothing before prepare reads the file.
    const fs::path job = dir / "job.toml";
    // The row limit is far above the largest input, about 3.3 million {} lines. The temporary
    // stream closes at the end of the statement, so the job is on disk before the child starts.
    std::ofstream(job) << "[job]\nname = \"bench\"\n\n[base]\nmodel = \"stories260K\"\n\n[data]\ntrain = \""
                       << data.string() << "\"\nseq_max = 256\n\n[train]\nadapted_layers = 1\nsteps = 1\n"
                       << "rank = 2\nscale = 2.0\nlr = 0.001\nmax_rows = 100000000\n";
    ::setenv("CORVANE_MLX_TRAINER", "/bin/false", 1);
    // The child inherits the trainer variable set just above, which names a program that exits at
    // once with failure. Only this run's peak memory goes into the table.
    Outcome p = runChild({CORVANE_BENCH_TOOL, "run", job.string(), "--out", (dir / "run").string(), "--json", "--force"},
                         dir / "run.out");
    std::printf("%-26s %10.1f %10.2f %12.1f %12.1f %10.1f\n", in.name.c_str(), mbIn, v.seconds, v.peakMB,
                double(v.printed) / 1024.0, p.peakMB);
  }
  // With an error code a failed cleanup does not throw after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
