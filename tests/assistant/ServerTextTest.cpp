// Texts from Codex made fit to show and to log: terminal escapes and control
// characters gone, ill-formed bytes replaced, long texts cut with "…", and
// every text of a reply bounded the same way wherever it sits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/ServerText.h"
#include "base/Utf8.h"

using assistant::serverText;
using nlohmann::json;

TEST(ServerText, EscapesAndControlCharactersAreRemovedAndBadBytesReplaced) {
  struct Case {
    const char* name;
    // Both are std::string because a text may hold a NUL byte; the controls case gives its length
    // explicitly, as a bare literal would end at the first NUL.
    std::string sent, shown;
  } cases[] = {
      {"colour", "\x1b[31mred\x1b[0m", "red"},
      {"cursor moves and erasing", "a\x1b[2J\x1b[1;1Hb\x1b[K", "ab"},
      {"private mode", "\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"},
      {"window title (BEL)", "\x1b]0;owned\x07text", "text"},
      {"hyperlink (ST)", "\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"character set", "\x1b(Bplain", "plain"},
      {"one-character control sequence", "\xc2\x9b" "31mred", "red"},
      {"one-character command string", "\xc2\x9d" "0;t\xc2\x9cok", "ok"},
      {"controls", std::string("a\0b\x07" "c\x08" "d\re\x7f", 11), "abcde"},
      {"tab and line break", "a\tb\nc", "a b\nc"},
      {"C1 controls", "x\xc2\x85y\xc2\x80z", "xyz"},
      {"ill-formed bytes", "ok \xff\xfe end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"an escape at the very end", "tail\x1b", "tail"},
      {"a command string never ended", "keep\x1b]0;rest of it", "keep"},
      {"plain text with accents", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  // The case name is printed on failure, since the raw bytes would be hard to tell apart in the
  // output.
  for (const Case& c : cases) EXPECT_EQ(serverText(c.sent), c.shown) << c.name;
}

TEST(ServerText, LongTextsAreCutWithAnEllipsis) {
  // The ellipsis comes on top of the limit: four characters are kept and a fifth is added.
  EXPECT_EQ(serverText("abcdef", 4), "abcd\u2026");
  EXPECT_EQ(serverText("abcd", 4), "abcd") << "exactly the limit is kept whole";
  EXPECT_EQ(serverText("\x1b[1mab\x1b[0mcd", 4), "abcd") << "escapes do not count";
  // Each of the three letters takes two bytes, so a limit of 2 keeps four bytes before the
  // ellipsis; counting bytes would have kept only one letter.
  EXPECT_EQ(serverText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9\u2026") << "characters, not bytes";
  const std::string huge(2000000, 'x');
  const std::string cut = serverText(huge);
  // With no limit passed the default applies, and the one extra code point is the ellipsis.
  EXPECT_EQ(base::utf8::codePointCount(cut), assistant::kServerTextCharacters + 1);
  // The ellipsis is three bytes long in UTF-8, hence the last three bytes.
  EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
}

TEST(ServerText, EveryStringOfAReplyIsBoundedAtAnyDepth) {
  const std::string longText(10000, 'y');
  // The long text sits at the top level, in an object inside an array, and in an array inside an
  // array, so a walk that stops at one level or skips one kind of container fails.
  json reply = {{"why", longText},
                {"examples", json::array({{{"input", "\x1b[31mred\x1b[0m"}, {"output", longText}}})},
                {"count", 3},
                {"nested", {{"deeper", json::array({json::array({longText})})}}}};
  // Changes the reply in place; the limit of 100 holds for each string separately, not for their
  // sum.
  assistant::boundServerTexts(reply, 100);
  const std::string cut = std::string(100, 'y') + "\u2026";
  EXPECT_EQ(reply["why"], cut);
  EXPECT_EQ(reply["examples"][0]["input"], "red");
  EXPECT_EQ(reply["examples"][0]["output"], cut);
  // Values that are not strings pass through unchanged.
  EXPECT_EQ(reply["count"], 3);
  EXPECT_EQ(reply["nested"]["deeper"][0][0], cut);
}
