// adapter_config.json as every program reads it: the keys and bounds, checked
// against the model the adapter is put on, with messages naming file and key.
#include "lm/AdapterConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../support/FifoWatch.h"
#include "LmTestSupport.h"

namespace fs = std::filesystem;

namespace {

class AdapterConfigurationTest : public lmtest::TempFolderTest {
 protected:
  // Read anew for each test; its layer count and projection sizes are what the adapter's values
  // are checked against.
  lm::ModelConfig model = lm::ModelConfig::fromFolder(lmtest::fixtureModel("tiny-llama"));
};

TEST_F(AdapterConfigurationTest, WhatTheTrainerWritesReadsBack) {
  const fs::path file = dir_ / "adapter_config.json";
  // The text is passed in directly and the file is never written; its path serves only for error
  // messages.
  auto lora = lm::decodeAdapterConfiguration(
      R"({"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":20.0},"num_layers":2})", file, model);
  EXPECT_EQ(lora.numLayers, 2);
  EXPECT_EQ(lora.rank, 4);
  EXPECT_EQ(lora.scale, 20.0f);
  // Without "keys" the decoder falls back to the defaults of LoraConfiguration.
  EXPECT_EQ(lora.keys, lm::LoraConfiguration{}.keys);
  // This one sits on the limits: scale 1000000 and all 3 layers are still accepted. The listed
  // keys keep their order, and the unknown member "notes" does no harm.
  lora = lm::decodeAdapterConfiguration(
      R"({"fine_tune_type":"lora","lora_parameters":{"rank":2,"scale":1000000,"keys":["mlp.up_proj","self_attn.k_proj"]},)"
      R"("num_layers":3,"notes":"kept"})",
      file, model);
  EXPECT_EQ(lora.keys, (std::vector<std::string>{"mlp.up_proj", "self_attn.k_proj"}));
  EXPECT_EQ(lora.numLayers, model.numHiddenLayers);
}

TEST_F(AdapterConfigurationTest, RefusalsNameTheFileAndKey) {
  // The expected messages spell out "3 layers", so a changed fixture should stop the test here
  // rather than fail in several cases.
  ASSERT_EQ(model.numHiddenLayers, 3);
  const fs::path file = dir_ / "adapter_config.json";
  // Valid by itself, so a case that uses it can fail only through the member it changes or leaves
  // out.
  const std::string parameters = R"("lora_parameters":{"rank":4,"scale":2.0})";
  auto with = [&](const std::string& members) { return "{" + members + "}"; };
  struct Case {
    std::string text, expected;
  };
  // Each case breaks one rule. In the last one the text is 18 characters long, so the error is
  // reported at column 19, just past its end. Zero is refused for the scale because the lower
  // bound is exclusive, while num_layers starts at 1 and may equal the model's layer count.
  const std::vector<Case> cases = {
      {with(R"("fine_tune_type":"lora",)" + parameters + R"(,"num_layers":99)"),
       "\"num_layers\" is 99, more than the 3 layers of the model"},
      {with(R"("fine_tune_type":"lora",)" + parameters + R"(,"num_layers":4)"),
       "\"num_layers\" is 4, more than the 3 layers of the model"},
      {with(R"("fine_tune_type":"lora",)" + parameters + R"(,"num_layers":0)"),
       "\"num_layers\" must be a whole number of at least 1"},
      {with(parameters + R"(,"num_layers":2)"), "\"fine_tune_type\" is missing"},
      {with(R"("fine_tune_type":7,)" + parameters + R"(,"num_layers":2)"), "\"fine_tune_type\" must be a text"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4},"num_layers":2)"),
       "\"lora_parameters.scale\" is missing"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"scale":2.0},"num_layers":2)"),
       "\"lora_parameters.rank\" is missing"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":1e7},"num_layers":2)"),
       "\"lora_parameters.scale\" must be a number above 0 and at most 1000000, not 10000000"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":0},"num_layers":2)"),
       "\"lora_parameters.scale\" must be a number above 0 and at most 1000000, not 0"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":"2"},"num_layers":2)"),
       "\"lora_parameters.scale\" must be a number above 0 and at most 1000000"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2,"keys":[]},"num_layers":2)"),
       "\"lora_parameters.keys\" must be a list of one or more texts"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2,"keys":"self_attn.q_proj"},"num_layers":2)"),
       "\"lora_parameters.keys\" must be a list of one or more texts"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2,"keys":["self_attn.q"]},"num_layers":2)"),
       "\"lora_parameters.keys\" entry 'self_attn.q' names no projection of a decoder layer"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2,"keys":["mlp.up_proj","mlp.up_proj"]},"num_layers":2)"),
       "\"lora_parameters.keys\" names 'mlp.up_proj' twice"},
      {with(R"("fine_tune_type":"lora","lora_parameters":{"rank":1000,"scale":2},"num_layers":2)"),
       "LoRA rank 1000 is larger than"},
      {"[1]", "not a JSON object, so not an adapter configuration"},
      {R"({"fine_tune_type":)", "not valid JSON at line 1, column 19, in \"fine_tune_type\": the text ends before the "
                                "JSON does: the file is cut short or a closing quote is missing"},
  };
  for (const Case& c : cases) {
    try {
      lm::decodeAdapterConfiguration(c.text, file, model);
      // Reached only when nothing was thrown; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << c.text << " accepted";
    } catch (const lm::AdapterConfigurationError& e) {
      EXPECT_FALSE(e.unsupportedType) << c.text;
      // rfind with position 0 tests for a prefix: the message must begin with the file and the
      // expected text but may go on, as the one about rank 1000 does.
      EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": " + c.expected, 0), 0u) << c.text << "\n" << e.what();
    }
  }
  // An adapter type other than lora is told apart by the unsupportedType flag, so callers can
  // treat it differently from a malformed file. Its message is compared whole and, unlike the
  // others, does not start with the file's path.
  try {
    lm::decodeAdapterConfiguration(with(R"("fine_tune_type":"dora",)" + parameters + R"(,"num_layers":2)"), file, model);
    ADD_FAILURE() << "dora accepted";
  } catch (const lm::AdapterConfigurationError& e) {
    EXPECT_TRUE(e.unsupportedType);
    EXPECT_EQ(std::string(e.what()), "adapter type 'dora' is not supported; expected lora");
  }
}

TEST_F(AdapterConfigurationTest, AFifoIsRefusedAtOnce) {
  const fs::path fifo = dir_ / "adapter_config.json";
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
  // does here. The reader therefore has to refuse it without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The watch must exist before the read starts, since a read that blocks would never reach a
  // later line.
  testsupport::FifoWatch watch(fifo, std::chrono::seconds(5));
  EXPECT_THROW(lm::readAdapterConfiguration(fifo, model), lm::AdapterConfigurationError);
  EXPECT_FALSE(watch.finish());
}

}  // namespace
