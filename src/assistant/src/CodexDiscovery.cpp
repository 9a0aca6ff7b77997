// Where the Codex executable and node are, the Codex home folder and the
// folder turns run in. Plain functions of the file system and environment,
// callable from any thread.
#include <pwd.h>
#include <unistd.h>

#include <QProcess>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "assistant/CodexAppServer.h"
#include "assistant/Host.h"
#include "assistant/Text.h"
#include "base/WorkspaceRoot.h"

namespace assistant {
namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back as "", so callers need only test for
// empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// HOME wins over the password database, and "/" comes last, so the result is never empty.
fs::path homeFolder() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Only "~" and a leading "~/" are expanded; "~bob/x" comes back unchanged. The slash is cut off as
// well, because joining an absolute path would replace the home folder.
fs::path expandTilde(const std::string& value) {
  if (value == "~") return homeFolder();
  if (value.rfind("~/", 0) == 0) return homeFolder() / value.substr(2);
  return value;
}

// Folders can pass the X_OK test too, hence the check for a regular file. Links are followed, and
// a failed lookup counts as false instead of throwing.
bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Empty entries are dropped: "/a::/b:" gives /a and /b.
std::vector<fs::path> searchPath(const std::string& path) {
  std::vector<fs::path> folders;
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    if (colon > start) folders.emplace_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  return folders;
}

std::optional<fs::path> onPath(const std::string& name) {
  for (const fs::path& folder : searchPath(env("PATH")))
    if (isExecutableFile(folder / name)) return folder / name;
  return std::nullopt;
}

// npm's global prefix as npm itself settles it: the environment, the user's
// .npmrc, else the prefix node was installed under.
std::optional<fs::path> npmGlobalBin() {
  // The first variable that is set wins, whether or not its folder exists.
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"})
    if (std::string prefix = env(name); !prefix.empty()) return expandTilde(prefix) / "bin";
  std::ifstream npmrc(homeFolder() / ".npmrc");
  for (std::string line; std::getline(npmrc, line);) {
    std::string entry = text::trimmed(line);
    if (entry.rfind("prefix", 0) != 0) continue;
    size_t eq = entry.find('=');
    // Only blanks may stand between the key and "=": "prefix = ~/npm" is taken, "prefix-x=/y" is
    // skipped. The 6 is the length of "prefix".
    if (eq == std::string::npos || text::trimmed(entry.substr(6, eq - 6)) != "") continue;
    if (std::string prefix = text::trimmed(entry.substr(eq + 1)); !prefix.empty()) return expandTilde(prefix) / "bin";
  }
  if (auto node = onPath("node")) {
    std::error_code ec;
    // Links are resolved first, so /usr/local/bin/node pointing to /opt/node/bin/node gives
    // /opt/node/bin.
    fs::path real = fs::canonical(*node, ec);
    if (!ec) return real.parent_path().parent_path() / "bin";
  }
  return std::nullopt;
}

std::optional<fs::path> runningExecutableFolder() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

// The order is the precedence, since resolveBinary takes the first entry that is executable.
// Nothing is checked here.
std::vector<fs::path> CodexAppServer::binaryCandidates() {
  fs::path home = homeFolder();
  std::vector<fs::path> candidates = {home / ".local" / "bin" / "codex", home / ".codex" / "bin" / "codex"};
  if (auto npm = npmGlobalBin()) candidates.push_back(*npm / "codex");
  candidates.emplace_back("/usr/local/bin/codex");
  candidates.emplace_back("/usr/bin/codex");
  // scripts/setup installs @openai/codex into the build tree, beside bin/.
  if (auto exeDir = runningExecutableFolder())
    candidates.push_back(exeDir->parent_path() / "npm" / "node_modules" / ".bin" / "codex");
  return candidates;
}

// Blocks the calling thread until the shell ends or the time runs out.
std::optional<fs::path> CodexAppServer::loginShellLookup(const std::string& command, double timeoutSeconds) {
  std::string shell = env("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  QProcess process;
  process.setProgram(QString::fromStdString(shell));
  process.setArguments({QStringLiteral("-lc"), QString::fromStdString(command)});
  // A login shell that reads its input would wait for ever.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start();
  // The wait for the start has no limit; the timeout covers only the run after it.
  if (!process.waitForStarted(-1)) return std::nullopt;
  // Zero or less becomes 0, because Qt takes a negative wait as no limit. 0.5 seconds gives 500
  // ms.
  int ms = timeoutSeconds > 0 ? static_cast<int>(timeoutSeconds * 1000) : 0;
  if (!process.waitForFinished(ms)) {
    process.kill();
    process.waitForFinished(1000);
    return std::nullopt;
  }
  QByteArray out = process.readAllStandardOutput();
  std::string found = text::trimmed(std::string_view(out.constData(), static_cast<size_t>(out.size())));
  // The whole trimmed output has to name one executable file, so an alias definition or extra
  // profile text counts as not found.
  if (!found.empty() && isExecutableFile(found)) return fs::path(found);
  return std::nullopt;
}

// The plain file checks come first; a shell is started only when none of them succeeds.
std::optional<fs::path> CodexAppServer::resolveBinary(double shellTimeoutSeconds) {
  for (const fs::path& candidate : binaryCandidates())
    if (isExecutableFile(candidate)) return candidate;
  return loginShellLookup("command -v codex", shellTimeoutSeconds);
}

// Gives the PATH value for the child process. A folder holding node goes at the end, so existing
// entries keep their precedence; PATH stays as it is when node is already on it or is found
// nowhere.
std::string CodexAppServer::childPath(const fs::path& binary, double shellTimeoutSeconds) {
  std::string path = env("PATH");
  if (onPath("node")) return path;
  auto withFolder = [&](const fs::path& folder) { return path.empty() ? folder.string() : path + ":" + folder.string(); };
  std::error_code ec;
  fs::path home = homeFolder();
  // npm's global bin/ (nvm and the like) keeps node beside the launcher.
  std::vector<fs::path> folders = {binary.parent_path(), fs::canonical(binary, ec).parent_path(),
                                   home / ".volta" / "bin", home / ".local" / "bin",
                                   "/usr/local/bin", "/usr/bin", "/snap/bin"};
  for (const fs::path& folder : folders)
    if (isExecutableFile(folder / "node")) return withFolder(folder);
  if (auto node = loginShellLookup("command -v node", shellTimeoutSeconds)) return withFolder(node->parent_path());
  return path;
}

// A folder chosen through the environment is returned untouched: it is neither created nor given a
// link.
fs::path CodexAppServer::preparedHome() {
  if (std::string chosen = env("CORVANE_CODEX_HOME"); !chosen.empty()) return expandTilde(chosen);
  fs::path home = expandTilde("~/.corvane/codex");
  fs::create_directories(home);
  fs::path link = home / "auth.json";
  fs::path source = expandTilde("~/.codex/auth.json");
  std::error_code ec;
  // exists() follows links: a link whose target is gone counts as absent.
  if (!fs::exists(link, ec) && fs::exists(source, ec)) {
    // A dangling link still occupies the name, and create_symlink would fail on it.
    if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
    fs::create_symlink(source, link, ec);
    // Without the link the user signs in again; no reason to refuse the start.
    if (ec) appLog("codex", "could not link " + link.string() + " to " + source.string() + ": " + ec.message());
  }
  return home;
}

// Empties the folder on each call, so it must not run while a turn is still using it. File system
// errors are thrown to the caller.
fs::path CodexAppServer::preparedTurnFolder() {
  fs::path root = base::workspaceRoot();
  fs::create_directories(root);
  fs::path folder = root / "codex-turn";
  // symlink_status does not follow links, so a link to a folder is not taken for a folder; the
  // link itself is removed and its target stays.
  auto status = fs::symlink_status(folder);
  if (fs::exists(status) && !fs::is_directory(status)) fs::remove(folder);  // a link or a file: not ours
  fs::create_directory(folder);
  // Sets mode 0700 whatever the umask or an earlier mode was.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  return folder;
}

}  // namespace assistant
