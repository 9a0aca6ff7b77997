/*
 * Tests a decoder that forces output into one compact JSON object of a given schema.
 * GrammarSchema::parse reads the schema, compile turns it into a list of steps, and consume moves
 * a Walk through those steps one byte at a time. On top of that sits the token loop: process masks
 * the logits of tokens that cannot follow, and accept takes the chosen id and advances the state
 * the next mask is made from. The first tests look at schema, steps and bytes alone; the later
 * ones use tiny made-up vocabularies, so that each legal set can be worked out by hand.
 */
#include "inference/GrammarConstrainedProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ConstrainedOutput.h"
#include "assistant/JsonFields.h"

namespace inference {
namespace {

using Kind = GrammarStep::Kind;

// Wraps a fields array into a full schema, so the tests write only the part that differs.
GrammarSchema schemaOf(const std::string& fieldsJson) {
  return GrammarSchema::parse("{\"type\":\"object\",\"fields\":" + fieldsJson + "}");
}

// A processor over a vocabulary of the given token texts (id = index).
GrammarConstrainedProcessor overTokens(const GrammarSchema& schema, std::vector<std::optional<std::string>> tokens) {
  // The lambda keeps its own copy of the tokens, because the parameter is gone once this returns.
  // The size is given up front, so legalTokenIDs can be asked before the first call of process.
  return GrammarConstrainedProcessor(schema, tokens.size(), [tokens](int32_t id) { return tokens[id]; });
}

// Feeds `text` byte by byte; the number of bytes accepted, and whether the
// object was then complete.
std::pair<size_t, bool> run(const GrammarSchema& schema, std::string_view text) {
  // No vocabulary is needed, as consume works on bytes; the lookup has no text for any id.
  GrammarConstrainedProcessor p(schema, std::nullopt, [](int32_t) { return std::nullopt; });
  Walk walk;
  // Stops at the first refused byte, whose index is the number of bytes taken before it. The
  // caller needs both results: of an object followed by a space two bytes are taken and the object
  // is done, but the third byte is refused.
  for (size_t i = 0; i < text.size(); ++i)
    if (!p.consume(static_cast<uint8_t>(text[i]), walk)) return {i, walk.finished};
  return {text.size(), walk.finished};
}

TEST(GrammarSchema, ReadsFieldsAndRefusesWhatItCannotRead) {
  // The unknown key extra is skipped, and the type of the schema itself is free text.
  GrammarSchema s = GrammarSchema::parse(
      R"({"type":"receipt","extra":1,"fields":[{"name":"vendor","schema":{"type":"string","max_len":12}},)"
      R"({"name":"kind","schema":{"type":"enum","values":["food","travel"]}},{"name":"n","schema":{"type":"number"}}]})");
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.type, "receipt");
  EXPECT_EQ(s.fields[0].schema.maxLen, 12);
  EXPECT_EQ(s.fields[1].schema.values, (std::vector<std::string>{"food", "travel"}));
  // parse leaves a missing limit empty; the default of 64 comes in only when the steps are
  // compiled.
  EXPECT_FALSE(s.fields[2].schema.maxLen.has_value());

  try {
    // The JSON before the stray byte is valid, so only a check of the encoding can refuse it. That
    // check has its own error type, apart from the DecodingError of the cases below.
    GrammarSchema::parse("{\"type\":\"x\",\"fields\":[]}\xFF");
    FAIL() << "accepted bytes that are not UTF-8";
  } catch (const GrammarError& e) {
    EXPECT_EQ(e.kind, GrammarError::Case::malformedSchema);
    EXPECT_STREQ(e.what(), "Output schema could not be read: schema is not UTF-8");
  }
  // In order: no type, no fields, a field without a name, one without a schema, a schema without a
  // type, a limit that is not whole, and text that is not JSON.
  for (const char* bad : {R"({"fields":[]})", R"({"type":"x"})", R"({"type":"x","fields":[{"schema":{"type":"bool"}}]})",
                          R"({"type":"x","fields":[{"name":"a"}]})", R"({"type":"x","fields":[{"name":"a","schema":{}}]})",
                          R"({"type":"x","fields":[{"name":"a","schema":{"type":"string","max_len":1.5}}]})", "not json"})
    EXPECT_THROW(GrammarSchema::parse(bad), assistant::DecodingError) << bad;
  EXPECT_STREQ(GrammarError::noLegalToken("step 3").what(),
               "Constrained decoding stalled at step 3: no token could continue the output");
}

TEST(GrammarCompile, WritesOneCompactObjectWithEscapedNamesAndValues) {
  // Two fields make 7 steps: the opening brace, a name and a value for each field, the comma
  // between them, and the closing brace. Names, commas and braces are fixed bytes; only the value
  // steps leave a choice.
  auto steps = GrammarConstrainedProcessor::compile(
      schemaOf(R"([{"name":"a","schema":{"type":"string"}},{"name":"b","schema":{"type":"integer"}}])"));
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0].bytes, "{");
  EXPECT_EQ(steps[1].bytes, "\"a\":");
  EXPECT_EQ(steps[2].kind, Kind::string);
  // No max_len was given, so this is the default.
  EXPECT_EQ(steps[2].maxBytes, 64);
  EXPECT_EQ(steps[3].bytes, ",");
  EXPECT_EQ(steps[4].bytes, "\"b\":");
  EXPECT_EQ(steps[5].kind, Kind::number);
  EXPECT_TRUE(steps[5].integer);
  EXPECT_EQ(steps[6].bytes, "}");

  // Without fields there is no name, value or comma step, just the two braces.
  auto empty = GrammarConstrainedProcessor::compile(schemaOf("[]"));
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].bytes + empty[1].bytes, "{}");

  auto escaped = GrammarConstrainedProcessor::compile(
      schemaOf(R"([{"name":"say \"hi\"\\","schema":{"type":"enum","values":["b\"q","a","a"]}}])"));
  // The name is escaped when the steps are built, so the walk can compare its bytes one to one.
  EXPECT_EQ(escaped[1].bytes, R"("say \"hi\"\\":)");
  // The choices are escaped too, and come out sorted with the repeated value merged into one.
  EXPECT_EQ(escaped[2].choices, (std::vector<std::string>{"a", R"(b\"q)"}));
  // Type names are exact: these are all strings.
  for (const char* type : {"String", "Bool", "boolean", "date", "Enum"})
    EXPECT_EQ(GrammarConstrainedProcessor::compile(schemaOf(std::string(R"([{"name":"x","schema":{"type":")") + type +
                                                            "\"}}]"))[2].kind,
              Kind::string)
        << type;
}

// Limits count the bytes as written, escapes included: an escaped line feed takes 2, a u escape 6,
// a surrogate pair 12, and a raw two-byte character 2. A negative max_len acts as 0. A number may
// have 32 bytes, so 32 sevens pass and 33 do not. An integer is held to the signed 64-bit range by
// value, which is why 9223372036854775808 is refused with a plus sign implied but taken with a
// minus sign.
TEST(GrammarConsume, AcceptsExactlyTheValidOutputs) {
  struct Case {
    const char* fields;
    std::string text;
    bool valid;  // every byte accepted and the object complete
  } cases[] = {
      // numbers: the JSON grammar, ending only where a number may end
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":0})", true},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":-0.25e+3})", true},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":12E7})", true},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":-})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":+5})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":01})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":1-.e})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":1.})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":.5})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":1e})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":1e-99})", true},
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":1e400})", false},  // no double holds it
      {R"([{"name":"n","schema":{"type":"number"}}])", R"({"n":})", false},
      {R"([{"name":"n","schema":{"type":"number"}}])", "{\"n\":" + std::string(32, '7') + "}", true},
      {R"([{"name":"n","schema":{"type":"number"}}])", "{\"n\":" + std::string(33, '7') + "}", false},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":-42})", true},
      {R"([{"name":"i","schema":{"type":"integer"}}])", "{\"i\":-" + std::string(17, '9') + "}", true},
      {R"([{"name":"i","schema":{"type":"integer"}}])", "{\"i\":" + std::string(19, '9') + "}", false},
      // integers: the whole signed 64-bit range, and nothing beyond it
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":1000000000000000000})", true},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":9223372036854775807})", true},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":9223372036854775808})", false},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":-9223372036854775808})", true},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":-9223372036854775809})", false},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":10000000000000000000})", false},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":-0})", true},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":4.2})", false},
      {R"([{"name":"i","schema":{"type":"integer"}}])", R"({"i":4e2})", false},
      // Booleans
      {R"([{"name":"b","schema":{"type":"bool"}}])", R"({"b":false})", true},
      {R"([{"name":"b","schema":{"type":"bool"}}])", R"({"b":tru})", false},
      {R"([{"name":"b","schema":{"type":"bool"}}])", R"({"b":"true"})", false},
      // enums, in their escaped form
      {R"([{"name":"e","schema":{"type":"enum","values":["foo","food","say \"hi\""]}}])", R"({"e":"foo"})", true},
      {R"([{"name":"e","schema":{"type":"enum","values":["foo","food","say \"hi\""]}}])", R"({"e":"food"})", true},
      {R"([{"name":"e","schema":{"type":"enum","values":["foo","food","say \"hi\""]}}])", R"({"e":"fo"})", false},
      {R"([{"name":"e","schema":{"type":"enum","values":["foo","food","say \"hi\""]}}])", R"({"e":"say \"hi\""})", true},
      {R"([{"name":"e","schema":{"type":"enum","values":["foo","food","say \"hi\""]}}])", R"({"e":"say "hi""})", false},
      {R"([{"name":"e","schema":{"type":"enum"}}])", R"({"e":""})", false},
      // strings: length, escapes, \u with four hex digits, UTF-8
      {R"([{"name":"s","schema":{"type":"string","max_len":3}}])", R"({"s":"abc"})", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":3}}])", R"({"s":"abcd"})", false},
      {R"([{"name":"s","schema":{"type":"string","max_len":0}}])", R"({"s":""})", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":-4}}])", R"({"s":"a"})", false},
      {R"([{"name":"s","schema":{"type":"string","max_len":1}}])", R"({"s":"\n"})", false},
      {R"([{"name":"s","schema":{"type":"string","max_len":2}}])", R"({"s":"\n"})", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":3}}])", R"({"s":"a\""})", true},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\/\b\f\r\t\\"})", true},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\x"})", false},
      {R"([{"name":"s","schema":{"type":"string","max_len":6}}])", R"({"s":"\u00e9"})", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":5}}])", R"({"s":"\u00e"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\u12"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\u00g0"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\uD7FF"})", true},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ud83d"})", false},  // a lone surrogate
      // a surrogate pair, and only a pair
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ud83d\ude00"})", true},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\uD83D\uDE00!"})", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":12}}])", R"({"s":"\udbff\udfff"})", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":11}}])", R"({"s":"\ud800\udc00"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ude00"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ude00\ud83d"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ud83dx"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ud83d\n"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ud83d\u0041"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", R"({"s":"\ud83d\ud83d"})", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", "{\"s\":\"a\nb\"}", false},
      {R"([{"name":"s","schema":{"type":"string","max_len":2}}])", "{\"s\":\"\xC3\xA9\"}", true},
      {R"([{"name":"s","schema":{"type":"string","max_len":1}}])", "{\"s\":\"\xC3\xA9\"}", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", "{\"s\":\"\xA9\"}", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", "{\"s\":\"\xC0\xAF\"}", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", "{\"s\":\"\xED\xA0\x80\"}", false},
      {R"([{"name":"s","schema":{"type":"string"}}])", "{\"s\":\"\xF0\x9F\x98\x80\"}", true},
      {R"([{"name":"s","schema":{"type":"string"}}])", "{\"s\":\"\xC3\"}", false},
      // the object itself: no white space, nothing after it
      {"[]", "{}", true},
      {"[]", "{} ", false},
      {R"([{"name":"a","schema":{"type":"bool"}}])", R"({ "a":true})", false},
      {R"([{"name":"a\"b","schema":{"type":"bool"}}])", R"({"a\"b":true})", true},
      {R"([{"name":"a","schema":{"type":"bool"}},{"name":"b","schema":{"type":"integer"}}])", R"({"a":true,"b":7})", true},
  };
  for (const auto& c : cases) {
    GrammarSchema schema = schemaOf(c.fields);
    auto [accepted, complete] = run(schema, c.text);
    // Either half alone is too weak: a cut text can have all its bytes taken without being
    // complete, and a complete object can have a refused byte after it.
    bool valid = accepted == c.text.size() && complete;
    EXPECT_EQ(valid, c.valid) << c.text << " (" << accepted << " bytes accepted)";
    // Reads the accepted text with a separate JSON parser, so a mistake in the walk is not
    // confirmed by the walk itself.
    if (valid) EXPECT_EQ(testing::schemaViolation(schema, c.text), "") << c.text;
  }
}

// Tokens need not line up with steps. The first one holds the opening brace and the quote of the
// name, and the last one with text ends a Boolean and closes the object.
TEST(GrammarProcessor, MasksTokensAcrossStepBoundaries) {
  GrammarSchema schema =
      schemaOf(R"([{"name":"n","schema":{"type":"integer"}},{"name":"ok","schema":{"type":"bool"}}])");
  //                         0     1       2      3     4    5      6        7          8
  GrammarConstrainedProcessor p = overTokens(schema, {"{\"", "n\":", "{\"n\":", "12", ",\"", "ok", "\":tr", "ue}", std::nullopt, ""});
  // Tokens 0 and 2 both begin the object; token 1 would fit only after token 0. The entry without
  // text and the empty one are not legal either.
  EXPECT_EQ(p.legalTokenIDs(), (std::vector<int32_t>{0, 2}));
  std::vector<float> logits(10, 1.0f);
  p.process(logits);
  const float ninf = -std::numeric_limits<float>::infinity();
  // Legal entries keep their value and the rest become minus infinity, so the sampler cannot pick
  // them.
  EXPECT_EQ(logits, (std::vector<float>{1, ninf, 1, ninf, ninf, ninf, ninf, ninf, ninf, ninf}));
  // Token 3 brings the text to an open number, where 12 may still grow.
  for (int32_t id : {2, 3}) p.accept(id);
  EXPECT_EQ(p.legalTokenIDs(), (std::vector<int32_t>{3, 4}));  // more digits, or the comma ends the number
  // The token is tried as a whole: its first byte fits nowhere in a number, so neither the text
  // nor the state moves.
  p.accept(7);  // does not fit: counted, nothing changes
  EXPECT_EQ(p.rejectedSamples(), 1);
  p.accept(9);  // no bytes: taken without effect
  p.accept(8);  // a special token
  p.accept(42);  // outside the vocabulary: ignored
  EXPECT_EQ(p.emittedText(), "{\"n\":12");
  // Still 1: the empty, the special and the unknown id are not counted as rejected.
  EXPECT_EQ(p.rejectedSamples(), 1);
  // Token 4 ends the number, writes the comma and opens the next name. Tokens 6 and 7 together
  // spell the rest of that name's step, the value true and the closing brace.
  for (int32_t id : {4, 5, 6, 7}) p.accept(id);
  EXPECT_TRUE(p.isComplete());
  EXPECT_EQ(p.emittedText(), "{\"n\":12,\"ok\":true}");
  // Nothing is legal after the closing brace, and yet process leaves the logits alone. Setting
  // them all to minus infinity would leave the sampler nothing to choose from, so the caller must
  // stop on isComplete.
  EXPECT_TRUE(p.legalTokenIDs().empty());
  std::vector<float> after(10, 1.0f);
  p.process(after);
  EXPECT_EQ(after, std::vector<float>(10, 1.0f));
  // A token that comes after the end is ignored, even one that could begin an object.
  p.accept(0);
  EXPECT_EQ(p.emittedText(), "{\"n\":12,\"ok\":true}");
  // Passing logits through after completion does not count as a stall.
  EXPECT_EQ(p.stalls(), 0);
}

TEST(GrammarProcessor, AfterAHighSurrogateOnlyItsLowHalfIsLegal) {
  //                                                     0              1         2     3        4        5
  GrammarConstrainedProcessor p = overTokens(schemaOf(R"([{"name":"s","schema":{"type":"string"}}])"),
                                             {"{\"s\":\"", "\\ud83d", "ab", "\\", "\\ude", "\\ud8"});
  // These two tokens open the string and write the high half of a pair.
  p.accept(0);
  p.accept(1);
  // A lone backslash and the beginning of a low half can follow. Token 5 would begin a second high
  // half, and ab would be plain text.
  EXPECT_EQ(p.legalTokenIDs(), (std::vector<int32_t>{3, 4})) << "plain text cannot follow a high surrogate";
  p.accept(4);
  // Now ab is legal, because its letters are read as hex digits here, while the backslash is not.
  EXPECT_EQ(p.legalTokenIDs(), (std::vector<int32_t>{2})) << "two hex digits end the low half";
  p.accept(2);
  EXPECT_EQ(p.emittedText(), "{\"s\":\"\\ud83d\\udeab");
  EXPECT_EQ(p.rejectedSamples(), 0);
}

TEST(GrammarProcessor, StallsWhenNothingCanFollow) {
  // An enum without values compiles to a step with no choices, so after the opening quote no byte
  // can follow.
  GrammarConstrainedProcessor p = overTokens(schemaOf(R"([{"name":"e","schema":{"type":"enum"}}])"), {"{\"e\":\"", "x"});
  p.accept(0);
  std::vector<float> logits = {0.5f, 2.0f};
  p.process(logits);
  // With no legal token the mask would cover everything, so the logits stay as they are and the
  // stall is counted instead.
  EXPECT_EQ(logits, (std::vector<float>{0.5f, 2.0f}));  // passed unchanged
  EXPECT_EQ(p.stalls(), 1);
  // The sampler still returns some token after a stall; accept refuses it, so the output gets no
  // illegal text.
  p.accept(1);
  EXPECT_EQ(p.rejectedSamples(), 1);
  EXPECT_FALSE(p.isComplete());
}

TEST(GrammarProcessor, SizesTheVocabularyToTheLogits) {
  int calls = 0;
  // The size is left open here, so the table has to wait for the first logits. The lambda counts
  // the lookups to show when it is built.
  GrammarConstrainedProcessor p(schemaOf("[]"), std::nullopt, [&](int32_t id) -> std::optional<std::string> {
    ++calls;
    return id == 3 ? std::optional<std::string>("{}") : std::nullopt;
  });
  // Before the first call of process there is no table, and asking for the legal ids gives none
  // instead of looking up tokens.
  EXPECT_TRUE(p.legalTokenIDs().empty());  // never builds the table itself
  EXPECT_EQ(calls, 0);
  std::vector<float> logits(5, 0.0f);
  // Five logits mean ids 0 to 4, each looked up once; the second call has the same size and reuses
  // the table.
  p.process(logits);
  p.process(logits);
  EXPECT_EQ(calls, 5);  // built once for that size
  // Token 3 holds both braces, so it crosses the two steps of the empty object in one go.
  EXPECT_EQ(p.legalTokenIDs(), (std::vector<int32_t>{3}));
  EXPECT_EQ(logits[3], 0.0f);
  EXPECT_TRUE(std::isinf(logits[4]));
}

}  // namespace
}  // namespace inference
