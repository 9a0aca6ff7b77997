// corvane-mlx-trainer: trains a LoRA adapter from a training configuration, or
// scores held-out loss, after checking that the kernel library is there.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorText.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"
#include "training/HeldOutLossScorer.h"
#include "training/MetallibPreflight.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"

namespace {

// Thrown as an exception in dispatch, so it reaches the user through the same path as other
// errors, with exit status 1.
constexpr const char* kUsage =
    "usage: corvane-mlx-trainer <training-config.json>\n"
    "       corvane-mlx-trainer score <held-out-loss-config.json>";

// Text and newline go out in one call, and fwrite takes percent signs in a message as they are.
void writeError(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Returns the process's exit status. --version is answered before the search for the kernel
// library, so it works without one.
int dispatch(const std::vector<std::string_view>& arguments, const char* argv0) {
  namespace fs = std::filesystem;
  using namespace training;
  if (!arguments.empty() && arguments[0] == "--version") {
    std::fputs("corvane-mlx-trainer 1\n", stdout);
    return 0;
  }
  // Just noted here and acted on after the load below, so a library that is found but fails to
  // load ends in an error, not a printed path.
  bool checkOnly = !arguments.empty() && arguments[0] == "--check-metallib";

  // Before the arguments are looked at: a machine without the kernel library
  // hears about that first, whatever it asked for.
  fs::path executable = MetallibPreflight::runningExecutable(argv0);
  // This runs outside the try block; with the error code, an unreadable working directory gives an
  // empty path instead of an exception.
  std::error_code ec;
  fs::path workingDirectory = fs::current_path(ec);
  if (auto missing = MetallibPreflight::missingMessage(executable, workingDirectory)) {
    writeError(*missing);
    return 1;
  }
  try {
    if (auto library = MetallibPreflight::found(executable, workingDirectory)) lm::kernels::load(*library);

    if (checkOnly) {
      auto library = MetallibPreflight::locate(MetallibPreflight::searchPaths(executable, workingDirectory));
      std::string line = "mlx.metallib: " + (library ? library->string() : std::string()) + "\n";
      std::fputs(line.c_str(), stdout);
      return 0;
    }
    // A single argument that is not one of the flags above is taken as a configuration path, even
    // the bare word "score". Threads are set before the run starts.
    if (arguments.size() == 1) {
      lm::configureThreads();
      NativeTrainer::run(fs::path(arguments[0]));
    } else if (arguments.size() == 2 && arguments[0] == "score") {
      lm::configureThreads();
      HeldOutLossScorer::run(fs::path(arguments[1]));
    } else {
      throw NativeTrainerError::usage(kUsage);
    }
  } catch (const std::exception& e) {
    writeError("error: " + base::errorText(e));
    return 1;
  } catch (...) {
    // Catches what does not derive from std::exception, which would otherwise end the process
    // without a message.
    writeError("error: the trainer failed for an unknown reason");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lasts as long as the process, so nothing is copied.
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  int status = dispatch(arguments, argc > 0 ? argv[0] : nullptr);
  std::fflush(stdout);
  return status;
}
