/*
 * Works out how much memory is left to this process, as a percentage, and how much swap is free.
 * The system-wide figures from meminfo come first; then the process's cgroup and the groups above
 * it are visited, and a tighter limit there lowers the level. Text that cannot be read or parsed
 * yields no value, so the reading keeps what the other sources gave.
 */
#include "engine/MemoryStatus.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace engine {
namespace fs = std::filesystem;

namespace {

// Streams to the end without asking for a size, since files under /proc report a size of zero. An
// empty file gives an empty string, not nullopt.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> number(std::string_view s) {
  s = trim(s);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole trimmed text must be digits: "1024\n" gives 1024, while "max", "12x", an empty text
  // and a number too large for 64 bits give nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "Key:   123 kB" lines of /proc/meminfo and "key 123" lines of memory.stat.
std::optional<uint64_t> field(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    // The length test also guarantees that rest holds at least one character, which the front()
    // calls below need.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    // Without this test a key would also match a longer name that begins with it.
    if (rest.front() != ':' && rest.front() != ' ') continue;
    if (rest.front() == ':') rest.remove_prefix(1);
    rest = trim(rest);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") {
      auto kb = number(rest.substr(0, rest.size() - 2));
      if (kb) return *kb * 1024;
      return std::nullopt;
    }
    return number(rest);
  }
  return std::nullopt;
}

}  // namespace

MemoryReading memoryFromMeminfo(std::string_view meminfo) {
  MemoryReading reading;
  auto total = field(meminfo, "MemTotal");
  auto available = field(meminfo, "MemAvailable");
  // Multiplies before dividing, as integer division would otherwise give 0 for a partly used
  // machine: 4 GiB available of 16 GiB gives 25.
  if (total && available && *total > 0) reading.level = static_cast<int>(*available * 100 / *total);
  if (auto swap = field(meminfo, "SwapFree")) reading.swapFreeMB = static_cast<double>(*swap) / 1048576.0;
  return reading;
}

std::optional<int> cgroupLevel(std::string_view memoryMax, std::string_view memoryCurrent,
                               std::string_view memoryStat) {
  auto limit = number(memoryMax);  // "max" means no limit
  auto current = number(memoryCurrent);
  if (!limit || !current || *limit == 0) return std::nullopt;
  // Page cache counts in memory.current but is given back under pressure.
  uint64_t reclaimable = field(memoryStat, "inactive_file").value_or(0);
  // Guards the unsigned subtraction, which would wrap to a huge number. With limit 1000, current
  // 900 and inactive_file 300, 600 is used and the level is 40.
  uint64_t used = *current > reclaimable ? *current - reclaimable : 0;
  if (used >= *limit) return 0;
  return static_cast<int>((*limit - used) * 100 / *limit);
}

MemoryReading readMemoryStatus(const MemoryStatusFiles& files) {
  MemoryReading reading;
  if (auto meminfo = slurp(files.meminfo)) reading = memoryFromMeminfo(*meminfo);

  // cgroup v2: the "0::<path>" line names this process's group; a limit on it
  // or on any group above it applies.
  auto groups = slurp(files.selfCgroup);
  if (!groups) return reading;
  std::string_view text = *groups;
  size_t at = text.find("0::");
  // The match must begin a line; testing at against 0 first keeps text[at - 1] inside the text.
  if (at != 0 && (at == std::string_view::npos || text[at - 1] != '\n')) return reading;
  std::string_view rest = text.substr(at + 3);
  // The leading slash has to go, because joining an absolute path would replace the mount folder.
  // The path "/" becomes empty and means the mount itself.
  fs::path relative = fs::path(std::string(trim(rest.substr(0, rest.find('\n'))))).relative_path();
  // Climbs one parent per turn, for example "a/b", "a", then the empty path, which is handled
  // before the loop ends. Groups lacking either file are passed over.
  for (;;) {
    fs::path group = relative.empty() ? files.cgroupMount : files.cgroupMount / relative;
    auto max = slurp(group / "memory.max");
    auto current = slurp(group / "memory.current");
    if (max && current) {
      auto level = cgroupLevel(*max, *current, slurp(group / "memory.stat").value_or(""));
      if (level && (!reading.level || *level < *reading.level)) reading.level = level;
    }
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return reading;
}

}  // namespace engine
