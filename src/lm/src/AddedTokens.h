#pragma once
// Added tokens of tokenizer.json ("added_tokens"): found in the text before
// the model runs, leftmost-longest, with their single_word/lstrip/rstrip rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

struct AddedToken {
  int32_t id = 0;
  std::string content;
  bool singleWord = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// A stretch of text: either plain text for the model or one added token.
struct TextSpan {
  size_t begin, end;
  int32_t token;  // -1 for plain text
};

class AddedTokenMatcher {
 public:
  void build(const std::vector<const AddedToken*>& tokens);
  bool empty() const { return tokens_.empty(); }
  // Covers `text` with spans in order; plain spans are never empty.
  void split(std::string_view text, std::vector<TextSpan>& out) const;

 private:
  struct Node {
    int32_t children = -1;  // first edge in edges_
    int32_t token = -1;     // index into tokens_ of the token ending here
  };
  struct Edge {
    unsigned char byte;
    int32_t node;
    int32_t next;  // next sibling edge
  };
  int32_t child(int32_t node, unsigned char byte) const;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<const AddedToken*> tokens_;
  bool firstByte_[256] = {};
};

}  // namespace lm
