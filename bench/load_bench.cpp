// Loading the 135M-shape model: seconds from the call to a model that can
// answer, the resident memory after the load and the peak over the load and
// a short greedy decode, for the float32 and the bfloat16 folder. Each
// measurement runs in a fresh child process, so the peak is its own; the
// file is in the page cache after the first (untimed) load.
//
//   load_bench [--reps N] [--tokens N]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchModel.h"
#include "BenchSupport.h"
#include "BusyLoad.h"
#include "lm/KernelLibrary.h"

namespace {

struct Figures {
  double loadSeconds = 0, afterLoadMb = 0, peakMb = 0, firstTokenSeconds = 0;
};

Figures measureOnce(const std::filesystem::path& folder, int tokens) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    Figures f;
    lm::configureThreads();
    lm::kernels::ensureLoaded();
    resetPeakRss();
    const auto start = Clock::now();
    auto model = lm::LanguageModel::load(folder);
    f.loadSeconds = seconds(start);
    f.afterLoadMb = residentBytes() / 1e6;
    lm::GenerateParameters parameters;
    parameters.maxTokens = tokens;
    NoEndOfSequence noEos;
    noEos.eos = model->config().eosTokenIds;
    const auto generated = model->generate(std::vector<int32_t>{1, 2, 3, 4}, parameters, {}, &noEos);
    f.firstTokenSeconds = generated.promptSeconds;
    f.peakMb = peakRssBytes() / 1e6;
    (void)!::write(pipeFds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Figures f;
  const bool got = ::read(pipeFds[0], &f, sizeof f) == ssize_t(sizeof f);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a measuring child failed");
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5, tokens = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--tokens")) tokens = std::max(1, std::atoi(argv[i + 1]));
  }
  for (const char* dtype : {"f32", "bf16"}) {
    const auto folder = generatedBenchModel(dtype);
    measureOnce(folder, tokens);  // the file into the page cache
    std::vector<double> load, after, peak, first;
    for (int r = 0; r < reps; ++r) {
      const Figures f = measureOnce(folder, tokens);
      load.push_back(f.loadSeconds);
      after.push_back(f.afterLoadMb);
      peak.push_back(f.peakMb);
      first.push_back(f.firstTokenSeconds);
    }
    std::printf("%-4s %s: load %.3f s, RSS after load %.0f MB, peak over load and %d tokens %.0f MB, "
                "prompt pass %.3f s (medians of %d; %s)\n",
                dtype, folder.filename().c_str(), median(load), median(after), tokens, median(peak), median(first),
                reps, loadAverage().c_str());
  }
  return 0;
}
