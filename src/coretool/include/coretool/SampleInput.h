#pragma once
// The input the export's check asks the packaged model: one the base model
// reads whole with the package's standing instruction and still has room to
// answer, so that a package is never refused for the length of one row when
// another would serve.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lm/Chat.h"

namespace coretool {

class TokenCounter;
struct ChatRow;

struct SampleInput {
  std::string text;  // the question
  // The conversation before the question (base::chat::AskedRow::earlier): a
  // row of several exchanges is asked after it, as it was trained.
  lm::Conversation earlier;
  std::filesystem::path file;  // the chat file it is the user turn of
  int line = 0;
};

// What the check of a package asks under: its standing instruction, the
// most tokens the base model reads (none: no bound), and the tokens a whole
// answer needs after the prompt (longestAnswerTokens of the training rows).
struct SamplePrompt {
  const TokenCounter* counter = nullptr;
  std::optional<int64_t> context;
  std::string standingInstruction;
  size_t answerTokens = 1;
};

// Tokens the longest answer of the usable `rows` takes after its prompt, as
// the model is asked (the last assistant turn, its end of turn included); at
// least 1.
size_t longestAnswerTokens(const TokenCounter& counter, const std::vector<ChatRow>& rows);

// Whether the model can be asked `input` after `earlier`: the prompt (the
// standing instruction, the earlier turns, the input and the chat template's
// framing) and an answer of
// `answerTokens` fit the context, so an answer as long as the training
// rows' longest is never cut by it. A prompt the template cannot render does
// not fit. `promptTokens`, when given, receives the prompt's length (0 when
// it could not be rendered).
bool sampleInputFits(const SamplePrompt& prompt, const std::string& input, size_t* promptTokens = nullptr,
                     const lm::Conversation& earlier = {});

// The question of the first usable row of `files`, with the turns before it, in their order, that
// sampleInputFits; files that are not there are passed over. None when no
// input fits; `shortestPrompt` then receives the shortest prompt seen.
std::optional<SampleInput> firstFittingInput(const std::vector<std::filesystem::path>& files,
                                             const SamplePrompt& prompt, size_t* shortestPrompt = nullptr);

}  // namespace coretool
