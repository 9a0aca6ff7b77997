#pragma once
// Whether a chat row is one a model can read: its chat template renders it
// turn by turn, each rendering extending the last (as the trainer prepares
// it), and its context holds the whole row. The check of the examples, the
// trainer, held-out loss, a run's held-out rows and the Score step's reading
// of a held-out file all ask this one question, so they keep the same rows.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/ChatLines.h"
#include "lm/Tokenizer.h"

namespace lm {

// What a run does with a row that the model reads, at a sequence length:
// trains it whole, trains it with its answer cut short, or leaves it out
// (no token of its answer is within the length, or it is shorter than 4
// tokens). The check, the Train step's line and the trainer's own count all
// take this one verdict.
struct RowTraining {
  enum class Use { whole, answerCut, leftOut };
  Use use = Use::whole;
  // For a row cut or left out: the check's key ("answer_cut",
  // "answer_past_limit", "too_short", "no_answer_tokens") and the rest of
  // its sentence that starts "line N ".
  std::string key, detail;
};
// A row `tokens` long whose answer (its last assistant turn) starts at `firstTarget`
// (0-based), at a sequence length of `length`.
RowTraining rowTraining(size_t tokens, size_t firstTarget, size_t length);
// Where a prepared row's answer starts (0-based): the first token of its last
// assistant turn, the turn a row is measured by; the row's length when it has
// no assistant token.
size_t answerStart(const TurnTokens& turns);

struct RowFit {
  enum class Problem { none, templateRewrite, templateRefused, pastContext };
  Problem problem = Problem::none;
  // The prepared row, when the template renders it.
  TurnTokens turns;
  // Why not, for a problem: the template's own error, or "612 tokens long,
  // more than the 512 tokens the model reads".
  std::string reason;

  bool fits() const { return problem == Problem::none; }
  // What a run does with the prepared row at `length` tokens (the row fits).
  RowTraining trainingAt(size_t length) const;
  // The check's key for the problem ("template_error", "past_context") and
  // the rest of its sentence that starts "line N ".
  std::string key() const;
  std::string detail() const;
};

// `context` is the most tokens the model reads; 0 for no limit.
RowFit fitRow(const InputProcessor& processor, const Conversation& messages, int64_t context);
// "612 tokens long, more than the 512 tokens the model reads", or empty when
// the context holds `tokens` (or there is no limit).
std::string pastContextReason(size_t tokens, int64_t context);

// A model folder's tokenizer, chat template and context, for judging many
// rows of a file against it.
class RowJudge {
 public:
  // Throws lm::TokenizerError naming the file. A config.json that cannot be
  // read leaves the context without a limit: the tokenizer still judges.
  explicit RowJudge(const std::filesystem::path& modelFolder);
  RowFit fit(const Conversation& messages) const { return fitRow(*processor_, messages, context_); }
  const InputProcessor& processor() const { return *processor_; }
  // The model's word on a row a held-out reader keeps, for
  // base::chat::readHeldOutRow. The judge must outlive the function.
  base::chat::ModelRowCheck heldOutCheck() const;

 private:
  std::shared_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<InputProcessor> processor_;
  int64_t context_ = 0;
};

// The conversation a row read from a file stands for (its messages with a
// text role and content).
Conversation conversationOf(const base::chat::ParsedRow& row);

}  // namespace lm
