#include "Utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace lm::utf8 {
namespace {

// Allowed range of the second byte for a lead byte; later bytes are 80..BF.
struct LeadInfo {
  int length;  // 0: never valid as a lead byte
  unsigned char secondLow, secondHigh;
};

LeadInfo leadInfo(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from pos form a valid prefix of the sequence led by text[pos].
int validPrefix(std::string_view text, size_t pos, const LeadInfo& info) {
  int k = 1;
  while (k < info.length && pos + k < text.size()) {
    auto b = static_cast<unsigned char>(text[pos + k]);
    bool ok = k == 1 ? (b >= info.secondLow && b <= info.secondHigh) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++k;
  }
  return k;
}

}  // namespace

char32_t next(std::string_view text, size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  LeadInfo info = leadInfo(b);
  if (info.length == 0) {
    ++pos;
    return 0xFFFD;
  }
  int k = validPrefix(text, pos, info);
  if (k < info.length) {
    pos += k;
    return 0xFFFD;
  }
  char32_t c = b & (0xFF >> (info.length + 1));
  for (int i = 1; i < info.length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += info.length;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isValid(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    LeadInfo info = leadInfo(b);
    if (info.length == 0 || validPrefix(text, pos, info) < info.length) return false;
    pos += info.length;
  }
  return true;
}

std::string makeValid(std::string_view text) {
  if (isValid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) append(out, next(text, pos));
  return out;
}

size_t incompleteTail(std::string_view text) {
  size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(text[n - back]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: look further back
    LeadInfo info = leadInfo(b);
    if (info.length <= static_cast<int>(back)) return 0;
    return validPrefix(text, n - back, info) == static_cast<int>(back) ? back : 0;
  }
  return 0;
}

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

size_t codePointCount(std::string_view text) {
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    next(text, pos);
    ++count;
  }
  return count;
}

bool isLetter(char32_t c) {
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
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isAlphanumeric(char32_t c) {
  if (c < 0x80) return isLetter(c) || isNumber(c) || c == '_';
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
  append(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(first))));
  out += toLower(word.substr(pos));
  return out;
}

}  // namespace lm::utf8
