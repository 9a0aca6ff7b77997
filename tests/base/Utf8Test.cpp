#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/ErrorText.h"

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

// A message quotes a text shortened and with bytes that are no UTF-8
// escaped, so it stays text of a readable length whatever a file holds.
TEST(Utf8, TextsForMessagesAreEscapedAndShortened) {
  EXPECT_EQ(base::textForMessage("Lidl"), "Lidl");
  EXPECT_EQ(base::textForMessage("caf\xE9"), "caf\\xe9");
  EXPECT_EQ(base::textForMessage(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(base::textForMessage(std::string(5'000'000, 'a')), std::string(80, 'a') + "…");
  // Characters are counted, and a cut never splits one.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(base::textForMessage(euros, 3), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC…");
}

// A quoted name holding a character that does not show reads as the name it
// is not: such characters are written as escapes, the rest as they stand.
TEST(Utf8, NamesForMessagesShowHiddenCharactersEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"string\u200b", "string\\u200B"},       {"a\u00a0b", "a\\u00A0b"},
      {"\ufeffname", "\\uFEFFname"},          {"tab\there\n", "tab\\there\\n"},
      {"bell\x07", "bell\\u0007"},            {"rtl\u202e", "rtl\\u202E"},
      {"tag\U000E0041", "tag\\U000E0041"},    {"caf\u00e9 \u20ac", "caf\u00e9 \u20ac"},
      {"caf\xE9\u200d", "caf\\xe9\\u200D"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(base::nameForMessage(text), shown) << shown;
  EXPECT_EQ(base::nameForMessage("\u200b\u200b\u200b", 2), "\\u200B\\u200B…");
  EXPECT_EQ(base::nameForMessage("\u3000"), "\\u3000");
}

// A quoted value is ordinary text in any script as written: the joiners of
// emoji, the ideographic space between words, the no-break space before a
// currency. A hidden character is escaped where it misleads: alone, at
// either end, and line breaks, controls and marks that reorder text
// anywhere.
TEST(Utf8, TextsForMessagesEscapeOnlyWhatMisleads) {
  const std::pair<const char*, const char*> cases[] = {
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"\u6771\u4EAC\u3000\u99C5", "\u6771\u4EAC\u3000\u99C5"},
      {"\u2764\uFE0F", "\u2764\uFE0F"},
      {"12\u00A0\u20AC", "12\u00A0\u20AC"},
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"a\u200Bb", "a\u200Bb"},
      {"string\u200b", "string\\u200B"},
      {"\u00a0lead", "\\u00A0lead"},
      {"\u3000", "\\u3000"},
      {"\u200D\U0001F469", "\\u200D\U0001F469"},
      {"\U0001F468\u200D", "\U0001F468\\u200D"},
      {"\uFE0Fx", "\\uFE0Fx"},
      {"rtl\u202Ex", "rtl\\u202Ex"},
      {"tab\there\n", "tab\\there\\n"},
      {"bell\x07!", "bell\\u0007!"},
      {"caf\xE9\u200d", "caf\\xe9\\u200D"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(base::textForMessage(text), shown) << shown;
  // A cut text is judged by what follows the cut too.
  EXPECT_EQ(base::textForMessage("a\u00A0" + std::string(100, 'b'), 2), "a\u00A0…");
  std::string blanks;
  for (int i = 0; i < 100; ++i) blanks += "\u3000";
  EXPECT_EQ(base::textForMessage("a\u00A0" + blanks, 2), "a\\u00A0…");
}

// The JSON parser's message is said in our words; the bytes it quotes are
// escaped and shortened.
TEST(Utf8, JsonParserMessagesQuoteTheirBytesEscapedAndShort) {
  auto parserMessage = [](const std::string& text) {
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return base::jsonErrorText(e.what());
    }
    return std::string("(parsed)");
  };
  struct Case {
    std::string text, says;
  };
  const std::vector<Case> cases = {
      {"{\"a\": \xFF}", "near \"\"a\": \\xff\""},
      {"{\"a\": \"x\xC3(\"}", "a text value holds bytes that are not UTF-8"},
      {"{\"a\": \"" + std::string(100'000, 'b') + "\xFF\"}", "a text value holds bytes that are not UTF-8"},
      {"{\"a\": \"" + std::string(100'000, 'b') + "\\q\"}", "near \"\"" + std::string(39, 'b') + "…\""},
      {"{\"a\": 1} 'x", "more text follows the end of the JSON value"},
  };
  for (const auto& c : cases) {
    std::string message = parserMessage(c.text);
    EXPECT_TRUE(base::utf8::isValid(message)) << base::utf8::printable(message);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
  }
}

}  // namespace

// A line for a terminal or a log escapes every character a quoted value
// escapes, and the way a message writes it; text of any script stands.
TEST(Utf8, OneLineEscapesWhatAQuotedValueEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\u202Eb", "a\\u202Eb"},          {"a\u2066b\u2069", "a\\u2066b\\u2069"},
      {"a\u200Fb", "a\\u200Fb"},          {"a\u0085b", "a\\u0085b"},
      {"a\u2028b\u2029", "a\\u2028b\\u2029"}, {"a\U000E0001b", "a\\U000E0001b"},
      {"a\nb\x1b", "a\\nb\\x1b"},       {"\u65e5\u672c \u0391\u03b8\u03ae\u03bd\u03b1", "\u65e5\u672c \u0391\u03b8\u03ae\u03bd\u03b1"},
      {"\U0001F468\u200D\U0001F469", "\U0001F468\u200D\U0001F469"},
  };
  for (const auto& [text, line] : cases) {
    EXPECT_EQ(base::utf8::oneLine(text), line) << text;
    // Each character escaped here is one a quoted value escapes too.
    const std::string quoted = base::textForMessage(std::string("x") + text + "x", 1000);
    for (const char* escape : {"\\u202E", "\\u2066", "\\u0085", "\\u2028", "\\U000E0001"})
      if (std::string(line).find(escape) != std::string::npos) EXPECT_NE(quoted.find(escape), std::string::npos) << quoted;
  }
}
