#pragma once
// Prose scoring: whether a model heeds the instruction of a chat row (the
// flip across instructions, the ablation without it), word-for-word matches,
// empty replies and reply length; and sampling held-out rows without tearing
// apart the rows that share an input. Pure computations apart from the loader.
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/Answer.h"
#include "lm/Chat.h"

namespace inference {

struct ProseEvalRow {
  QUuid id;
  std::string system;    // the instruction; empty when the row has none
  std::string text;      // the user turn the answer replies to
  std::string expected;  // the last assistant turn
  lm::Conversation earlier = {};  // the conversation before `text`

  // Chat rows in file order, split and limited as EvalRow::load does it.
  static std::vector<ProseEvalRow> load(const std::filesystem::path& from,
                                        std::optional<int64_t> limit = std::nullopt);
  static std::vector<ProseEvalRow> parse(std::string_view text, std::optional<int64_t> limit = std::nullopt);
};

struct ProseRowResult {
  QUuid id;
  ProseEvalRow row;
  std::string raw;    // the reply exactly as generated
  std::string reply;  // tidied
  std::optional<std::string> stopNote;  // how the reply ended, when that needs a word (Answer::stopNote)
  bool exact = false;  // reply == tidied reference
  std::optional<std::string> withoutInstruction;  // tidied reply to the bare input
};

struct ProseScorecard {
  int64_t rows = 0;
  int64_t distinctInputs = 0;
  int64_t distinctInstructions = 0;
  int64_t comparableInputs = 0;
  int64_t inputsAnsweredDifferently = 0;
  std::optional<std::string> flipUnavailable;
  int64_t ablationInputs = 0;
  int64_t ablationChanged = 0;
  std::optional<std::string> ablationUnavailable;
  int64_t exactMatches = 0;
  int64_t emptyReplies = 0;
  int64_t replyCharacters = 0;  // grapheme clusters

  std::optional<double> flipRate() const;
  std::optional<bool> readsTheInstruction() const;  // a strict majority changed
  double exactMatchRate() const;
  int64_t meanReplyCharacters() const;
};

struct IdenticalReplies {
  int64_t identical = 0;
  int64_t compared = 0;
  bool operator==(const IdenticalReplies&) const = default;
};

namespace ProseScoring {

// Runs of Unicode white space become one space; the ends are trimmed.
std::string tidy(std::string_view text);
// Tidied input, U+0000, tidied instruction.
std::string pairKey(const ProseEvalRow& row);
ProseRowResult score(const ProseEvalRow& row, std::string_view raw,
                     const std::optional<std::string>& withoutInstruction = std::nullopt);
// The reply's text scored, with the word on how it ended.
ProseRowResult scoreAnswer(const ProseEvalRow& row, const Answer& reply,
                     const std::optional<std::string>& withoutInstruction = std::nullopt);
ProseScorecard summarize(const std::vector<ProseRowResult>& results);
std::string unavailableReason(int64_t rows, int64_t instructions);
// One row both models answered.
struct MatchedResults {
  const ProseRowResult* base;
  const ProseRowResult* tuned;
};
// The trained model's results whose pair key is seen exactly once in each
// list, with the base model's result of that key, in the trained list's order.
std::vector<MatchedResults> matchedResults(const std::vector<ProseRowResult>& base,
                                           const std::vector<ProseRowResult>& tuned);
// Rows answered alike by both models, over the pair keys seen exactly once in each list.
IdenticalReplies identicalReplies(const std::vector<ProseRowResult>& base, const std::vector<ProseRowResult>& tuned);

}  // namespace ProseScoring

namespace ProseSampling {

// Whole groups of rows sharing a tidied input, in the order of their first
// rows, until the limit is reached; the first group always, whatever its size.
std::vector<ProseEvalRow> wholePairs(const std::vector<ProseEvalRow>& rows, int64_t limit);

}  // namespace ProseSampling

}  // namespace inference
