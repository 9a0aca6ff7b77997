#pragma once
// The run's event stream on standard output: one JSON object per line with
// --json, else short lines for a person; every line is written whole and at
// once, so a reader of the pipe sees it the moment it is produced.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace coretool {

struct TrainStep {
  int64_t step = 0;  // as the trainer reports it, counted from 0
  int64_t total = 0;
  double loss = 0, ema = 0;
  int64_t seq = 0;
  double itPerSec = 0, rssMB = 0;
};

class EventSink {
 public:
  EventSink(bool json, std::string job);
  void runStart(const std::string& runDir);
  void stageStart(const std::string& stage, const std::string& message);
  void stageEnd(const std::string& stage, const std::string& status, const std::string& detail,
                const std::string& message = {});
  // A failed stage: "stage_fail" with the reason, then "stage_end" with
  // status "error", so both the run and the export readers see it.
  void stageFailed(const std::string& stage, const std::string& reason);
  void trainStep(const TrainStep& s);
  void note(const std::string& message, const std::string& stage = {}, bool warn = false);
  void runEnd(const std::string& adapter, const std::optional<std::string>& package, const std::string& runDir);
  void runFailed(const std::string& error, const std::string& runDir);

 private:
  void emit(nlohmann::ordered_json event, const std::string& human);
  bool json_;
  std::string job_;
};

// Writes the whole text to a file descriptor, retrying short writes; a reader
// that went away is not an error of the run.
void writeAll(int fd, const std::string& text);
// Writes a line for a person's terminal: the text on one line with its
// control, bidi and other misleading characters escaped. Every line the tool
// prints for a person goes through it; --json output keeps JSON's escapes.
void say(std::ostream& out, const std::string& text);
// Fixed-point text independent of the locale.
std::string fixed(double value, int decimals);

}  // namespace coretool
