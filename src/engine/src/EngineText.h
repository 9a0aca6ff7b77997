#pragma once
// Small text helpers of the engine's status lines.
#include <charconv>
#include <string>
#include <string_view>

namespace engine::text {

// Fixed-point digits in every locale ("0.1234"), for status lines.
inline std::string fixed(double value, int digits) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The first `count` characters (code points) of UTF-8 text.
inline std::string firstCharacters(std::string_view s, size_t count) {
  size_t i = 0, seen = 0;
  while (i < s.size() && seen < count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++seen;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

inline void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace engine::text
