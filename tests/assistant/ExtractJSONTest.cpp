/*
 * Checks how one JSON object is cut out of a model's reply: prose and code fences around it are
 * dropped, braces inside strings don't count, and the first complete object wins, even inside an
 * array.
 */
#include <gtest/gtest.h>

#include "assistant/CriticPrompt.h"

using assistant::CriticPrompt::extractJSON;

TEST(ExtractJSON, CutsTheObjectOutOfAReply) {
  struct Case {
    const char* reply;
    const char* expected;
  } cases[] = {
      {"Here you go: {\"a\": 1} hope that helps", "{\"a\": 1}"},
      {"```json\n{\"a\": [1, {\"b\": 2}]}\n```\nmore", "{\"a\": [1, {\"b\": 2}]}"},
      {"```\n{\"a\": 1}\nno closing fence", "{\"a\": 1}"},
      {"```json {\"a\": 1} ```", ""},
      {"  {\"s\": \"a } and { and \\\" quote\", \"n\": {}}  ", "{\"s\": \"a } and { and \\\" quote\", \"n\": {}}"},
      {"{\"first\": 1} {\"second\": 2}", "{\"first\": 1}"},
      {"{\"truncated\": [1, 2", "{\"truncated\": [1, 2"},
      {"  42  \n", "42"},
      {"No JSON here.", "No JSON here."},
      {"[{\"in\": \"array\"}, 2]", "{\"in\": \"array\"}"},
      {"[1, 2]", "[1, 2]"},
      {"{\"ends with backslash\\\\\": \"x\"}", "{\"ends with backslash\\\\\": \"x\"}"},
  };
  // Printing the reply identifies the failing row, since EXPECT_EQ lets the loop carry on.
  for (const auto& c : cases) EXPECT_EQ(extractJSON(c.reply), c.expected) << c.reply;
}
