#pragma once
// Memory headroom: the share of memory still available, in percent (lower is
// worse), for the application's watchdog; the bytes available, for a program
// about to read a model; and the free swap.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace base {

struct MemoryReading {
  std::optional<int> level;          // percent of memory available; absent when unreadable
  std::optional<double> swapFreeMB;  // MB of 1,048,576 bytes; absent when unreadable
  std::optional<uint64_t> availableBytes;  // under the same tightest limit as `level`; absent when unreadable
  bool operator==(const MemoryReading&) const = default;
};

struct MemoryStatusFiles {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path selfCgroup = "/proc/self/cgroup";
  std::filesystem::path cgroupMount = "/sys/fs/cgroup";
};

// MemAvailable / MemTotal, or the headroom under the tightest memory limit
// of this process's cgroup and its ancestors when that is lower (cgroup v2's
// memory.max under `cgroupMount`, cgroup v1's memory.limit_in_bytes under
// `cgroupMount`/memory); SwapFree for the swap, none on a machine without
// swap (SwapTotal 0).
MemoryReading readMemoryStatus(const MemoryStatusFiles& files = {});

// The pieces, for tests: a /proc/meminfo text, and one cgroup's files.
MemoryReading memoryFromMeminfo(std::string_view meminfo);
// Percent left under a cgroup limit: (max - current + inactive_file) / max;
// absent when `memoryMax` is "max" or unreadable. cgroup v1's
// memory.limit_in_bytes and memory.usage_in_bytes read the same way.
std::optional<int> cgroupLevel(std::string_view memoryMax, std::string_view memoryCurrent,
                               std::string_view memoryStat);

}  // namespace base
