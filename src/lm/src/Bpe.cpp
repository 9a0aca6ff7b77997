/*
 * Encodes words into token ids by byte-pair merging and holds the tables this needs. The
 * constructor checks the vocabulary and merges, taking them from the prepared tables or from the
 * JSON tree, and turns them into hash maps from token to id and from id pair to merge.
 * encodeWord() tries a whole-word match if merges may be ignored, next the cache, and last splits
 * the word into initial symbols and merges neighbours by rank. After construction the cache is the
 * one member that changes, which is why it has a mutex.
 */
#include "Bpe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>

namespace lm {
namespace {

// Printable bytes stand for themselves; the other 68 take code points from 256 upwards in byte
// order. Byte 10 becomes 266, and the space, byte 32, becomes 288, since bytes 0 to 31 take 256 to
// 287.
struct ByteLevelAlphabet {
  std::string charOf[256];
  std::unordered_map<char32_t, uint8_t> byteOf;

  ByteLevelAlphabet() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      std::string s;
      if (c < 0x80) {
        s.push_back(static_cast<char>(c));
      } else {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      charOf[b] = s;
      byteOf[c] = static_cast<uint8_t>(b);
    }
  }
};

const ByteLevelAlphabet& alphabet() {
  static const ByteLevelAlphabet instance;
  return instance;
}

// Judges by the lead byte alone and counts a stray continuation byte as 2, so callers clip the
// result to the bytes left.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Past this many bytes of entries the cache starts over.
constexpr size_t kCacheBytes = 64u << 20;

}  // namespace

const std::string& byteLevelChar(uint8_t byte) { return alphabet().charOf[byte]; }

bool byteLevelBytes(std::string_view token, std::string& out) {
  const auto& byteOf = alphabet().byteOf;
  size_t pos = 0;
  // Collected apart so that `out` stays untouched when a later character turns out to be outside
  // the alphabet.
  std::string bytes;
  bytes.reserve(token.size());
  while (pos < token.size()) {
    auto lead = static_cast<unsigned char>(token[pos]);
    size_t len = std::min(utf8Length(lead), token.size() - pos);
    // Characters of three or four bytes, and a two-byte one cut off at the end, get a code the map
    // does not hold, so the lookup fails.
    char32_t c = lead < 0x80 ? lead : (len == 2 ? ((lead & 0x1F) << 6) | (token[pos + 1] & 0x3F) : 0xFFFFFFFF);
    auto it = byteOf.find(c);
    if (it == byteOf.end()) return false;
    bytes.push_back(static_cast<char>(it->second));
    pos += len;
  }
  out += bytes;
  return true;
}

std::string tokenIdOutside(const std::string& token, long long id, int64_t idCount) {
  return "the token \"" + token + "\" has the id " + std::to_string(id) + ", outside the ids 0 to " +
         std::to_string(idCount - 1) + " of the file's " + std::to_string(idCount) + " tokens";
}

std::optional<uint8_t> byteFallbackValue(std::string_view token) {
  if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int hi = hex(token[3]), lo = hex(token[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Open addressing from a pair of token ids to the merge's rank and result.
struct BpeModel::MergeTable {
  struct Entry {
    uint64_t key = kEmpty;
    int32_t rank = 0;
    int32_t id = 0;
  };
  // Ids are at least 0, so no real pair has all 64 bits set.
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  std::vector<Entry> entries;
  uint64_t mask = 0;

  // Capacity is a power of two, as the mask needs, and at least one and a half times the merges:
  // 100 merges ask for 150 and get 256. The free slots that remain are what ends a probe for an
  // absent pair.
  explicit MergeTable(size_t count) {
    size_t capacity = 16;
    while (capacity < count + count / 2) capacity <<= 1;
    entries.resize(capacity);
    mask = capacity - 1;
  }
  static uint64_t keyOf(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
  }
  // The key's low half is the right id alone; shifting and multiplying bring the left id into the
  // low bits that the mask keeps.
  static uint64_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  // Keeps the first (lowest-ranked) entry of a pair listed twice.
  void insert(int32_t left, int32_t right, int32_t rank, int32_t id) {
    uint64_t key = keyOf(left, right);
    for (uint64_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (entries[i].key == key) return;
      if (entries[i].key == kEmpty) {
        entries[i] = {key, rank, id};
        return;
      }
    }
  }
  const Entry* find(int32_t left, int32_t right) const {
    uint64_t key = keyOf(left, right);
    for (uint64_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (entries[i].key == key) return &entries[i];
      if (entries[i].key == kEmpty) return nullptr;
    }
  }
};

namespace {

// The tables from the tree, for a model object that still holds them.
void tablesFromTree(const nlohmann::json& model, const JsonPlace& place, BpeTables& tables) {
  if (!tables.hasVocab) {
    const auto& vocab = requireField(model, "vocab", place);
    if (!vocab.is_object()) place.child("vocab").fail("expected an object of token to id");
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      // A bad entry is recorded instead of reported here, so that the constructor reports it the
      // same way wherever the tables came from.
      if (!it.value().is_number_integer()) {
        tables.badVocab = true;
        tables.badVocabKey = it.key();
        break;
      }
      tables.vocab.emplace_back(it.key(), it.value().get<long long>());
    }
    tables.hasVocab = true;
  }
  if (!tables.hasMerges) {
    const auto& merges = requireField(model, "merges", place);
    if (!merges.is_array()) place.child("merges").fail("expected a list");
    for (const auto& m : merges) {
      if (m.is_string()) {
        const std::string& s = m.get_ref<const std::string&>();
        size_t space = s.find(' ');
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
          tables.badMerge = static_cast<long long>(tables.mergeCount());
          tables.badMergeProblem = "expected two tokens separated by one space";
          break;
        }
        tables.addMerge(std::string_view(s).substr(0, space), std::string_view(s).substr(space + 1));
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        tables.addMerge(m[0].get_ref<const std::string&>(), m[1].get_ref<const std::string&>());
      } else {
        tables.badMerge = static_cast<long long>(tables.mergeCount());
        tables.badMergeProblem = "expected \"a b\" or [\"a\", \"b\"]";
        break;
      }
    }
    tables.hasMerges = true;
  }
}

}  // namespace

// Works in an order that later steps rely on: options, vocabulary, then the unknown token, the
// byte ids and the merges, which are all looked up in the finished vocab_. Problems are reported
// through fail() on the place of the offending entry.
BpeModel::BpeModel(const nlohmann::json& model, BpeTables tables, const JsonPlace& place, bool byteLevel,
                   size_t addedTokens)
    : byteLevel_(byteLevel) {
  if (!model.is_object()) place.fail("expected an object");
  std::string type = optionalString(model, "type", place, "BPE");
  if (type != "BPE") place.child("type").fail("unsupported model type \"" + type + "\" (only BPE is supported)");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (!optionalString(model, key, place).empty()) place.child(key).fail("word prefixes and suffixes are not supported");
  }
  byteFallback_ = optionalBool(model, "byte_fallback", place, false);
  fuseUnk_ = optionalBool(model, "fuse_unk", place, false);
  ignoreMerges_ = optionalBool(model, "ignore_merges", place, false);
  tablesFromTree(model, place, tables);

  JsonPlace vocabPlace = place.child("vocab");
  if (tables.badVocab) vocabPlace.child(tables.badVocabKey).fail("expected a non-negative integer id");
  idCount_ = tokenIdCount(tables.vocab.size(), addedTokens);
  vocab_.reserve(tables.vocab.size());
  // The checks run on the wide id before it is narrowed to int32_t, and the token is moved only
  // after the messages that quote it.
  for (auto& [token, id] : tables.vocab) {
    if (id < 0 || id > INT32_MAX) vocabPlace.child(token).fail("expected a non-negative integer id");
    if (id >= idCount_) vocabPlace.child(token).fail(tokenIdOutside(token, id, idCount_));
    maxId_ = std::max(maxId_, static_cast<int32_t>(id));
    vocab_.emplace(std::move(token), static_cast<int32_t>(id));
  }

  std::string unk = optionalString(model, "unk_token", place);
  if (!unk.empty()) {
    auto it = vocab_.find(unk);
    if (it == vocab_.end()) place.child("unk_token").fail("\"" + unk + "\" is not in the vocabulary");
    unk_ = it->second;
  }

  // A byte without a token keeps -1, which initialSymbols() takes as unknown or as no fallback.
  // Byte-level mode is tested first, so byte_fallback has no effect with it.
  for (int b = 0; b < 256; ++b) {
    byteIds_[b] = -1;
    if (byteLevel_) {
      auto it = vocab_.find(byteLevelChar(static_cast<uint8_t>(b)));
      if (it != vocab_.end()) byteIds_[b] = it->second;
    } else if (byteFallback_) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      auto it = vocab_.find(std::string_view(name));
      if (it != vocab_.end()) byteIds_[b] = it->second;
    }
  }
  // encodeWord() receives raw bytes, but vocab_ spells byte-level tokens in the alphabet; this
  // second map lets a whole word be looked up directly. Tokens with characters outside the
  // alphabet are left out.
  if (byteLevel_ && ignoreMerges_) {
    rawVocab_.reserve(vocab_.size());
    for (const auto& [token, id] : vocab_) {
      std::string bytes;
      if (byteLevelBytes(token, bytes)) rawVocab_.emplace(std::move(bytes), id);
    }
  }

  JsonPlace mergesPlace = place.child("merges");
  if (tables.badMerge >= 0) mergesPlace.index(static_cast<size_t>(tables.badMerge)).fail(tables.badMergeProblem);
  merges_ = std::make_unique<MergeTable>(tables.mergeCount());
  std::string merged;
  for (size_t i = 0; i < tables.mergeCount(); ++i) {
    auto [left, right] = tables.merge(i);
    merged.assign(left).append(right);
    // The concatenation must itself be a token, as its id is the result of the merge. The position
    // in the list becomes the rank, so earlier merges win.
    auto l = vocab_.find(left), r = vocab_.find(right), m = vocab_.find(merged);
    if (l == vocab_.end() || r == vocab_.end() || m == vocab_.end()) {
      mergesPlace.index(i).fail("merge of \"" + std::string(left) + "\" and \"" + std::string(right) +
                                "\" uses a token that is not in the vocabulary");
    }
    merges_->insert(l->second, r->second, static_cast<int32_t>(i), m->second);
  }
}

// Defined here because the header only declares MergeTable, and unique_ptr needs the complete type
// to delete it.
BpeModel::~BpeModel() = default;

// Gives the symbols that merging starts from: one per byte in byte-level mode, otherwise one per
// character, with its byte tokens or the unknown token as substitutes.
void BpeModel::initialSymbols(std::string_view word, std::vector<int32_t>& ids) const {
  bool lastWasUnk = false;
  auto pushUnk = [&] {
    if (!unk_) return;  // a character the vocabulary cannot express at all is dropped
    // With fuse_unk a run of unknown characters yields one token; a known symbol between them
    // resets the flag.
    if (!(fuseUnk_ && lastWasUnk)) ids.push_back(*unk_);
    lastWasUnk = true;
  };
  if (byteLevel_) {
    for (char c : word) {
      int32_t id = byteIds_[static_cast<unsigned char>(c)];
      if (id >= 0) {
        ids.push_back(id);
        lastWasUnk = false;
      } else {
        pushUnk();
      }
    }
    return;
  }
  size_t pos = 0;
  while (pos < word.size()) {
    size_t len = std::min(utf8Length(static_cast<unsigned char>(word[pos])), word.size() - pos);
    std::string_view ch = word.substr(pos, len);
    pos += len;
    auto it = vocab_.find(ch);
    if (it != vocab_.end()) {
      ids.push_back(it->second);
      lastWasUnk = false;
      continue;
    }
    if (byteFallback_) {
      // The fallback applies to the whole character or not at all: an é missing from the
      // vocabulary becomes <0xC3> <0xA9> if both tokens exist, else it counts as one unknown.
      bool all = true;
      for (char b : ch) all &= byteIds_[static_cast<unsigned char>(b)] >= 0;
      if (all) {
        for (char b : ch) ids.push_back(byteIds_[static_cast<unsigned char>(b)]);
        lastWasUnk = false;
        continue;
      }
    }
    pushUnk();
  }
}

// Repeats the lowest-ranked merge among neighbours, leftmost first on ties, until no pair has a
// merge. Both branches follow this rule; they differ in cost, one rescanning a small array, the
// other keeping a heap.
void BpeModel::mergeSymbols(std::vector<int32_t>& ids) const {
  const size_t n = ids.size();
  if (n < 2) return;
  constexpr int32_t kNone = INT32_MAX;
  if (n <= 64) {
    // Few symbols: keep the rank of every adjacent pair and rescan for the
    // lowest (leftmost on ties) after each merge.
    int32_t ranks[64], results[64];
    auto rate = [&](size_t i) {
      const auto* e = merges_->find(ids[i], ids[i + 1]);
      ranks[i] = e ? e->rank : kNone;
      results[i] = e ? e->id : 0;
    };
    size_t count = n;
    for (size_t i = 0; i + 1 < count; ++i) rate(i);
    while (count > 1) {
      size_t best = 0;
      for (size_t i = 1; i + 1 < count; ++i) {
        if (ranks[i] < ranks[best]) best = i;
      }
      if (ranks[best] == kNone) break;
      ids[best] = results[best];
      for (size_t i = best + 1; i + 1 < count; ++i) {
        ids[i] = ids[i + 1];
        ranks[i] = ranks[i + 1];
        results[i] = results[i + 1];
      }
      --count;
      // Only the pairs that include the merged symbol need a new rank. For a, b, c with (b, c)
      // merged at best = 1, pair 0 becomes (a, bc) and is rated again.
      if (best > 0) rate(best - 1);
      if (best + 1 < count) rate(best);
    }
    ids.resize(count);
    return;
  }

  // Long words: a linked list of symbols and a queue of candidate merges,
  // ordered by rank, then position.
  struct Candidate {
    // The ids are kept as they were when the pair was queued, which is how a stale candidate is
    // recognised later.
    int32_t rank, pos, right, left_id, right_id, result;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::vector<int32_t> prev(n), next(n);
  for (size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
  }
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    int32_t right = next[left];
    if (right < 0) return;
    if (const auto* e = merges_->find(ids[left], ids[right]))
      queue.push({e->rank, left, right, ids[left], ids[right], e->id});
  };
  for (size_t i = 0; i + 1 < n; ++i) consider(static_cast<int32_t>(i));
  std::vector<bool> dead(n, false);
  while (!queue.empty()) {
    Candidate c = queue.top();
    queue.pop();
    // Queued candidates are not removed when a neighbour merges; they are dropped here once either
    // symbol died, changed its id or is no longer adjacent.
    if (dead[c.pos] || dead[c.right] || next[c.pos] != c.right || ids[c.pos] != c.left_id ||
        ids[c.right] != c.right_id) {
      continue;
    }
    ids[c.pos] = c.result;
    dead[c.right] = true;
    next[c.pos] = next[c.right];
    if (next[c.pos] >= 0) prev[next[c.pos]] = c.pos;
    consider(prev[c.pos]);
    consider(c.pos);
  }
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!dead[i]) ids[out++] = ids[i];
  }
  ids.resize(out);
}

void BpeModel::encodeWord(std::string_view word, std::vector<int32_t>& out) const {
  if (word.empty()) return;
  if (ignoreMerges_) {
    const TokenMap& whole = byteLevel_ ? rawVocab_ : vocab_;
    auto it = whole.find(word);
    if (it != whole.end()) {
      out.push_back(it->second);
      return;
    }
  }
  {
    // Held for the lookup alone, so merging runs unlocked. Two threads missing the same word may
    // both insert it, with the same ids.
    std::lock_guard lock(cacheMutex_);
    if (cache_.find(word, out)) return;
  }
  thread_local std::vector<int32_t> ids;
  ids.clear();
  initialSymbols(word, ids);
  mergeSymbols(ids);
  out.insert(out.end(), ids.begin(), ids.end());
  std::lock_guard lock(cacheMutex_);
  cache_.insert(word, ids);
}

bool WordCache::find(std::string_view word, std::vector<int32_t>& out) const {
  if (slots_.empty()) return false;
  uint64_t hash = std::hash<std::string_view>{}(word);
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // insert() keeps at least half of the slots empty, so the probe ends here for an absent word.
    if (slot.entry == 0) return false;
    if (slot.hash != hash) continue;
    const char* e = entries_.data() + slot.entry - 1;
    uint32_t keyLength, count;
    // Entries are packed without padding, so the numbers may be unaligned and are copied out. The
    // word "the" with one id takes 8 + 3 + 4 = 15 bytes.
    std::memcpy(&keyLength, e, 4);
    std::memcpy(&count, e + 4, 4);
    if (keyLength != word.size() || std::memcmp(e + 8, word.data(), word.size()) != 0) continue;
    size_t at = out.size();
    out.resize(at + count);
    std::memcpy(out.data() + at, e + 8 + keyLength, count * sizeof(int32_t));
    return true;
  }
}

void WordCache::insert(std::string_view word, const std::vector<int32_t>& ids) {
  size_t size = 8 + word.size() + ids.size() * sizeof(int32_t);
  // Slots hold offsets into entries_, so both are emptied together. The limit also keeps offset +
  // 1 within the slot's 32 bits.
  if (entries_.size() + size > kCacheBytes) {
    entries_.clear();
    slots_.clear();
    used_ = 0;
  }
  if (size > kCacheBytes / 4) return;
  if ((used_ + 1) * 2 > slots_.size()) grow();
  size_t offset = entries_.size();
  entries_.resize(offset + size);
  char* e = entries_.data() + offset;
  auto keyLength = static_cast<uint32_t>(word.size()), count = static_cast<uint32_t>(ids.size());
  std::memcpy(e, &keyLength, 4);
  std::memcpy(e + 4, &count, 4);
  std::memcpy(e + 8, word.data(), word.size());
  std::memcpy(e + 8 + word.size(), ids.data(), ids.size() * sizeof(int32_t));
  uint64_t hash = std::hash<std::string_view>{}(word);
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].entry != 0) i = (i + 1) & mask;
  slots_[i] = {hash, static_cast<uint32_t>(offset + 1)};
  ++used_;
}

void WordCache::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
  size_t mask = slots_.size() - 1;
  // Positions depend on the mask, so each used slot is placed anew from its stored hash, without
  // reading entries_.
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace lm
