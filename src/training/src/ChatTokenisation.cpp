// Chat rows -> token sequences whose targets are exactly the tokens that the
// chat template renders for assistant turns.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "JsonFields.h"
#include "Progress.h"
#include "base/ChatLines.h"
#include "base/Files.h"
#include "lm/RowFit.h"
#include "lm/Tokenizer.h"
#include "training/NativeTrainer.h"
#include "training/NativeTrainerError.h"

namespace training::NativeTrainer {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    size_t extra;
    uint32_t minimum;
    uint32_t code;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; minimum = 0x80; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; minimum = 0x800; code = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; minimum = 0x10000; code = c & 0x07; }
    else return false;
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

lm::Conversation decodeRow(std::string_view line) {
  auto object = json::parseObject(line);
  const auto& messages = json::require(object, "messages");
  if (!messages.is_array()) throw JsonDecodingError("key \"messages\" must be a list");
  if (std::string many = base::chat::tooManyMessages(messages.size()); !many.empty()) throw JsonDecodingError(many);
  lm::Conversation conversation;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    try {
      if (!message.is_object()) throw JsonDecodingError("must be an object");
      conversation.push_back({json::requireString(message, "role"), json::requireString(message, "content")});
    } catch (const JsonDecodingError& e) {
      throw JsonDecodingError("message " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  return conversation;
}

// What a row is scored on: every assistant turn, as a training step learns
// them, or its answer alone (the last assistant turn, the turns before it
// its context), as held-out loss measures it.
enum class Targets { everyAssistantTurn, answer };

// Keeps the last run of targets, the answer's tokens, and clears the earlier
// assistant turns'.
void keepLastTargets(std::vector<uint8_t>& assistant) {
  auto end = std::find(assistant.rbegin(), assistant.rend(), 1);
  if (end == assistant.rend()) return;
  auto start = std::find(end, assistant.rend(), 0);
  std::fill(start, assistant.rend(), 0);
}

// A row built for training or scoring, or why it is left out: the key of
// the row judge (lm::RowFit, lm::RowTraining) and the words that follow "is
// left out: ".
struct BuiltRow {
  std::optional<TrainingSequence> sequence;
  std::string key, reason;
};

BuiltRow buildRow(const lm::Conversation& messages, const lm::InputProcessor& processor, int64_t maximumLength,
                  int64_t modelContext = 0, Targets targets = Targets::everyAssistantTurn) {
  // The check asks the same questions of each row (lm::fitRow, then what a
  // run does with it at the sequence length), so a row it names as dropped
  // is the one left out here, and a row it calls cut is trained cut.
  lm::RowFit fit = lm::fitRow(processor, messages, modelContext);
  if (!fit.fits())
    return {std::nullopt, fit.key(), fit.problem == lm::RowFit::Problem::pastContext ? "it is " + fit.reason : fit.reason};
  lm::TurnTokens& row = fit.turns;
  if (targets == Targets::answer) keepLastTargets(row.assistant);
  const lm::RowTraining training = fit.trainingAt(size_t(std::max<int64_t>(maximumLength, 0)));
  if (training.use == lm::RowTraining::Use::leftOut) return {std::nullopt, training.key, "it " + training.detail};
  if (static_cast<int64_t>(row.tokens.size()) > maximumLength) {
    row.tokens.resize(static_cast<size_t>(maximumLength));
    row.assistant.resize(static_cast<size_t>(maximumLength));
  }
  TrainingSequence sequence;
  sequence.tokens = std::move(row.tokens);
  sequence.targetMask.assign(row.assistant.begin() + 1, row.assistant.end());
  if (std::find(sequence.targetMask.begin(), sequence.targetMask.end(), 1.0f) == sequence.targetMask.end())
    return {std::nullopt, "no_answer_tokens", "it has no assistant tokens to train on"};
  return {std::move(sequence), {}, {}};
}

// The tokens the loaded model reads; 0 (no limit) with only a tokenizer loaded.
int64_t modelContext(const lm::ModelContext& context) {
  return context.model ? context.model->config().maxPositionEmbeddings : 0;
}

}  // namespace

std::vector<TrainingSequence> tokenSequences(const std::filesystem::path& file, lm::ModelContext& context,
                                             int64_t maximumLength, std::string_view rowName, LeftOutRows* leftOut) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
    throw NativeTrainerError::invalidDataset("training data not found: " + file.string());
  std::string text = base::readFile(file);
  if (!isValidUtf8(text)) throw std::runtime_error("could not read " + file.string() + ": the file is not UTF-8 text");
  if (!context.processor) throw std::logic_error("the model context has no input processor");

  std::vector<TrainingSequence> sequences;
  // Split as every other reader of a chat file splits it.
  const auto rows = base::chat::splitLines(text);
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string which = std::string(rowName) + " " + std::to_string(r + 1) + " of " + file.string();
    lm::Conversation conversation;
    try {
      conversation = decodeRow(rows[r]);
    } catch (const std::exception& e) {
      throw NativeTrainerError::invalidDataset("could not tokenize " + which + ": " + e.what());
    }
    // A row the check drops and names before a run (template_error,
    // past_context, answer_past_limit, too_short) is left out here the same
    // way and named, not a run ended on it.
    BuiltRow built;
    try {
      built = buildRow(conversation, *context.processor, maximumLength, modelContext(context));
    } catch (const std::exception& e) {
      built = {std::nullopt, "template_error", e.what()};
    }
    if (built.sequence) {
      sequences.push_back(std::move(*built.sequence));
      continue;
    }
    progress::note(which + " is left out: " + built.reason);
    if (leftOut) ++leftOut->byReason[built.key];
  }
  return sequences;
}

std::vector<TrainingSequence> heldOutSequences(const std::filesystem::path& file, lm::ModelContext& context,
                                               int64_t maximumLength) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
    throw NativeTrainerError::invalidDataset("training data not found: " + file.string());
  if (!context.processor) throw std::logic_error("the model context has no input processor");
  const std::string text = base::readFile(file);
  std::vector<TrainingSequence> sequences;
  for (std::string_view line : base::chat::splitLines(text)) {
    // Kept or passed over as every other reader of a held-out file does.
    base::chat::HeldOutReading reading = base::chat::readHeldOutRow(line);
    if (!reading.usable()) continue;
    BuiltRow built;
    try {
      built = buildRow(lm::conversationOf(reading.row), *context.processor, maximumLength, modelContext(context),
                       Targets::answer);
    } catch (const std::exception&) {
      continue;  // the check's template_error
    }
    if (built.sequence) sequences.push_back(std::move(*built.sequence));
  }
  return sequences;
}

std::string LeftOutRows::summary(int64_t maximumLength) const {
  const std::pair<const char*, std::string> kWords[] = {
      {"past_context", "longer than the model reads"},
      {"template_error", "refused by the model's chat template"},
      {"answer_past_limit", "with an answer that starts past max_sequence_length " + std::to_string(maximumLength)},
      {"too_short", "shorter than 4 tokens"},
      {"no_answer_tokens", "without assistant tokens"},
  };
  std::string out;
  for (const auto& [key, words] : kWords) {
    auto it = byReason.find(key);
    if (it == byReason.end() || it->second == 0) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(it->second) + " " + words;
  }
  return out;
}

size_t LeftOutRows::count() const {
  size_t n = 0;
  for (const auto& [key, rows] : byReason) n += rows;
  return n;
}

}  // namespace training::NativeTrainer
