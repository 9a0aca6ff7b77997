#pragma once
// A compiled ICU regular expression over UTF-8 text, reporting byte offsets.
// Used for the tokenizer.json patterns that have no hand-written matcher.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm {

class Regex {
 public:
  // Throws std::invalid_argument with ICU's reason when the pattern does not compile.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  // Every non-overlapping match, left to right, as [begin, end) byte ranges.
  std::vector<std::pair<size_t, size_t>> findAll(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace lm
