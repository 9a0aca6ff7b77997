/*
 * Turns the scorecard of one evaluation into a flat record and keeps it as one JSON line in the
 * workspace's history file. The constructor copies the totals out of the Scorecard, toJSON writes
 * them under fixed keys, and append adds the line at the file's end. fromJSON reads the same keys
 * back, using the helpers below to refuse missing or mistyped values with a DecodingError. The two
 * directions fail differently: reading throws, while appending swallows every error.
 */
#include "inference/EvalLedger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "assistant/JsonFields.h"
#include "base/Files.h"
#include "base/WorkspaceRoot.h"

namespace inference {
namespace fs = std::filesystem;

namespace {

// Drops fractions of a second, so a time read back can differ from the one recorded. Six ints of
// at most 11 characters, six separators and the terminator need 73 bytes, which fit the buffer
// even for absurd years.
std::string isoSeconds(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

// Accepts the form isoSeconds writes: "2024-03-05T10:20:30Z" fills seven fields and consumes all
// 20 characters. An offset or a fraction puts something other than Z into `zone`, and trailing
// text makes `consumed` fall short of the size; both give nothing.
std::optional<std::chrono::system_clock::time_point> fromIsoSeconds(const std::string& text) {
  std::tm utc{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<size_t>(consumed) != text.size())
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads
  // the fields as UTC, where mktime would shift them by the local zone.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// Treats null like an absent key. The reference points into `object`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null())
    throw assistant::DecodingError(std::string("key \"") + key + "\" is missing");
  return *found;
}

// The parser stores non-negative integers as unsigned, so those above INT64_MAX are refused before
// the conversion could wrap them negative. A float such as 12.0 is refused too.
int64_t wholeNumber(const nlohmann::json& value, const std::string& key) {
  if (value.is_number_integer() &&
      (!value.is_number_unsigned() || value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)))
    return value.get<int64_t>();
  throw assistant::DecodingError("key \"" + key + "\" must be a whole number");
}

// Errors name the entry by a dotted key, such as "perField.date".
std::map<std::string, int64_t> counts(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  if (!value.is_object()) throw assistant::DecodingError(std::string("key \"") + key + "\" must be an object");
  std::map<std::string, int64_t> out;
  for (const auto& [name, count] : value.items()) out[name] = wholeNumber(count, std::string(key) + "." + name);
  return out;
}

}  // namespace

EvalRecord::EvalRecord(std::chrono::system_clock::time_point ranAt, std::string job, std::string baseModel,
                       std::string adapterPath, std::optional<int64_t> rounds, std::optional<int64_t> trainingRows,
                       std::string evalSource, bool withPrompt, const Scorecard& card)
    : ranAt(ranAt),
      job(std::move(job)),
      baseModel(std::move(baseModel)),
      adapterPath(std::move(adapterPath)),
      rounds(rounds),
      trainingRows(trainingRows),
      evalSource(std::move(evalSource)),
      evalRows(card.rows),
      withPrompt(withPrompt),
      accuracy(card.accuracy()),
      fieldsCorrect(card.fieldsCorrect()),
      fieldsTotal(card.fieldsTotal()),
      jsonValid(card.jsonValid),
      fabricated(card.fabricated),
      fabricationOpportunities(card.fabricationOpportunities),
      invalidDates(card.invalidDates) {
  // The parameter of the same name has been moved from by now, hence `this->`. A missing or
  // unreadable weight file records size 0 instead of throwing.
  std::error_code ec;
  auto size = fs::file_size(fs::path(this->adapterPath + "/adapters.safetensors"), ec);
  adapterSize = ec ? 0 : static_cast<int64_t>(size);
  for (const auto& [field, count] : card.perField) {
    perField[field] = count.correct;
    perFieldTotal[field] = count.total;
  }
}

// Keys keep the order of insertion. An unset optional is left out instead of being written as
// null.
nlohmann::ordered_json EvalRecord::toJSON() const {
  nlohmann::ordered_json o;
  o["ranAt"] = isoSeconds(ranAt);
  o["job"] = job;
  o["baseModel"] = baseModel;
  o["adapterPath"] = adapterPath;
  o["adapterSize"] = adapterSize;
  if (rounds) o["rounds"] = *rounds;
  if (trainingRows) o["trainingRows"] = *trainingRows;
  o["evalSource"] = evalSource;
  o["evalRows"] = evalRows;
  o["withPrompt"] = withPrompt;
  o["accuracy"] = accuracy;
  o["fieldsCorrect"] = fieldsCorrect;
  o["fieldsTotal"] = fieldsTotal;
  o["jsonValid"] = jsonValid;
  o["fabricated"] = fabricated;
  o["fabricationOpportunities"] = fabricationOpportunities;
  o["invalidDates"] = invalidDates;
  o["perField"] = perField;
  o["perFieldTotal"] = perFieldTotal;
  return o;
}

EvalRecord EvalRecord::fromJSON(const nlohmann::json& value) {
  assistant::JsonFields fields(value);
  EvalRecord r;
  std::string ranAt = fields.text("ranAt");
  auto when = fromIsoSeconds(ranAt);
  if (!when) throw assistant::DecodingError("key \"ranAt\" must be an ISO 8601 time in UTC, not " + ranAt);
  r.ranAt = *when;
  r.job = fields.text("job");
  r.baseModel = fields.text("baseModel");
  r.adapterPath = fields.text("adapterPath");
  r.adapterSize = wholeNumber(member(value, "adapterSize"), "adapterSize");
  // Optional keys: absent or null leaves the field empty, but a value that is present must still
  // be a whole number.
  for (auto [key, target] : {std::pair{"rounds", &r.rounds}, std::pair{"trainingRows", &r.trainingRows}})
    if (auto found = value.find(key); found != value.end() && !found->is_null()) *target = wholeNumber(*found, key);
  r.evalSource = fields.text("evalSource");
  r.evalRows = wholeNumber(member(value, "evalRows"), "evalRows");
  r.withPrompt = fields.boolean("withPrompt");
  r.accuracy = fields.number("accuracy");
  for (auto [key, target] : {std::pair{"fieldsCorrect", &r.fieldsCorrect}, std::pair{"fieldsTotal", &r.fieldsTotal},
                             std::pair{"jsonValid", &r.jsonValid}, std::pair{"fabricated", &r.fabricated},
                             std::pair{"fabricationOpportunities", &r.fabricationOpportunities},
                             std::pair{"invalidDates", &r.invalidDates}})
    *target = wholeNumber(member(value, key), key);
  r.perField = counts(value, "perField");
  r.perFieldTotal = counts(value, "perFieldTotal");
  return r;
}

namespace EvalLedger {

fs::path path() { return base::workspaceRoot() / "eval-history.jsonl"; }

void append(const EvalRecord& record) noexcept {
  try {
    const fs::path file = path();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return;
    // dump() without an indent escapes line feeds inside strings, so a record always takes exactly
    // one line. It throws on text that is not valid UTF-8, and that record is then dropped by the
    // catch below.
    std::string line = record.toJSON().dump() + "\n";
    // A write cut short (a full disk) leaves a line without its line feed;
    // this record must not be glued onto it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open, as on the first append, skips the check.
    if (fd >= 0) {
      // Starting as a line feed means a failed read adds nothing.
      char last = '\n';
      off_t end = ::lseek(fd, 0, SEEK_END);
      // `end > 0` rules out both an empty file and a failed seek (-1). After a tail like
      // `{"job":"a` the text becomes a line feed, the record and its own line feed, so only the
      // torn line stays unreadable.
      if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
      ::close(fd);
    }
    base::appendToFile(file, line);
  } catch (...) {
    // The history never fails its caller.
  }
}

}  // namespace EvalLedger

}  // namespace inference
