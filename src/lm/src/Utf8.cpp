/*
 * Classifies code points, maps case and replaces substrings in UTF-8 text. The class tests settle
 * ASCII by comparison and ask ICU above it, except isPythonSpace, which carries its own list. The
 * case functions go through ICU's UTF-16 string and back under the root locale, so the user's
 * language does not change the result.
 */
#include "Utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace lm::utf8 {
// An empty `from` would match at the same place again and again. Replaced text is not searched
// again: "aaa" with "aa" to "a" gives "aa".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to, long long count) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  long long done = 0;
  for (size_t hit; (count < 0 || done < count) && (hit = text.find(from, at)) != std::string_view::npos;
       at = hit + from.size(), ++done) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

bool isLetter(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while '['
  // (0x5B) becomes 0x7B, just past 'z'.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool isNumber(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isPythonSpace(char32_t c) {
  // 0x1C to 0x1F are spaces to Python but lack the White_Space property, so isWhitespace refuses
  // them.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isAlphanumeric(char32_t c) {
  if (c < 0x80) return isLetter(c) || isNumber(c) || c == '_';
  // Combining marks and connector punctuation count too, as '_' does in ASCII.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) &
          (U_GC_L_MASK | U_GC_N_MASK | U_GC_MN_MASK | U_GC_MC_MASK | U_GC_PC_MASK)) != 0;
}

namespace {

icu::UnicodeString toIcu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromIcu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string toUpper(std::string_view text) {
  icu::UnicodeString s = toIcu(text);
  s.toUpper(icu::Locale::getRoot());
  return fromIcu(s);
}

std::string toLower(std::string_view text) {
  icu::UnicodeString s = toIcu(text);
  s.toLower(icu::Locale::getRoot());
  return fromIcu(s);
}

std::string toTitleWord(std::string_view word) {
  if (word.empty()) return {};
  size_t pos = 0;
  char32_t first = next(word, pos);
  std::string out;
  // Title case can differ from upper case: U+01C6 becomes U+01C5, not U+01C4. `pos` now stands
  // after the first code point, so the rest is lowered from there.
  append(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(first))));
  out += toLower(word.substr(pos));
  return out;
}

}  // namespace lm::utf8
