// A small program the kernel library tests start from copied or linked
// locations: prints where it thinks it runs, what the search finds and what
// loading gives, one "key: value" line each.
#include <cstdio>
#include <filesystem>

#include "lm/KernelLibrary.h"

int main() {
  namespace k = lm::kernels;
  const auto executable = k::runningExecutable();
  const auto found = k::locate(k::searchPaths(executable, std::filesystem::current_path()));
  std::printf("executable: %s\n", executable.c_str());
  std::printf("found: %s\n", found ? found->c_str() : "");
  try {
    k::ensureLoaded();
    std::printf("loaded: %s\n", k::loadedPath()->c_str());
  } catch (const k::KernelLibraryError& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  return 0;
}
