#pragma once
// The Task step's conversation as the planning call sends it: every turn as
// "User: ..." or "Tavi: ...", oldest first, between a fixed opening line and
// a fixed closing instruction.
#include <string>
#include <vector>

namespace assistant {

struct PlanningConversation {
  struct Turn {
    enum class Speaker { user, tavi };
    Speaker speaker = Speaker::user;
    std::string text;
  };

  std::vector<Turn> turns;  // oldest first

  // "Conversation so far:", a blank line, the turns one blank line apart, a
  // blank line, the closing instruction.
  std::string text() const;

  // The same text within `limit` user-perceived characters. The opening and
  // the closing instruction always stay, and so does the newest turn (cut
  // when it alone is too long); the oldest turns go first, except that the
  // first user turn, which states the goal, stays whenever it fits beside
  // the newest one.
  std::string fitted(long long limit) const;
};

}  // namespace assistant
