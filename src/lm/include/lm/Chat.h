#pragma once
// One message of a conversation as the chat template sees it.
#include <string>
#include <vector>

namespace lm {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

using Conversation = std::vector<ChatMessage>;

// The turns a model is asked: the system turn (none when empty), the
// conversation so far in order, then the question as the last user turn.
inline Conversation promptConversation(const std::string& system, const Conversation& earlier,
                                       const std::string& prompt) {
  Conversation chat;
  if (!system.empty()) chat.push_back({"system", system});
  chat.insert(chat.end(), earlier.begin(), earlier.end());
  chat.push_back({"user", prompt});
  return chat;
}

}  // namespace lm
