#include "ExportStaging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <random>
#include <string>

#include "base/Files.h"
#include "engine/Workspace.h"

namespace engine {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One note a copy, held locked while the copy runs: a note nobody holds is
// one whose copy has ended, however it ended.
fs::path notesFolder() { return Workspace::root() / "saving"; }

std::string randomSuffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += letters[pick(device)];
  return suffix;
}

}  // namespace

ExportStaging::ExportStaging(const fs::path& destination) {
  const std::string prefix = "." + destination.filename().string() + ".saving-";
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    path_ = destination.parent_path() / (prefix + randomSuffix());
    error = ::mkdir(path_.c_str(), 0777) == 0 ? 0 : errno;
  }
  if (error != 0) {
    path_.clear();
    throw fs::filesystem_error("could not create the package folder", destination,
                               std::error_code(error, std::generic_category()));
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  // Without a note (a workspace that cannot be written) the copy still runs;
  // only a kill would then leave its folder behind.
  std::error_code ec;
  fs::create_directories(notesFolder(), ec);
  note_ = notesFolder() / (path_.filename().string().substr(1) + "-" + std::to_string(::getpid()) + ".json");
  noteFd_ = ::open(note_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (noteFd_ < 0) {
    note_.clear();
    return;
  }
  ::flock(noteFd_, LOCK_EX);
  noted_ = json{{"folder", path_.string()}, {"device", uint64_t(st.st_dev)}, {"inode", uint64_t(st.st_ino)}}.dump();
  writeNote(noted_);
}

void ExportStaging::writeNote(const std::string& record) {
  if (noteFd_ < 0) return;
  const std::string text = record + "\n";
  if (::ftruncate(noteFd_, 0) != 0 || ::pwrite(noteFd_, text.data(), text.size(), 0) != ssize_t(text.size()))
    ::ftruncate(noteFd_, 0);
}

int ExportStaging::claim(const fs::path& destination) {
  json record = json::parse(noted_, nullptr, false);
  if (record.is_object()) {
    record["claim"] = destination.string();
    writeNote(record.dump());
  }
  return ::mkdir(destination.c_str(), 0);
}

ExportStaging::~ExportStaging() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  if (!note_.empty()) ::unlink(note_.c_str());
  if (noteFd_ >= 0) ::close(noteFd_);
}

void ExportStaging::placed() { path_.clear(); }

void ExportStaging::clearUnfinished() {
  std::error_code ec;
  for (auto it = fs::directory_iterator(notesFolder(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path note = it->path();
    if (note.extension() != ".json") continue;
    const int fd = ::open(note.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its copy is still running
      ::close(fd);
      continue;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    const json record = json::parse(text, nullptr, false);
    if (record.is_object() && record.value("folder", json()).is_string() &&
        record.value("device", json()).is_number_unsigned() && record.value("inode", json()).is_number_unsigned()) {
      const fs::path folder = record["folder"].get<std::string>();
      struct stat st {};
      // Only the very folder the copy made: a folder of the user's that has
      // since taken its name is another one.
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          uint64_t(st.st_dev) == record["device"].get<uint64_t>() &&
          uint64_t(st.st_ino) == record["inode"].get<uint64_t>())
        fs::remove_all(folder, ec);
      // The empty folder a rename without flags was to replace: one without
      // permissions, as the copy makes it, and nothing in it.
      if (record.value("claim", json()).is_string()) {
        const fs::path claimed = record["claim"].get<std::string>();
        if (::lstat(claimed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0)
          ::rmdir(claimed.c_str());
      }
    }
    ::unlink(note.c_str());
    ::close(fd);
    ec.clear();
  }
}

}  // namespace engine
