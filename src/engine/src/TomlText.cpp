/*
 * Spells strings, integers and floats as TOML values, with no dependence on the process locale.
 */
#include "TomlText.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "Utf8.h"

namespace engine::toml_text {

std::string quote(std::string_view text) {
  if (!utf8::isValid(text)) throw std::invalid_argument("text is not valid UTF-8: " + utf8::printable(text));
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    // Plain char may be signed, which would make bytes from 0x80 up look like control characters
    // and break the hex index.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string integer(long long value) {
  // The longest value, the minimum of a 64-bit integer, takes 20 characters, so the conversion
  // cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string decimal(float value) {
  double wide = value;
  if (std::isnan(wide)) return "nan";
  if (std::isinf(wide)) return wide < 0 ? "-inf" : "inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, wide, std::chars_format::general, 6);
  std::string out(buf, end);
  // 20 becomes "20.0", while "0.0001" and "1e-05" already read as floats and stay unchanged.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace engine::toml_text
