/*
 * Reads the five kinds of review verdict from JSON, writes them back, and answers two questions
 * about whichever kind is held: whether it blocks, and which of its codes are not in the known
 * tables. Each fromJson goes through a Fields reader, and toJson writes the same keys, leaving
 * values that may be absent to putOptional or a test of their own. Verdict words go through one
 * text function in both directions. CriticVerdict wraps the five kinds and dispatches on the one
 * it holds.
 */
#include "assistant/CriticVerdict.h"

#include <algorithm>

#include "VerdictFields.h"

namespace assistant {
using nlohmann::json;
using verdictfields::Fields;
using verdictfields::putOptional;

namespace {

// A verdict word matched exactly against its texts; any other text, and any
// value that is not a string, is the enumeration's unknown.
template <class E, size_t N>
E readWord(const Fields& fields, std::string_view key, const E (&cases)[N], std::string (*text)(E), E unknown) {
  // Comparing through the same function that toJson writes with keeps reading and writing in step:
  // "fix_first" gives Verdict::fixFirst, while "Fix_First" gives unknown. The unmatched word
  // itself is not kept, so writing the verdict back yields "unknown".
  const json& v = fields.any(key);
  if (v.is_string())
    for (E c : cases)
      if (text(c) == v.get_ref<const std::string&>()) return c;
  return unknown;
}

// Serves both the quality issues and the eval set problems, so a change here alters both formats;
// findingJson is its counterpart.
CodedFinding readFinding(const Fields& f) {
  // Braced initialisers run in order, so the first bad key is the one named.
  return CodedFinding{IssueCode::read(f.any("code")), Severity::read(f.any("severity")), f.optionalIntegers("rows"),
                      f.text("evidence"), f.text("fix")};
}

json findingJson(const CodedFinding& finding) {
  json out = {{"code", finding.code.toJson()},
              {"severity", finding.severity.toJson()},
              {"evidence", finding.evidence},
              {"fix", finding.fix}};
  putOptional(out, "rows", finding.rows);
  return out;
}

json findingsJson(const std::vector<CodedFinding>& findings) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json out = json::array();
  for (const auto& f : findings) out.push_back(findingJson(f));
  return out;
}

// The two scores are read as text, not numbers, so they stay in the form the reply gave them.
ResultsVerdict::Delta readDelta(const Fields& f) { return {f.text("metric"), f.text("from"), f.text("to")}; }

void putDeltas(json& out, const char* key, const std::optional<std::vector<ResultsVerdict::Delta>>& deltas) {
  // An absent list leaves the key out, while an empty one is written as []; the two stay distinct.
  if (!deltas) return;
  json list = json::array();
  for (const auto& d : *deltas) list.push_back({{"metric", d.metric}, {"from", d.from}, {"to", d.to}});
  out[key] = std::move(list);
}

// Appends without looking for duplicates, so a code used by three findings is listed three times,
// in the order met.
void collectUnknown(std::vector<std::string>& out, const IssueCode& code, const IssueCode::Table& table) {
  if (!table.contains(code.raw())) out.push_back(code.raw());
}

}  // namespace

// ---------------------------------------------------------------- validity

DataValidityVerdict DataValidityVerdict::fromJson(const json& value) {
  Fields f(value, "");
  DataValidityVerdict out;
  // The order of these reads matters when several keys are bad, because the first one read is the
  // one reported.
  out.ok = f.boolean("ok");
  out.checked = f.optionalInteger("checked");
  out.problems = f.objects("problems", [](const Fields& p) {
    Problem problem;
    problem.row = p.optionalInteger("row");
    problem.field = p.optionalText("field");
    problem.issue = p.text("issue");
    // Kind and severity are set only when present. An unset kind is passed over by unknownCodes
    // and left out again by toJson.
    if (const json* kind = p.optional("kind")) problem.kind = IssueCode::read(*kind);
    if (const json* severity = p.optional("severity")) problem.severity = Severity::read(*severity);
    return problem;
  });
  out.note = f.optionalText("note");
  return out;
}

json DataValidityVerdict::toJson() const {
  json list = json::array();
  for (const Problem& p : problems) {
    json entry = {{"issue", p.issue}};
    putOptional(entry, "row", p.row);
    putOptional(entry, "field", p.field);
    if (p.kind) entry["kind"] = p.kind->toJson();
    if (p.severity) entry["severity"] = p.severity->toJson();
    list.push_back(std::move(entry));
  }
  json out = {{"ok", ok}, {"problems", std::move(list)}};
  putOptional(out, "checked", checked);
  putOptional(out, "note", note);
  return out;
}

// ---------------------------------------------------------------- quality

std::string DataQualityVerdict::text(Verdict verdict) {
  // No default case, so a compiler can warn when an enumerator is added without a word. The
  // unknown case falls out to the last return, which also covers a value outside the enumeration.
  switch (verdict) {
    case Verdict::train: return "train";
    case Verdict::fixFirst: return "fix_first";
    case Verdict::unknown: break;
  }
  return "unknown";
}

// Sorts a copy, so issues keeps the reply's order and toJson writes that. Lower ranks come first
// and equal ranks hold their places: ranks 2, 0, 2, 0 give the second, fourth, first and third
// issue.
std::vector<DataQualityVerdict::Issue> DataQualityVerdict::ranked() const {
  std::vector<Issue> out = issues;
  std::stable_sort(out.begin(), out.end(),
                   [](const Issue& a, const Issue& b) { return a.severity.rank() < b.severity.rank(); });
  return out;
}

DataQualityVerdict DataQualityVerdict::fromJson(const json& value) {
  // Has to list every enumerator with a word of its own, since readWord finds only what is listed
  // here; one left out would read as unknown although text knows it.
  static const Verdict cases[] = {Verdict::train, Verdict::fixFirst, Verdict::unknown};
  Fields f(value, "");
  DataQualityVerdict out;
  out.verdict = readWord(f, "verdict", cases, &DataQualityVerdict::text, Verdict::unknown);
  out.rowsSeen = f.optionalInteger("rows_seen");
  out.issues = f.objects("issues", readFinding);
  out.strengths = f.optionalTexts("strengths");
  out.counts = f.optionalCounts("counts");
  out.fallFlatRisk = f.optionalText("fall_flat_risk");
  return out;
}

json DataQualityVerdict::toJson() const {
  json out = {{"verdict", text(verdict)}, {"issues", findingsJson(issues)}};
  putOptional(out, "rows_seen", rowsSeen);
  putOptional(out, "strengths", strengths);
  putOptional(out, "counts", counts);
  putOptional(out, "fall_flat_risk", fallFlatRisk);
  return out;
}

// ---------------------------------------------------------------- eval set

EvalSetVerdict EvalSetVerdict::fromJson(const json& value) {
  Fields f(value, "");
  EvalSetVerdict out;
  // This flag alone decides blocks() for an eval set; the problems listed below it do not change
  // the outcome.
  out.trustworthy = f.boolean("trustworthy");
  out.evalRows = f.optionalInteger("eval_rows");
  out.problems = f.objects("problems", readFinding);
  out.counts = f.optionalCounts("counts");
  out.whatThisNumberWillTellYou = f.optionalText("what_this_number_will_tell_you");
  out.whatItWontTellYou = f.optionalText("what_it_wont_tell_you");
  return out;
}

json EvalSetVerdict::toJson() const {
  json out = {{"trustworthy", trustworthy}, {"problems", findingsJson(problems)}};
  putOptional(out, "eval_rows", evalRows);
  putOptional(out, "counts", counts);
  putOptional(out, "what_this_number_will_tell_you", whatThisNumberWillTellYou);
  putOptional(out, "what_it_wont_tell_you", whatItWontTellYou);
  return out;
}

// ---------------------------------------------------------------- results

std::string ResultsVerdict::text(Verdict verdict) {
  switch (verdict) {
    case Verdict::ship: return "ship";
    case Verdict::iterate: return "iterate";
    case Verdict::dontShip: return "dont_ship";
    case Verdict::unknown: break;
  }
  return "unknown";
}

ResultsVerdict ResultsVerdict::fromJson(const json& value) {
  static const Verdict cases[] = {Verdict::ship, Verdict::iterate, Verdict::dontShip, Verdict::unknown};
  Fields f(value, "");
  ResultsVerdict out;
  out.verdict = readWord(f, "verdict", cases, &ResultsVerdict::text, Verdict::unknown);
  out.headline = f.text("headline");
  out.why = f.optionalText("why");
  // Absent and empty lists are different answers here, and putDeltas keeps them apart when
  // writing.
  out.whatImproved = f.optionalObjects("what_improved", readDelta);
  out.whatRegressed = f.optionalObjects("what_regressed", readDelta);
  // Optional because the results prompt asks for null when the eval set has not been judged, so
  // unset must not be taken for false.
  out.evalTrustworthy = f.optionalBoolean("eval_trustworthy");
  out.gainWithinNoise = f.optionalBoolean("gain_within_noise");
  // A lever is held as an IssueCode, but unknownCodes checks it against the levers table, not
  // against the problem codes.
  if (const json* lever = f.optional("next_lever")) out.nextLever = IssueCode::read(*lever);
  return out;
}

json ResultsVerdict::toJson() const {
  json out = {{"verdict", text(verdict)}, {"headline", headline}};
  putOptional(out, "why", why);
  putDeltas(out, "what_improved", whatImproved);
  putDeltas(out, "what_regressed", whatRegressed);
  putOptional(out, "eval_trustworthy", evalTrustworthy);
  putOptional(out, "gain_within_noise", gainWithinNoise);
  if (nextLever) out["next_lever"] = nextLever->toJson();
  return out;
}

// ---------------------------------------------------------------- answer

std::string AnswerVerdict::text(Preference preference) {
  switch (preference) {
    case Preference::one: return "one";
    case Preference::two: return "two";
    case Preference::tie: return "tie";
    case Preference::unknown: break;
  }
  return "unknown";
}

AnswerVerdict AnswerVerdict::fromJson(const json& value) {
  static const Preference cases[] = {Preference::one, Preference::two, Preference::tie, Preference::unknown};
  // The braces read "followed" before "why", so a bad "followed" is met first.
  auto readAnswer = [](const Fields& a) { return Answer{a.boolean("followed"), a.optionalText("why")}; };
  Fields f(value, "");
  AnswerVerdict out;
  // The nested reader is given its own path, so that a problem inside one answer can be told from
  // the same key in the other.
  out.one = readAnswer(Fields(f.any("one"), f.pathOf("one")));
  out.two = readAnswer(Fields(f.any("two"), f.pathOf("two")));
  out.preference = readWord(f, "preference", cases, &AnswerVerdict::text, Preference::unknown);
  out.why = f.optionalText("why");
  return out;
}

json AnswerVerdict::toJson() const {
  auto answerJson = [](const Answer& a) {
    json out = {{"followed", a.followed}};
    putOptional(out, "why", a.why);
    return out;
  };
  json out = {{"one", answerJson(one)}, {"two", answerJson(two)}, {"preference", text(preference)}};
  putOptional(out, "why", why);
  return out;
}

// ---------------------------------------------------------------- verdict

bool CriticVerdict::blocks() const {
  // Only an explicit negative blocks: not ok, fix_first, not trustworthy or dont_ship. "iterate"
  // does not, and neither does a word that was read as unknown. Comparing two answers has nothing
  // to block.
  struct {
    bool operator()(const DataValidityVerdict& v) const { return !v.ok; }
    bool operator()(const DataQualityVerdict& v) const { return v.verdict == DataQualityVerdict::Verdict::fixFirst; }
    bool operator()(const EvalSetVerdict& v) const { return !v.trustworthy; }
    bool operator()(const ResultsVerdict& v) const { return v.verdict == ResultsVerdict::Verdict::dontShip; }
    bool operator()(const AnswerVerdict&) const { return false; }
  } blocking;
  return std::visit(blocking, value);
}

std::vector<std::string> CriticVerdict::unknownCodes() const {
  std::vector<std::string> out;
  // Holds a reference to the vector above, so each overload appends straight to what is returned.
  // Every kind has its own table, and a code known for one may be unknown for another.
  struct {
    std::vector<std::string>& out;
    void operator()(const DataValidityVerdict& v) const {
      for (const auto& p : v.problems)
        if (p.kind) collectUnknown(out, *p.kind, IssueCode::validityKinds());
    }
    void operator()(const DataQualityVerdict& v) const {
      for (const auto& issue : v.issues) collectUnknown(out, issue.code, IssueCode::qualityCodes());
    }
    void operator()(const EvalSetVerdict& v) const {
      for (const auto& problem : v.problems) collectUnknown(out, problem.code, IssueCode::evalCodes());
    }
    void operator()(const ResultsVerdict& v) const {
      if (v.nextLever) collectUnknown(out, *v.nextLever, IssueCode::levers());
    }
    // Carries no codes, but std::visit needs an overload for every alternative.
    void operator()(const AnswerVerdict&) const {}
  } collect{out};
  std::visit(collect, value);
  return out;
}

}  // namespace assistant
