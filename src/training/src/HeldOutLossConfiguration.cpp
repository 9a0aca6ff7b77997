/*
 * Reads and writes the four-key JSON request of a held-out loss run; values are only checked for
 * type here, and their ranges later in HeldOutLossScorer::measure.
 */
#include "training/HeldOutLossConfiguration.h"

#include "JsonFields.h"

namespace training {

HeldOutLossConfiguration HeldOutLossConfiguration::fromJson(std::string_view text) {
  auto object = json::parseObject(text);
  HeldOutLossConfiguration c;
  c.model = json::requireString(object, "model");
  c.data = json::requireString(object, "data");
  // The key is required even when no adapter is scored; an empty string then makes measure skip
  // the tuned pass.
  c.adapterPath = json::requireString(object, "adapter_path");
  c.maxSequenceLength = json::requireInt64(object, "max_sequence_length");
  return c;
}

std::string HeldOutLossConfiguration::toJson() const {
  return nlohmann::json{{"model", model},
                        {"data", data},
                        {"adapter_path", adapterPath},
                        {"max_sequence_length", maxSequenceLength}}
      .dump();
}

}  // namespace training
