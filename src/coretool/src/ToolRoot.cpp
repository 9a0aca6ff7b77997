/*
 * Works out where the tool's resources, model folders and helper programs are. ToolRoot::find
 * settles the executable, then the root, then the model folders, because later steps read what
 * earlier ones stored; the trainer and package checker paths are derived from that result on
 * request. An environment variable set to an empty string counts as unset.
 */
#include "coretool/ToolRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace coretool {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool looksLikeRoot(const fs::path& p) {
  std::error_code ec;
  for (const char* entry : {"models", "examples", "data"})
    if (fs::is_directory(p / entry, ec)) return true;
  return false;
}

// Resolves links in the part of the path that exists, so a missing tail is no error; if resolving
// fails, the path is only tidied as text.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  auto n = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : n;
}

bool isExecutable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path expandHome(const std::string& path) {
  // "~/x" loses two characters, since a remaining "/x" would be absolute and replace HOME when
  // joined. "~user" is left as it stands.
  if (path == "~" || path.rfind("~/", 0) == 0) return fs::path(env("HOME")) / path.substr(path.size() > 1 ? 2 : 1);
  return path;
}

ToolRoot ToolRoot::find(const char* argv0) {
  ToolRoot t;
  std::error_code ec;
  t.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) t.executable = fs::absolute(argv0 ? argv0 : "corvane", ec);

  if (auto root = env("CORVANE_ROOT"); !root.empty()) {
    t.root = normal(fs::absolute(expandHome(root), ec));
  } else {
    std::vector<fs::path> candidates;
    // Started as <resources>/bin/corvane through the build tree's bin link:
    // the path as given names the resources folder, the resolved one does not.
    if (argv0 && std::string(argv0).find('/') != std::string::npos)
      candidates.push_back(fs::absolute(argv0, ec).parent_path().parent_path().lexically_normal());
    candidates.push_back(t.executable.parent_path().parent_path());
    // For /opt/a/bin/corvane the candidates are /opt/a, then /opt/a/share/corvane.
    candidates.push_back(t.executable.parent_path().parent_path() / "share" / "corvane");
    for (const auto& c : candidates)
      if (looksLikeRoot(c)) {
        t.root = normal(c);
        break;
      }
    // With no match the last candidate is used, so later paths still have a base.
    if (t.root.empty()) t.root = normal(candidates.back());
  }

  if (auto models = env("CORVANE_MODELS_DIR"); !models.empty())
    t.modelsDirs.push_back(normal(fs::absolute(expandHome(models), ec)));
  fs::path shipped = t.root / "models";
  // Equal text settles it first; equivalent() also catches one folder reached by two paths, so it
  // is not listed twice.
  bool same = !t.modelsDirs.empty() &&
              (t.modelsDirs.front() == normal(shipped) || fs::equivalent(t.modelsDirs.front(), shipped, ec));
  if (!same) t.modelsDirs.push_back(shipped);
  return t;
}

namespace {
fs::path besideOrInRoot(const ToolRoot& t, const char* program) {
  fs::path beside = t.executable.parent_path() / program;
  return isExecutable(beside) ? beside : t.root / "bin" / program;
}
}  // namespace

fs::path ToolRoot::trainer() const {
  if (auto p = env("CORVANE_MLX_TRAINER"); !p.empty()) return expandHome(p);
  return besideOrInRoot(*this, "corvane-mlx-trainer");
}

fs::path ToolRoot::packageChecker() const { return besideOrInRoot(*this, "corvane-package-check"); }

}  // namespace coretool
