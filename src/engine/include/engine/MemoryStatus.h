#pragma once
// The watchdog reads memory with the one reader every program shares.
#include "base/MemoryStatus.h"

namespace engine {
using base::cgroupLevel;
using base::memoryFromMeminfo;
using base::MemoryReading;
using base::MemoryStatusFiles;
using base::readMemoryStatus;
}  // namespace engine
