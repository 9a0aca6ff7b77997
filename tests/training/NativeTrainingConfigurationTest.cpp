/*
 * Pins how a JSON training configuration is decoded, validated and written back. Most checks take
 * one accepted object, change a key or two, and send it through fromJson and then validate;
 * verdict folds the outcome into a string that a table can compare. Decoding failures and failed
 * checks arrive as different exception types, and the expected texts keep them apart. The other
 * tests cover a value JSON cannot carry, malformed text and the round trip through toJson.
 */
#include "training/NativeTrainingConfiguration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "training/NativeTrainerError.h"

namespace {
using training::JsonDecodingError;
using training::NativeTrainerError;
using training::NativeTrainingConfiguration;

// Only the start of the message: the table compares prefixes, so the text after it is left to the
// batch size test below.
const char* kPositive = "training values must be positive; ";

// The 15 iterations here are the upper bound in the expected "1...15" messages, so the two change
// together. keep_checkpoints is left out on purpose: the round trip test needs a file without it.
nlohmann::json validConfiguration() {
  return {{"model", "/models/m"}, {"data", "/runs/r/data"}, {"adapter_path", "/runs/r/adapter"},
          {"num_layers", 4},      {"batch_size", 1},         {"iterations", 15},
          {"learning_rate", 1e-4}, {"max_sequence_length", 128}, {"steps_per_report", 5},
          {"save_every", 5},      {"seed", 7},               {"rank", 8},
          {"scale", 20.0}};
}

// What decoding plus validation says about a file: "" when it is accepted,
// "decode: ..." when the file is unreadable, else the check's message.
std::string verdict(const nlohmann::json& file) {
  // Decoding finishes before validation starts, so a file with both kinds of fault is reported as
  // a decoding failure.
  try {
    NativeTrainingConfiguration::fromJson(file.dump()).validate();
    return "";
  } catch (const JsonDecodingError& e) {
    return std::string("decode: ") + e.what();
  } catch (const NativeTrainerError& e) {
    // This has to be an EXPECT: an ASSERT returns without a value, which does not compile in a
    // function returning a string.
    EXPECT_EQ(e.errorCase(), NativeTrainerError::Case::invalidConfiguration);
    return e.message();
  }
}

TEST(NativeTrainingConfiguration, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::string expected;  // "" accepted; a prefix of the message otherwise
  };
  // Rows with two faults pin the order of the checks: an empty model is named before empty data,
  // and an empty adapter path before batch size 2. The list {5, 0, 99} names 0, its first bad
  // entry, while {15, 15} shows that duplicates and the last step pass. A rate of 1e30 fits a
  // 32-bit float and so reaches validate, whereas 1e39 is beyond the float limit of about 3.4e38
  // and stops in decoding. Likewise 1e19 is whole but above the largest signed 64-bit integer,
  // about 9.2e18.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"batch size 2", [](auto& j) { j["batch_size"] = 2; }, kPositive},
      {"sequence 3", [](auto& j) { j["max_sequence_length"] = 3; }, kPositive},
      {"sequence 4", [](auto& j) { j["max_sequence_length"] = 4; }, ""},
      {"zero rate", [](auto& j) { j["learning_rate"] = 0; }, kPositive},
      {"negative scale", [](auto& j) { j["scale"] = -1; }, kPositive},
      {"zero layers", [](auto& j) { j["num_layers"] = 0; }, kPositive},
      {"zero rank", [](auto& j) { j["rank"] = 0; }, kPositive},
      {"zero save_every", [](auto& j) { j["save_every"] = 0; }, kPositive},
      {"zero steps_per_report", [](auto& j) { j["steps_per_report"] = 0; }, kPositive},
      {"zero iterations", [](auto& j) { j["iterations"] = 0; }, kPositive},
      // Upper bounds: one the adapter's readers share for the scale, and a
      // rate no run can use.
      {"rate 1e30", [](auto& j) { j["learning_rate"] = 1e30; },
       "learning_rate is 1e+30; the native trainer takes a rate above 0 and at most 1.0"},
      {"rate 1", [](auto& j) { j["learning_rate"] = 1; }, ""},
      // Positive, but closer to 0 than a 32-bit rate holds: said so, never
      // "must be positive".
      {"rate 1e-320", [](auto& j) { j["learning_rate"] = 1e-320; },
       "decode: key \"learning_rate\" is 1e-320, closer to 0 than the trainer can hold; the smallest it takes is "
       "1.2e-38"},
      {"rate 2e-38", [](auto& j) { j["learning_rate"] = 2e-38; }, ""},
      {"rate just above 1", [](auto& j) { j["learning_rate"] = 1.001; }, "learning_rate is 1.001; "},
      {"scale 1e7", [](auto& j) { j["scale"] = 1e7; },
       "scale is 10000000.0; a LoRA scale must be above 0 and at most 1000000, the bound every reader of adapters "
       "holds it to"},
      {"scale 1e6", [](auto& j) { j["scale"] = 1e6; }, ""},
      {"keep first bad entry", [](auto& j) { j["keep_checkpoints"] = {5, 0, 99}; },
       "keep_checkpoints step 0 is outside 1...15"},
      {"keep above", [](auto& j) { j["keep_checkpoints"] = {20}; }, "keep_checkpoints step 20 is outside 1...15"},
      {"keep last step", [](auto& j) { j["keep_checkpoints"] = {15, 15}; }, ""},
      {"keep null", [](auto& j) { j["keep_checkpoints"] = nullptr; }, ""},
      {"empty model and data", [](auto& j) { j["model"] = ""; j["data"] = ""; }, "model path is empty"},
      {"empty data", [](auto& j) { j["data"] = ""; }, "data path is empty"},
      {"empty adapter", [](auto& j) { j["adapter_path"] = ""; j["batch_size"] = 2; }, "adapter path is empty"},
      {"seed 0", [](auto& j) { j["seed"] = 0; }, ""},
      {"largest seed", [](auto& j) { j["seed"] = UINT64_MAX; }, ""},
      {"seed -1", [](auto& j) { j["seed"] = -1; }, "decode: key \"seed\" must not be negative"},
      {"extra keys", [](auto& j) { j["lora_layers"] = "x"; j["notes"] = {1, 2}; }, ""},
      {"integral float", [](auto& j) { j["num_layers"] = 2.0; }, ""},
      {"fractional integer", [](auto& j) { j["num_layers"] = 1.5; }, "decode: key \"num_layers\" must be a whole number"},
      {"integer out of range", [](auto& j) { j["iterations"] = 1e19; }, "decode: key \"iterations\" is out of range"},
      {"string for integer", [](auto& j) { j["iterations"] = "10"; }, "decode: key \"iterations\" must be an integer"},
      {"rate too large for float", [](auto& j) { j["learning_rate"] = 1e39; }, "decode: key \"learning_rate\" is out of range"},
      {"missing key", [](auto& j) { j.erase("rank"); }, "decode: key \"rank\" is missing"},
      {"keep entry not integer", [](auto& j) { j["keep_checkpoints"] = {1, "2"}; },
       "decode: key \"keep_checkpoints\" entry 2 must be an integer"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so that one edit cannot leak into the next.
    auto file = validConfiguration();
    c.edit(file);
    std::string got = verdict(file);
    // An empty expectation needs full equality: a prefix of length 0 matches any text, so the
    // comparison below would also pass on an error.
    if (c.expected.empty())
      EXPECT_EQ(got, "") << c.name;
    else
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST(NativeTrainingConfiguration, PositivityMessageNamesTheBatchSize) {
  auto file = validConfiguration();
  file["batch_size"] = 4;
  // The file asks for 4, so finding "batch_size=1" means the message states the required value and
  // does not merely echo the input.
  EXPECT_NE(verdict(file).find("batch_size=1"), std::string::npos);
}

TEST(NativeTrainingConfiguration, NotANumberRateFails) {
  auto c = NativeTrainingConfiguration::fromJson(validConfiguration().dump());
  // JSON has no literal for NaN, so the value is set after decoding. Ordered comparisons with NaN
  // are false, which means a check written as "rate <= 0" would let it through.
  c.learningRate = std::nanf("");
  EXPECT_THROW(c.validate(), NativeTrainerError);
}

TEST(NativeTrainingConfiguration, NotJsonOrNotAnObjectIsUnreadable) {
  // The first text breaks off inside the object; the second is valid JSON with the wrong kind of
  // root. Both must surface as the decoder's own error type.
  EXPECT_THROW(NativeTrainingConfiguration::fromJson("{\"model\": "), JsonDecodingError);
  EXPECT_THROW(NativeTrainingConfiguration::fromJson("[1, 2]"), JsonDecodingError);
}

TEST(NativeTrainingConfiguration, WrittenBackWithTheSameKeys) {
  auto file = validConfiguration();
  auto c = NativeTrainingConfiguration::fromJson(file.dump());
  EXPECT_FALSE(c.keepCheckpoints);
  auto written = nlohmann::json::parse(c.toJson());
  // An absent list is left out of the written file, not written as null, although the decoder
  // accepts null too.
  EXPECT_FALSE(written.contains("keep_checkpoints"));
  // The rate is held as a 32-bit float. Widened to double it would print as 9.999999747378752e-05,
  // so this text requires the short form to be written.
  EXPECT_EQ(written["learning_rate"].dump(), "0.0001");
  EXPECT_EQ(NativeTrainingConfiguration::fromJson(c.toJson()), c);

  // The steps are in descending order, so equality also shows that neither decoding nor writing
  // sorts them.
  file["keep_checkpoints"] = {10, 5};
  c = NativeTrainingConfiguration::fromJson(file.dump());
  EXPECT_EQ(c.keepCheckpoints, (std::vector<int64_t>{10, 5}));
  EXPECT_EQ(NativeTrainingConfiguration::fromJson(c.toJson()), c);
}

}  // namespace
