/*
 * Converts the record of an evaluation set's origin to and from JSON and puts it into one line of
 * text. Reading, writing and the summary all take the origin's spelling from text(), so what
 * toJson() writes for an origin is what fromJson() looks for.
 */
#include "assistant/EvalProvenance.h"

#include <array>

#include "VerdictFields.h"

namespace assistant {
using nlohmann::json;

namespace {
// The origins fromJson() can recognize; one left out here could be written but not read back.
constexpr std::array<EvalProvenance::Origin, 4> kOrigins = {
    EvalProvenance::Origin::handWritten, EvalProvenance::Origin::splitFromTraining, EvalProvenance::Origin::generated,
    EvalProvenance::Origin::unknown};
}  // namespace

std::string EvalProvenance::text(Origin origin) {
  switch (origin) {
    case Origin::handWritten: return "hand_written";
    case Origin::splitFromTraining: return "split_from_training";
    case Origin::generated: return "generated";
    case Origin::unknown: break;
  }
  return "unknown";
}

EvalProvenance EvalProvenance::fromJson(const json& value) {
  verdictfields::Fields fields(value, "");
  EvalProvenance out;
  std::string origin = fields.text("origin");
  bool matched = false;
  for (Origin o : kOrigins)
    if (text(o) == origin) {
      out.origin = o;
      matched = true;
    }
  // The match is exact, including case. The word "unknown" is a valid origin, while any other
  // unlisted word is an error and not quietly read as unknown.
  if (!matched) throw DecodingError("\"origin\" is not one of hand_written, split_from_training, generated, unknown: \"" + origin + "\"");
  out.authoredBeforeTraining = fields.optionalBoolean("authoredBeforeTraining");
  out.frozen = fields.boolean("frozen");
  out.sha256 = fields.optionalText("sha256");
  return out;
}

json EvalProvenance::toJson() const {
  json out = {{"origin", text(origin)}, {"frozen", frozen}};
  verdictfields::putOptional(out, "authoredBeforeTraining", authoredBeforeTraining);
  verdictfields::putOptional(out, "sha256", sha256);
  return out;
}

// An unset authoredBeforeTraining reads "not recorded", apart from "no". The hash appears only for
// a frozen set: frozen without a hash gives "frozen: yes, sha unknown".
std::string EvalProvenance::summary() const {
  std::string authored = !authoredBeforeTraining ? "not recorded" : *authoredBeforeTraining ? "yes" : "no";
  std::string frozenText = !frozen ? "no" : "yes, sha " + sha256.value_or("unknown");
  return "origin: " + text(origin) + ", authored before training: " + authored + ", frozen: " + frozenText;
}

}  // namespace assistant
