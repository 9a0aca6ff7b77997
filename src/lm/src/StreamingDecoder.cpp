/*
 * Turns token ids into text piece by piece. push adds a token's bytes to raw_, and drain returns
 * what lies past emittedBytes_, holding back an unsettled tail. finish releases that tail, so it
 * belongs after the last push.
 */
#include "TokenizerImpl.h"
#include "Utf8.h"

namespace lm {

StreamingDecoder::StreamingDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)), skipSpecial_(skipSpecialTokens) {}

std::string StreamingDecoder::push(int32_t id) {
  if (!tokenizer_->impl_->decode.append(id, skipSpecial_, raw_, firstToken_, stripLeft_)) return {};
  return drain(false);
}

std::string StreamingDecoder::finish() { return drain(true); }

std::string StreamingDecoder::drain(bool final) {
  const DecodeRules& rules = tokenizer_->impl_->decode;
  size_t limit = raw_.size();
  if (!final) {
    limit -= utf8::incompleteTail(raw_);
    if (rules.cleanUpSpaces) limit = cleanUpBoundary(raw_, emittedBytes_, limit);
  }
  // Returning when nothing new is ready also keeps the unsigned subtraction below from wrapping.
  if (limit <= emittedBytes_) return {};
  std::string text = utf8::makeValid(std::string_view(raw_).substr(emittedBytes_, limit - emittedBytes_));
  emittedBytes_ = limit;
  if (rules.cleanUpSpaces) text = cleanUpTokenizationSpaces(std::move(text));
  return text;
}

}  // namespace lm
