#include <algorithm>
#include <cstdio>

#include "lm/ChatTemplate.h"
#include "lm/Tokenizer.h"

namespace lm {
namespace {

const char* const kNoTemplateNotice =
    "No chat template was included or provided, so converting messages to simple text format. This is not "
    "optimal for model performance, so applications should provide a chat template if none is included with "
    "the model.";

void printNotice(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

InputProcessor::InputProcessor(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)), notice_(printNotice) {}

void InputProcessor::setNoticeSink(std::function<void(const std::string&)> sink) {
  notice_ = sink ? std::move(sink) : std::function<void(const std::string&)>(printNotice);
}

std::vector<int32_t> InputProcessor::prepare(const Conversation& messages) const {
  return encodeRendering(render(messages));
}

std::string InputProcessor::render(const Conversation& messages) const {
  std::string text;
  if (tokenizer_->chatTemplate()) {
    // Asking for the generation prompt after a finished assistant turn would
    // append an assistant header that the next user turn's rendering lacks.
    bool addGenerationPrompt = messages.empty() || messages.back().role != "assistant";
    text = tokenizer_->applyChatTemplate(messages, addGenerationPrompt);
  } else {
    notice_(kNoTemplateNotice);
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) text += "\n\n";
      text += messages[i].content;
    }
  }
  return text;
}

std::vector<int32_t> InputProcessor::encodeRendering(const std::string& text) const {
  // The start token exactly once: templates that write bos_token themselves
  // get none added. Only the leading special tokens are added, never trailing
  // ones (an end token after every rendering would break the rule that a
  // shorter conversation renders to a token prefix of a longer one).
  std::vector<int32_t> ids;
  std::string bos = tokenizer_->bosToken();
  if (bos.empty() || text.compare(0, bos.size(), bos) != 0) ids = tokenizer_->specialPrefix();
  std::vector<int32_t> body = tokenizer_->encode(text, false);
  ids.insert(ids.end(), body.begin(), body.end());
  return ids;
}

TurnTokens InputProcessor::prepareTurns(const Conversation& messages) const {
  TurnTokens turns;
  std::string rendered;
  auto extend = [&](size_t count, bool assistant) {
    std::string text;
    std::vector<int32_t> next;
    if (count > 0) {
      text = render(Conversation(messages.begin(), messages.begin() + static_cast<long>(count)));
      next = encodeRendering(text);
    }
    auto [mine, theirs] = std::mismatch(turns.tokens.begin(), turns.tokens.end(), next.begin(), next.end());
    if (mine != turns.tokens.end()) {
      // The earlier text stands whole at the start of the later one: its
      // tokens changed only where the two meet.
      if (text.compare(0, rendered.size(), rendered) == 0) throw ChatTemplateRewriteError::mergedTokens(assistant);
      throw ChatTemplateRewriteError();
    }
    turns.assistant.insert(turns.assistant.end(), next.size() - turns.tokens.size(), assistant ? 1 : 0);
    turns.tokens = std::move(next);
    rendered = std::move(text);
  };
  for (size_t j = 0; j < messages.size(); ++j) {
    if (messages[j].role != "assistant") continue;
    extend(j, false);     // everything before the reply, the template's framing included
    extend(j + 1, true);  // what the reply adds
  }
  if (!turns.tokens.empty() && messages.back().role != "assistant") extend(messages.size(), false);
  return turns;
}

}  // namespace lm
