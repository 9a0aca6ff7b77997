#include "training/HeldOutLossReport.h"

#include "JsonFields.h"

namespace training {

HeldOutLossReport HeldOutLossReport::fromJson(std::string_view text) {
  auto object = json::parseObject(text);
  HeldOutLossReport r;
  r.rows = json::requireInt64(object, "rows");
  r.base = json::requireDouble(object, "base");
  r.targetTokens = json::requireInt64(object, "target_tokens");
  r.tuned = json::optionalDouble(object, "tuned");
  return r;
}

std::string HeldOutLossReport::toJson() const {
  // nlohmann::json keeps object keys sorted and writes numbers the same way in
  // every locale.
  nlohmann::json object = {{"base", base}, {"rows", rows}, {"target_tokens", targetTokens}};
  if (tuned) object["tuned"] = *tuned;
  return object.dump();
}

}  // namespace training
