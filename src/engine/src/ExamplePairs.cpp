/*
 * Loads question and answer pairs from a chat dataset, laying out JSON answers over several lines,
 * and counts how many given prompts also occur in a training file. Lines that lack a question or
 * an answer are skipped. A file that cannot be read gives no pairs or a count of zero instead of
 * an exception.
 */
#include "engine/ExamplePairs.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/ChatLines.h"
#include "engine/ChatDataset.h"

namespace engine {

namespace {
// Indents two spaces per level: {"a":[1]} puts "a" : [ at two spaces, 1 at four and ] back at two.
// Empty containers go to dump() and stay {} or [].
void pretty(const nlohmann::json& v, int depth, std::string& out) {
  const std::string inner(2 * (depth + 1), ' ');
  if ((v.is_object() || v.is_array()) && !v.empty()) {
    out += v.is_object() ? "{\n" : "[\n";
    bool firstItem = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += firstItem ? "" : ",\n";
      firstItem = false;
      out += inner;
      if (v.is_object()) out += nlohmann::json(it.key()).dump() + " : ";
      pretty(*it, depth + 1, out);
    }
    out += "\n" + std::string(2 * depth, ' ') + (v.is_object() ? "}" : "]");
  } else {
    out += v.dump();
  }
}
}  // namespace

std::string prettyIfJSON(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse becomes a discarded value, neither object nor array, so it comes back
  // unchanged, as do scalars such as 42.
  if (!v.is_object() && !v.is_array()) return std::string(text);
  std::string out;
  pretty(v, 0, out);
  return out;
}

ExamplePairs loadExamplePairs(const std::filesystem::path& from, int limit) {
  ExamplePairs result;
  std::string text;
  try {
    text = ChatDataset::readText(from);
  } catch (const std::exception&) {
    return result;
  }
  auto lines = ChatDataset::splitLines(text);
  // Taken before the limit and the skips below, so it can exceed the number of examples.
  result.total = static_cast<int>(lines.size());
  for (std::string_view line : lines) {
    if (static_cast<int>(result.examples.size()) >= limit) break;
    auto row = ChatDataset::parseLine(line);
    if (!row) continue;
    const ChatDataset::Message* user = row->question();
    const ChatDataset::Message* assistant = row->answer();
    if (!user || !user->content || !assistant || !assistant->content) continue;
    lm::Conversation earlier;
    for (const auto& m : row->earlier()) earlier.push_back({m.role.value_or(""), m.content.value_or("")});
    result.examples.push_back({QUuid::createUuid(), *user->content, prettyIfJSON(*assistant->content), std::move(earlier)});
  }
  return result;
}

int64_t inputsAlsoTrained(const std::vector<std::string>& prompts, const std::filesystem::path& trainingFile) {
  if (prompts.empty()) return 0;
  std::unordered_set<std::string> trained;
  try {
    const std::string text = base::chat::readText(trainingFile);
    for (std::string_view line : base::chat::splitLines(text))
      if (auto key = base::chat::trainedPromptKey(line)) trained.insert(std::move(*key));
  } catch (const std::exception&) {
    return 0;  // an unreadable file holds no rows
  }
  // Repeated prompts each count: a, a, b with only a trained gives 2.
  return std::count_if(prompts.begin(), prompts.end(), [&](const std::string& p) { return trained.count(p) > 0; });
}

}  // namespace engine
