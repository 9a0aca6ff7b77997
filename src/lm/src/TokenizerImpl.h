#pragma once
// The parts of a loaded tokenizer, shared by Tokenizer.cpp and the streaming decoder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AddedTokens.h"
#include "Bpe.h"
#include "Normalizer.h"
#include "PreTokenizer.h"
#include "lm/ChatTemplate.h"
#include "lm/Tokenizer.h"

namespace lm {

// How ids turn back into text. Every supported decoder step works on one
// token at a time except the strip of leading characters at the start of the
// text, so each id has a fixed piece of bytes.
struct DecodeRules {
  std::vector<std::string> pieces;  // by id; empty for ids without a token
  std::vector<uint8_t> kind;        // by id: 0 none, 1 model token, 2 added token, 3 special added token
  bool stripFirstToken = false;     // Metaspace: the first token loses one leading space
  int stripCount = 0;               // Strip after Fuse: leading `stripContent` removed from the text
  std::string stripContent;
  bool joinWithSpace = false;       // no decoder: tokens are joined by spaces
  bool cleanUpSpaces = false;       // clean_up_tokenization_spaces

  // Appends the bytes of `id` to `raw`; false when the id is skipped.
  bool append(int32_t id, bool skipSpecial, std::string& raw, bool& firstToken, int& stripLeft) const;
};

// " ." -> "." and the like, as clean_up_tokenization_spaces asks.
std::string cleanUpTokenizationSpaces(std::string text);
// How much of `raw` (of which [0, from) is settled) can be cleaned up without
// a later token changing the result: no clean-up pattern may straddle it.
size_t cleanUpBoundary(std::string_view raw, size_t from, size_t limit);

struct Tokenizer::Impl {
  std::filesystem::path folder;
  std::string jsonFile, configFile;

  Normalizer normalizer;
  PreTokenizer preTokenizer;
  std::unique_ptr<BpeModel> model;
  std::vector<AddedToken> added;
  std::vector<AddedToken> normalizedAddedTokens;  // normalized=true tokens with normalized content
  AddedTokenMatcher rawAdded, normalizedAdded;
  TokenMap addedByContent;
  std::vector<std::string> tokens;  // by id, as written in the vocabulary
  DecodeRules decode;

  std::vector<int32_t> prefix, suffix;
  std::optional<std::string> bosToken, eosToken;
  std::optional<int32_t> bosId, eosId;
  std::unique_ptr<ChatTemplate> chatTemplate;

  void encodeText(std::string_view text, bool atTextStart, std::vector<int32_t>& ids) const;
};

}  // namespace lm
