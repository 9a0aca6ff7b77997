#pragma once
// The validation report of `validate ... --json` and of the run's
// "validate_data" stage: every row parsed, roles checked, token lengths
// measured with the base model's own tokenizer and chat template, and with a
// contract every answer checked field by field.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coretool/ChatRows.h"
#include "coretool/Contract.h"
#include "lm/RowFit.h"

namespace coretool {

// Token lengths as the trainer will see them: the whole rendered conversation,
// and where the first assistant turn's tokens begin.
class TokenCounter {
 public:
  // Throws lm::TokenizerError naming the file.
  explicit TokenCounter(const std::filesystem::path& modelFolder);
  struct Lengths {
    size_t total = 0;
    size_t firstTarget = 0;
  };
  // The model's word on the row (lm::fitRow: prepared as the trainer
  // prepares it, turn by turn), with `context` the most tokens it reads (0:
  // no limit).
  lm::RowFit fit(const lm::Conversation& messages, int64_t context) const;
  static Lengths lengthsOf(const lm::TurnTokens& turns);
  // Tokens of the prompt a model is asked with: the messages and the chat
  // template's framing before the answer, as generation prepares them.
  size_t promptTokens(const lm::Conversation& messages) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  lm::RowJudge judge_;
};

struct ValidationReport {
  nlohmann::ordered_json document;
  // `overSeq` counts the rows longer than the length that a run trains,
  // their answers cut: a longer row it leaves out is counted with the
  // dropped ones, by why.
  int total = 0, valid = 0, overSeq = 0, answersCut = 0;
  // The rows whose answer the length would cut, by their place among the
  // rows that read as rows with turns (those a run splits): the wizard
  // counts the cut ones a run trains by the run's own split.
  std::vector<size_t> cutRows;
  // The rows that read that a run's trainer leaves out (the row judge's
  // reason: answer_past_limit, past_context, too_short, ...), by their place
  // the same way: a run splits them with the rest, then trains none of them.
  std::map<std::string, std::vector<size_t>> leftOutRows;
  size_t tokensMax = 0;
  size_t tokensMaxInContext = 0;  // the longest row the model's context holds
  bool ok = false;
  std::optional<bool> conforms;
  std::string summary;  // one sentence for a stage's detail
};

// The check before training: a row longer than the sequence length would lose
// the end of its answer, so it is not ready; `context` is the most tokens the
// model reads, the longest length the way out can offer.
struct CutAnswers {
  std::optional<int64_t> context;
  // Why the model the rows are measured for cannot be trained, or empty:
  // rows fit for such a model are not ready to train.
  std::string modelProblem;
};

// Why a run cannot train at `seqMax` on a model that reads `context` tokens,
// or empty when it can: the check and a run's resolve_base both ask here.
std::string sequencePastContext(int64_t seqMax, int64_t context);

// The one judge of whether rows can be trained from: `corvane validate`
// calls it on a file, a run's validate_data on the rows it prepared, and the
// application's Data step through `corvane validate`; `ok` means a run
// trains them. `unkept` counts the rows the reader did not keep. Marks rows that cannot be trained on (too long, template
// failure) in place. Without a counter, lengths are estimated from the bytes
// and the report says so.
ValidationReport validateRows(const std::string& datasetLabel, std::vector<ChatRow>& rows, int seqMax,
                              const TokenCounter* counter, const Contract* contract, const CutAnswers& cutAnswers,
                              const UnkeptRows& unkept = {});

}  // namespace coretool
