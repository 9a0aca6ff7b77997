// A JSON parser's failure in our words: the parser's line and column, the key
// being read there, and what is wrong, never the parser's own phrases.
#include "base/JsonProblem.h"

#include <gtest/gtest.h>

#include "base/ErrorText.h"
#include "base/Utf8.h"

namespace {

// Returns the worded failure, or "(parsed)", which matches no expected message, so a text that
// wrongly parses fails its case. The catch takes the library's base exception because 1e999 is
// reported as out_of_range, not as parse_error.
std::string problemOf(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::notValidJson(e, text);
  }
  return "(parsed)";
}

TEST(JsonProblem, SaysWhereAndWhatInPlainWords) {
  struct Case {
    std::string text, says;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1,b}", "not valid JSON at line 1, column 8, in \"a\": expected a key in double quotes near \"1,b\""},
      {"{\"a\" 1}", "not valid JSON at line 1, column 6, in \"a\": expected ':' after the key, found a number"},
      {"{\"a\":1 \"b\":2}",
       "not valid JSON at line 1, column 10, in \"a\": expected ',' or '}' after the value, found text in double quotes"},
      {"{\"a\":1,}", "not valid JSON at line 1, column 8, in \"a\": expected a key in double quotes, found '}'"},
      {"{\"model\": {\"vocab\": {\"x\": 1,\n  \"y\" 2}}}",
       "not valid JSON at line 2, column 7, in \"model.vocab.y\": expected ':' after the key, found a number"},
      {"{\"messages\": [{\"a\": 1}, {\"b\": x}]}",
       "not valid JSON at line 1, column 31, in \"messages[1].b\": unexpected text near \"\"b\": x\"; a value is a "
       "number, text in double quotes, true, false, null, an object or a list"},
      {"{\"a\": \"x\ny\"}",
       "not valid JSON at line 2, column 0, in \"a\": a text value holds the control character U+000A (LF) as it "
       "stands; JSON writes it as an escape such as \\n"},
      {"{\"a\": [1,", "not valid JSON at line 1, column 10, in \"a[1]\": the text ends before the JSON does: the file "
                     "is cut short or a closing quote is missing"},
      {"{\"a\": 1e999}", "not valid JSON: the number 1e999 is too large to read"},
      {"[1] [2]", "not valid JSON at line 1, column 5: more text follows the end of the JSON value"},
  };
  for (const auto& c : cases) {
    const std::string message = problemOf(c.text);
    EXPECT_EQ(message, c.says) << c.text;
    for (const char* parserWords : {"syntax error", "parse error", "last read", "json.exception", "literal"})
      EXPECT_EQ(message.find(parserWords), std::string::npos) << message;
  }
}

// A failure that reaches the generic text of an error says the same.
TEST(JsonProblem, AnUncaughtParseErrorReadsInOurWords) {
  try {
    (void)nlohmann::json::parse("{\"a\" 1}");
  } catch (const nlohmann::json::exception& e) {
    // errorText gets only the exception, not the parsed text, so the position is there but the key
    // is not; the same input given to notValidJson above adds in "a".
    EXPECT_EQ(base::errorText(e), "not valid JSON at line 1, column 6: expected ':' after the key, found a number");
  }
}

}  // namespace

// A document is whole only when nothing but white space follows it: the
// parser by itself stops at a NUL byte as if the text ended there.
TEST(JsonDocument, NothingButWhiteSpaceFollowsTheDocument) {
  struct Case {
    std::string text;
    bool whole;
    std::string problem;  // notValidJson's words when not whole
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1}", true, ""},
      {"{\"a\": 1} \n\t\r\n", true, ""},
      {std::string("{\"a\": 1}\0junk", 12), false, "not valid JSON at line 1, column 9: more text follows the end of the JSON value"},
      {std::string("{\"a\": 1}\n\0", 10), false, "not valid JSON at line 2, column 1: more text follows the end of the JSON value"},
      {std::string("[1, 2]\0", 7), false, "not valid JSON at line 1, column 7: more text follows the end of the JSON value"},
      {"{\"a\": 1} junk", false, "more text follows the end of the JSON value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // With false as second argument a refusal comes back as a discarded value instead of an
    // exception, and the ordered variant must agree.
    EXPECT_EQ(base::parseJsonDocument(c.text, false).is_discarded(), !c.whole);
    EXPECT_EQ(base::parseOrderedJsonDocument(c.text, false).is_discarded(), !c.whole);
    try {
      (void)base::parseJsonDocument(c.text);
      // Reached only when nothing was thrown; the catch below checks the opposite, so either
      // outcome is tested against whole.
      EXPECT_TRUE(c.whole);
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_FALSE(c.whole);
      // Searches for a part of the message because the last row gives only its ending, without a
      // position.
      EXPECT_NE(base::notValidJson(e, c.text).find(c.problem), std::string::npos) << base::notValidJson(e, c.text);
    }
  }
}
