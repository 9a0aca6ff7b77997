#include "engine/HeldOutSet.h"

#include <optional>

#include "base/ChatLines.h"
#include "base/Plural.h"
#include "engine/DatasetShape.h"
#include "lm/RowFit.h"

namespace engine {

HeldOutSet HeldOutSet::read(const std::filesystem::path& path, const std::filesystem::path& modelFolder) {
  HeldOutSet set;
  // No file, or none that reads, holds no records: prose, as for a training file.
  set.prose = true;
  if (path.empty()) return set;
  std::string kept;
  try {
    const std::string text = base::chat::readText(path);
    std::optional<lm::RowJudge> judge;
    if (!modelFolder.empty()) {
      try {
        judge.emplace(modelFolder);
      } catch (const std::exception&) {
        // The check of the examples names a tokenizer that cannot be read.
      }
    }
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

}  // namespace engine
