#pragma once
// One line of the core tool's run output, and the byte-level line splitter
// that turns the run's standard output into such lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct RunEvent {
  std::string event;
  std::optional<double> ts;
  std::optional<std::string> job;
  std::optional<std::string> runDir;    // "run_dir"
  std::optional<std::string> adapter;
  std::optional<std::string> package;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> stage;
  std::optional<std::string> detail;
  std::optional<std::string> level;
  std::optional<std::string> message;
  std::optional<int64_t> step;
  std::optional<int64_t> total;
  std::optional<double> loss;
  std::optional<double> ema;
  std::optional<int64_t> seq;
  std::optional<double> itPerSec;       // "it_per_sec"
  std::optional<double> rssMB;          // "rss_mb"

  // A line (without its line feed) that is a JSON object with a text
  // `event`; any key of the wrong JSON kind rejects the whole line.
  static std::optional<RunEvent> decode(std::string_view line);
};

// Splits a byte stream at line feeds. Bytes are kept until their line is
// complete, so a multi-byte character split across two reads stays whole.
class LineSplitter {
 public:
  // Appends bytes and returns the lines they completed, without line feeds.
  std::vector<std::string> push(std::string_view bytes);
  // The rest after the stream ended: the pieces between line feeds, empty
  // ones left out, so a last line without a line feed is not lost.
  std::vector<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace engine
