/*
 * Decodes, checks and repairs UTF-8, and turns arbitrary bytes into text fit for messages.
 * leadInfo and validPrefix hold the rules of a well-formed sequence, and the decoding, validating,
 * repairing and escaping functions rest on them, so they agree on what is malformed. They differ
 * in what they do with it: toValidUtf8 and makeValid put in U+FFFD, while printable and oneLine
 * write such bytes as hex escapes. jsonErrorText uses the escaping to make JSON parser messages
 * printable.
 */
#include "base/Utf8.h"

#include "base/JsonProblem.h"

#include <cstddef>
#include <cstdio>

#include "base/ErrorText.h"

namespace base {
namespace {

// Allowed range of the second byte for a lead byte; later bytes are 80..BF.
struct LeadInfo {
  int length;  // 0: never valid as a lead byte
  unsigned char secondLow, secondHigh;
};

// The narrowed second-byte ranges shut out sequences of the right shape that UTF-8 forbids: C0,
// C1, E0 80..9F and F0 80..8F would be overlong forms, ED A0..BF would be surrogates, and F4 90
// and up would pass U+10FFFF.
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

// Returns 0 for a malformed or cut-off sequence, so a loop that adds the result has to step on by
// itself in that case. i must be below bytes.size().
size_t utf8SequenceLength(std::string_view bytes, size_t i) {
  LeadInfo info = leadInfo(static_cast<unsigned char>(bytes[i]));
  if (info.length == 0 || validPrefix(bytes, i, info) < info.length) return 0;
  return static_cast<size_t>(info.length);
}

bool isValidUtf8(std::string_view bytes) { return utf8::isValid(bytes); }

// Puts in one U+FFFD for each bad byte, where makeValid puts in one for each broken prefix: E2 82
// 41 gives two and then "A" here, but one and then "A" there.
std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8SequenceLength(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string jsonErrorText(std::string_view what) {
  if (isJsonParseFailure(what)) return jsonProblem(what);
  size_t bracket = what.find("] ");
  if (what.substr(0, 15) == "[json.exception" && bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
  // The parser quotes the bytes it last read: any bytes at all, as long as
  // the token they belong to. They are shown escaped and shortened.
  constexpr std::string_view lastRead = "last read: '";
  size_t open = what.find(lastRead);
  if (open != std::string_view::npos) {
    size_t from = open + lastRead.size();
    // Searched from the end, because the quoted bytes may themselves hold this text.
    size_t close = what.rfind("'; expected ");
    if (close == std::string_view::npos || close < from) close = what.back() == '\'' ? what.size() - 1 : what.size();
    if (close >= from)
      return utf8::printable(what.substr(0, from)) + textForMessage(what.substr(from, close - from)) +
             utf8::printable(what.substr(close));
  }
  return utf8::printable(what);
}

namespace utf8 {

// Moves pos on by at least one byte even on malformed input, so loops over it end. pos must be
// below text.size().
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
  // The shift leaves the payload bits of the lead byte: for E2 82 AC, length 3 gives the mask 0x0F
  // and so 0x2, and six bits from each later byte make 0x20AC.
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

// Counts the bytes at the end that more input could still complete, so a caller reading in pieces
// can hold them back. Three is the most a cut-off sequence can have. E2 82 gives 2; E0 80 gives 0,
// since no further byte can mend it.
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

// A broken prefix counts as one, just as makeValid would write it.
size_t codePointCount(std::string_view text) {
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    next(text, pos);
    ++count;
  }
  return count;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char u) {
  out += "\\x";
  out += kHex[u >> 4];
  out += kHex[u & 0xf];
}

// printable's loop; `escape` writes a well-formed character of its choosing
// in its own way and says so.
template <typename Escape>
std::string escaped(std::string_view bytes, Escape escape) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8SequenceLength(bytes, i);
    if (n == 0) {
      appendByteEscape(out, static_cast<unsigned char>(bytes[i]));
      n = 1;
    } else if (!escape(out, bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

// Changes malformed bytes alone: FF becomes \xff, while line breaks and control characters stay as
// they are.
std::string printable(std::string_view bytes) {
  return escaped(bytes, [](std::string&, std::string_view) { return false; });
}

std::string oneLine(std::string_view bytes) {
  return escaped(bytes, [](std::string& out, std::string_view character) {
    size_t pos = 0;
    const char32_t c = next(character, pos);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendByteEscape(out, static_cast<unsigned char>(c));
    } else if (isMisleadingCharacter(c)) {
      // What a quoted value escapes, written as a message writes it.
      char escape[16];
      // Four hex digits can't hold a value above U+FFFF, so those take the eight-digit form; its
      // 10 characters and the terminator fit the 16-byte buffer.
      std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08X" : "\\u%04X", unsigned(c));
      out += escape;
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace utf8
}  // namespace base
