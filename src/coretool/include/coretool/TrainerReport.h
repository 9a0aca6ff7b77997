#pragma once
// The trainer's report line, "step %4d loss %.6f ema %.6f seq %d %.3f it/s RSS %.0fMB".
#include <cstdint>
#include <optional>
#include <string_view>

#include "coretool/Events.h"

namespace coretool {

// A train step from a report line (total left 0), or nothing for any other line.
std::optional<TrainStep> parseReportLine(std::string_view line);

// The rows the trainer loaded, from its line "loaded 18 usable examples
// (seq ≤ 256)", or nothing for any other line.
std::optional<int64_t> trainerLoadedRows(std::string_view line);

}  // namespace coretool
