#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, SequenceLengthsAndReplacementsFollowWellFormedness) {
  struct Case {
    std::string bytes;
    size_t firstLength;    // of the sequence at 0
    std::string perByte;   // toValidUtf8: one U+FFFD a bad byte
    std::string subparts;  // makeValid: one U+FFFD a maximal subpart
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a", 1, "a", "a"},
      {"\xC3\xA9", 2, "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", 3, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", 0, r + r, r + r},               // overlong lead byte
      {"\xE0\x80\x80", 0, r + r + r, r + r + r},   // overlong three-byte form
      {"\xED\xA0\x80", 0, r + r + r, r + r + r},   // surrogate
      {"\xF4\x90\x80\x80", 0, r + r + r + r, r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", 0, r + r, r},                   // cut short: one subpart
      {"\xE2\x82x", 0, r + r + "x", r + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::utf8::printable(c.bytes));
    EXPECT_EQ(base::utf8SequenceLength(c.bytes, 0), c.firstLength);
    EXPECT_EQ(base::isValidUtf8(c.bytes), c.firstLength == c.bytes.size());
    EXPECT_EQ(base::toValidUtf8(c.bytes), c.perByte);
    EXPECT_EQ(base::utf8::makeValid(c.bytes), c.subparts);
  }
  EXPECT_EQ(base::utf8::printable("a\xFF" "b"), "a\\xffb");
}

}  // namespace
