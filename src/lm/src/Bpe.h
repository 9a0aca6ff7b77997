#pragma once
// The BPE model of tokenizer.json: vocabulary, ranked merges, byte-level or
// byte-fallback handling of characters, and a cache of encoded words.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "TokenizerFile.h"
#include "TokenizerJson.h"

namespace lm {

// GPT-2's reversible map of bytes to printable characters, in which
// byte-level vocabularies are written.
const std::string& byteLevelChar(uint8_t byte);
// Maps a byte-level token back to bytes; false when a character is outside
// the alphabet (the token is then not byte-level text).
bool byteLevelBytes(std::string_view token, std::string& out);

// "<0x0A>" -> 0x0A.
std::optional<uint8_t> byteFallbackValue(std::string_view token);

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, int32_t, TransparentHash, std::equal_to<>>;

// Encoded words by their bytes, for text that repeats its words. Entries
// live in one buffer with an open-addressing index: a cache of tens of
// thousands of short words then takes a few large blocks, not one node each.
class WordCache {
 public:
  // Appends the cached ids of `word` to `out`; false when it is not cached.
  bool find(std::string_view word, std::vector<int32_t>& out) const;
  void insert(std::string_view word, const std::vector<int32_t>& ids);

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t entry = 0;  // offset into entries_ + 1; 0 for an empty slot
  };
  void grow();
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<char> entries_;  // per entry: key length, id count (uint32 each), key bytes, ids
};

// Token ids index tables as long as the highest id, so an id far past the
// tokens a file defines would make them enormous. Real files number their
// vocabulary from 0 and their added tokens on from there, some of them
// repeating vocabulary entries: every id lies below the count of both.
inline int64_t tokenIdCount(size_t vocabEntries, size_t addedTokens) {
  return static_cast<int64_t>(vocabEntries + addedTokens);
}
// The problem of a token whose id is not below `idCount`.
std::string tokenIdOutside(const std::string& token, long long id, int64_t idCount);

class BpeModel {
 public:
  // `byteLevel`: the pre-tokenizer (or normalizer) is ByteLevel, so words are
  // bytes and the vocabulary is written in the byte-level alphabet. The
  // vocabulary and merges come from `tables`, or from `model` when the
  // reader left them in the tree. Ids must lie below
  // tokenIdCount(vocabulary entries, `addedTokens`).
  BpeModel(const nlohmann::json& model, BpeTables tables, const JsonPlace& place, bool byteLevel,
           size_t addedTokens);
  ~BpeModel();

  // Appends the ids of one word.
  void encodeWord(std::string_view word, std::vector<int32_t>& out) const;

  const TokenMap& vocab() const { return vocab_; }
  int32_t maxId() const { return maxId_; }
  // Every id of the file, added tokens' included, lies below this.
  int64_t idCount() const { return idCount_; }
  std::optional<int32_t> unkId() const { return unk_; }

 private:
  struct MergeTable;
  void mergeSymbols(std::vector<int32_t>& ids) const;
  void initialSymbols(std::string_view word, std::vector<int32_t>& ids) const;

  TokenMap vocab_;
  TokenMap rawVocab_;  // byte-level only: the vocabulary by the bytes each token stands for
  std::unique_ptr<MergeTable> merges_;
  int32_t byteIds_[256];  // byte-level: the token of each byte; otherwise its <0xNN> token or -1
  bool byteLevel_;
  bool byteFallback_ = false;
  bool fuseUnk_ = false;
  bool ignoreMerges_ = false;
  std::optional<int32_t> unk_;
  int32_t maxId_ = -1;
  int64_t idCount_ = 0;

  mutable std::mutex cacheMutex_;
  mutable WordCache cache_;
};

}  // namespace lm
