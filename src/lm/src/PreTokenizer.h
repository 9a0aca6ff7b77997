#pragma once
// The "pre_tokenizer" of tokenizer.json: splits normalized text into the words
// that the BPE model encodes one at a time.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TokenizerJson.h"

namespace lm {

// Words of one stretch of text: views into the caller's text or into `owned`
// (steps that rewrite text, such as Metaspace, keep their result there).
struct Words {
  std::vector<std::string_view> items;
  std::deque<std::string> owned;
  std::vector<std::string_view> scratch;  // kept between calls: large lists cost fresh pages
  void clear() {
    items.clear();
    owned.clear();
  }
};

// Receives the words one at a time, so a long text needs no list of them.
using WordSink = std::function<void(std::string_view)>;

class PreTokenizerStep {
 public:
  virtual ~PreTokenizerStep() = default;
  // Hands the words `piece` splits into to `out`, in order.
  virtual void split(std::string_view piece, bool atTextStart, const WordSink& out, Words& words) const = 0;
};

class PreTokenizer {
 public:
  static PreTokenizer fromJson(const nlohmann::json& spec, const JsonPlace& place);
  // Hands the words of `text` to `out`; `words` holds what the steps between
  // the first and the last produce. `atTextStart`: the stretch begins the
  // input text (Metaspace's "first" scheme).
  void split(std::string_view text, bool atTextStart, Words& words, const WordSink& out) const;
  // A ByteLevel step is present: the model works on the bytes of each word.
  bool byteLevel() const { return byteLevel_; }

 private:
  void add(const nlohmann::json& spec, const JsonPlace& place);
  std::vector<std::shared_ptr<const PreTokenizerStep>> steps_;
  bool byteLevel_ = false;
};

// The word-splitting rules of the regular expressions that GPT-2, Llama 3 and
// Qwen 2/3 tokenizers use, matched by hand; null for any other pattern.
struct WordRules;
std::shared_ptr<const WordRules> wordRulesFor(const std::string& pattern);
// Splits text by the rules into consecutive words covering all of it.
void splitWords(const WordRules& rules, std::string_view text, const WordSink& out);

}  // namespace lm
