/*
 * Finds mlx.metallib on disk and builds the message shown when it is absent. The candidate list
 * and the test for a hit both come from lm::kernels, so the places named in the message are the
 * places that were searched. A missing file is reported through the return value: an empty
 * optional from the lookups, a filled one from missingMessage.
 */
#include "training/MetallibPreflight.h"

#include "lm/KernelLibrary.h"

namespace training::MetallibPreflight {
namespace fs = std::filesystem;

std::vector<fs::path> searchPaths(const fs::path& executable, const fs::path& workingDirectory) {
  return lm::kernels::searchPaths(executable, workingDirectory);
}

std::optional<fs::path> locate(const std::vector<fs::path>& candidates) {
  return lm::kernels::locate(candidates);
}

// Asks lm::kernels first and uses argv0 only when that throws or gives an empty path. With neither
// available the result is an empty path.
fs::path runningExecutable(const char* argv0) {
  try {
    fs::path executable = lm::kernels::runningExecutable();
    if (!executable.empty()) return executable;
  } catch (const std::exception&) {
    // Fall back to the invocation path below.
  }
  if (argv0 == nullptr || *argv0 == '\0') return {};
  std::error_code ec;
  fs::path invoked = fs::absolute(argv0, ec);
  fs::path resolved = fs::weakly_canonical(invoked, ec);
  return ec ? invoked : resolved;
}

std::optional<fs::path> found(const fs::path& executable, const fs::path& workingDirectory) {
  return locate(searchPaths(executable, workingDirectory));
}

std::optional<std::string> missingMessage(const fs::path& executable, const fs::path& workingDirectory) {
  auto candidates = searchPaths(executable, workingDirectory);
  // No message means the file was found.
  if (locate(candidates)) return std::nullopt;
  std::string text =
      "error: mlx.metallib is missing — MLX cannot run a single kernel without it, and this trainer would have "
      "failed minutes into your run instead of now.\nLooked for it here, in the order MLX looks:\n";
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The separator goes before each entry but the first, since the text after the list opens with
    // its own newline.
    if (i > 0) text += "\n";
    text += "  " + candidates[i].string();
  }
  text +=
      "\nA full build of Corvane compiles that file into build/bin beside the programs, while building the "
      "trainer target on its own does not produce it. Build the trainer the way the app ships it:\n"
      "  scripts/setup\n"
      "Or copy the file from a full build beside this executable, into " +
      executable.parent_path().string() + ":\n" + "  cp build/bin/mlx.metallib " +
      executable.parent_path().string() + "/";
  return text;
}

}  // namespace training::MetallibPreflight
