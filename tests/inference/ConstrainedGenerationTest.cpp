// Greedy generation of real models under the constrained decoder: whatever
// the weights prefer, the output is one valid object of the schema.
#include <gtest/gtest.h>

#include "ConstrainedOutput.h"
#include "InferenceTestSupport.h"
#include "inference/GrammarConstrainedProcessor.h"
#include "lm/Model.h"

namespace inference {
namespace {

namespace fs = std::filesystem;

// Runs each schema of the table with each prompt on one loaded model. The vocabulary table depends
// only on the model, so it is built once and shared; the processor holds the progress of one
// object, so every generation needs a new one.
void expectValidObjects(const fs::path& folder) {
  auto container = lm::ModelContainer::load(folder);
  container->perform([&](lm::ModelContext& context) {
    auto table = std::make_shared<VocabularyTable>(static_cast<size_t>(context.model->config().vocabSize),
                                                   VocabularyTable::bytesOf(context.tokenizer));
    const std::vector<std::string> prompts = {"Extract the receipt: ACME Market, total 12.50, paid.",
                                              "Once upon a time"};
    for (const std::string& fields : testing::schemaTable()) {
      // The table holds only the fields arrays, so the surrounding object is added here.
      GrammarSchema schema = GrammarSchema::parse("{\"type\":\"object\",\"fields\":" + fields + "}");
      for (const std::string& prompt : prompts) {
        GrammarConstrainedProcessor processor(schema, table);
        lm::GenerateParameters parameters;
        parameters.maxTokens = 600;
        const auto input = context.processor->prepare({{"user", prompt}});
        // The callback ends the generation once the object is closed. Without it the model would
        // go on, since a complete processor no longer masks anything.
        auto result = context.model->generate(
            input, parameters,
            [&](int32_t) { return processor.isComplete() ? lm::TokenDecision::stop : lm::TokenDecision::next; },
            &processor);
        // Returns from the lambda only, which ends the checks for this model folder. It also
        // catches an object that did not close within the 600 tokens.
        ASSERT_TRUE(processor.isComplete()) << folder << " " << fields << ": " << processor.emittedText();
        // No stall means that some token was legal at each step, and no rejected sample means that
        // the chosen token was always one the mask allowed.
        EXPECT_EQ(processor.stalls(), 0);
        EXPECT_EQ(processor.rejectedSamples(), 0);
        EXPECT_EQ(testing::schemaViolation(schema, processor.emittedText()), "") << folder;
        // What the tokenizer decodes is what the decoder accepted.
        EXPECT_EQ(context.tokenizer->decode(result.tokens, false), processor.emittedText()) << folder;
      }
    }
  });
}

TEST(ConstrainedGeneration, ShippedModelYieldsOneValidObject) {
  SKIP_WITHOUT_SHIPPED_MODEL();
  expectValidObjects(testing::shippedModel());
}

// A missing folder skips the test at once, so the models after it in the list are not tried.
TEST(ConstrainedGeneration, FixtureModelsYieldOneValidObject) {
  for (const char* name : {"tiny-llama", "tiny-qwen2"}) {
    fs::path folder = testing::fixtureModel(name);
    if (folder.empty()) GTEST_SKIP() << "no fixture model " << name << " under " CORVANE_FIXTURES_DIR "/models";
    expectValidObjects(folder);
  }
}

// The constrained decoder runs inside the same generation loop, so a prompt
// that leaves room for three tokens gets three, however far the object is
// from closing.
TEST(ConstrainedGeneration, AnObjectStopsAtTheModelsContext) {
  const fs::path folder = testing::fixtureModel("tiny-llama");
  if (folder.empty()) GTEST_SKIP() << "no fixture model under " CORVANE_FIXTURES_DIR "/models";
  auto container = lm::ModelContainer::load(folder);
  container->perform([&](lm::ModelContext& context) {
    auto table = std::make_shared<VocabularyTable>(static_cast<size_t>(context.model->config().vocabSize),
                                                   VocabularyTable::bytesOf(context.tokenizer));
    // The field has no max_len, so the string may run to the default limit of 64 bytes.
    GrammarConstrainedProcessor processor(
        GrammarSchema::parse(R"({"type":"object","fields":[{"name":"vendor","schema":{"type":"string"}}]})"), table);
    lm::GenerateParameters parameters;
    parameters.maxTokens = 600;
    // Parentheses, not braces: this is a count and a fill value, so the prompt is token 5 repeated
    // until three places are left. The subtraction is unsigned and needs a context of at least 3.
    const std::vector<int32_t> prompt(size_t(context.model->config().maxPositionEmbeddings) - 3, 5);
    auto result = context.model->generate(
        prompt, parameters,
        [&](int32_t) { return processor.isComplete() ? lm::TokenDecision::stop : lm::TokenDecision::next; },
        &processor);
    // maxTokens is 600, far above the three tokens produced, so it is the context that ends the
    // generation.
    EXPECT_EQ(result.stop, lm::GenerateResult::Stop::contextFull);
    EXPECT_EQ(result.tokens.size(), 3u);
    EXPECT_FALSE(processor.isComplete()) << processor.emittedText();
  });
}

}  // namespace
}  // namespace inference
