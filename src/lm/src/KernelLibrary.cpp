// Finding and loading the kernel library mlx.metallib at run time.
#include "lm/KernelLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

#include "KernelLibraryTable.h"

namespace fs = std::filesystem;

namespace lm::kernels {
namespace {

// The third place is a resource bundle of the array library. Ours is built
// differently, so the bundle carries our own name; the file inside it keeps
// the fixed name default.metallib, as does the fourth place.
constexpr const char* kBundleName = "corvane-kernels.bundle";

struct LoadedLibrary {
  void* handle = nullptr;
  const CorvaneKernelTable* table = nullptr;
  fs::path path;
};

std::mutex loadMutex;
LoadedLibrary loaded;                              // guarded by loadMutex
std::atomic<const CorvaneKernelTable*> loadedTable{nullptr};  // set once, after `loaded`

std::string missingText(const std::vector<fs::path>& candidates) {
  std::string text = "mlx.metallib is missing; nothing can run without its kernels. Looked for it here, in order:";
  for (const auto& c : candidates) text += "\n  " + c.string();
  return text;
}

// Must hold loadMutex.
void loadLocked(const fs::path& file) {
  if (loaded.table) {
    if (loaded.path == file) return;
    throw KernelLibraryError("kernel library " + file.string() + " cannot be loaded: " +
                             loaded.path.string() + " is loaded already");
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) throw KernelLibraryError("kernel library not found: " + file.string());
  // RTLD_LOCAL keeps the library's symbols to itself; it is reached only
  // through its table, under whichever of its names it was found.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw KernelLibraryError("kernel library " + file.string() + " could not be loaded: " +
                             (why ? why : "unknown error"));
  }
  dlerror();
  auto entry = reinterpret_cast<CorvaneKernelTableFunction>(dlsym(handle, CORVANE_KERNEL_TABLE_SYMBOL));
  const CorvaneKernelTable* table = entry ? entry() : nullptr;
  std::string problem;
  if (!entry)
    problem = "it does not export " CORVANE_KERNEL_TABLE_SYMBOL " (not a Corvane kernel library)";
  else if (!table)
    problem = "its kernel table is empty";
  else if (table->abiVersion != CORVANE_KERNEL_ABI_VERSION)
    problem = "its interface version is " + std::to_string(table->abiVersion) + ", expected " +
              std::to_string(CORVANE_KERNEL_ABI_VERSION);
  else if (table->tableSize < sizeof(CorvaneKernelTable) || !table->rmsNormForward ||
           !table->rmsNormBackward || !table->rotaryForward || !table->rotaryBackward ||
           !table->linearForward || !table->attentionForward || !table->attentionBackward ||
           !table->swiGluForward || !table->swiGluBackward || !table->crossEntropyForward ||
           !table->crossEntropyBackward || !table->linearForwardBf16 ||
           !table->widenBf16 || !table->adamStep || !table->bf16DotProducts ||
           !table->bf16TimesWeightTransposed || !table->bf16TimesWeight ||
           !table->attentionStep)
    problem = "its kernel table is incomplete";
  if (!problem.empty()) {
    dlclose(handle);
    throw KernelLibraryError("kernel library " + file.string() + " cannot be used: " + problem);
  }
  loaded.handle = handle;
  loaded.table = table;
  loaded.path = file;
  loadedTable.store(table, std::memory_order_release);
}

}  // namespace

std::vector<fs::path> searchPaths(const fs::path& executable, const fs::path& workingDirectory) {
  const fs::path folder = executable.parent_path();
  return {
      folder / "mlx.metallib",
      folder / "Resources" / "mlx.metallib",
      folder / kBundleName / "Contents" / "Resources" / "default.metallib",
      workingDirectory / "default.metallib",
  };
}

std::optional<fs::path> locate(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // symlink_status: an entry that exists counts, even a dangling link.
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

fs::path runningExecutable() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) return exe;
  // No /proc: fall back on the invocation path, taken from the working folder.
  std::string argv0;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF && c != '\0';) argv0.push_back(char(c));
    std::fclose(f);
  }
  if (argv0.empty()) return {};
  fs::path resolved = fs::weakly_canonical(fs::absolute(argv0, ec), ec);
  return ec ? fs::absolute(argv0) : resolved;
}

void load(const fs::path& file) {
  std::lock_guard<std::mutex> lock(loadMutex);
  loadLocked(file);
}

void ensureLoaded() { kernelTable(); }

const CorvaneKernelTable& kernelTable() {
  if (const auto* table = loadedTable.load(std::memory_order_acquire)) return *table;
  std::lock_guard<std::mutex> lock(loadMutex);
  if (!loaded.table) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    const auto candidates = searchPaths(runningExecutable(), cwd);
    const auto found = locate(candidates);
    if (!found) throw KernelLibraryError(missingText(candidates));
    loadLocked(*found);
  }
  return *loaded.table;
}

bool isLoaded() { return loadedTable.load(std::memory_order_acquire) != nullptr; }

std::optional<fs::path> loadedPath() {
  std::lock_guard<std::mutex> lock(loadMutex);
  if (!loaded.table) return std::nullopt;
  return loaded.path;
}

}  // namespace lm::kernels
