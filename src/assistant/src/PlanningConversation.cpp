/*
 * Renders a planning conversation as one prompt text and, when it is too long, shortens it by
 * dropping whole turns. Both text() and fitted() build their result through line() and framed(),
 * so a shortened conversation has the same frame and speaker labels as a full one. Lengths are
 * counted with text::characterCount, in user-visible characters rather than bytes.
 */
#include "assistant/PlanningConversation.h"

#include <optional>

#include "assistant/Text.h"

namespace assistant {

namespace {

const char* const kOpening = "Conversation so far:\n\n";
const char* const kClosing =
    "\n\nUse all of the conversation to produce the plan. If it is still unclear, ask exactly one focused follow-up "
    "question.";
const long long kSeparator = 2;  // "\n\n" between turns

std::string line(const PlanningConversation::Turn& turn) {
  return (turn.speaker == PlanningConversation::Turn::Speaker::user ? "User: " : "Tavi: ") + turn.text;
}

std::string framed(const std::vector<std::string>& lines) {
  std::string out = kOpening;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n\n" : "") + lines[i];
  return out + kClosing;
}

}  // namespace

std::string PlanningConversation::text() const {
  std::vector<std::string> lines;
  for (const Turn& turn : turns) lines.push_back(line(turn));
  return framed(lines);
}

std::string PlanningConversation::fitted(long long limit) const {
  std::string whole = text();
  // Without turns there is nothing to choose from, and the code below needs at least one turn to
  // have a newest index.
  if (text::characterCount(whole) <= limit || turns.empty()) return text::prefix(whole, limit);
  // Joining pieces never makes more characters than their sum, so counting
  // the pieces keeps the result within the limit.
  long long budget = limit - text::characterCount(kOpening) - text::characterCount(kClosing);
  if (budget <= 0) return text::prefix(whole, limit);

  std::vector<std::string> lines;
  std::vector<long long> sizes;
  for (const Turn& turn : turns) {
    lines.push_back(line(turn));
    sizes.push_back(text::characterCount(lines.back()));
  }
  const size_t newest = lines.size() - 1;
  std::vector<bool> kept(lines.size(), false);
  kept[newest] = true;
  // A newest turn larger than the whole budget is cut at its end, label included, and goes out
  // alone.
  if (sizes[newest] > budget) {
    lines[newest] = text::prefix(lines[newest], budget);
    return framed({lines[newest]});
  }
  long long used = sizes[newest];

  std::optional<size_t> firstUser;
  for (size_t i = 0; i < turns.size(); ++i)
    if (turns[i].speaker == Turn::Speaker::user) {
      firstUser = i;
      break;
    }
  // The first user turn is reserved before the middle ones. With a budget of 100 and sizes 30, 50,
  // 40, used goes from 40 to 72; the middle turn would make 124, so the first and last remain.
  if (firstUser && *firstUser != newest && used + kSeparator + sizes[*firstUser] <= budget) {
    kept[*firstUser] = true;
    used += kSeparator + sizes[*firstUser];
  }
  // The most recent turns, newest back, as long as they fit one after another.
  for (size_t i = newest; i-- > 0;) {
    // Reaching the reserved first user turn ends the walk, so turns before it are left out.
    if (kept[i]) break;
    if (used + kSeparator + sizes[i] > budget) break;
    kept[i] = true;
    used += kSeparator + sizes[i];
  }

  std::vector<std::string> chosen;
  for (size_t i = 0; i < lines.size(); ++i)
    if (kept[i]) chosen.push_back(lines[i]);
  return framed(chosen);
}

}  // namespace assistant
