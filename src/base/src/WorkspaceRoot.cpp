#include "base/WorkspaceRoot.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace base {
namespace fs = std::filesystem;

namespace {
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}
}  // namespace

fs::path workspaceRoot() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "Corvane";
  return home() / ".local" / "share" / "Corvane";
}

}  // namespace base
