// Chat rows -> token sequences whose targets are exactly the tokens that the
// chat template renders for assistant turns.
#include <algorithm>
#include <filesystem>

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

// Rows are separated by LF, CR, CR LF, VT and FF; blank pieces are no rows.
// U+0085, U+2028 and U+2029 are not separators: JSON allows them raw inside
// strings, and splitting there would tear such a row in two.
std::vector<std::string_view> splitRows(std::string_view text) {
  std::vector<std::string_view> rows;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (end || text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f') {
      if (i > start) rows.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return rows;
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

std::optional<TrainingSequence> buildRow(const lm::Conversation& messages, const lm::InputProcessor& processor,
                                         int64_t maximumLength, int64_t modelContext = 0) {
  // The check asks the same question of each row (lm::fitRow), so a row the
  // template refuses or the context cannot hold is one it drops and names
  // before a run (template_error, past_context): it is left out, not cut to
  // the sequence length.
  lm::RowFit fit = lm::fitRow(processor, messages, modelContext);
  if (!fit.fits()) throw std::runtime_error(fit.problem == lm::RowFit::Problem::pastContext ? "it is " + fit.reason
                                                                                              : fit.reason);
  lm::TurnTokens& row = fit.turns;
  if (static_cast<int64_t>(row.tokens.size()) > maximumLength) {
    row.tokens.resize(static_cast<size_t>(maximumLength));
    row.assistant.resize(static_cast<size_t>(maximumLength));
  }
  if (row.tokens.size() < 4) return std::nullopt;
  TrainingSequence sequence;
  sequence.tokens = std::move(row.tokens);
  sequence.targetMask.assign(row.assistant.begin() + 1, row.assistant.end());
  if (std::find(sequence.targetMask.begin(), sequence.targetMask.end(), 1.0f) == sequence.targetMask.end())
    return std::nullopt;
  return sequence;
}

// The tokens the loaded model reads; 0 (no limit) with only a tokenizer loaded.
int64_t modelContext(const lm::ModelContext& context) {
  return context.model ? context.model->config().maxPositionEmbeddings : 0;
}

}  // namespace

std::vector<TrainingSequence> tokenSequences(const std::filesystem::path& file, lm::ModelContext& context,
                                             int64_t maximumLength, std::string_view rowName) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
    throw NativeTrainerError::invalidDataset("training data not found: " + file.string());
  std::string text = base::readFile(file);
  if (!isValidUtf8(text)) throw std::runtime_error("could not read " + file.string() + ": the file is not UTF-8 text");
  if (!context.processor) throw std::logic_error("the model context has no input processor");

  std::vector<TrainingSequence> sequences;
  auto rows = splitRows(text);
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string which = std::string(rowName) + " " + std::to_string(r + 1) + " of " + file.string();
    lm::Conversation conversation;
    try {
      conversation = decodeRow(rows[r]);
    } catch (const std::exception& e) {
      throw NativeTrainerError::invalidDataset("could not tokenize " + which + ": " + e.what());
    }
    // A row the model's chat template refuses is one the check drops and
    // names before a run (template_error): it is left out here the same way,
    // not a run ended on it.
    try {
      auto built = buildRow(conversation, *context.processor, maximumLength, modelContext(context));
      if (built) sequences.push_back(std::move(*built));
    } catch (const std::exception& e) {
      progress::note(which + " is left out: " + e.what());
    }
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
    std::optional<TrainingSequence> built;
    try {
      built = buildRow(lm::conversationOf(reading.row), *context.processor, maximumLength, modelContext(context));
    } catch (const std::exception&) {
      continue;  // the check's template_error or past_context
    }
    if (built) sequences.push_back(std::move(*built));
  }
  return sequences;
}

}  // namespace training::NativeTrainer
