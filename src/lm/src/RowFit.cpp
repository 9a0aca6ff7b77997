#include "lm/RowFit.h"

#include "lm/Model.h"

#include <algorithm>

namespace lm {

std::string RowFit::key() const {
  switch (problem) {
    case Problem::none: return {};
    case Problem::templateRewrite:
    case Problem::templateRefused: return "template_error";
    case Problem::pastContext: return "past_context";
  }
  return {};
}

std::string RowFit::detail() const {
  switch (problem) {
    case Problem::none: return {};
    case Problem::templateRewrite: return "cannot be trained on: " + reason;
    case Problem::templateRefused: return "cannot be rendered with the model's chat template: " + reason;
    case Problem::pastContext: return "is " + reason;
  }
  return {};
}

RowTraining rowTraining(size_t tokens, size_t firstTarget, size_t length) {
  RowTraining t;
  const std::string longer = "is " + std::to_string(tokens) + " tokens long";
  if (firstTarget >= tokens) {
    // Nothing an assistant wrote is in the row: there is nothing to learn.
    t.use = RowTraining::Use::leftOut;
    t.key = "no_answer_tokens";
    t.detail = "has no assistant tokens to train on";
  } else if (tokens > length) {
    // Cut to the length, a row keeps only the answer tokens before it.
    if (firstTarget >= length) {
      t.use = RowTraining::Use::leftOut;
      t.key = "answer_past_limit";
      t.detail = longer + ": its answer would start at token " + std::to_string(firstTarget + 1) +
                 ", past the limit of " + std::to_string(length);
    } else {
      t.use = RowTraining::Use::answerCut;
      t.key = "answer_cut";
      t.detail = longer + ": its answer would be cut at " + std::to_string(length);
    }
  } else if (tokens < 4) {
    t.use = RowTraining::Use::leftOut;
    t.key = "too_short";
    t.detail = "is shorter than 4 tokens";
  }
  return t;
}

size_t answerStart(const TurnTokens& turns) {
  // A row is measured by its answer, the last assistant turn: earlier
  // replies are the conversation it is asked in, so a row cut before its
  // answer would teach only the questions that lead to it.
  const auto& a = turns.assistant;
  const auto lastTarget = std::find(a.rbegin(), a.rend(), 1);
  if (lastTarget == a.rend()) return turns.tokens.size();
  return size_t(a.rend() - std::find(lastTarget, a.rend(), 0));
}

RowTraining RowFit::trainingAt(size_t length) const {
  return rowTraining(turns.tokens.size(), answerStart(turns), length);
}

std::string pastContextReason(size_t tokens, int64_t context) {
  if (context <= 0 || int64_t(tokens) <= context) return {};
  return std::to_string(tokens) + " tokens long, more than the " + std::to_string(context) +
         " tokens the model reads";
}

RowFit fitRow(const InputProcessor& processor, const Conversation& messages, int64_t context) {
  RowFit fit;
  try {
    fit.turns = processor.prepareTurns(messages);
  } catch (const ChatTemplateRewriteError& e) {
    fit.problem = RowFit::Problem::templateRewrite;
    fit.reason = e.what();
    return fit;
  } catch (const std::exception& e) {
    fit.problem = RowFit::Problem::templateRefused;
    fit.reason = e.what();
    return fit;
  }
  // A row the context cannot hold is left out whole, never cut to fit.
  if (std::string past = pastContextReason(fit.turns.tokens.size(), context); !past.empty()) {
    fit.problem = RowFit::Problem::pastContext;
    fit.reason = std::move(past);
  }
  return fit;
}

RowJudge::RowJudge(const std::filesystem::path& modelFolder) {
  tokenizer_ = Tokenizer::fromFolder(modelFolder);
  processor_ = std::make_unique<InputProcessor>(tokenizer_);
  // A template-less tokenizer's notice is no word on any row.
  processor_->setNoticeSink([](const std::string&) {});
  try {
    context_ = ModelConfig::fromFolder(modelFolder).maxPositionEmbeddings;
  } catch (const std::exception&) {
    context_ = 0;
  }
}

base::chat::ModelRowCheck RowJudge::heldOutCheck() const {
  return [this](const base::chat::ParsedRow& row) -> std::optional<base::chat::ModelRefusal> {
    const RowFit verdict = fit(conversationOf(row));
    if (verdict.fits()) return std::nullopt;
    return base::chat::ModelRefusal{verdict.key(), verdict.detail()};
  };
}

Conversation conversationOf(const base::chat::ParsedRow& row) {
  Conversation conversation;
  for (const auto& m : row.messages)
    if (m.role && m.content) conversation.push_back({*m.role, *m.content});
  return conversation;
}

}  // namespace lm
