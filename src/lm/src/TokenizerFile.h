#pragma once
// Reading tokenizer.json and tokenizer_config.json. The two big tables of a
// BPE model (model.vocab, model.merges) are taken straight from the parser
// into flat lists instead of a JSON tree: that is most of a large file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm {

struct BpeTables {
  bool hasVocab = false;  // model.vocab was an object and is in `vocab`
  std::vector<std::pair<std::string, long long>> vocab;
  std::string badVocabKey;  // the first entry whose id is not an integer
  bool badVocab = false;

  bool hasMerges = false;  // model.merges was a list and is in the merge list
  long long badMerge = -1;  // index of the first malformed entry
  std::string badMergeProblem;

  // The merges, in rank order, kept in one buffer: a large file has hundreds
  // of thousands of them.
  void addMerge(std::string_view left, std::string_view right) {
    mergeText_.append(left);
    splits_.push_back(static_cast<uint32_t>(mergeText_.size()));
    mergeText_.append(right);
    ends_.push_back(static_cast<uint32_t>(mergeText_.size()));
  }
  size_t mergeCount() const { return ends_.size(); }
  std::pair<std::string_view, std::string_view> merge(size_t i) const {
    uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    std::string_view all(mergeText_);
    return {all.substr(begin, splits_[i] - begin), all.substr(splits_[i], ends_[i] - splits_[i])};
  }

 private:
  std::string mergeText_;
  std::vector<uint32_t> splits_, ends_;
};

struct TokenizerFile {
  nlohmann::json json;  // the file without model.vocab and model.merges
  BpeTables tables;
};

// Throws TokenizerError naming the file when it cannot be read or parsed.
TokenizerFile readTokenizerFile(const std::filesystem::path& path);
nlohmann::json readJsonFile(const std::filesystem::path& path);

}  // namespace lm
