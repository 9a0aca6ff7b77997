/*
 * Reports a run's progress on standard output, either as one JSON object per line or as plain text
 * for a person. The EventSink methods each build an ordered JSON event together with its human
 * wording and hand both to emit, which keeps one of them according to the mode set at
 * construction. emit finishes the line and passes it to writeAll, which writes straight to the
 * file descriptor, so no stream buffer holds an event back.
 */
#include "coretool/Events.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/Utf8.h"

namespace coretool {
using nlohmann::ordered_json;

void say(std::ostream& out, const std::string& text) { out << base::utf8::oneLine(text) << "\n"; }

// write may accept only part of the text, so the loop advances by what was taken. An interrupted
// call is retried; any other error drops the rest without telling the caller.
void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

// to_chars ignores the locale, so the decimal separator is always a point: fixed(0.5, 4) gives
// "0.5000". A result longer than the 64-byte buffer comes back as "nan".
std::string fixed(double value, int decimals) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

EventSink::EventSink(bool json, std::string job) : json_(json), job_(std::move(job)) {}

// The event must carry an "event" key. It is put first, followed by the time in seconds and the
// job, and the remaining keys keep their order.
void EventSink::emit(ordered_json event, const std::string& human) {
  std::string line;
  if (json_) {
    double ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ordered_json full;
    full["event"] = event["event"];
    full["ts"] = ts;
    full["job"] = job_;
    for (auto& [key, value] : event.items())
      if (key != "event") full[key] = value;
    // Invalid UTF-8 from a trainer line is replaced rather than aborting the run.
    line = full.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    // Every text a person reads here stays on its line: a note, a reason or
    // a record holding line breaks or terminal escapes cannot print lines
    // that no stage wrote.
    line = base::utf8::oneLine(human);
  }
  line += '\n';
  writeAll(STDOUT_FILENO, line);
}

void EventSink::runStart(const std::string& runDir) {
  emit({{"event", "run_start"}, {"run_dir", runDir}}, "corvane: job " + job_ + " → " + runDir);
}

void EventSink::stageStart(const std::string& stage, const std::string& message) {
  emit({{"event", "stage_start"}, {"stage", stage}, {"message", message}}, "[" + stage + "] " + message + " …");
}

// With status "ok", detail "a" and message "b" the text reads "[stage] ok: a (b)"; with "skip" it
// reads "[stage] b: a".
void EventSink::stageEnd(const std::string& stage, const std::string& status, const std::string& detail,
                         const std::string& message) {
  ordered_json e = {{"event", "stage_end"}, {"stage", stage}, {"status", status}};
  if (!detail.empty()) e["detail"] = detail;
  if (!message.empty()) e["message"] = message;
  // A reuse's message says what was checked before the result was reused.
  std::string human =
      "[" + stage + "] " + (status == "skip" ? (message.empty() ? std::string("unchanged, reused") : message) : status);
  if (!detail.empty()) human += ": " + detail;
  if (!message.empty() && status != "skip") human += " (" + message + ")";
  emit(std::move(e), human);
}

void EventSink::stageFailed(const std::string& stage, const std::string& reason) {
  emit({{"event", "stage_fail"}, {"stage", stage}, {"message", reason}}, "[" + stage + "] FAILED: " + reason);
  // JSON readers also get a stage_end to close the stage. Text mode must skip it, since its empty
  // wording would print a blank line.
  if (json_) emit({{"event", "stage_end"}, {"stage", stage}, {"status", "error"}, {"error", reason}}, {});
}

// Steps count from zero in the JSON but from one in the text: step 0 of 100 shows as "1/100".
void EventSink::trainStep(const TrainStep& s) {
  ordered_json e = {{"event", "train_step"}, {"stage", "train"}, {"step", s.step},  {"total", s.total},
                    {"loss", s.loss},        {"ema", s.ema},       {"seq", s.seq},    {"it_per_sec", s.itPerSec},
                    {"rss_mb", s.rssMB}};
  emit(std::move(e), "  step " + std::to_string(s.step + 1) + "/" + std::to_string(s.total) + "  loss " +
                         fixed(s.loss, 4) + "  ema " + fixed(s.ema, 4) + "  " + fixed(s.itPerSec, 2) + " it/s");
}

void EventSink::note(const std::string& message, const std::string& stage, bool warn) {
  ordered_json e = {{"event", "note"}, {"message", message}};
  if (!stage.empty()) e["stage"] = stage;
  if (warn) e["level"] = "warn";
  emit(std::move(e), std::string(warn ? "  warning: " : "  ") + message);
}

void EventSink::runEnd(const std::string& adapter, const std::optional<std::string>& package,
                       const std::string& runDir) {
  ordered_json e = {{"event", "run_end"}, {"adapter", adapter}};
  if (package) e["package"] = *package;
  e["run_dir"] = runDir;
  emit(std::move(e), "done: adapter " + adapter + (package ? ", package " + *package : std::string()));
}

// Shares the "run_end" event with runEnd; the "error" key tells a failure from a success.
void EventSink::runFailed(const std::string& error, const std::string& runDir) {
  emit({{"event", "run_end"}, {"error", error}, {"run_dir", runDir}}, "failed: " + error);
}

}  // namespace coretool
