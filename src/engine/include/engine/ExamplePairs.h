#pragma once
// A chat-format file read back into input-and-answer pairs for display (the
// trained-models sheet, the Data and Result steps).
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lm/Chat.h"

namespace engine {

struct TrainExample {
  QUuid id;  // fresh for every pair read
  std::string input;
  std::string answer;  // pretty-printed when it is JSON
  // The conversation before `input` (user and assistant turns) of a row of
  // several exchanges; empty for one exchange.
  lm::Conversation earlier = {};
};

struct ExamplePairs {
  std::vector<TrainExample> examples;
  int total = 0;  // non-blank lines of the file, readable or not
};

// At most `limit` pairs (the first user and the first assistant message of
// each row), and the file's row count. Never fails: an unreadable file gives
// no pairs and 0; rows without both texts are skipped.
ExamplePairs loadExamplePairs(const std::filesystem::path& from, int limit);

// How many of `prompts` (base::chat::promptKey of each held-out row: the
// conversation it is asked with and its question) are also the prompt of a
// row of `trainingFile` (a run's data/train.jsonl: the rows it trained on),
// compared as the run's prepare stage compares them. A held-out row the
// model was trained on scores what it was taught, not what it learned; a last
// turn that repeats after another conversation is another question.
int64_t inputsAlsoTrained(const std::vector<std::string>& prompts, const std::filesystem::path& trainingFile);

// The text re-written with sorted keys and two-space indentation when it is a
// JSON object or array; anything else unchanged.
std::string prettyIfJSON(std::string_view text);

}  // namespace engine
