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

}  // namespace lm
