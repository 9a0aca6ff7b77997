#include "engine/HeldOutSet.h"

#include <algorithm>
#include <optional>

#include "base/ChatLines.h"
#include "base/Plural.h"
#include "engine/DatasetShape.h"
#include "engine/ExamplePairs.h"
#include "lm/RowFit.h"

namespace engine {

namespace {
// The row judge of a model folder; none without a folder, or when its
// tokenizer cannot be read (the examples' check and the trainer name that).
std::optional<lm::RowJudge> rowJudgeOf(const std::filesystem::path& modelFolder) {
  std::optional<lm::RowJudge> judge;
  if (modelFolder.empty()) return judge;
  try {
    judge.emplace(modelFolder);
  } catch (const std::exception&) {
  }
  return judge;
}
}  // namespace

HeldOutSet HeldOutSet::read(const std::filesystem::path& path, const std::filesystem::path& modelFolder) {
  HeldOutSet set;
  // No file, or none that reads, holds no records: prose, as for a training file.
  set.prose = true;
  if (path.empty()) return set;
  std::string kept;
  try {
    const std::string text = base::chat::readText(path);
    // A file of another kind is told what it is, as a training file is.
    if (base::chat::FileFormat format = base::chat::judgeFile(text); !format.problem.empty()) {
      set.formatProblem = format.problem;
      set.lines = format.rows;
      set.readable = true;
      return set;
    }
    const std::optional<lm::RowJudge> judge = rowJudgeOf(modelFolder);
    const base::chat::ModelRowCheck modelReads = judge ? judge->heldOutCheck() : base::chat::ModelRowCheck();
    // Each line judged once; the rows kept are read again from their lines.
    for (std::string_view line : base::chat::splitLines(text)) {
      ++set.lines;
      const base::chat::HeldOutReading reading = base::chat::readHeldOutRow(line, modelReads);
      if (reading.modelRefuses) {
        ++set.refused;
        if (reading.problem == "past_context") ++set.tooLong;
      }
      if (!reading.usable()) continue;
      kept.append(line);
      kept.push_back('\n');
    }
    // Records or prose by what most of the rows it keeps answer, flat rows
    // (whose answers are records) among them.
    set.prose = !DatasetShape::answerKinds(kept, DatasetShape::Rows::heldOut).mostAreRecords();
    set.readable = true;
  } catch (const std::exception&) {
    return set;
  }
  if (set.prose) set.proseRows = inference::ProseEvalRow::parse(kept);
  else set.rows = inference::EvalRow::parse(kept);
  return set;
}

int64_t HeldOutSet::alsoTrained(const std::filesystem::path& trainingFile) const {
  // Each row compared by the whole conversation it is asked with.
  auto prompt = [](const lm::Conversation& earlier, const std::string& question) {
    std::vector<base::chat::Message> turns;
    for (const auto& m : earlier) turns.push_back({m.role, m.content});
    return base::chat::promptKey(turns, question);
  };
  std::vector<std::string> prompts;
  if (prose)
    for (const auto& r : proseRows) prompts.push_back(prompt(r.earlier, r.text));
  else
    for (const auto& r : rows) prompts.push_back(prompt(r.earlier, r.text));
  return inputsAlsoTrained(prompts, trainingFile);
}

namespace {

// Why the chosen model cannot read the rows it refuses: "(its chat template
// refuses it)", "(they are longer than the model reads)", or both counted.
std::string whyRefused(const HeldOutSet& set) {
  const size_t refusedByTemplate = set.refused - set.tooLong;
  if (set.tooLong == 0)
    return refusedByTemplate == 1 ? "(its chat template refuses it)" : "(its chat template refuses them)";
  if (refusedByTemplate == 0)
    return set.tooLong == 1 ? "(it is longer than the model reads)" : "(they are longer than the model reads)";
  return "(its chat template refuses " + std::to_string(refusedByTemplate) + ", and " +
         std::to_string(set.tooLong) + (set.tooLong == 1 ? " is" : " are") + " longer than the model reads)";
}

}  // namespace

std::string unusableHeldOutText(const std::filesystem::path& path, const HeldOutSet& set) {
  if (path.empty() || !set.readable || set.count() > 0) return {};
  if (!set.formatProblem.empty())
    return "No row of " + path.filename().string() + " can be used. " + set.formatProblem +
           " The run trains on all your examples and holds none back, so there will be nothing to score it on.";
  const std::string why =
      set.refused == 0 ? "none holds an input and an answer written as text"
      : set.refused >= set.lines
          ? "the chosen base model cannot read any of them " + whyRefused(set)
          : "none holds an input and an answer written as text that the chosen base model can read";
  return "No row of " + path.filename().string() + " can be used: " + why +
         ". The run trains on all your examples and holds none back, so there will be nothing to score it on.";
}

std::string heldOutCountText(const std::filesystem::path& path, const HeldOutSet& set) {
  if (path.empty() || !set.readable) return {};
  if (set.count() == 0) return unusableHeldOutText(path, set);
  const std::string name = path.filename().string();
  const size_t scored = set.count();
  if (scored >= set.lines)
    return base::plural((long long)scored, "row", "rows") + " of " + name + " will be scored.";
  const size_t other = set.lines - scored;
  const std::string head =
      std::to_string(scored) + " of " + base::plural((long long)set.lines, "row", "rows") + " of " + name +
      " will be scored; ";
  // Rows that do not read, and rows the chosen model cannot read, each said
  // for what they are.
  const size_t refused = set.refused, unreadable = other - refused;  // refused rows are never scored
  const std::string notRows = " not hold an input and an answer that can be scored";
  const std::string notRead = "the chosen base model cannot read ";
  if (refused == 0)
    return head + "the other " + (other == 1 ? std::string("one does") : std::to_string(other) + " do") + notRows +
           ".";
  if (unreadable == 0)
    return head + notRead + (refused == 1 ? std::string("the other one ") : "the other " + std::to_string(refused) + " ") +
           whyRefused(set) + ".";
  return head + std::to_string(unreadable) + (unreadable == 1 ? " does" : " do") + notRows + ", and " + notRead +
         std::to_string(refused) + " " + whyRefused(set) + ".";
}

HeldOutLossRows HeldOutLossRows::read(const std::filesystem::path& path, const std::filesystem::path& modelFolder,
                                      const std::string& instruction, int64_t seqMax) {
  HeldOutLossRows rows;
  rows.seqMax = seqMax;
  const std::string text = base::chat::readText(path);
  if (base::chat::FileFormat format = base::chat::judgeFile(text); !format.problem.empty()) {
    rows.formatProblem = format.problem;
    rows.lines = format.rows;
    return rows;
  }
  const std::optional<lm::RowJudge> judge = rowJudgeOf(modelFolder);
  for (std::string_view line : base::chat::splitLines(text)) {
    ++rows.lines;
    const base::chat::HeldOutReading reading = base::chat::readHeldOutRow(line);
    const std::optional<base::chat::AskedRow> asked =
        reading.usable() ? base::chat::askedRow(reading.row, instruction) : std::nullopt;
    if (!asked) {
      ++rows.leftOut["unreadable"];
      continue;
    }
    if (judge) {
      std::string key;
      try {
        base::chat::ParsedRow whole;
        whole.messages = asked->messages();
        const lm::RowFit fit = judge->fit(lm::conversationOf(whole));
        key = fit.fits() ? fit.trainingAt(size_t(std::max<int64_t>(seqMax, 0))).key : fit.key();
      } catch (const std::exception&) {
        key = "template_error";
      }
      // A cut answer is still measured, on the tokens within the length.
      if (!key.empty() && key != "answer_cut") {
        ++rows.leftOut[key];
        continue;
      }
    }
    rows.kept += asked->chatLine() + "\n";
    ++rows.keptRows;
  }
  return rows;
}

std::string HeldOutLossRows::leftOutText() const {
  size_t total = 0;
  for (const auto& [key, n] : leftOut) total += n;
  if (total == 0) return {};
  const std::string limit = std::to_string(seqMax);
  // Why, for one row and for several, in the check's words.
  auto why = [&](const std::string& key, bool one) -> std::string {
    if (key == "answer_past_limit")
      return one ? "its answer would start past token " + limit : "their answers would start past token " + limit;
    if (key == "past_context") return one ? "it is longer than the model reads" : "they are longer than the model reads";
    if (key == "template_error")
      return one ? "the model's chat template refuses it" : "the model's chat template refuses them";
    if (key == "too_short") return one ? "it is shorter than 4 tokens" : "they are shorter than 4 tokens";
    if (key == "no_answer_tokens") return one ? "it has no answer tokens" : "they have no answer tokens";
    return one ? "it does not hold an input and an answer that can be scored"
               : "they do not hold an input and an answer that can be scored";
  };
  std::string out = base::plural((long long)total, "row", "rows") + (total == 1 ? " is" : " are") + " left out: ";
  if (leftOut.size() == 1) return out + why(leftOut.begin()->first, total == 1) + ".";
  bool first = true;
  for (const auto& [key, n] : leftOut) {
    out += (first ? "" : ", ") + std::to_string(n) + " because " + why(key, n == 1);
    first = false;
  }
  return out + ".";
}

}  // namespace engine
