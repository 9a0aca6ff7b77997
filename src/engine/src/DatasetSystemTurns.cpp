/*
 * Collects the distinct system turns of a training file, in order of first appearance, and decides
 * whether a given turn may go to the model. Reading fills the counts and the list, and throws when
 * the file cannot be read or when only part of its rows carry a turn. The later check compares a
 * turn with that list and throws if it does not fit. Each failure keeps its facts beside a
 * finished description.
 */
#include "engine/DatasetSystemTurns.h"

#include <algorithm>
#include <unordered_set>

#include "base/MixedSystemTurns.h"
#include "engine/ChatDataset.h"

namespace engine {

using Failure = DatasetSystemTurns::Failure;

Failure Failure::unreadable(std::string path) {
  Failure f(Kind::unreadable);
  f.path_ = std::move(path);
  f.description_ = "Could not read the training rows at " + f.path_ + ".";
  return f;
}

Failure Failure::mixedPresence(int with, int without) {
  Failure f(Kind::mixedPresence);
  f.with_ = with;
  f.without_ = without;
  f.description_ = base::mixedSystemTurnsText(with, without);
  return f;
}

Failure Failure::notInTrainingRows(std::string sent, std::vector<std::string> known) {
  Failure f(Kind::notInTrainingRows);
  f.sent_ = std::move(sent);
  f.known_ = std::move(known);
  std::string list;
  for (const auto& k : f.known_) list += (list.empty() ? "\"" : ", \"") + k + "\"";
  if (f.known_.empty()) list = "the rows carry no system turn at all";
  f.description_ = "The system turn about to be sent is not one the model was trained on.\nSending: \"" + f.sent_ +
                   "\"\nTrained on: " + list;
  return f;
}

bool Failure::operator==(const Failure& o) const {
  return kind_ == o.kind_ && path_ == o.path_ && with_ == o.with_ && without_ == o.without_ && sent_ == o.sent_ &&
         known_ == o.known_;
}

DatasetSystemTurns DatasetSystemTurns::read(const std::filesystem::path& dataset) {
  std::string text;
  try {
    text = ChatDataset::readText(dataset);
  } catch (const std::exception&) {
    throw Failure::unreadable(dataset.string());
  }
  DatasetSystemTurns turns;
  // Every row may carry a turn of its own: a lookup per row keeps the read
  // linear in the rows.
  std::unordered_set<std::string> seen;
  for (std::string_view line : ChatDataset::splitLines(text)) {
    auto row = ChatDataset::parseLine(line);
    if (!row) continue;
    ++turns.rowsTotal;
    const ChatDataset::Message* system = row->first("system");
    // A missing, null or empty system message all count as no turn: the row raises rowsTotal
    // alone.
    if (!system || !system->content || system->content->empty()) continue;
    ++turns.rowsWithSystem;
    if (seen.insert(*system->content).second) turns.prompts.push_back(*system->content);
  }
  // With 10 parsed rows of which 7 carry a turn, this throws with 7 and 3; 0 or 10 of 10 pass.
  if (turns.rowsWithSystem != 0 && turns.rowsWithSystem != turns.rowsTotal)
    throw Failure::mixedPresence(turns.rowsWithSystem, turns.rowsTotal - turns.rowsWithSystem);
  return turns;
}

void DatasetSystemTurns::assertSendable(std::string_view turn) const {
  // The match is exact, including case and spaces. Rows without system turns accept just the empty
  // turn.
  if (prompts.empty() ? turn.empty() : std::find(prompts.begin(), prompts.end(), turn) != prompts.end()) return;
  throw Failure::notInTrainingRows(std::string(turn), prompts);
}

}  // namespace engine
