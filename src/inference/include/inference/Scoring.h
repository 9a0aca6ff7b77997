#pragma once
// Structured scoring: held-out rows (an input and the expected value of every
// field), the object pulled out of a model's reply, the field-by-field
// verdict and the scorecard that sums them, and the task instruction built
// from the answer contract. Pure computations apart from the row loader.
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/GuidePlan.h"
#include "inference/Answer.h"
#include "lm/Chat.h"

namespace base::chat {
struct ParsedRow;
}

namespace inference {

// One decoded JSON value as the text every comparison works on. Strings stay
// as they are; true/false; whole numbers in the signed 64-bit range as
// integers (12.0 -> "12", -0.0 -> "0"); other finite numbers in their shortest
// form that reads back to the same double (12.5, 0.1, 12345.67); whole numbers
// beyond that range and non-finite values in that shortest form too ("1e+20",
// "inf"); null, arrays and objects as their compact JSON text. Never depends
// on the process locale.
std::string stringify(const nlohmann::json& value);

// One held-out example.
struct EvalRow {
  QUuid id;
  std::string text;                           // the input the model is given
  std::map<std::string, std::string> expected;  // field -> stringify(value)
  std::string kind;  // "category", else "unknown"; "held-out" for a chat-format row
  // The conversation before `text` (a multi-turn row's earlier turns); the
  // row is asked `text` after it.
  lm::Conversation earlier = {};

  // Rows in file order; an unreadable file gives none. Each line is kept or
  // passed over by base::chat::readHeldOutRow (a flat {"text", "expected",
  // "category"?} row or a chat row); of those, the rows whose answer (the
  // last assistant turn) is a JSON object, or one inside a fence, with the
  // user turn it replies to as the input. `limit` counts accepted rows.
  static std::vector<EvalRow> load(const std::filesystem::path& from, std::optional<int64_t> limit = std::nullopt);
  // The same of a file's text.
  static std::vector<EvalRow> parse(std::string_view text, std::optional<int64_t> limit = std::nullopt);
};

// A row's conversation before its question (ParsedRow::earlier) as the
// turns a model is asked.
lm::Conversation earlierTurns(const base::chat::ParsedRow& row);

// The verdict on one row.
struct RowResult {
  QUuid id;
  EvalRow row;
  std::string raw;  // the reply exactly as generated
  std::optional<std::string> stopNote;  // how the reply ended, when that needs a word (Answer::stopNote)
  std::optional<std::map<std::string, std::string>> got;
  std::set<std::string> correct;
  std::set<std::string> fabricated;    // expected empty, given filled
  std::set<std::string> missed;        // expected filled, given empty or absent
  std::set<std::string> invalidDates;  // holds "date" when it is no calendar date
};

struct FieldCount {
  int64_t correct = 0;
  int64_t total = 0;
  bool operator==(const FieldCount&) const = default;
};

struct Scorecard {
  int64_t rows = 0;
  int64_t jsonValid = 0;
  std::map<std::string, FieldCount> perField;
  int64_t fabricated = 0;
  int64_t fabricationOpportunities = 0;
  // Expected values that are JSON null: matched as the value null, so they
  // are no field that should have been empty.
  int64_t expectedNulls = 0;
  int64_t invalidDates = 0;
  std::map<std::string, FieldCount> perKind;

  int64_t fieldsCorrect() const;
  int64_t fieldsTotal() const;
  double accuracy() const;         // 0 without fields
  double jsonValidRate() const;    // 0 without rows
  double fabricationRate() const;  // 0 without opportunities
};

namespace Scoring {

// The first balanced {...} of the reply (braces counted without regard to
// strings), parsed as a JSON object, its values stringified; nothing when
// there is no such span or it is not an object. Only that one span is tried.
std::optional<std::map<std::string, std::string>> extractObject(std::string_view raw);
// Case-insensitive equality after trimming white space, or two decimal
// numbers closer than 0.005.
bool matches(std::string_view expected, std::string_view given);
// A real calendar date in the form year-month-day, strictly parsed.
bool isRealDate(std::string_view text);
RowResult score(const EvalRow& row, std::string_view raw);
// The reply's text scored, with the word on how it ended.
RowResult scoreAnswer(const EvalRow& row, const Answer& reply);
Scorecard summarize(const std::vector<RowResult>& results);

}  // namespace Scoring

namespace TaskPrompt {

// The instruction put before each input of the base arm: the contract's
// fields, one line each, between two fixed sentences.
std::string fromContract(const assistant::GuidePlan::OutputSchema& contract);

}  // namespace TaskPrompt

}  // namespace inference
