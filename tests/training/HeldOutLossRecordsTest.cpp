/*
 * Checks the text form of two JSON records: the held-out loss report and the configuration that
 * asks for one. Records are written with toJson and compared with exact text, so key order,
 * spacing and number format are all part of what is pinned. Reading goes through fromJson, where a
 * missing key, a value of the wrong kind or broken bytes must end in a JsonDecodingError. The
 * tests need no model and no files.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <nlohmann/json.hpp>

#include "base/Utf8.h"
#include "training/HeldOutLossConfiguration.h"
#include "training/HeldOutLossReport.h"
#include "training/NativeTrainerError.h"

namespace {
using training::HeldOutLossConfiguration;
using training::HeldOutLossReport;
using training::JsonDecodingError;

// The losses are exact binary fractions, so their decimal text is short and can be compared
// literally. Without a tuned loss the key is absent, not null.
TEST(HeldOutLossReport, OneCompactLineWithSortedKeys) {
  EXPECT_EQ((HeldOutLossReport{20, 812, 2.5, std::nullopt}).toJson(), R"({"base":2.5,"rows":20,"target_tokens":812})");
  EXPECT_EQ((HeldOutLossReport{3, 40, 0.625, 0.5}).toJson(),
            R"({"base":0.625,"rows":3,"target_tokens":40,"tuned":0.5})");
}

TEST(HeldOutLossReport, NumbersIgnoreTheLocale) {
  // A comma-decimal locale when the machine has one; the text must not change.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The pointer from setlocale may be overwritten by the next call, so the name is copied before
  // the locale changes.
  std::string saved = previous ? previous : "C";
  // The second locale is tried only when the first is not installed. With neither, the test still
  // runs under the current locale, which is why the failure text says whether a switch took place.
  bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  std::string text = (HeldOutLossReport{1, 2, 1.25, 0.75}).toJson();
  // Restored before the expectation, so the process-wide locale does not leak into later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, R"({"base":1.25,"rows":1,"target_tokens":2,"tuned":0.75})") << "locale switched: " << switched;
}

TEST(HeldOutLossReport, ReadsWithAndWithoutTuned) {
  // A whole number is accepted as a loss, and an unknown key is passed over.
  EXPECT_EQ(HeldOutLossReport::fromJson(R"({"base":2,"rows":4,"target_tokens":9,"extra":true})"),
            (HeldOutLossReport{4, 9, 2.0, std::nullopt}));
  auto r = HeldOutLossReport::fromJson(R"({"base":2.0,"rows":4,"target_tokens":9,"tuned":1.5})");
  EXPECT_EQ(r.tuned, 1.5);
  // The improvement is base minus tuned, 2.0 - 1.5 = 0.5, and has no value when there is no tuned
  // loss.
  EXPECT_EQ(r.improvement(), 0.5);
  EXPECT_EQ((HeldOutLossReport{1, 1, 2.0, std::nullopt}).improvement(), std::nullopt);
  for (const char* bad : {R"({"rows":4,"target_tokens":9})", R"({"base":1,"target_tokens":9})",
                          R"({"base":1,"rows":4})", R"({"base":"1","rows":4,"target_tokens":9})", "not json"})
    EXPECT_THROW(HeldOutLossReport::fromJson(bad), JsonDecodingError) << bad;
}

// The message says where the text breaks and quotes what the parser read
// last: bytes that are no UTF-8 are shown escaped, and a NUL byte, which the
// parser takes for the end of the text, is refused instead of hiding what
// follows it.
TEST(HeldOutLossReport, BadBytesAreRefusedInMessagesThatStayText) {
  const std::string good = R"({"base":2,"rows":4,"target_tokens":9})";
  struct Case {
    std::string text, says;
  };
  // Columns count from 1: `{"base":` takes 8 bytes, so the stray 0xff is at column 9. In the
  // second case 0xc3 at column 10 opens a two-byte character, and the "(" at column 11 breaks it.
  // The explicit lengths 9 and 6 keep the NUL, where a plain C string would end at once.
  const std::vector<Case> cases = {
      {"{\"base\":\xff\xfe}", "line 1, column 9, in \"base\": unexpected text near \"\"base\":\\xff\""},
      {"{\"base\":\"\xc3(\"}", "line 1, column 11, in \"base\": a text value holds bytes that are not UTF-8"},
      {good + std::string("\0 garbage", 9), "a NUL byte at column " + std::to_string(good.size() + 1)},
      {good + std::string("\0{\"x\":", 6), "a NUL byte at column " + std::to_string(good.size() + 1)},
  };
  for (const auto& c : cases) {
    try {
      HeldOutLossReport::fromJson(c.text);
      ADD_FAILURE() << c.says << " was read";
    } catch (const JsonDecodingError& e) {
      std::string message = e.what();
      EXPECT_TRUE(base::utf8::isValid(message)) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
}

TEST(HeldOutLossConfiguration, AllFourKeysRequired) {
  HeldOutLossConfiguration request{"/m", "/d/held.jsonl", "", 128};
  EXPECT_EQ(request.toJson(), R"({"adapter_path":"","data":"/d/held.jsonl","max_sequence_length":128,"model":"/m"})");
  EXPECT_EQ(HeldOutLossConfiguration::fromJson(request.toJson()), request);
  for (const char* key : {"model", "data", "adapter_path", "max_sequence_length"}) {
    // One key is erased per round and the other three stay, so the error has to name that very
    // key. An empty adapter_path is a valid value; leaving the key out is not.
    auto text = nlohmann::json::parse(request.toJson());
    text.erase(key);
    try {
      HeldOutLossConfiguration::fromJson(text.dump());
      ADD_FAILURE() << key;
    } catch (const JsonDecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
