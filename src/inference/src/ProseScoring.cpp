/*
 * Measures free-text replies against held-out chat rows. Rows are parsed from chat lines, and each
 * reply is scored after its spacing is normalised. The summary groups results by input, to see
 * whether different instructions change the answer and whether removing the instruction does. A
 * key of input and instruction also matches base results to tuned ones for side-by-side
 * comparison. Sampling keeps rows with the same input together, since the grouped measures need
 * them whole.
 */
#include "inference/ProseScoring.h"

#include <map>
#include <set>
#include <unordered_map>

#include "TextRules.h"
#include "base/ChatLines.h"
#include "inference/Scoring.h"

namespace inference {

// An unreadable file gives no rows, just like an empty one, and no exception reaches the caller.
std::vector<ProseEvalRow> ProseEvalRow::load(const std::filesystem::path& from, std::optional<int64_t> limit) {
  std::string text;
  try {
    text = base::chat::readText(from);
  } catch (const std::exception&) {
    return {};
  }
  return parse(text, limit);
}

std::vector<ProseEvalRow> ProseEvalRow::parse(std::string_view text, std::optional<int64_t> limit) {
  std::vector<ProseEvalRow> rows;
  for (std::string_view line : base::chat::splitLines(text)) {
    // The limit counts rows kept, not lines read: skipped lines do not use it up, and a limit of 0
    // yields nothing.
    if (limit && static_cast<int64_t>(rows.size()) >= *limit) break;
    const base::chat::HeldOutReading reading = base::chat::readHeldOutRow(line);
    if (!reading.usable()) continue;
    const base::chat::ParsedRow* row = &reading.row;
    const base::chat::Message* user = row->question();
    const base::chat::Message* assistant = row->answer();
    if (!user || !user->content || !assistant || !assistant->content) continue;
    const base::chat::Message* system = row->first("system");
    // A missing system message becomes an empty string, which the rest of the scoring takes to
    // mean that the row has no instruction.
    rows.push_back({QUuid::createUuid(), system && system->content ? *system->content : std::string(), *user->content,
                    *assistant->content, inference::earlierTurns(*row)});
  }
  return rows;
}

std::optional<double> ProseScorecard::flipRate() const {
  if (comparableInputs == 0) return std::nullopt;
  return double(inputsAnsweredDifferently) / double(comparableInputs);
}

std::optional<bool> ProseScorecard::readsTheInstruction() const {
  if (ablationInputs == 0) return std::nullopt;
  // More than half is required: 2 changed of 4 gives 4 > 4, which is false, while 3 of 4 gives
  // true.
  return ablationChanged * 2 > ablationInputs;
}

double ProseScorecard::exactMatchRate() const { return rows == 0 ? 0.0 : double(exactMatches) / double(rows); }

// Whole-number division drops the fraction, so 10 characters over 4 rows give 2.
int64_t ProseScorecard::meanReplyCharacters() const { return rows == 0 ? 0 : replyCharacters / rows; }

namespace ProseScoring {

// Joins the words with single spaces, so texts that differ only in the spacing between words
// become equal. Replies, expected answers and keys all pass through here before they are compared.
std::string tidy(std::string_view text) {
  std::string out;
  for (std::string_view word : text::words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string pairKey(const ProseEvalRow& row) {
  std::string key = tidy(row.text);
  // The zero byte marks where the input ends. Without a separator the input "ab" with instruction
  // "c" would share a key with "a" and "bc".
  key += '\0';
  key += tidy(row.system);
  return key;
}

// The untouched reply is kept in raw, while every comparison uses the tidied form. The answer
// without the instruction is tidied too, so that summarize does not take a spacing difference for
// a changed answer.
ProseRowResult score(const ProseEvalRow& row, std::string_view raw, const std::optional<std::string>& withoutInstruction) {
  ProseRowResult result;
  result.id = QUuid::createUuid();
  result.row = row;
  result.raw = std::string(raw);
  result.reply = tidy(raw);
  result.exact = result.reply == tidy(row.expected);
  if (withoutInstruction) result.withoutInstruction = tidy(*withoutInstruction);
  return result;
}

ProseRowResult scoreAnswer(const ProseEvalRow& row, const Answer& reply, const std::optional<std::string>& withoutInstruction) {
  ProseRowResult result = score(row, std::string_view(reply.text), withoutInstruction);
  result.stopNote = reply.stopNote();
  return result;
}

ProseScorecard summarize(const std::vector<ProseRowResult>& results) {
  struct Input {
    std::set<std::string> instructions, replies;
    // ran records that an answer without the instruction was available for this input, and changed
    // that at least one such answer differed.
    bool changed = false, ran = false;
  };
  std::map<std::string, Input> inputs;
  std::set<std::string> instructions;
  ProseScorecard card;
  for (const ProseRowResult& result : results) {
    ++card.rows;
    card.replyCharacters += text::characterCount(result.reply);
    if (result.exact) ++card.exactMatches;
    if (result.reply.empty()) ++card.emptyReplies;
    const std::string& system = result.row.system;
    if (!system.empty()) instructions.insert(system);
    // Grouped by input alone, so that the same input under several instructions lands in one
    // entry; pairKey would keep those rows apart.
    Input& input = inputs[tidy(result.row.text)];
    // The empty instruction goes in here although it is left out of the overall set above. An
    // input seen once with and once without an instruction is therefore comparable, even if only
    // one distinct instruction exists.
    input.instructions.insert(system);
    input.replies.insert(result.reply);
    if (!system.empty() && result.withoutInstruction) {
      // Once set, changed stays set: a single differing row marks the input however many others
      // match.
      input.changed = input.changed || *result.withoutInstruction != result.reply;
      input.ran = true;
    }
  }
  card.distinctInputs = static_cast<int64_t>(inputs.size());
  card.distinctInstructions = static_cast<int64_t>(instructions.size());
  for (const auto& [text, input] : inputs) {
    // Counted per input, not per row. An input asked under two instructions with replies "x" and
    // "y" adds one to both counters; with "x" twice it adds only to the first.
    if (input.instructions.size() >= 2) {
      ++card.comparableInputs;
      if (input.replies.size() >= 2) ++card.inputsAnsweredDifferently;
    }
    if (input.ran) {
      ++card.ablationInputs;
      if (input.changed) ++card.ablationChanged;
    }
  }
  // A reason is filled in exactly when the matching rate is empty, so a caller always has one or
  // the other to show.
  if (card.comparableInputs == 0) card.flipUnavailable = unavailableReason(card.rows, card.distinctInstructions);
  if (card.ablationInputs == 0) {
    if (card.rows == 0)
      card.ablationUnavailable = "No held-out rows were read.";
    else if (card.distinctInstructions > 0)
      card.ablationUnavailable = "The answers with the instruction removed were not collected.";
    else
      card.ablationUnavailable = "These rows carry no instruction, so there is nothing to remove.";
  }
  return card;
}

// The cases run from least data to most. The last one is for two or more instructions whose inputs
// do not overlap.
std::string unavailableReason(int64_t rows, int64_t instructions) {
  if (rows == 0) return "No held-out rows were read.";
  if (instructions == 1)
    return "Every held-out row carries the same instruction. The flip needs the same input asked under two.";
  if (instructions == 0) return "These rows carry no instruction, so there is nothing to vary.";
  return "There are " + std::to_string(instructions) +
         " instructions, but no input appears under more than one, so no two answers are comparable.";
}

// The returned matches point into the two lists, so both must outlive the result and stay
// unmodified while it is in use.
std::vector<MatchedResults> matchedResults(const std::vector<ProseRowResult>& base,
                                           const std::vector<ProseRowResult>& tuned) {
  // A key seen more than once in a list is ambiguous there and left out.
  auto index = [](const std::vector<ProseRowResult>& results) {
    std::unordered_map<std::string, const ProseRowResult*> byKey;
    std::set<std::string> ambiguous;
    for (const ProseRowResult& result : results) {
      std::string key = pairKey(result.row);
      // Checked before inserting, because a repeated key has already been erased from the map:
      // without this test its third occurrence would go in again as if it were unique.
      if (ambiguous.count(key)) continue;
      if (!byKey.emplace(key, &result).second) {
        byKey.erase(key);
        ambiguous.insert(key);
      }
    }
    return byKey;
  };
  auto baseIndex = index(base), tunedIndex = index(tuned);
  std::vector<MatchedResults> matched;
  // Walks the list and not the index, since an unordered map has no stable order and callers
  // receive the matches in the order of tuned.
  for (const ProseRowResult& result : tuned) {
    std::string key = pairKey(result.row);
    auto b = baseIndex.find(key);
    auto t = tunedIndex.find(key);
    if (b == baseIndex.end() || t == tunedIndex.end() || t->second->id != result.id) continue;
    matched.push_back({b->second, &result});
  }
  return matched;
}

IdenticalReplies identicalReplies(const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned) {
  IdenticalReplies counts;
  for (const MatchedResults& m : matchedResults(base, tuned)) {
    ++counts.compared;
    if (m.base->reply == m.tuned->reply) ++counts.identical;
  }
  return counts;
}

}  // namespace ProseScoring

namespace ProseSampling {

// Rows are grouped by tidied input in order of first appearance, and groups are then taken whole.
// Cutting one apart would leave an input with a single instruction and make it useless for the
// flip rate.
std::vector<ProseEvalRow> wholePairs(const std::vector<ProseEvalRow>& rows, int64_t limit) {
  if (limit >= static_cast<int64_t>(rows.size())) return rows;
  std::vector<std::vector<const ProseEvalRow*>> groups;
  std::unordered_map<std::string, size_t> groupOf;
  for (const ProseEvalRow& row : rows) {
    // The value offered is the index the next group would get. It is stored only for a new input;
    // for a known one the iterator leads to the existing group.
    auto [it, isNew] = groupOf.emplace(ProseScoring::tidy(row.text), groups.size());
    if (isNew) groups.emplace_back();
    groups[it->second].push_back(&row);
  }
  std::vector<ProseEvalRow> sample;
  for (const auto& group : groups) {
    // The first group goes in whatever its size, so the sample can exceed the limit but is not
    // empty. After that the first group that does not fit ends the sampling: with a limit of 3 and
    // groups of 2, 2 and 1, only the first two rows are returned.
    if (!sample.empty() && static_cast<int64_t>(sample.size() + group.size()) > limit) break;
    for (const ProseEvalRow* row : group) sample.push_back(*row);
    if (static_cast<int64_t>(sample.size()) >= limit) break;
  }
  return sample;
}

}  // namespace ProseSampling

}  // namespace inference
