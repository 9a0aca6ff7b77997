#include "engine/HeldOutSet.h"

#include "base/ChatLines.h"
#include "base/Plural.h"
#include "engine/DatasetShape.h"

namespace engine {

HeldOutSet HeldOutSet::read(const std::filesystem::path& path) {
  HeldOutSet set;
  // No file, or none that reads, holds no records: prose, as for a training file.
  set.prose = true;
  if (path.empty()) return set;
  try {
    const std::string text = base::chat::readText(path);
    set.lines = base::chat::splitLines(text).size();
    // Records or prose by what most of the rows it keeps answer, flat rows
    // (whose answers are records) among them.
    set.prose = !DatasetShape::answerKinds(text, DatasetShape::Rows::heldOut).mostAreRecords();
    set.readable = true;
  } catch (const std::exception&) {
    return set;
  }
  if (set.prose) set.proseRows = inference::ProseEvalRow::load(path);
  else set.rows = inference::EvalRow::load(path);
  return set;
}

std::string unusableHeldOutText(const std::filesystem::path& path, const HeldOutSet& set) {
  if (path.empty() || !set.readable || set.count() > 0) return {};
  return "No row of " + path.filename().string() +
         " can be used: none holds an input and an answer written as text. The run trains on all your examples "
         "and holds none back, so there will be nothing to score it on.";
}

std::string heldOutCountText(const std::filesystem::path& path, const HeldOutSet& set) {
  if (path.empty() || !set.readable) return {};
  if (set.count() == 0) return unusableHeldOutText(path, set);
  const std::string name = path.filename().string();
  const size_t scored = set.count();
  if (scored >= set.lines)
    return base::plural((long long)scored, "row", "rows") + " of " + name + " will be scored.";
  const size_t other = set.lines - scored;
  return std::to_string(scored) + " of " + base::plural((long long)set.lines, "row", "rows") + " of " + name +
         " will be scored; the other " + (other == 1 ? std::string("one does") : std::to_string(other) + " do") +
         " not hold an input and an answer that can be scored.";
}

}  // namespace engine
