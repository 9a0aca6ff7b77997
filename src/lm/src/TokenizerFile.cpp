/*
 * Reads the tokenizer's JSON files and reports failures as TokenizerError with the file's path.
 * For tokenizer.json a streaming reader receives parser events and switches between modes:
 * ordinary values build a JSON tree, while the vocabulary and merge entries go directly to flat
 * tables. Malformed table entries do not stop the parse; the first of each sort is recorded in the
 * tables for their user to report. The smaller configuration file is parsed into a plain tree.
 */
#include "TokenizerFile.h"

#include "base/Files.h"
#include "base/JsonProblem.h"
#include "base/Utf8.h"
#include "lm/Tokenizer.h"

namespace lm {
namespace {

using json = nlohmann::json;

std::string readText(const std::filesystem::path& path) {
  try {
    return base::readFile(path);
  } catch (const std::exception& e) {
    throw TokenizerError(e.what());
  }
}

// Turns a parser message and byte position into the exception. Being noreturn, it lets its callers
// end without returning a value.
[[noreturn]] void invalidJson(const std::filesystem::path& path, const std::string& what, std::string_view text,
                              size_t byte) {
  throw TokenizerError(path.string() + ": " + base::notValidJson(what, text, byte));
}

const char* const kMergeForms = "expected \"a b\" or [\"a\", \"b\"]";

// Builds the JSON tree like nlohmann's own parser, except inside model.vocab
// and model.merges, whose entries go to the tables.
class Reader : public nlohmann::json_sax<json> {
 public:
  Reader(const std::filesystem::path& path, std::string_view text, TokenizerFile& out)
      : path_(path), text_(text), out_(out) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override {
    if (mode_ == Mode::vocab) {
      // key_ was filled by the key() event just before this value and may be moved from, as the
      // next entry sets it again.
      out_.tables.vocab.emplace_back(std::move(key_), v);
      return true;
    }
    return scalar(json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers here and negative ones through number_integer, so
    // both must feed the vocabulary. A value above INT64_MAX falls through and is recorded as a
    // bad entry.
    if (mode_ == Mode::vocab && v <= static_cast<number_unsigned_t>(INT64_MAX)) {
      out_.tables.vocab.emplace_back(std::move(key_), static_cast<long long>(v));
      return true;
    }
    return scalar(json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override {
    if (mode_ == Mode::merges) {
      size_t space = v.find(' ');
      // Exactly one space is required: "a b" splits into "a" and "b", while "ab" and "a b c" are
      // malformed.
      if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos) {
        badMerge("expected two tokens separated by one space");
        // An empty pair takes the malformed entry's place, so later merges keep their rank. It is
        // added after badMerge(), which uses the current count as the index of this entry.
        out_.tables.addMerge({}, {});
      } else {
        std::string_view s(v);
        out_.tables.addMerge(s.substr(0, space), s.substr(space + 1));
      }
      return true;
    }
    if (mode_ == Mode::mergePair) {
      pair_.push_back(std::move(v));
      return true;
    }
    return scalar(json(std::move(v)));
  }
  // JSON text has no binary values, but the SAX interface requires the handler.
  bool binary(binary_t&) override { return scalar(json(nullptr)); }

  bool start_object(std::size_t) override { return open(json::object(), true); }
  bool start_array(std::size_t) override { return open(json::array(), false); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    invalidJson(path_, ex.what(), text_, position);
  }

 private:
  // tree builds JSON, vocab and merges fill the tables, mergePair gathers one ["a", "b"] entry,
  // and skip ignores a misplaced container with all its contents.
  enum class Mode { tree, vocab, merges, mergePair, skip };

  bool atModelField(const char* name) const {
    // Depth 2 with the model object on top means a direct field of the top-level "model", so a
    // "vocab" elsewhere stays in the tree.
    return mode_ == Mode::tree && stack_.size() == 2 && stack_[1] == model_ && key_ == name;
  }

  void badMerge(const char* problem) {
    if (out_.tables.badMerge < 0) {
      out_.tables.badMerge = static_cast<long long>(out_.tables.mergeCount());
      out_.tables.badMergeProblem = problem;
    }
  }

  // A value where the tables expect another kind.
  bool misplaced() {
    // The value is dropped, and just the first offending key is kept. Returning true lets the
    // parser carry on.
    if (mode_ == Mode::vocab && !out_.tables.badVocab) {
      out_.tables.badVocab = true;
      out_.tables.badVocabKey = key_;
    } else if (mode_ == Mode::merges) {
      badMerge(kMergeForms);
      out_.tables.addMerge({}, {});
    } else if (mode_ == Mode::mergePair) {
      pairBad_ = true;
    }
    return true;
  }

  bool scalar(json value) {
    if (mode_ == Mode::skip) return true;
    if (mode_ != Mode::tree) return misplaced();
    add(std::move(value));
    return true;
  }

  // Puts a value into the innermost open container and returns its address for the stack. These
  // addresses stay valid because a container gains elements only while it is innermost, when none
  // of its children is still on the stack. A repeated object key replaces the earlier value.
  json* add(json value) {
    if (stack_.empty()) {
      out_.json = std::move(value);
      return &out_.json;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  bool open(json container, bool isObject) {
    if (mode_ == Mode::skip) {
      ++skipDepth_;
      return true;
    }
    if (mode_ == Mode::merges && !isObject) {
      mode_ = Mode::mergePair;
      pair_.clear();
      pairBad_ = false;
      return true;
    }
    if (mode_ != Mode::tree) {
      misplaced();
      // The misplaced container is noted once and then ignored up to its matching end, where
      // resume_ restores the mode. For {"x": [1]} inside a merge pair the depth goes 1, 2, 1, 0,
      // and the pair is then closed as malformed.
      resume_ = mode_;
      mode_ = Mode::skip;
      skipDepth_ = 1;
      return true;
    }
    // The table is neither added to the tree nor pushed on the stack. A vocab that is not an
    // object, or merges that are not a list, goes to the tree instead and leaves its has flag
    // false.
    if (isObject && atModelField("vocab")) {
      mode_ = Mode::vocab;
      out_.tables.hasVocab = true;
      return true;
    }
    if (!isObject && atModelField("merges")) {
      mode_ = Mode::merges;
      out_.tables.hasMerges = true;
      return true;
    }
    bool isModel = isObject && stack_.size() == 1 && key_ == "model";
    json* node = add(std::move(container));
    stack_.push_back(node);
    if (isModel) model_ = node;
    return true;
  }

  bool close() {
    switch (mode_) {
      case Mode::skip:
        if (--skipDepth_ == 0) mode_ = resume_;
        return true;
      case Mode::vocab:
      case Mode::merges:
        // Nothing is popped, since open() pushed nothing for the tables.
        mode_ = Mode::tree;
        return true;
      case Mode::mergePair:
        if (pairBad_ || pair_.size() != 2) {
          badMerge(kMergeForms);
          out_.tables.addMerge({}, {});
        } else {
          out_.tables.addMerge(pair_[0], pair_[1]);
        }
        mode_ = Mode::merges;
        return true;
      case Mode::tree:
        stack_.pop_back();
        return true;
    }
    return true;
  }

  // The reader stores references and a view, so path, text and output must outlive it, as they do
  // in readTokenizerFile.
  const std::filesystem::path& path_;
  std::string_view text_;
  TokenizerFile& out_;
  std::vector<json*> stack_;
  json* model_ = nullptr;
  std::string key_;
  Mode mode_ = Mode::tree;
  Mode resume_ = Mode::tree;
  int skipDepth_ = 0;
  std::vector<std::string> pair_;
  bool pairBad_ = false;
};

}  // namespace

TokenizerFile readTokenizerFile(const std::filesystem::path& path) {
  std::string text = readText(path);
  TokenizerFile file;
  Reader reader(path, text, file);
  // The handlers either return true or throw, so the outcome of the call needs no check.
  base::saxParseJsonDocument(text, &reader);
  return file;
}

nlohmann::json readJsonFile(const std::filesystem::path& path) {
  std::string text = readText(path);
  try {
    return base::parseJsonDocument(text);
  } catch (const nlohmann::json::exception& e) {
    // parse_error, or out_of_range for a number past a double's range.
    const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
    // Errors other than a parse error carry no position, so byte 0 is passed for them.
    invalidJson(path, e.what(), text, parse ? parse->byte : 0);
  }
}

}  // namespace lm
