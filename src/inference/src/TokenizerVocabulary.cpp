// The vocabulary of a real tokenizer for the constrained decoder. Apart from
// the grammar so that the grammar builds without the language-model library's code.
#include "inference/GrammarConstrainedProcessor.h"

namespace inference {

VocabularyTable::TokenBytes VocabularyTable::bytesOf(std::shared_ptr<const lm::Tokenizer> tokenizer) {
  return [tokenizer = std::move(tokenizer)](int32_t id) -> std::optional<std::string> {
    if (tokenizer->isSpecial(id)) return std::nullopt;
    std::string bytes = tokenizer->tokenBytes(id);
    if (bytes.empty()) return std::nullopt;
    return bytes;
  };
}

}  // namespace inference
