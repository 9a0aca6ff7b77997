/*
 * Packs the inputs of each kind of review into one job value and derives from that kind the job's
 * name and its list of packs. The factories move their arguments into the matching payload
 * alternative; name and packs then look only at its index, not at the contents.
 */
#include "assistant/CriticJob.h"

namespace assistant {

CriticJob CriticJob::validity(std::optional<std::string> schema, std::vector<std::string> rows,
                              std::optional<ValidationReport> report) {
  return {Validity{std::move(schema), std::move(rows), std::move(report)}};
}

CriticJob CriticJob::quality(std::optional<ValidationReport> report, std::vector<std::string> sample,
                             std::optional<std::string> task) {
  return {Quality{std::move(report), std::move(sample), std::move(task)}};
}

CriticJob CriticJob::evalSet(std::vector<std::string> evalRows, std::vector<std::string> trainSample,
                             std::optional<EvalProvenance> provenance) {
  return {EvalSet{std::move(evalRows), std::move(trainSample), std::move(provenance)}};
}

CriticJob CriticJob::results(std::string base, std::string adapted, std::string config,
                             std::optional<EvalSetVerdict> evalVerdict) {
  return {Results{std::move(base), std::move(adapted), std::move(config), std::move(evalVerdict)}};
}

CriticJob CriticJob::answer(std::string instruction, std::string input, std::optional<std::string> reference,
                            std::string one, std::string two) {
  return {Answer{std::move(instruction), std::move(input), std::move(reference), std::move(one), std::move(two)}};
}

std::string CriticJob::name() const {
  // The order must follow the payload's alternatives, because the index picks the word. Adding or
  // moving an alternative means changing this table and the switch in packs together.
  static const char* const names[] = {"validity", "quality", "eval_set", "results", "answer"};
  return names[payload.index()];
}

std::vector<std::string> CriticJob::packs() const {
  switch (payload.index()) {
    case 0: return {"core-brief", "role-critic", "job-validity"};
    case 1: return {"core-brief", "role-critic", "data-doctrine", "case-file", "job-quality", "shots-quality"};
    case 2: return {"core-brief", "role-critic", "data-doctrine", "job-evalset"};
    case 3: return {"core-brief", "role-critic", "case-file", "playbook", "job-results"};
    // Index 4, the answer job, lands here, and the default also gives the function a return on
    // every path. A newly added alternative would silently get this list.
    default: return {"core-brief", "role-critic", "job-answer"};
  }
}

}  // namespace assistant
