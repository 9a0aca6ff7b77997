/*
 * Measures chat prompts in tokens and picks a held-out question that leaves room for the answer.
 * The fit test assembles one conversation and has the prompt's counter measure it. The search runs
 * that test on the usable rows, file by file, and stops at the first that passes. The
 * longest-answer measure stands apart and works on rows already read.
 */
#include "coretool/SampleInput.h"

#include <algorithm>
#include <limits>

#include "base/ChatLines.h"
#include "coretool/ChatRows.h"
#include "coretool/Validation.h"

namespace coretool {
namespace fs = std::filesystem;

bool sampleInputFits(const SamplePrompt& prompt, const std::string& input, size_t* promptTokens,
                     const lm::Conversation& earlier) {
  lm::Conversation messages;
  if (!prompt.standingInstruction.empty()) messages.push_back({"system", prompt.standingInstruction});
  messages.insert(messages.end(), earlier.begin(), earlier.end());
  messages.push_back({"user", input});
  size_t tokens = 0;
  try {
    tokens = prompt.counter->promptTokens(messages);
  } catch (const std::exception&) {
    // Zero marks a prompt that could not be counted, and firstFittingInput keeps such rows out of
    // its shortest length.
    if (promptTokens) *promptTokens = 0;
    return false;
  }
  if (promptTokens) *promptTokens = tokens;
  // At least one token is kept for the answer: with a context of 100 and answerTokens 0, 99 prompt
  // tokens fit and 100 do not. Without a context, a prompt that can be counted fits.
  return !prompt.context || int64_t(tokens + std::max<size_t>(1, prompt.answerTokens)) <= *prompt.context;
}

size_t longestAnswerTokens(const TokenCounter& counter, const std::vector<ChatRow>& rows) {
  size_t longest = 1;
  for (const auto& row : rows) {
    if (!row.usable() || row.messages.empty() || row.messages.back().role != "assistant") continue;
    // The prompt with the answer, less the prompt without it: the answer's
    // tokens and its end of turn (and a little framing, never less).
    lm::Conversation before(row.messages.begin(), row.messages.end() - 1);
    try {
      const size_t with = counter.promptTokens(row.messages), without = counter.promptTokens(before);
      // The counts are unsigned, so the test keeps the difference from wrapping; 120 with the
      // answer and 90 without give 30.
      if (with > without) longest = std::max(longest, with - without);
    } catch (const std::exception&) {
      // A row the template cannot render is no row the check can ask.
    }
  }
  return longest;
}

std::optional<SampleInput> firstFittingInput(const std::vector<fs::path>& files, const SamplePrompt& prompt,
                                             size_t* shortestPrompt) {
  size_t shortest = std::numeric_limits<size_t>::max();
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    for (const auto& row : readChatFile(file)) {
      if (!row.usable()) continue;
      // Asked as every held-out row is asked: after the turns before its
      // question.
      const auto parsed = base::chat::parseLine(row.text);
      const auto asked = parsed ? base::chat::askedRow(*parsed, "") : std::nullopt;
      if (!asked) continue;
      lm::Conversation earlier;
      for (const auto& m : asked->earlier) earlier.push_back({m.role.value_or(""), m.content.value_or("")});
      size_t tokens = 0;
      if (sampleInputFits(prompt, asked->question, &tokens, earlier))
        return SampleInput{asked->question, std::move(earlier), file, row.line};
      if (tokens > 0 && tokens < shortest) shortest = tokens;
    }
  }
  // The untouched maximum means no row could be counted, reported as 0.
  if (shortestPrompt) *shortestPrompt = shortest == std::numeric_limits<size_t>::max() ? 0 : shortest;
  return std::nullopt;
}

}  // namespace coretool
