#pragma once
// Tokenizer of a Hugging Face model folder (tokenizer.json + tokenizer_config.json):
// byte-level BPE and SentencePiece-style BPE with byte fallback, added/special
// tokens, the post-processor, and the folder's chat template.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lm/Chat.h"

namespace lm {

// Any failure to read or understand a tokenizer or template file; the message
// names the file (and the field, line or column where there is one).
struct TokenizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ChatTemplate;

class Tokenizer {
 public:
  // Reads <folder>/tokenizer.json and, when present, tokenizer_config.json
  // (chat template, bos/eos tokens, add_bos_token).
  static std::shared_ptr<Tokenizer> fromFolder(const std::filesystem::path& folder);
  ~Tokenizer();

  // addSpecialTokens applies the folder's post-processor / add_bos_token rule.
  std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens = true) const;
  std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens = true) const;

  size_t vocabSize() const;
  std::optional<int32_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(int32_t id) const;
  bool isSpecial(int32_t id) const;
  // The bytes a token contributes to decoded text when it is not the first
  // token (empty for special tokens); used to build constrained-decoding masks.
  std::string tokenBytes(int32_t id) const;

  // The ids the post-processor (or add_bos_token / add_eos_token) puts before
  // and after the text when special tokens are asked for.
  const std::vector<int32_t>& specialPrefix() const;
  const std::vector<int32_t>& specialSuffix() const;

  std::optional<int32_t> bosTokenId() const;
  std::optional<int32_t> eosTokenId() const;
  // The model's unknown token (model.unk_token), absent for byte-level models.
  std::optional<int32_t> unkTokenId() const;
  std::string bosToken() const;
  std::string eosToken() const;

  // Null when the folder has no chat template.
  const ChatTemplate* chatTemplate() const;
  // Renders the folder's chat template; throws TokenizerError when there is none.
  std::string applyChatTemplate(const Conversation& messages, bool addGenerationPrompt) const;

  struct Impl;
 private:
  friend class StreamingDecoder;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Yields only complete UTF-8 text: a character split over tokens is held back
// until its last byte arrives.
class StreamingDecoder {
 public:
  explicit StreamingDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens = true);
  // The text that token `id` completes (often empty, sometimes more than its own).
  std::string push(int32_t id);
  // Everything still held back (an unfinished character ends as U+FFFD).
  std::string finish();
 private:
  std::string drain(bool final);
  std::shared_ptr<const Tokenizer> tokenizer_;
  bool skipSpecial_;
  std::string raw_;          // the decoded bytes so far
  size_t emittedBytes_ = 0;  // how many of them have been handed out
  bool firstToken_ = true;
  int stripLeft_ = -1;       // leading characters the decoder still strips (-1: not started)
};

// Messages -> rendered chat template -> token ids. The generation prompt is
// asked for exactly when the last message is not an assistant's. Without a
// chat template the contents are joined by "\n\n" and a notice goes to the
// notice sink (standard output unless set).
// A later rendering of a conversation that does not start with the tokens of
// an earlier, shorter one: the template wrote the earlier text otherwise, or
// the text stayed and the tokenizer joined its end to what followed.
struct ChatTemplateRewriteError : TokenizerError {
  ChatTemplateRewriteError() : TokenizerError("the model chat template rewrote an earlier message") {}
  static ChatTemplateRewriteError mergedTokens(bool answer) { return ChatTemplateRewriteError(answer); }

 private:
  explicit ChatTemplateRewriteError(bool answer)
      : TokenizerError(std::string("the tokens of the text before ") + (answer ? "the answer" : "a message") +
                       " and of " + (answer ? "the answer" : "that message") +
                       " merged where they meet: the model's tokenizer reads the end of that text otherwise once " +
                       (answer ? "the answer" : "the message") + " follows it, so " +
                       (answer ? "the answer's" : "the message's") + " tokens cannot be told apart") {}
};

// A conversation's tokens as training reads them, with the tokens that its
// assistant turns add marked.
struct TurnTokens {
  std::vector<int32_t> tokens;
  std::vector<uint8_t> assistant;  // per token: 1 when an assistant turn added it
};

class InputProcessor {
 public:
  explicit InputProcessor(std::shared_ptr<const Tokenizer> tokenizer);
  std::vector<int32_t> prepare(const Conversation& messages) const;
  // For each assistant turn, the conversation before it and then with it are
  // prepared, each rendering extending the last; turns after the last
  // assistant turn are appended the same way. A conversation without an
  // assistant turn gives no tokens. Throws ChatTemplateRewriteError when a
  // rendering does not start with the previous one's tokens.
  TurnTokens prepareTurns(const Conversation& messages) const;
  void setNoticeSink(std::function<void(const std::string&)> sink);
  const Tokenizer& tokenizer() const { return *tokenizer_; }
 private:
  // The conversation as the chat template writes it, and its tokens.
  std::string render(const Conversation& messages) const;
  std::vector<int32_t> encodeRendering(const std::string& text) const;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::function<void(const std::string&)> notice_;
};

}  // namespace lm
