#include "coretool/Validation.h"

#include <algorithm>

#include "lm/Tokenizer.h"

namespace coretool {
using nlohmann::ordered_json;

TokenCounter::TokenCounter(const std::filesystem::path& modelFolder) : folder_(modelFolder) {
  tokenizer_ = lm::Tokenizer::fromFolder(modelFolder);
  processor_ = std::make_unique<lm::InputProcessor>(tokenizer_);
  // The no-template notice would land in the middle of the JSON on stdout.
  processor_->setNoticeSink([](const std::string&) {});
}

TokenCounter::~TokenCounter() = default;

TokenCounter::Lengths TokenCounter::measure(const lm::Conversation& messages) const {
  // The trainer's own call, with its check that each rendering extends the last.
  lm::TurnTokens turns = processor_->prepareTurns(messages);
  Lengths l;
  l.total = turns.tokens.size();
  l.firstTarget = size_t(std::find(turns.assistant.begin(), turns.assistant.end(), 1) - turns.assistant.begin());
  return l;
}

namespace {

size_t codePoints(const std::string& s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

constexpr size_t kListedLines = 5;
constexpr size_t kListedProblems = 100;

}  // namespace

ValidationReport validateRows(const std::string& datasetLabel, std::vector<ChatRow>& rows, int seqMax,
                              const TokenCounter* counter, const Contract* contract,
                              std::optional<CutAnswers> cutAnswers) {
  ValidationReport r;
  std::map<std::string, int> roles, dropped;
  size_t maxChars = 0;
  for (auto& row : rows) {
    maxChars = std::max(maxChars, codePoints(row.text));
    if (row.hasMessages)
      for (const auto& m : row.messages) ++roles[m.role];
    if (!row.usable()) continue;
    TokenCounter::Lengths lengths;
    if (counter) {
      try {
        lengths = counter->measure(row.messages);
      } catch (const lm::ChatTemplateRewriteError& e) {
        row.problem = "template_error";
        row.problemDetail = std::string("cannot be trained on: ") + e.what();
        continue;
      } catch (const std::exception& e) {
        row.problem = "template_error";
        row.problemDetail = std::string("cannot be rendered with the model's chat template: ") + e.what();
        continue;
      }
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
    }
    // Before training, a row whose answer would not be trained whole is a
    // cut answer however much of it is lost, and its length is what the way
    // out offers; a run cuts rows to fit and can only drop one with nothing
    // of its answer left.
    if (cutAnswers && lengths.total > size_t(seqMax)) {
      ++r.overSeq;
      ++r.answersCut;
      r.tokensMax = std::max(r.tokensMax, lengths.total);
      const std::string length = "is " + std::to_string(lengths.total) + " tokens long";
      row.problem = "answer_cut";
      if (cutAnswers->context && int64_t(lengths.total) > *cutAnswers->context)
        row.problemDetail = length + ", more than the " + std::to_string(*cutAnswers->context) +
                            " tokens the model reads";
      else if (lengths.firstTarget >= size_t(seqMax))
        row.problemDetail = length + ": its answer would start at token " + std::to_string(lengths.firstTarget + 1) +
                            ", past the limit of " + std::to_string(seqMax);
      else
        row.problemDetail = length + ": its answer would be cut at " + std::to_string(seqMax);
      continue;
    }
    if (lengths.firstTarget >= size_t(seqMax)) {
      row.problem = "too_long";
      row.problemDetail = "is too long: its answer would start at token " + std::to_string(lengths.firstTarget + 1) +
                          ", past the limit of " + std::to_string(seqMax);
      continue;
    }
    if (std::min(lengths.total, size_t(seqMax)) < 4) {
      row.problem = "too_short";
      row.problemDetail = "is shorter than 4 tokens";
      continue;
    }
    r.tokensMax = std::max(r.tokensMax, lengths.total);
    if (lengths.total > size_t(seqMax)) ++r.overSeq;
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
  r.total = int(rows.size());
  r.ok = r.valid >= 1 && r.valid * 2 >= r.total;
  // A trained model is asked under one system turn, so the application
  // refuses a model whose rows disagree on having one; the check says so
  // before training, counting rows as the application does.
  std::string mixedSystemTurns;
  if (cutAnswers) {
    int with = 0, without = 0;
    for (const auto& row : rows)
      if (row.carriesSystem) ++(*row.carriesSystem ? with : without);
    if (with > 0 && without > 0) {
      r.ok = false;
      mixedSystemTurns = std::to_string(with) + " rows carry a system turn and " + std::to_string(without) +
                         " do not. Inference can only send one thing, so every row has to agree.";
    }
  }

  std::string warning;
  if (!bad.empty()) {
    warning = r.valid == 0 ? std::string("No row can be trained on: ")
                           : std::to_string(bad.size()) + " of " + std::to_string(r.total) + " rows will be dropped: ";
    for (size_t i = 0; i < bad.size() && i < kListedLines; ++i)
      warning += (i ? "; " : "") + std::string("line ") + std::to_string(bad[i]->line) + " " + bad[i]->problemDetail;
    if (bad.size() > kListedLines) warning += "; and " + std::to_string(bad.size() - kListedLines) + " more";
    warning += ".";
  } else if (rows.empty()) {
    warning = "The file holds no rows.";
  }
  if (!cut.empty()) {
    const std::string limit = std::to_string(seqMax);
    std::string text = plural(int(cut.size()), "row is", "rows are") + " longer than " + limit +
                       " tokens, so training would cut " + (cut.size() == 1 ? "its answer" : "their answers") +
                       " short and " + (cut.size() == 1 ? "it is" : "they are") + " not ready";
    const int64_t fit = int64_t((r.tokensMax + 31) / 32 * 32);
    const std::optional<int64_t> context = cutAnswers->context;
    if (!context || int64_t(r.tokensMax) <= *context) {
      text += ": train with a sequence length of " + std::to_string(context ? std::min(fit, *context) : fit) +
              " tokens";
      if (context) text += " (the model reads up to " + std::to_string(*context) + ")";
      text += ", or shorten these rows";
    } else {
      text += ": the longest is " + std::to_string(r.tokensMax) + " tokens, more than the " +
              std::to_string(*context) + " the model reads, so shorten the longest rows or use a longer sequence "
              "length for the rest";
    }
    text += " (";
    for (size_t i = 0; i < cut.size() && i < kListedLines; ++i)
      text += (i ? "; " : "") + std::string("line ") + std::to_string(cut[i]->line) + " " + cut[i]->problemDetail;
    if (cut.size() > kListedLines) text += "; and " + std::to_string(cut.size() - kListedLines) + " more";
    text += ").";
    warning += (warning.empty() ? "" : " ") + text;
  } else if (r.overSeq > 0)
    warning += std::string(warning.empty() ? "" : " ") + plural(r.overSeq, "row is", "rows are") + " longer than " +
               std::to_string(seqMax) + " tokens and will be cut to fit.";
  if (!mixedSystemTurns.empty()) warning += (warning.empty() ? "" : " ") + mixedSystemTurns;
  if (!counter)
    warning += std::string(warning.empty() ? "" : " ") +
               "No base model tokenizer was found, so token lengths are estimates.";

  ordered_json doc;
  doc["dataset"] = datasetLabel;
  doc["total"] = r.total;
  doc["valid"] = r.valid;
  doc["roles"] = roles;
  doc["max_chars"] = maxChars;
  doc["seq_max"] = seqMax;
  doc["over_seq_heuristic"] = r.overSeq;
  if (cutAnswers) doc["answers_cut"] = r.answersCut;
  if (cutAnswers && cutAnswers->context) doc["ctx_max"] = *cutAnswers->context;
  if (r.tokensMax > 0) doc["tokens_max"] = r.tokensMax;
  doc["dropped"] = dropped;
  doc["ok"] = r.ok;
  if (!warning.empty()) doc["warning"] = warning;

  if (contract) {
    // Problems past those listed are counted, not kept: a contract of many
    // fields over many rows has millions.
    std::vector<std::string> problems, found;
    size_t all = 0;
    int checked = 0, failing = 0;
    for (const auto& row : rows) {
      if (!row.hasMessages) continue;
      auto answer = row.last("assistant");
      if (!answer) continue;
      ++checked;
      found.clear();
      size_t count = contract->check(*answer, found, kListedProblems - std::min(kListedProblems, problems.size()));
      if (count > 0) ++failing;
      all += count;
      for (const auto& p : found) problems.push_back("line " + std::to_string(row.line) + ": " + p);
    }
    ordered_json schema;
    r.conforms = checked > 0 && failing == 0;
    std::string fields = plural(int(contract->fields.size()), "field", "fields");
    if (checked == 0)
      schema["summary"] = "No answer to check against the " + contract->name + " contract.";
    else if (failing == 0)
      schema["summary"] = "All " + std::to_string(checked) + " answers fit the " + contract->name + " contract (" +
                          fields + ").";
    else
      schema["summary"] = std::to_string(failing) + " of " + std::to_string(checked) + " answers do not fit the " +
                          contract->name + " contract (" + fields + ").";
    schema["conforms"] = *r.conforms;
    if (all > problems.size()) problems.push_back("… and " + std::to_string(all - problems.size()) + " more problems");
    schema["problems"] = problems;
    doc["schema"] = schema;
  }

  ordered_json badRows = ordered_json::array();
  std::vector<const ChatRow*> listed = bad;
  listed.insert(listed.end(), cut.begin(), cut.end());
  std::sort(listed.begin(), listed.end(), [](const ChatRow* a, const ChatRow* b) { return a->line < b->line; });
  for (const auto* row : listed)
    badRows.push_back({{"line", row->line}, {"reason", row->problem}, {"message", "line " + std::to_string(row->line) + " " + row->problemDetail}});
  doc["bad_rows"] = badRows;
  if (counter) doc["tokenizer"] = counter->folder().string();

  r.summary = std::to_string(r.valid) + " of " + std::to_string(r.total) + " rows ready";
  if (r.answersCut > 0)
    r.summary += ", " + std::to_string(r.answersCut) + " not ready: answers cut at " + std::to_string(seqMax) + " tokens";
  else if (r.overSeq > 0) r.summary += ", " + std::to_string(r.overSeq) + " cut to " + std::to_string(seqMax) + " tokens";
  else if (r.valid > 0) r.summary += ", all within " + std::to_string(seqMax) + " tokens";
  if (r.conforms) r.summary += *r.conforms ? ", answers fit the contract" : ", some answers do not fit the contract";
  if (!mixedSystemTurns.empty()) r.summary += ", not ready: only some rows carry a system turn";
  r.summary += ".";
  r.document = std::move(doc);
  return r;
}

}  // namespace coretool
