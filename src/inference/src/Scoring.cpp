/*
 * Scores replies that should be JSON records, field by field, against held-out chat rows. Loading
 * keeps rows whose answer is an object and flattens its values to strings. A reply goes through
 * the same flattening, so that both sides compare as text, and each expected field is marked as
 * correct, missed, fabricated or an invalid date. The summary adds these marks up per field and
 * per kind of row, and the scorecard derives its rates from the totals. The task prompt is built
 * here as well, from an output schema.
 */
#include "inference/Scoring.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "TextRules.h"
#include "base/ChatLines.h"
#include "base/ContractTypes.h"
#include "base/JsonProblem.h"

namespace inference {

namespace {

std::string shortest(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

template <class Integer>
std::string decimal(Integer v) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

std::map<std::string, std::string> stringified(const nlohmann::json& object) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object.items()) out[key] = stringify(value);
  return out;
}

// Spaces and tabs only: the emptiness tests of a field do not look at line breaks.
std::string_view trimmedOfSpacesAndTabs(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// A whole decimal number such as 12.5, -3, +4 or 1e3: no white space, no
// currency sign, no decimal comma, no inf or nan.
std::optional<double> decimalNumber(std::string_view s) {
  // The character filter runs first because from_chars would accept inf and nan.
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  // from_chars does not take a leading plus, so it is removed here. The sign that follows must
  // then be refused by hand, or +-3 would be read as -3.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  double value = 0;
  auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The parse must use up the whole text: 1.2.3 stops after 1.2 and is refused, as is a value out
  // of range.
  if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

icu::UnicodeString utf16(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

// Gives a JSON value one text form, so that a record and a reply can write the same value
// differently: 3 and 3.0 both become 3. A string is returned without its quotes, so "3" gives the
// same text as well.
std::string stringify(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return decimal(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t v = value.get<uint64_t>();
      // Values that fit a signed 64-bit integer keep every digit; larger ones go through double
      // and may be rounded.
      if (v <= static_cast<uint64_t>(INT64_MAX)) return decimal(static_cast<int64_t>(v));
      return shortest(static_cast<double>(v));
    }
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      // Infinities and fractions cannot be written as whole numbers, so they leave before the
      // integer conversion.
      if (!std::isfinite(d) || d != std::round(d)) return shortest(d);
      // -2^63 <= d < 2^63: both bounds are exact doubles, and only inside
      // them is the conversion to int64 defined.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return decimal(static_cast<int64_t>(d));
      return shortest(d);
    }
    // Null becomes the text null, which summarize counts as an expected null; arrays and objects
    // become compact JSON text.
    default:
      return value.dump();
  }
}

std::vector<EvalRow> EvalRow::load(const std::filesystem::path& from, std::optional<int64_t> limit) {
  std::string text;
  try {
    text = base::chat::readText(from);
  } catch (const std::exception&) {
    return {};
  }
  return parse(text, limit);
}

lm::Conversation earlierTurns(const base::chat::ParsedRow& row) {
  lm::Conversation turns;
  // A missing role or content becomes an empty string, so the turn keeps its place in the
  // conversation.
  for (const base::chat::Message& m : row.earlier())
    turns.push_back({m.role.value_or(std::string()), m.content.value_or(std::string())});
  return turns;
}

std::vector<EvalRow> EvalRow::parse(std::string_view text, std::optional<int64_t> limit) {
  std::vector<EvalRow> rows;
  for (std::string_view line : base::chat::splitLines(text)) {
    if (limit && static_cast<int64_t>(rows.size()) >= *limit) break;
    const base::chat::HeldOutReading reading = base::chat::readHeldOutRow(line);
    if (!reading.usable()) continue;
    const base::chat::Message* user = reading.row.question();
    const base::chat::Message* assistant = reading.row.answer();
    // Without exceptions a failed parse yields a discarded value, which is what sends the answer
    // on to the search for a fenced record.
    nlohmann::json answer = base::parseJsonDocument(*assistant->content, /*allowExceptions=*/false);
    // A record inside a fence is scored on that record, as it counts with the
    // records when the file's answers are judged.
    if (answer.is_discarded())
      if (auto wrapped = base::contract::wrappedRecord(*assistant->content)) answer = std::move(wrapped->record);
    // An answer that is valid JSON but an array or a bare number has no fields to score. The row
    // is dropped and does not count towards the limit.
    if (!answer.is_object()) continue;
    rows.push_back({QUuid::createUuid(), *user->content, stringified(answer), reading.kind, earlierTurns(reading.row)});
  }
  return rows;
}

// Summed over perField alone; perKind tallies the same fields a second time, so adding it would
// double the result.
int64_t Scorecard::fieldsCorrect() const {
  int64_t sum = 0;
  for (const auto& [name, count] : perField) sum += count.correct;
  return sum;
}

int64_t Scorecard::fieldsTotal() const {
  int64_t sum = 0;
  for (const auto& [name, count] : perField) sum += count.total;
  return sum;
}

// Every field instance weighs the same, not every field name: 9 of 10 on one field and 1 of 2 on
// another give 10 of 12, about 0.83, and not the mean of 0.9 and 0.5.
double Scorecard::accuracy() const {
  int64_t total = fieldsTotal();
  return total == 0 ? 0.0 : double(fieldsCorrect()) / double(total);
}

double Scorecard::jsonValidRate() const { return rows == 0 ? 0.0 : double(jsonValid) / double(rows); }

double Scorecard::fabricationRate() const {
  return fabricationOpportunities == 0 ? 0.0 : double(fabricated) / double(fabricationOpportunities);
}

namespace Scoring {

// Takes the text from the first opening brace to the brace that closes it, so words around the
// object do no harm. In Sure: {"a":{"b":1}} ok the depth runs 1, 2, 1, 0, and the result maps a to
// {"b":1}. A reply cut off before the last brace gives nothing.
std::optional<std::map<std::string, std::string>> extractObject(std::string_view raw) {
  size_t start = raw.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int64_t depth = 0;
  for (size_t i = start; i < raw.size(); ++i) {
    if (raw[i] == '{') {
      ++depth;
    } else if (raw[i] == '}' && --depth == 0) {
      nlohmann::json value = nlohmann::json::parse(raw.substr(start, i - start + 1), nullptr, false);
      if (!value.is_object()) return std::nullopt;
      return stringified(value);
    }
  }
  return std::nullopt;
}

// Text is compared first and numbers only afterwards, so words, dates and two empty values can
// match without being numeric.
bool matches(std::string_view expected, std::string_view given) {
  std::string_view a = text::trimmed(expected), b = text::trimmed(given);
  // Full Unicode case folding, the same under every locale.
  if (utf16(a).caseCompare(utf16(b), U_FOLD_CASE_DEFAULT) == 0) return true;
  auto x = decimalNumber(a), y = decimalNumber(b);
  // The tolerance lets 12.5 match 12.50 and 12.504, but not 12.51. Both sides must be whole
  // numbers in text form; 12.5 against 12.5 kg has already failed as text and fails here too.
  return x && y && std::fabs(*x - *y) < 0.005;
}

bool isRealDate(std::string_view textValue) {
  icu::UnicodeString input = utf16(text::trimmed(textValue));
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat parser(icu::UnicodeString(u"yyyy-MM-dd"), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return false;
  // adoptTimeZone takes ownership of the new zone, so it must not be deleted here.
  parser.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"UTC")));
  // A lenient parser would roll 2023-02-30 over into March and accept it.
  parser.setLenient(false);
  icu::ParsePosition position(0);
  // The parsed date itself is not needed; the position tells whether parsing failed and how far it
  // got, in the same UTF-16 units as the length of the input.
  parser.parse(input, position);
  // The whole text must be the date: a parse that stops early is no date.
  return position.getErrorIndex() == -1 && position.getIndex() == input.length();
}

RowResult scoreAnswer(const EvalRow& row, const Answer& reply) {
  RowResult result = score(row, std::string_view(reply.text));
  result.stopNote = reply.stopNote();
  return result;
}

// Only the fields of the expected record are examined, so extra keys in a reply do not change the
// result.
RowResult score(const EvalRow& row, std::string_view raw) {
  RowResult result;
  result.id = QUuid::createUuid();
  result.row = row;
  result.raw = std::string(raw);
  result.got = extractObject(raw);
  for (const auto& [field, expected] : row.expected) {
    // Stays empty when the reply has no object or lacks the field. An unreadable reply therefore
    // misses every field that expects a value, but is still correct on those expected to be empty.
    std::string given;
    if (result.got)
      if (auto found = result.got->find(field); found != result.got->end()) given = found->second;
    if (matches(expected, given)) result.correct.insert(field);
    bool givenEmpty = trimmedOfSpacesAndTabs(given).empty();
    // Missed and fabricated exclude each other, as one needs an expected value and the other needs
    // none. A wrong value where one was expected is in neither set; it only fails to appear in
    // correct.
    if (!expected.empty() && givenEmpty) result.missed.insert(field);
    if (expected.empty() && !givenEmpty) result.fabricated.insert(field);
    // Judged apart from correctness: a wrong but existing day is not listed, while 2023-02-30 is.
    if (field == "date" && !given.empty() && !isRealDate(given)) result.invalidDates.insert(field);
  }
  return result;
}

Scorecard summarize(const std::vector<RowResult>& results) {
  Scorecard card;
  card.rows = static_cast<int64_t>(results.size());
  for (const RowResult& result : results) {
    if (result.got) ++card.jsonValid;
    card.invalidDates += static_cast<int64_t>(result.invalidDates.size());
    for (const auto& [field, expected] : result.row.expected) {
      bool correct = result.correct.count(field) > 0;
      // Each field is tallied twice, under its name and under the kind of its row. Both addresses
      // stay valid because inserting into a std::map does not move its other entries.
      for (FieldCount* count : {&card.perField[field], &card.perKind[result.row.kind]}) {
        ++count->total;
        if (correct) ++count->correct;
      }
      if (expected == "null") ++card.expectedNulls;
      // Only fields expected to be empty can be fabricated, so they alone form the denominator of
      // fabricationRate.
      if (expected.empty()) {
        ++card.fabricationOpportunities;
        if (result.fabricated.count(field)) ++card.fabricated;
      }
    }
  }
  return card;
}

}  // namespace Scoring

namespace TaskPrompt {

// Writes one line per field and sets them into a fixed instruction. A field named status of type
// string with the values open and closed becomes "- status (string): one of open, closed",
// followed by its description if it has one.
std::string fromContract(const assistant::GuidePlan::OutputSchema& contract) {
  std::string lines;
  for (const auto& field : contract.fields) {
    if (!lines.empty()) lines += "\n";
    lines += "- " + field.name + " (" + field.type + ")";
    if (field.values && !field.values->empty()) {
      lines += ": one of ";
      for (size_t i = 0; i < field.values->size(); ++i) lines += (i ? ", " : "") + (*field.values)[i];
    }
    if (!field.description.empty()) lines += " \u2014 " + field.description;
  }
  // The request for an empty value fits the scoring: leaving a field empty is correct when nothing
  // was expected, while an invented value counts as fabricated.
  return "Complete the task below. Reply with ONLY a JSON object containing exactly these keys, and no "
         "explanation:\n\n" +
         lines +
         "\n\nEvery value must be supported by the input. If information is missing, use an empty value instead "
         "of inventing it.";
}

}  // namespace TaskPrompt

}  // namespace inference
