#pragma once
// A held-out file as the Score step scores it: records or prose, and the rows
// of it that can be scored (base::chat::readHeldOutRow keeps or passes over
// each line, with the chosen base model's word on each row that reads). Every
// text about a held-out file counts what this reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inference/ProseScoring.h"
#include "inference/Scoring.h"

namespace engine {

struct HeldOutSet {
  bool prose = false;
  std::vector<inference::EvalRow> rows;             // when the answers are records
  std::vector<inference::ProseEvalRow> proseRows;  // when they are prose
  size_t lines = 0;  // the file's rows, every line that is not blank
  // Rows that read but the model cannot read: its chat template refuses them
  // or its context cannot hold them.
  size_t refused = 0;
  size_t tooLong = 0;  // those of them longer than the model's context
  bool readable = false;
  // What the file is when it holds no rows of JSON Lines (base::chat::judgeFile):
  // compressed, UTF-16, another tool's rows, one JSON document; else empty.
  std::string formatProblem;

  size_t count() const { return prose ? proseRows.size() : rows.size(); }
  // How many of the rows are asked as a row of `trainingFile` is (the same
  // conversation before the same question; engine::inputsAlsoTrained).
  int64_t alsoTrained(const std::filesystem::path& trainingFile) const;

  // Never fails: an unreadable or missing file holds no rows. With
  // `modelFolder`, the rows are those that base model can read, as a run's
  // preparation, held-out loss and the check of the examples keep them; a
  // model whose tokenizer cannot be read judges no row.
  static HeldOutSet read(const std::filesystem::path& path, const std::filesystem::path& modelFolder = {});
};

// What the Data step says of a chosen held-out file: how many of its rows will
// be scored ("20 rows of eval.jsonl will be scored.", "7 of 10 rows ..."),
// or, with none, that the run holds nothing back and has nothing to score.
// Empty for no file or one that cannot be read.
std::string heldOutCountText(const std::filesystem::path& path, const HeldOutSet& set);
// Only the sentence for a file of no row that can be scored; else empty.
std::string unusableHeldOutText(const std::filesystem::path& path, const HeldOutSet& set);

// The rows a held-out loss run measures: each row of a held-out file asked as
// the Score step asks it (base::chat::askedRow under `instruction`) and judged
// by the one row judge at `seqMax` as the trainer judges it (lm::RowFit and
// what a run does with the row at that length), with what was left out and
// why. Throws base::FileError when the file cannot be read.
struct HeldOutLossRows {
  std::string kept;   // the rows measured, as chat-format lines
  size_t lines = 0;   // the file's rows, every line that is not blank
  size_t keptRows = 0;
  // Rows left out by the check's key ("answer_past_limit", "past_context",
  // "template_error", "too_short", "no_answer_tokens"), and "unreadable" for
  // rows that hold no input and answer that can be scored.
  std::map<std::string, size_t> leftOut;
  int64_t seqMax = 0;
  std::string formatProblem;  // what the file is when it holds no rows (HeldOutSet::formatProblem)

  static HeldOutLossRows read(const std::filesystem::path& path, const std::filesystem::path& modelFolder,
                              const std::string& instruction, int64_t seqMax);
  // "2 rows are left out: their answers would start past token 256.", or
  // empty when every row is measured.
  std::string leftOutText() const;
};

}  // namespace engine
