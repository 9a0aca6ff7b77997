/*
 * Turns a stream of bytes into run events. LineSplitter gathers chunks until a line feed completes
 * a line, and RunEvent::decode reads one such line as a JSON object. Call push for every chunk and
 * finish once at the end of the stream, so that a last line without a line feed is not lost.
 * Decoding reports a line it cannot use as nullopt instead of throwing, so one bad line need not
 * stop the stream.
 */
#include "engine/RunEvent.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace engine {
namespace {

using nlohmann::json;

// Thrown by the typed readers below and caught in decode, so it does not leave this file.
struct WrongKind {};

// Absent and null both mean "no value"; anything else must have the right kind.
const json* present(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const json& object, const char* key) {
  const json* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw WrongKind{};
  return value->get<std::string>();
}

std::optional<double> number(const json& object, const char* key) {
  const json* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw WrongKind{};
  return value->get<double>();
}

std::optional<int64_t> integer(const json& object, const char* key) {
  const json* value = present(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw WrongKind{};
    return static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    // A whole number written with a fraction part (5.0) is still an integer.
    double d = value->get<double>();
    // The range test comes first because converting a double outside int64_t is undefined; both
    // bounds lie just inside its limits. 5.0 gives 5, while 5.5 and 1e19 are refused.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  throw WrongKind{};
}

}  // namespace

// Only "event" is required. The other fields stay empty when absent or null, but one of the wrong
// kind discards the whole event, and unknown keys are ignored.
std::optional<RunEvent> RunEvent::decode(std::string_view line) {
  json object = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;  // also a parse failure (discarded)
  try {
    RunEvent e;
    auto event = text(object, "event");
    if (!event) return std::nullopt;
    e.event = *event;
    e.ts = number(object, "ts");
    e.job = text(object, "job");
    e.runDir = text(object, "run_dir");
    e.adapter = text(object, "adapter");
    e.package = text(object, "package");
    e.status = text(object, "status");
    e.error = text(object, "error");
    e.stage = text(object, "stage");
    e.detail = text(object, "detail");
    e.level = text(object, "level");
    e.message = text(object, "message");
    e.step = integer(object, "step");
    e.total = integer(object, "total");
    e.loss = number(object, "loss");
    e.ema = number(object, "ema");
    e.seq = integer(object, "seq");
    e.itPerSec = number(object, "it_per_sec");
    e.rssMB = number(object, "rss_mb");
    return e;
  } catch (const WrongKind&) {
    return std::nullopt;
  }
}

// Pushing "ab\ncd" returns "ab" and keeps "cd"; pushing "e\n" next returns "cde". Empty lines are
// returned as well.
std::vector<std::string> LineSplitter::push(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', start)) {
    lines.emplace_back(pending_, start, lf - start);
    start = lf + 1;
  }
  // Erases all returned lines in one go, leaving only the unfinished tail.
  pending_.erase(0, start);
  return lines;
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= pending_.size()) {
    size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) lf = pending_.size();
    // Unlike push, this skips empty pieces, so a stream that ended with a line feed adds no extra
    // line.
    if (lf > start) lines.emplace_back(pending_, start, lf - start);
    start = lf + 1;
  }
  pending_.clear();
  return lines;
}

}  // namespace engine
