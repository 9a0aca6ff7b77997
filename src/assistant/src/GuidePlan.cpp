/*
 * Reads a plan from JSON or from model-written text, writes it back, and derives from it what is
 * shown or proposed next. CriticOutcome::plan() hands text to fromText(), which checks the nesting
 * depth, parses, bounds the texts and calls fromJSON(); that one uses JsonFields for typed members
 * and throws, while fromText() turns each such failure into an empty result. Example answers of
 * any JSON kind are flattened to one compact string on the way in, and proposedOutputSchema()
 * parses that string again when the plan brought no usable schema.
 */
#include "assistant/GuidePlan.h"

#include <charconv>
#include <cmath>

#include "assistant/CriticOutcome.h"
#include "assistant/CriticPrompt.h"
#include "assistant/JsonText.h"
#include "assistant/ServerText.h"

namespace assistant {

using OutputField = GuidePlan::OutputField;
using OutputSchema = GuidePlan::OutputSchema;

// The first four members must be there and of the right kind or decoding throws. The last three
// may be absent, which leaves them unset.
OutputField OutputField::decode(const JsonFields& object) {
  OutputField f;
  f.name = object.text("name");
  f.type = object.text("type");
  f.required = object.boolean("required");
  f.description = object.text("description");
  f.values = object.optionalTexts("values");
  f.normalization = object.optionalText("normalization");
  f.evidence = object.optionalText("evidence");
  return f;
}

// An ordered_json keeps the order of insertion, so the order of these assignments is the order in
// the output. Unset optionals are left out, not written as null.
nlohmann::ordered_json OutputField::toJSON() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["type"] = type;
  j["required"] = required;
  j["description"] = description;
  if (values) j["values"] = *values;
  if (normalization) j["normalization"] = *normalization;
  if (evidence) j["evidence"] = *evidence;
  return j;
}

// One required text field with no name yet, for a contract that is still to be filled in.
OutputSchema OutputSchema::blankStarter() {
  OutputField field;
  field.type = "string";
  field.required = true;
  field.evidence = "must_appear_in_input";
  return OutputSchema{"", "", {field}};
}

// Throws on the first member that does not fit; a single bad field fails the whole schema.
OutputSchema OutputSchema::decode(const JsonFields& object) {
  OutputSchema s;
  s.description = object.text("description");
  for (const JsonFields& field : object.objects("fields")) s.fields.push_back(OutputField::decode(field));
  s.recordName = object.text("record_name");
  return s;
}

OutputSchema OutputSchema::fromJSON(const nlohmann::json& value) { return decode(JsonFields(value)); }

nlohmann::ordered_json OutputSchema::toJSON() const {
  nlohmann::ordered_json fieldsJSON = nlohmann::ordered_json::array();
  for (const OutputField& f : fields) fieldsJSON.push_back(f.toJSON());
  nlohmann::ordered_json j;
  j["description"] = description;
  j["fields"] = std::move(fieldsJSON);
  j["record_name"] = recordName;
  return j;
}

// ---- the plan -------------------------------------------------------------

namespace {

// Indexed by the numeric value of a Verdict, so the words must stay in the order of its
// enumerators.
const char* const kVerdictTexts[] = {"fine_tune", "rag", "both", "unclear"};

// The word must match exactly, case included. A new verdict has to be added to this list as well
// as to the texts, or it would read back as unclear.
GuidePlan::Verdict readVerdict(const nlohmann::json& value) {
  // A number, a Boolean, null or a list is no verdict word: unclear.
  const std::string word = value.is_string() ? value.get<std::string>() : std::string();
  for (GuidePlan::Verdict v :
       {GuidePlan::Verdict::fineTune, GuidePlan::Verdict::rag, GuidePlan::Verdict::both, GuidePlan::Verdict::unclear})
    if (word == GuidePlan::verdictText(v)) return v;
  return GuidePlan::Verdict::unclear;
}

// Whole numbers below 1e15 are written without fraction or exponent, so 3.0 gives 3. Others get
// the shortest text that reads back as the same double, so 0.1 stays 0.1. The size limit also
// keeps the cast within int64_t.
std::string numberText(const nlohmann::json& number) {
  const double d = number.get<double>();
  char buf[64];
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d)).ptr;
    return std::string(buf, end);
  }
  auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

// Calls itself once per level of nesting, so the caller has to bound the depth beforehand, as
// fromText() does.
void writeCompact(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: out += numberText(value); break;
    // dump() adds the quotes and escapes, and throws when the text is not valid UTF-8;
    // readExample() catches that.
    case nlohmann::json::value_t::string: out += value.dump(); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        writeCompact(item, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object members sorted by key.
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(it.key()).dump();
        out += ':';
        writeCompact(it.value(), out);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

// Takes the same object twice: as JsonFields for the checked input text, and raw because the
// output may be of any kind. An absent output leaves the answer empty, while an explicit null
// becomes the text null.
GuidePlan::Example readExample(const JsonFields& object, const nlohmann::json& raw) {
  GuidePlan::Example e;
  e.input = object.text("input");
  auto output = raw.find("output");
  if (output == raw.end()) return e;
  if (output->is_string()) {
    e.output = output->get<std::string>();
  } else {
    try {
      e.output = GuidePlan::compactAnswer(*output);
    } catch (const nlohmann::json::exception&) {
      e.output.clear();  // text that is not UTF-8 cannot be written back
    }
  }
  return e;
}

// Treats an absent member and a null one alike. The pointer leads into the given object and is
// good only as long as that object is unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

nlohmann::ordered_json exampleJSON(const GuidePlan::Example& e) {
  nlohmann::ordered_json j;
  j["input"] = e.input;
  j["output"] = e.output;
  return j;
}

}  // namespace

const char* GuidePlan::verdictText(Verdict verdict) { return kVerdictTexts[static_cast<int>(verdict)]; }

// A text at the top is returned bare, while texts inside a list or object keep their quotes. An
// object with b = 2.0 and a = true becomes {"a":true,"b":2}.
std::string GuidePlan::compactAnswer(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  writeCompact(value, out);
  return out;
}

// Only the verdict has to be present. The other members may be missing, but one of the wrong kind
// throws and so rejects the whole plan. Building the JsonFields first also ensures that raw is an
// object before its members are looked up.
GuidePlan GuidePlan::fromJSON(const nlohmann::json& raw) {
  const JsonFields object(raw);
  GuidePlan plan;
  // The key must be there, but any value of it reads (null included).
  auto verdict = raw.find("verdict");
  if (verdict == raw.end()) throw DecodingError("missing member \"verdict\"");
  plan.verdict = readVerdict(*verdict);
  plan.task = object.optionalText("task");
  plan.why = object.optionalText("why");
  // The dereference is sound because optionalObject() returned a value, so the member exists and
  // is not null.
  if (auto e = object.optionalObject("example")) plan.example = readExample(*e, *member(raw, "example"));
  if (const nlohmann::json* list = member(raw, "examples")) {
    std::vector<Example> examples;
    const std::vector<JsonFields> items = object.objects("examples");
    // objects() yields one reader per list entry in list order, so the same index picks the
    // matching raw entry.
    for (size_t i = 0; i < items.size(); ++i) examples.push_back(readExample(items[i], (*list)[i]));
    plan.examples = std::move(examples);
  }
  plan.collect = object.optionalTexts("collect");
  plan.instead = object.optionalText("instead");
  if (auto schema = object.optionalObject("output_schema")) plan.outputSchema = OutputSchema::decode(*schema);
  plan.taskKind = object.optionalText("task_kind");
  plan.howMany = object.optionalText("how_many");
  plan.watchOutFor = object.optionalText("watch_out_for");
  return plan;
}

// Returns an empty result for text that nests too deeply, is not JSON, or does not decode; the
// caller does not learn which.
std::optional<GuidePlan> GuidePlan::fromText(std::string_view text) {
  // An example's answer is written back out by recursion: a deeper one would
  // exhaust the stack.
  if (jsontext::nestsDeeperThan(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  // Comes before decoding, so the plan is built from the value as this call leaves it.
  boundServerTexts(value);
  try {
    return fromJSON(value);
  } catch (const DecodingError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Writes the same keys that fromJSON() reads, in the order given here. Example answers go out as
// strings, whatever JSON kind they had when they came in.
nlohmann::ordered_json GuidePlan::toJSON() const {
  nlohmann::ordered_json j;
  j["verdict"] = verdictText(verdict);
  if (task) j["task"] = *task;
  if (why) j["why"] = *why;
  if (example) j["example"] = exampleJSON(*example);
  if (examples) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Example& e : *examples) list.push_back(exampleJSON(e));
    j["examples"] = std::move(list);
  }
  if (collect) j["collect"] = *collect;
  if (instead) j["instead"] = *instead;
  if (outputSchema) j["output_schema"] = outputSchema->toJSON();
  if (taskKind) j["task_kind"] = *taskKind;
  if (howMany) j["how_many"] = *howMany;
  if (watchOutFor) j["watch_out_for"] = *watchOutFor;
  return j;
}

// A non-empty list wins over the single example; an empty list falls back to it.
std::vector<GuidePlan::Example> GuidePlan::previewExamples() const {
  if (examples && !examples->empty()) return *examples;
  if (example) return {*example};
  return {};
}

bool GuidePlan::shouldTrain() const { return verdict == Verdict::fineTune || verdict == Verdict::both; }

std::string GuidePlan::headline() const {
  switch (verdict) {
    case Verdict::fineTune: return "Yes \u2014 this is a job for a trained model.";
    case Verdict::rag: return "This isn't a training job.";
    case Verdict::both: return "Partly. One half of this is a trained model.";
    case Verdict::unclear: break;
  }
  return "Not enough to go on yet.";
}

// The plan's own schema is used if it has fields. Otherwise one is built from the first preview
// example, provided its answer is a non-empty JSON object; a plain answer such as yes gives no
// contract.
std::optional<GuidePlan::OutputSchema> GuidePlan::proposedOutputSchema() const {
  if (outputSchema && !outputSchema->fields.empty()) return outputSchema;
  const std::vector<Example> preview = previewExamples();
  if (preview.empty()) return std::nullopt;
  // Only the first example's answer shapes the contract.
  nlohmann::json answer = nlohmann::json::parse(preview.front().output, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object() || answer.empty()) return std::nullopt;
  OutputSchema contract;
  contract.recordName = "TaskOutput";
  contract.description = task ? *task : "The expected answer.";
  // Keys in byte order, which for UTF-8 is the order of their code points.
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    OutputField field;
    field.name = it.key();
    // Texts, nulls, lists and nested objects all become string fields. An answer with due_date =
    // "May 3" and total = 12 gives a string and a number field, the first described as "The due
    // date in the expected answer."
    field.type = it->is_boolean() ? "bool" : it->is_number() ? "number" : "string";
    field.required = true;
    std::string spoken = it.key();
    for (char& c : spoken)
      if (c == '_') c = ' ';
    field.description = "The " + spoken + " in the expected answer.";
    field.evidence = "must_appear_in_input";
    contract.fields.push_back(std::move(field));
  }
  return contract;
}

// The extracted part is tried first; the whole raw text is the fallback when that does not read as
// a plan.
std::optional<GuidePlan> CriticOutcome::plan() const {
  if (auto plan = GuidePlan::fromText(CriticPrompt::extractJSON(raw))) return plan;
  return GuidePlan::fromText(raw);
}

}  // namespace assistant
