// The user prompts of the five review jobs, word for word, and the reading
// of a reply into the verdict of its job's kind.
#include "assistant/CriticPrompt.h"
#include "assistant/ServerText.h"
#include "base/JsonProblem.h"

namespace assistant::CriticPrompt {
using nlohmann::json;

namespace {

// Joins the counts as name=count, so {"a": 2, "b": 1} becomes "a=2, b=1". An empty map gives an
// empty string, which is why summarize tests for that before adding a label.
template <class Map>
std::string tallies(const Map& counts) {
  std::string out;
  for (const auto& [name, count] : counts) {  // std::map: ascending text order
    if (!out.empty()) out += ", ";
    out += name + "=" + std::to_string(count);
  }
  return out;
}

// Says outright that no validator ran, so a missing report is not mistaken for one without
// findings.
std::string reportOrNotRun(const std::optional<ValidationReport>& report) {
  return report ? summarize(*report) : "(not run)";
}

// Condenses an earlier eval set verdict for the results prompt: the flag first, then the problem
// codes if there are any, as in "trustworthy: false; problems: a, b". Evidence and fixes are not
// passed on.
std::string evalSetLine(const EvalSetVerdict& verdict) {
  std::string codes;
  for (const auto& problem : verdict.problems) {
    if (!codes.empty()) codes += ", ";
    codes += problem.code.raw();
  }
  std::string line = std::string("trustworthy: ") + (verdict.trustworthy ? "true" : "false");
  if (!codes.empty()) line += "; problems: " + codes;
  return line;
}

// Has one overload for each kind of job, chosen by std::visit in render. A payload alternative
// without an overload does not compile, so a new kind cannot be forgotten here.
struct Renderer {
  std::string operator()(const CriticJob::Validity& job) const {
    return "Judge these rows.\n\n## Schema\n" +
           job.schema.value_or("(none supplied \u2014 judge internal consistency only)") +
           "\n\n## Validator report\n" + reportOrNotRun(job.report) + "\n\n## Rows (" +
           std::to_string(job.rows.size()) + " shown, indexed from 0)\n" + numbered(job.rows, 40);
  }
  std::string operator()(const CriticJob::Quality& job) const {
    return "Judge whether this dataset is enough, and enough of the right kind.\n\n## What they are building\n" +
           job.task.value_or(
               "(not stated \u2014 judge the data on its own terms and say what you cannot determine)") +
           "\n\n## Validator report\n" + reportOrNotRun(job.report) + "\n\n## Sample rows (" +
           std::to_string(job.sample.size()) + " of the dataset, indexed from 0)\n" + numbered(job.sample, 40);
  }
  // Both lists are numbered from 0, so an index means something only together with its heading.
  // The training rows are there just for comparison and get the smaller limit.
  std::string operator()(const CriticJob::EvalSet& job) const {
    return "Judge whether this eval set produces a number worth trusting.\n\n## Provenance\n" +
           (job.provenance ? job.provenance->summary()
                           : std::string("(nothing recorded \u2014 treat this as a finding)")) +
           "\n\n## Eval rows (" + std::to_string(job.evalRows.size()) + ")\n" + numbered(job.evalRows, 40) +
           "\n\n## Training rows, for comparison (" + std::to_string(job.trainSample.size()) + ")\n" +
           numbered(job.trainSample, 20);
  }
  std::string operator()(const CriticJob::Results& job) const {
    // The text for a missing verdict asks for a null eval_trustworthy, which fits
    // ResultsVerdict::fromJson reading that key as an optional boolean.
    return "Judge whether this run is actually good.\n\n## Eval set verdict\n" +
           (job.evalVerdict ? evalSetLine(*job.evalVerdict)
                            : std::string("(the eval set has not been judged \u2014 set eval_trustworthy to null)")) +
           "\n\n## Base scores (no adapter)\n" + job.base + "\n\n## Adapted scores\n" + job.adapted +
           "\n\n## Training configuration\n" + job.config;
  }
  std::string operator()(const CriticJob::Answer& job) const {
    // Only the instruction is tested for being empty; a present but empty
    // reference is shown as it is.
    return "Judge two answers to one input.\n\n## The instruction both answers were given\n" +
           (job.instruction.empty() ? std::string("(none \u2014 judge usefulness on this input alone)")
                                    : job.instruction) +
           "\n\n## The input\n" + job.input + "\n\n## The answer a person wrote, for reference\n" +
           job.reference.value_or("(none supplied \u2014 judge on the instruction alone and say so)") +
           "\n\n## Answer one\n" + job.one + "\n\n## Answer two\n" + job.two;
  }
};

}  // namespace

// Indexes start at 0 and the line break goes before each row but the first, so the text has no
// trailing break: rows a, b, c with limit 2 give "[0] a" and "[1] b". No rows, or a limit of 0,
// give an empty string.
std::string numbered(const std::vector<std::string>& rows, size_t limit) {
  std::string out;
  for (size_t i = 0; i < rows.size() && i < limit; ++i) {
    if (i) out += '\n';
    out += "[" + std::to_string(i) + "] " + rows[i];
  }
  return out;
}

// The first two lines are always written; the others appear only when the report has something to
// put in them, so a reader sees no empty headings.
std::string summarize(const ValidationReport& report) {
  std::vector<std::string> lines = {
      "rows: " + std::to_string(report.valid) + " valid of " + std::to_string(report.total) + "; seq_max " +
          std::to_string(report.seqMax) + "; longest row " + std::to_string(report.maxChars) + " chars",
      "over seq_max (heuristic): " + std::to_string(report.overSeqHeuristic)};
  if (!report.dropped.empty()) lines.push_back("dropped: " + tallies(report.dropped));
  if (!report.roles.empty()) lines.push_back("role turns: " + tallies(report.roles));
  if (report.schema) {
    lines.push_back(std::string(report.schema->conforms ? "schema: conforms \u2014 " : "schema: does NOT conform \u2014 ") +
                    report.schema->summary);
    if (!report.schema->problems.empty()) {
      std::string first;
      // At most the first ten schema problems are quoted, which keeps a badly failing dataset from
      // filling the prompt.
      for (size_t i = 0; i < report.schema->problems.size() && i < 10; ++i)
        first += (i ? "; " : "") + report.schema->problems[i];
      lines.push_back("schema problems: " + first);
    }
  }
  // An empty warning is treated like none.
  if (report.warning && !report.warning->empty()) lines.push_back("warning: " + *report.warning);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string render(const CriticJob& job) { return std::visit(Renderer{}, job.payload); }

// The job supplies only the kind of verdict to read; its contents are not looked at. The result
// therefore always holds the verdict type that belongs to the job.
CriticVerdict decode(const CriticJob& job, std::string_view reply) {
  json value;
  // Kept in a variable because the error below needs the very text that was parsed, not the whole
  // reply, to describe where parsing failed.
  const std::string text = extractJSON(reply);
  try {
    value = json::parse(text);
  } catch (const json::parse_error& e) {
    throw DecodingError("the reply is " + base::notValidJson(e, text));
  }
  // Has to come before the readers, since they build the verdict from the value as this call
  // leaves it.
  boundServerTexts(value);
  // The reference member is fine because the object is used only within this function, while value
  // is still alive. As in Renderer, each payload alternative needs its overload.
  struct {
    const json& value;
    CriticVerdict operator()(const CriticJob::Validity&) const { return {DataValidityVerdict::fromJson(value)}; }
    CriticVerdict operator()(const CriticJob::Quality&) const { return {DataQualityVerdict::fromJson(value)}; }
    CriticVerdict operator()(const CriticJob::EvalSet&) const { return {EvalSetVerdict::fromJson(value)}; }
    CriticVerdict operator()(const CriticJob::Results&) const { return {ResultsVerdict::fromJson(value)}; }
    CriticVerdict operator()(const CriticJob::Answer&) const { return {AnswerVerdict::fromJson(value)}; }
  } read{value};
  return std::visit(read, job.payload);
}

}  // namespace assistant::CriticPrompt
