#include "coretool/Validation.h"

#include <algorithm>

#include "base/ErrorText.h"
#include "base/MixedSystemTurns.h"
#include "base/Plural.h"
#include "lm/Tokenizer.h"

namespace coretool {
using nlohmann::ordered_json;

// The judge keeps the no-template notice out of the JSON on stdout.
TokenCounter::TokenCounter(const std::filesystem::path& modelFolder) : folder_(modelFolder), judge_(modelFolder) {}

lm::RowFit TokenCounter::fit(const lm::Conversation& messages, int64_t context) const {
  return lm::fitRow(judge_.processor(), messages, context);
}

TokenCounter::Lengths TokenCounter::lengthsOf(const lm::TurnTokens& turns) {
  Lengths l;
  l.total = turns.tokens.size();
  l.firstTarget = lm::answerStart(turns);
  return l;
}

size_t TokenCounter::promptTokens(const lm::Conversation& messages) const {
  return judge_.processor().prepare(messages).size();
}

namespace {

using base::plural;

constexpr size_t kListedLines = 5;
constexpr size_t kListedProblems = 100;

}  // namespace

std::string sequencePastContext(int64_t seqMax, int64_t context) {
  if (seqMax <= context) return {};
  return "A sequence length of " + std::to_string(seqMax) + " tokens is longer than the base model's context of " +
         std::to_string(context) + " tokens, so a run refuses it: use at most " + std::to_string(context) + ".";
}

ValidationReport validateRows(const std::string& datasetLabel, std::vector<ChatRow>& rows, int seqMax,
                              const TokenCounter* counter, const Contract* contract,
                              const CutAnswers& cutAnswers, const UnkeptRows& unkept) {
  ValidationReport r;
  // No sequence length reads past the model's context: a longer row is cut
  // whatever length was asked.
  const size_t readable = cutAnswers.context && *cutAnswers.context < seqMax ? size_t(*cutAnswers.context)
                                                                             : size_t(seqMax);
  std::map<std::string, int> roles = unkept.roles, dropped = unkept.byReason;
  size_t maxChars = unkept.maxChars;
  // A trained model is asked under one system turn, so the application
  // refuses a model whose rows disagree on having one. Counted over the rows
  // that read, before any is marked for its length: the rows a run trains,
  // and the rows the application's reader of system turns counts.
  int withSystem = 0, withoutSystem = 0;
  for (const auto& row : rows) {
    if (!row.usable()) continue;
    auto system = row.first("system");
    ++(system && !system->empty() ? withSystem : withoutSystem);
  }
  size_t placed = 0;  // the rows that read, so far
  for (auto& row : rows) {
    maxChars = std::max(maxChars, codePoints(row.text));
    if (row.hasMessages)
      for (const auto& m : row.messages) ++roles[m.role];
    if (!row.usable()) continue;
    const size_t place = placed++;
    TokenCounter::Lengths lengths;
    if (counter) {
      // The model's own word: its chat template renders the row and its
      // context holds it, or the row is dropped.
      const lm::RowFit fit = counter->fit(row.messages, cutAnswers.context.value_or(0));
      if (!fit.fits()) {
        row.problem = fit.key();
        row.problemDetail = fit.detail();
        r.leftOutRows[row.problem].push_back(place);
        continue;
      }
      lengths = TokenCounter::lengthsOf(fit.turns);
    } else {
      // Without a tokenizer: about three bytes a token, the rough rate of small vocabularies.
      size_t bytes = 0, before = 0;
      bool seen = false;
      for (const auto& m : row.messages) {
        if (m.role == "assistant") seen = true;
        bytes += m.content.size() + 4;
        if (!seen) before += m.content.size() + 4;
      }
      lengths = {bytes / 3 + 1, before / 3 + 1};
      // A row the model's context cannot hold is left out of a run whatever
      // the sequence length: it is dropped, not cut.
      if (std::string past = lm::pastContextReason(lengths.total, cutAnswers.context.value_or(0)); !past.empty()) {
        row.problem = "past_context";
        row.problemDetail = "is " + past;
        r.leftOutRows[row.problem].push_back(place);
        continue;
      }
    }
    r.tokensMaxInContext = std::max(r.tokensMaxInContext, lengths.total);
    // What the trainer will do with the row, in the row judge's own words:
    // a row whose answer would not be trained whole is a cut answer however
    // much of it is lost, and its length is what the way out offers; one
    // with no answer token within the length is left out, counted with the
    // dropped rows by why, as the trainer counts it.
    const lm::RowTraining training = lm::rowTraining(lengths.total, lengths.firstTarget, readable);
    if (training.use == lm::RowTraining::Use::answerCut || training.key == "answer_past_limit")
      r.tokensMax = std::max(r.tokensMax, lengths.total);
    if (training.use == lm::RowTraining::Use::answerCut) {
      ++r.overSeq;
      ++r.answersCut;
      r.cutRows.push_back(place);
    } else if (training.use == lm::RowTraining::Use::leftOut) {
      r.leftOutRows[training.key].push_back(place);
    }
    if (training.use != lm::RowTraining::Use::whole) {
      row.problem = training.key;
      row.problemDetail = training.detail;
      continue;
    }
    r.tokensMax = std::max(r.tokensMax, lengths.total);
  }

  std::vector<const ChatRow*> bad, cut;
  for (const auto& row : rows) {
    if (row.usable()) {
      ++r.valid;
    } else {
      ++dropped[row.problem];
      (row.problem == "answer_cut" ? cut : bad).push_back(&row);
    }
  }
  r.total = int(rows.size()) + unkept.count;
  const size_t badCount = bad.size() + size_t(unkept.count);
  r.ok = r.valid >= 1 && r.valid * 2 >= r.total;
  // Fewer than half the rows ready is a file mostly of something else.
  const bool tooFewReady = r.valid >= 1 && !r.ok;
  std::string mixedSystemTurns;
  if (withSystem > 0 && withoutSystem > 0) {
    r.ok = false;
    mixedSystemTurns = base::mixedSystemTurnsText(withSystem, withoutSystem);
  }

  std::string warning;
  if (!unkept.wholeDocument.empty()) {
    warning = unkept.wholeDocument;
  } else if (badCount > 0) {
    // Said with the file's name: a run reads more than one chat file.
    warning = r.valid == 0 ? "No row of " + base::pathForMessage(datasetLabel) + " can be trained on: "
                           : std::to_string(badCount) + " of " + std::to_string(r.total) + " rows will be dropped: ";
    for (size_t i = 0; i < bad.size() && i < kListedLines; ++i)
      warning += (i ? "; " : "") + std::string("line ") + std::to_string(bad[i]->line) + " " + bad[i]->problemDetail;
    if (badCount > kListedLines) warning += "; and " + std::to_string(badCount - kListedLines) + " more";
    warning += ".";
  } else if (r.total == 0) {
    warning = "The file holds no rows.";
  }
  if (!cut.empty()) {
    const std::string limit = std::to_string(readable);
    const long long n = (long long)cut.size();
    std::string text = plural(n, "row is", "rows are") + " longer than " + limit + " tokens, so training would cut " +
                       base::pluralWord(n, "its answer", "their answers") + " short and " +
                       base::pluralWord(n, "it is", "they are") + " not ready";
    // Every cut row is one the model's context holds.
    const int64_t fit = int64_t((r.tokensMax + 31) / 32 * 32);
    const std::optional<int64_t> context = cutAnswers.context;
    text += ": train with a sequence length of " + std::to_string(context ? std::min(fit, *context) : fit) +
            " tokens";
    if (context) text += " (the model reads up to " + std::to_string(*context) + ")";
    text += ", or shorten these rows";
    text += " (";
    for (size_t i = 0; i < cut.size() && i < kListedLines; ++i)
      text += (i ? "; " : "") + std::string("line ") + std::to_string(cut[i]->line) + " " + cut[i]->problemDetail;
    if (cut.size() > kListedLines) text += "; and " + std::to_string(cut.size() - kListedLines) + " more";
    text += ").";
    warning += (warning.empty() ? "" : " ") + text;
  }
  if (!mixedSystemTurns.empty()) warning += (warning.empty() ? "" : " ") + mixedSystemTurns;
  if (tooFewReady)
    warning += (warning.empty() ? "" : " ") + std::string("Fewer than half of the rows can be trained on, so the file "
                                                          "is not fit for training.");
  // Said once: a turn's "weight" changes nothing a run does.
  if (std::any_of(rows.begin(), rows.end(), [](const ChatRow& row) { return row.weighted; }))
    warning += (warning.empty() ? "" : " ") +
               std::string("The \"weight\" key of a message is not read: every assistant turn is trained on.");
  // Said once too: turns out of order are trained as they stand.
  const auto outOfOrder = std::count_if(rows.begin(), rows.end(), [](const ChatRow& row) {
    return row.usable() && row.outOfOrder;
  });
  if (outOfOrder > 0) {
    const auto first = std::find_if(rows.begin(), rows.end(), [](const ChatRow& row) {
      return row.usable() && row.outOfOrder;
    });
    warning += (warning.empty() ? "" : " ") + base::plural((long long)outOfOrder, "row has", "rows have") +
               " two turns of one role in a row (line " + std::to_string(first->line) +
               (outOfOrder == 1 ? "): it is" : " first): they are") +
               " trained as written, every assistant turn as an answer.";
  }
  // Lines that are not UTF-8 in a file of chat rows are mostly a file saved
  // in another encoding: said once, beside the lines named.
  if (dropped.count("not_utf8"))
    warning += (warning.empty() ? "" : " ") +
               std::string("Lines that are not UTF-8 text are likely saved in another encoding (such as "
                           "Windows-1252): save the file as UTF-8.");
  if (!cutAnswers.modelProblem.empty()) {
    r.ok = false;
    warning += (warning.empty() ? "" : " ") + cutAnswers.modelProblem;
  }
  // A run refuses to start at such a length, so no row is ready at it.
  const std::string pastContext =
      cutAnswers.context ? sequencePastContext(seqMax, *cutAnswers.context) : std::string();
  if (!pastContext.empty()) {
    r.ok = false;
    warning += (warning.empty() ? "" : " ") + pastContext;
  }
  // Rows that disagree on a system turn leave none ready, however many read;
  // nor does a model that cannot be trained, or a length it cannot run at.
  // The count, the summary and `ok` say the same.
  const bool noneReady = !mixedSystemTurns.empty() || !cutAnswers.modelProblem.empty() || !pastContext.empty();
  const int ready = noneReady ? 0 : r.valid;
  if (!counter)
    warning += std::string(warning.empty() ? "" : " ") +
               "No base model tokenizer was found, so token lengths are estimates.";

  ordered_json doc;
  doc["dataset"] = datasetLabel;
  doc["total"] = r.total;
  doc["valid"] = ready;
  doc["roles"] = roles;
  doc["max_chars"] = maxChars;
  doc["seq_max"] = seqMax;
  doc["over_seq_heuristic"] = r.overSeq;
  doc["answers_cut"] = r.answersCut;
  doc["answers_cut_rows"] = r.cutRows;
  doc["left_out_rows"] = r.leftOutRows;
  if (cutAnswers.context) doc["ctx_max"] = *cutAnswers.context;
  if (r.tokensMax > 0) doc["tokens_max"] = r.tokensMax;
  if (r.tokensMaxInContext > 0) doc["tokens_max_in_context"] = r.tokensMaxInContext;
  doc["dropped"] = dropped;
  doc["ok"] = r.ok;
  if (!warning.empty()) doc["warning"] = warning;

  int answersChecked = 0;
  if (contract) {
    // Problems past those listed are counted, not kept: a contract of many
    // fields over many rows has millions.
    std::vector<std::string> problems, found;
    size_t all = 0;
    int checked = 0, failing = 0;
    for (const auto& row : rows) {
      if (!row.hasMessages) continue;
      auto answer = row.answer();
      // An empty answer is a dropped row, named with the others, not an
      // answer that breaks the contract.
      if (!answer || row.problem == "empty_answer") continue;
      ++checked;
      found.clear();
      size_t count = contract->check(*answer, found, kListedProblems - std::min(kListedProblems, problems.size()));
      if (count > 0) ++failing;
      all += count;
      for (const auto& p : found) problems.push_back("line " + std::to_string(row.line) + ": " + p);
    }
    ordered_json schema;
    r.conforms = checked > 0 && failing == 0;
    answersChecked = checked;
    std::string fields = plural(int(contract->fields.size()), "field", "fields");
    const std::string theContract = "the " + base::nameForMessage(contract->name) + " contract (" + fields + ")";
    if (checked == 0)
      schema["summary"] = "No answer to check against the " + base::nameForMessage(contract->name) + " contract.";
    else if (failing == 0)
      schema["summary"] = (checked == 1 ? std::string("The one answer fits ")
                                        : "All " + std::to_string(checked) + " answers fit ") + theContract + ".";
    else
      schema["summary"] = std::to_string(failing) + " of " + plural(checked, "answer", "answers") + " " +
                          base::pluralWord(failing, "does", "do") + " not fit " + theContract + ".";
    schema["conforms"] = *r.conforms;
    if (all > problems.size()) problems.push_back("… and " + std::to_string(all - problems.size()) + " more problems");
    schema["problems"] = problems;
    doc["schema"] = schema;
  }

  ordered_json badRows = ordered_json::array();
  std::vector<const ChatRow*> listed = bad;
  listed.insert(listed.end(), cut.begin(), cut.end());
  std::sort(listed.begin(), listed.end(), [](const ChatRow* a, const ChatRow* b) { return a->line < b->line; });
  // Listed as far as contract problems are, the rest counted: the report
  // stays small however many rows a file gets wrong.
  for (size_t i = 0; i < listed.size() && i < kListedProblems; ++i)
    badRows.push_back({{"line", listed[i]->line}, {"reason", listed[i]->problem},
                       {"message", "line " + std::to_string(listed[i]->line) + " " + listed[i]->problemDetail}});
  doc["bad_rows"] = badRows;
  if (const size_t more = listed.size() + size_t(unkept.count) - badRows.size(); more > 0) doc["bad_rows_more"] = more;
  if (counter) doc["tokenizer"] = counter->folder().string();

  r.summary = std::to_string(ready) + " of " + plural(r.total, "row", "rows") + " ready";
  if (!cutAnswers.modelProblem.empty()) r.summary += ": the base model cannot be trained on";
  else if (!pastContext.empty())
    r.summary += ": the sequence length of " + std::to_string(seqMax) + " is longer than the model's context of " +
                 std::to_string(*cutAnswers.context) + " tokens";
  else if (!mixedSystemTurns.empty()) r.summary += ": only some rows carry a system turn";
  else if (tooFewReady) r.summary += ": fewer than half of the rows can be trained on";
  else if (r.answersCut > 0)
    r.summary += ", " + std::to_string(r.answersCut) + " not ready: answers cut at " + std::to_string(readable) + " tokens";
  else if (r.valid > 0) r.summary += ", all within " + std::to_string(seqMax) + " tokens";
  // With no answer checked, nothing was found to fit or not.
  if (r.conforms && answersChecked > 0)
    r.summary += *r.conforms ? ", answers fit the contract" : ", some answers do not fit the contract";
  r.summary += ".";
  r.document = std::move(doc);
  return r;
}

}  // namespace coretool
