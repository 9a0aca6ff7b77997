#pragma once
// The chat_template of a Hugging Face tokenizer folder: an interpreter for the
// subset of the Jinja template language that real chat templates use.
// Rendering is deterministic and independent of the process locale.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lm/Chat.h"
#include "lm/Tokenizer.h"

namespace lm {

class ChatTemplate {
 public:
  // Parses the template. `origin` names its file in messages. A syntax error
  // or a construct the interpreter does not support throws TokenizerError
  // "<origin>: line L, column C: <problem>".
  ChatTemplate(const std::string& source, std::string origin);
  ~ChatTemplate();
  ChatTemplate(ChatTemplate&&) noexcept;
  ChatTemplate& operator=(ChatTemplate&&) noexcept;

  // The variables chat templates expect: messages (each with "role" and
  // "content"), add_generation_prompt, tools and documents (none), and
  // bos_token / eos_token when the tokenizer has them (undefined otherwise).
  std::string render(const Conversation& messages, bool addGenerationPrompt,
                     const std::optional<std::string>& bosToken = std::nullopt,
                     const std::optional<std::string>& eosToken = std::nullopt) const;
  // Renders with arbitrary top-level variables. Errors while rendering
  // (raise_exception, a type error, an undefined value used as an object)
  // throw TokenizerError with the line and column of the expression.
  std::string render(const nlohmann::ordered_json& variables) const;

  const std::string& source() const;

  struct Program;

 private:
  std::shared_ptr<const Program> program_;
};

}  // namespace lm
