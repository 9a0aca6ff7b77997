#include "base/MemoryStatus.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace base {
namespace fs = std::filesystem;

namespace {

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
    if (line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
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
  if (total && available && *total > 0) reading.level = static_cast<int>(*available * 100 / *total);
  reading.availableBytes = available;
  // A machine without swap has no swap reading; its SwapFree of 0 is not
  // swap that ran out.
  if (field(meminfo, "SwapTotal") == uint64_t{0}) return reading;
  if (auto swap = field(meminfo, "SwapFree")) reading.swapFreeMB = static_cast<double>(*swap) / 1048576.0;
  return reading;
}

namespace {

struct Headroom {
  uint64_t bytes, limit;
};

// The bytes left under one group's limit; none without a limit.
std::optional<Headroom> groupHeadroom(std::string_view memoryMax, std::string_view memoryCurrent,
                                      std::string_view memoryStat) {
  auto limit = number(memoryMax);  // "max" means no limit
  auto current = number(memoryCurrent);
  if (!limit || !current || *limit == 0) return std::nullopt;
  // Page cache counts in memory.current but is given back under pressure.
  uint64_t reclaimable = field(memoryStat, "inactive_file").value_or(0);
  uint64_t used = *current > reclaimable ? *current - reclaimable : 0;
  return Headroom{used >= *limit ? 0 : *limit - used, *limit};
}

int percentOf(const Headroom& headroom) {
  // cgroup v1 writes "no limit" as a number near 2^63: the product needs
  // more than 64 bits.
  return static_cast<int>(static_cast<unsigned __int128>(headroom.bytes) * 100 / headroom.limit);
}

}  // namespace

std::optional<int> cgroupLevel(std::string_view memoryMax, std::string_view memoryCurrent,
                               std::string_view memoryStat) {
  auto headroom = groupHeadroom(memoryMax, memoryCurrent, memoryStat);
  if (!headroom) return std::nullopt;
  return percentOf(*headroom);
}

namespace {

// The headroom under the tightest limit of `relative` and the groups above
// it, each group a folder under `mount` holding `limitFile` and `usageFile`:
// the lowest share into `reading.level`, the fewest bytes into
// `reading.availableBytes`.
void tightestGroup(const fs::path& mount, fs::path relative, const char* limitFile, const char* usageFile,
                   MemoryReading& reading) {
  for (;;) {
    fs::path group = relative.empty() ? mount : mount / relative;
    auto max = slurp(group / limitFile);
    auto current = slurp(group / usageFile);
    if (max && current) {
      if (auto found = groupHeadroom(*max, *current, slurp(group / "memory.stat").value_or(""))) {
        const int level = percentOf(*found);
        if (!reading.level || level < *reading.level) reading.level = level;
        if (!reading.availableBytes || found->bytes < *reading.availableBytes) reading.availableBytes = found->bytes;
      }
    }
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
}

fs::path groupPath(std::string_view line) { return fs::path(std::string(trim(line))).relative_path(); }

}  // namespace

MemoryReading readMemoryStatus(const MemoryStatusFiles& files) {
  MemoryReading reading;
  if (auto meminfo = slurp(files.meminfo)) reading = memoryFromMeminfo(*meminfo);

  // Each line of /proc/self/cgroup is "<id>:<controllers>:<path>". cgroup v2
  // has the one "0::<path>" line; cgroup v1 names the memory controller on
  // its own line and mounts it apart. A limit on the group or on any group
  // above it applies.
  auto groups = slurp(files.selfCgroup);
  if (!groups) return reading;
  std::string_view text = *groups;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    fs::path relative = groupPath(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      tightestGroup(files.cgroupMount, relative, "memory.max", "memory.current", reading);
      continue;
    }
    bool memory = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") memory = true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    if (memory)
      tightestGroup(files.cgroupMount / "memory", relative, "memory.limit_in_bytes", "memory.usage_in_bytes",
                    reading);
  }
  return reading;
}

}  // namespace base
