/*
 * Cuts a text into plain stretches and occurrences of added tokens. build() stores the token
 * contents as a byte trie, with nodes and edges in flat vectors that refer to each other by index,
 * and split() walks it from each position whose byte can begin a token. The matcher keeps pointers
 * to the tokens given to build(), so those objects must stay in place for as long as split() is
 * used.
 */
#include "AddedTokens.h"

#include "Utf8.h"

namespace lm {
namespace {

// The code point that ends just before `pos` (pos > 0) and where it starts.
char32_t previousChar(std::string_view text, size_t pos, size_t& start) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx), at most four bytes in all, so malformed
  // text cannot pull the scan further.
  start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  size_t p = start;
  return utf8::next(text, p);
}

}  // namespace

void AddedTokenMatcher::build(const std::vector<const AddedToken*>& tokens) {
  tokens_.clear();
  nodes_.assign(1, Node{});
  edges_.clear();
  for (bool& b : firstByte_) b = false;
  for (const AddedToken* token : tokens) {
    if (token->content.empty()) continue;
    int32_t node = 0;
    for (char c : token->content) {
      auto byte = static_cast<unsigned char>(c);
      int32_t next = child(node, byte);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(Node{});
        // The new edge goes to the head of the parent's sibling list; its `next` takes the old
        // head before that is overwritten.
        edges_.push_back(Edge{byte, next, nodes_[node].children});
        nodes_[node].children = static_cast<int32_t>(edges_.size() - 1);
      }
      node = next;
    }
    // The first entry for a content wins, as in the file's order.
    if (nodes_[node].token < 0) {
      nodes_[node].token = static_cast<int32_t>(tokens_.size());
      tokens_.push_back(token);
    }
    firstByte_[static_cast<unsigned char>(token->content[0])] = true;
  }
}

int32_t AddedTokenMatcher::child(int32_t node, unsigned char byte) const {
  for (int32_t e = nodes_[node].children; e >= 0; e = edges_[e].next) {
    if (edges_[e].byte == byte) return edges_[e].node;
  }
  return -1;
}

void AddedTokenMatcher::split(std::string_view text, std::vector<TextSpan>& out) const {
  size_t plainStart = 0;  // start of the plain text not yet emitted
  size_t pos = 0;
  auto isWordChar = [&](char32_t c) { return utf8::isAlphanumeric(c); };
  while (pos < text.size()) {
    if (!firstByte_[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    // Longest token starting here.
    int32_t node = 0, found = -1;
    // The walk goes on past a match to look for a longer one: with the tokens "<a" and "<ab", the
    // text "<ab" gives foundEnd = pos + 3.
    size_t foundEnd = pos;
    for (size_t i = pos; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node < 0) break;
      if (nodes_[node].token >= 0) {
        found = nodes_[node].token;
        foundEnd = i + 1;
      }
    }
    if (found < 0) {
      ++pos;
      continue;
    }
    const AddedToken& token = *tokens_[found];
    size_t begin = pos, end = foundEnd;
    // The neighbours are tested on the unstripped match, so this must come before begin and end
    // move.
    if (token.singleWord) {
      size_t start;
      bool before = begin > 0 && isWordChar(previousChar(text, begin, start));
      size_t after = end;
      bool behind = end < text.size() && isWordChar(utf8::next(text, after));
      if (before || behind) {
        ++pos;
        continue;
      }
    }
    if (token.lstrip) {
      // Stops at plainStart, so whitespace that a previous token took is not covered twice. In "a
      // <s> b" with both strips, the token at 2..5 grows to 1..6, leaving the plain spans 0..1 and
      // 6..7.
      while (begin > plainStart) {
        size_t start;
        if (!utf8::isWhitespace(previousChar(text, begin, start))) break;
        begin = start;
      }
    }
    if (token.rstrip) {
      while (end < text.size()) {
        size_t after = end;
        if (!utf8::isWhitespace(utf8::next(text, after))) break;
        end = after;
      }
    }
    if (begin > plainStart) out.push_back({plainStart, begin, -1});
    out.push_back({begin, end, token.id});
    plainStart = pos = end;
  }
  if (plainStart < text.size()) out.push_back({plainStart, text.size(), -1});
}

}  // namespace lm
