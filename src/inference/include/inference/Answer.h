#pragma once
// One answer of the on-device runtime and how it ended, so that the place
// showing it can say when the model's context cut it short.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lm/Model.h"

namespace inference {

struct Answer {
  enum class Stop {
    end,          // the model ended it (an end token), or a backend that cannot tell
    tokenLimit,   // the caller's token limit
    contextFull,  // the prompt and the answer together reached the model's context
    cancelled,
  };
  std::string text;
  Stop stop = Stop::end;
  int64_t context = 0;  // tokens the model reads, prompt included (contextFull)

  Answer() = default;
  Answer(std::string text, Stop stop = Stop::end, int64_t context = 0)  // NOLINT: a plain text answer
      : text(std::move(text)), stop(stop), context(context) {}

  // What is said beside the answer about how it ended; nothing when that
  // needs no word.
  std::optional<std::string> stopNote() const {
    if (stop != Stop::contextFull) return std::nullopt;
    return lm::contextFullText(context);
  }
};

}  // namespace inference
