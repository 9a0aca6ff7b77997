#include "assistant/GuidePlan.h"

namespace assistant {

using OutputField = GuidePlan::OutputField;
using OutputSchema = GuidePlan::OutputSchema;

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

OutputSchema OutputSchema::blankStarter() {
  OutputField field;
  field.type = "string";
  field.required = true;
  field.evidence = "must_appear_in_input";
  return OutputSchema{"", "", {field}};
}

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

}  // namespace assistant
