/*
 * Finds and replaces matches of an ICU pattern in UTF-8 text, in byte offsets throughout. The
 * constructor compiles the pattern once, and findAll runs a fresh matcher over the text on each
 * call. replaceAll builds its result from the ranges findAll returns.
 */
#include "Regex.h"

#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace lm {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(pattern);
  compiled_ = std::make_unique<Compiled>();
  compiled_->pattern.reset(icu::RegexPattern::compile(source, 0, parseError, status));
  if (U_FAILURE(status)) {
    throw std::invalid_argument(std::string("regular expression does not compile (") + u_errorName(status) +
                                " at offset " + std::to_string(parseError.offset) + ")");
  }
}

// Defaulted here, where Compiled is complete, because unique_ptr needs the full type to delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

std::vector<std::pair<size_t, size_t>> Regex::findAll(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes in place, so match positions come back as byte offsets, not
  // UTF-16 units.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw std::runtime_error(std::string("regular expression matcher failed: ") + u_errorName(status));
  }
  matcher->reset(ut);
  while (matcher->find(status) && U_SUCCESS(status)) {
    int64_t begin = matcher->start64(status), end = matcher->end64(status);
    // Empty matches are dropped: a* over "baa" yields only [1, 3).
    if (end > begin) matches.emplace_back(static_cast<size_t>(begin), static_cast<size_t>(end));
  }
  utext_close(ut);
  return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t at = 0;
  for (auto [begin, end] : findAll(text)) {
    out.append(text.substr(at, begin - at));
    // The replacement goes in literally; $1 is not expanded.
    out.append(replacement);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace lm
