// The writing tasks of the assistant entry: contract suggestion, input
// writing and answer filling. Their prompts are fixed texts, word for word.
#include <set>

#include "assistant/CodexAppServer.h"
#include "assistant/ContractSchema.h"
#include "assistant/Host.h"
#include "assistant/CriticPrompt.h"
#include "assistant/JsonText.h"
#include "assistant/RemoteCritic.h"
#include "assistant/ServerText.h"
#include "assistant/Text.h"

namespace assistant {
using nlohmann::json;
using OutputSchema = GuidePlan::OutputSchema;

namespace {

const char* kSuggestionSystem =
    "Design the smallest useful structured output contract for an app task. Return only JSON.\n"
    "Use stable snake_case field names. Do not invent fields the app does not need. Types are\n"
    "string, number, bool, date, or enum. Enum fields must include their allowed values. Every\n"
    "field needs a plain-language description.";

const char* kInputsSystem =
    "You write raw input material for a dataset. You do not answer it, label it, or explain\n"
    "it \u2014 you only write the thing the app will receive. Write what really turns up in this\n"
    "domain: vary length, wording, register, formatting and tidiness the way different\n"
    "sources actually differ. Some inputs must state only part of what the app looks for.\n"
    "Some must state none of it. Include awkward material \u2014 noise, typos, partial text,\n"
    "other formats \u2014 and near-misses that look in scope but are not. Never repeat yourself.";

// Built on each call rather than held as a constant like the other two prompts, because the length
// limit is spliced in from ContractSchema::kTextLimit. The number the model is told therefore
// follows that constant when it changes.
std::string answersSystem() {
  return "You perform one task: read an input and return the contract filled in from that input.\n"
         "Use only what the input itself says. Never use outside knowledge, never infer a value\n"
         "the text does not support, and never carry anything over from another input. If the\n"
         "input does not state a field, that field's value is an empty string \u2014 an empty answer\n"
         "is correct and expected, and inventing a plausible value instead is the one thing you\n"
         "must not do. Keep every text value at or under " +
         std::to_string(ContractSchema::kTextLimit) +
         "\ncharacters: the app decodes these answers under that hard limit, so a longer one could\n"
         "never be produced at run time. When a field has more detail than fits, keep the part\n"
         "the input states most plainly and drop the rest rather than running over.\n"
         "Return an answer for every input, tagged with its number.";
}

// All three tasks insert the goal through this cut, so a very long goal cannot crowd out the rest
// of the prompt.
std::string goalText(const std::string& goal) { return text::prefix(goal, RemoteCritic::kGoalCharacters); }

// Assembles a request that asks for JSON. The schema is built by the caller before this runs, so
// the try below covers only turning it into text.
AssistantRequest makeRequest(std::string system, std::string user, int budget, const json& schema) {
  AssistantRequest request;
  request.system = std::move(system);
  request.user = std::move(user);
  request.wantsJSON = true;
  request.maxTokens = budget;
  try {
    request.outputSchemaJSON = jsontext::compact(schema);
  } catch (const json::exception&) {
    // A schema that cannot be written as text is dropped and the request still goes out. The
    // reply's shape then rests on the wording of the prompt, and the readers check that shape
    // themselves.
    request.outputSchemaJSON.reset();
  }
  return request;
}

// The reply's JSON object; anything else is unreadable.
json readObject(const std::string& reply) {
  // The false argument turns parser exceptions off: malformed text comes back as a discarded
  // value, so it ends in the same LocalError as valid JSON that is a list or a bare value.
  json value = json::parse(CriticPrompt::extractJSON(reply), nullptr, false);
  if (value.is_discarded() || !value.is_object()) throw RemoteCritic::LocalError();
  boundServerTexts(value);
  return value;
}

// Falls back to the backend's own identifier when the reply names no model, so a result always
// carries some model text.
std::string modelOf(const AssistantRawResponse& reply) { return reply.modelReported.value_or(CodexBackend::kID); }

// Sends the request and hands the reply to `read`, whose failures (other
// than the backend's own) all read as an unreadable reply. A reply nested
// too deep to read safely is refused by `what` it was to bring.
template <class T, class Read>
void ask(const std::shared_ptr<AssistantBackend>& backend, const AssistantRequest& request, std::string what,
         Read read, Callback<T> done) {
  // The callback owns `what`, `read` and `done`, so it does not depend on the locals of ask still
  // being alive when the reply arrives. Each path through it calls `done` once and then ends.
  backend->complete(request, [what = std::move(what), read = std::move(read),
                              done = std::move(done)](Result<AssistantRawResponse> reply) {
    if (!reply.ok()) return done(Result<T>::failure(reply.error()));
    // This has to come before `read`, because the readers parse the text. It also gives such a
    // reply its own refusal naming `what`, instead of the general unreadable-reply error.
    if (jsontext::nestsDeeperThan(reply.get().text)) {
      appLog("assistant", jsontext::tooDeepMessage(what));
      return done(Result<T>::failure(std::make_exception_ptr(CodexError::refused(what))));
    }
    // The optional carries the value out of the try, so `done` is called outside it. Were `done`
    // called inside, an exception thrown by the receiver would be caught here and `done` would be
    // called a second time with a failure.
    std::optional<T> value;
    try {
      value.emplace(read(reply.get()));
    } catch (...) {
      return done(Result<T>::failure(std::make_exception_ptr(RemoteCritic::LocalError())));
    }
    done(Result<T>::success(std::move(*value)));
  });
}

}  // namespace

void RemoteCritic::suggestOutputSchema(const std::string& goal, Callback<OutputSchema> done) const {
  // The shape is spelled out in the text as well as passed as a schema, so the model still sees it
  // when makeRequest has to leave the schema out.
  std::string user =
      "Task:\n" + goalText(goal) +
      "\n\nReturn {\"output_schema\":{\"record_name\":string,\"description\":string,\"fields\":[{\"name\":string,"
      "\"type\":string,\"required\":boolean,\"description\":string,\"values\":array|null,\"normalization\":string|"
      "null,\"evidence\":string|null}]}}";
  auto request = makeRequest(kSuggestionSystem, std::move(user), kSuggestionBudget, ContractSchema::suggestion());
  ask<OutputSchema>(
      backend_, request, "the output schema it suggested for this task",
      [](const AssistantRawResponse& reply) {
        json envelope = readObject(reply.text);
        OutputSchema schema = OutputSchema::decode(JsonFields(envelope).object("output_schema"));
        // A contract without fields counts as an unreadable reply, so a successful result has at
        // least one field.
        if (schema.fields.empty()) throw LocalError();
        return schema;
      },
      std::move(done));
}

// `count` is only asked for in the prompt and not compared with the reply: success means at least
// one input, not exactly `count`.
void RemoteCritic::generateInputs(const std::string& goal, const OutputSchema& schema, int count,
                                  const std::vector<std::string>& avoiding, const std::string& systemPrompt,
                                  const std::optional<std::string>& reviewGuidance, Callback<Inputs> done) const {
  std::string user = "Task the app performs:\n" + goalText(goal);
  // The app's standing instruction is quoted as material inside the user text; the request's own
  // system text stays kInputsSystem. An empty instruction leaves the whole block out.
  if (!systemPrompt.empty())
    user +=
        "\n\nThe model will always be run under this standing instruction, so write inputs for a\n"
        "world where it holds. If it names categories, options or rules, your inputs should be\n"
        "ones those actually apply to:\n" +
        text::prefix(systemPrompt, kInstructionCharacters);
  user +=
      "\n\nFor context only, the app will later try to find these things in your inputs. Do NOT\n"
      "write your inputs so that each one conveniently contains all of them \u2014 a realistic\n"
      "share must be missing some, and some must be missing all:\n";
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (i) user += "\n";
    user += schema.fields[i].name + ": " + schema.fields[i].description;
  }
  if (!avoiding.empty()) {
    // Keeps the newest entries, those at the end of the list. If the limit were 40 and 100 inputs
    // existed, `from` would be 60 and entries 60 to 99 would be listed. Comparing first keeps the
    // unsigned subtraction from wrapping on a short list.
    size_t from = avoiding.size() > kAvoidListed ? avoiding.size() - kAvoidListed : 0;
    json listed(std::vector<std::string>(avoiding.begin() + static_cast<std::ptrdiff_t>(from), avoiding.end()));
    // Written as a JSON array so that inputs containing line breaks stay distinct entries. The
    // replace handler substitutes ill-formed UTF-8 instead of throwing; an exception here would
    // escape to the caller, since ask has not started yet.
    user += "\n\nInputs that already exist. Do not repeat or lightly reword any of them:\n" +
            jsontext::escapeSlashes(listed.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (reviewGuidance) user += "\n\nA previous batch was reviewed. Take these findings into account:\n" + *reviewGuidance;
  user += "\n\nWrite exactly " + std::to_string(count) + " inputs as {\"inputs\":[string]}.";

  auto request = makeRequest(kInputsSystem, std::move(user), kInputsBudget, ContractSchema::inputs());
  ask<Inputs>(
      backend_, request, "the example inputs it wrote for this task",
      [](const AssistantRawResponse& reply) {
        json object = readObject(reply.text);
        auto list = object.find("inputs");
        if (list == object.end() || !list->is_array()) throw LocalError();
        Inputs out{{}, modelOf(reply), reply.latencyMS};
        for (const json& item : *list) {
          // Unsuitable items are skipped one by one rather than failing the batch: ["a ", 3, "  "]
          // yields the single input "a".
          if (!item.is_string()) continue;
          std::string input = text::trimmed(item.get<std::string>());
          if (!input.empty()) out.inputs.push_back(std::move(input));
        }
        if (out.inputs.empty()) throw LocalError();
        return out;
      },
      std::move(done));
}

// Examples come back in the order of the reply and may be fewer than the inputs. Match them by the
// input text each one carries, not by position.
void RemoteCritic::extractAnswers(const std::string& goal, const OutputSchema& schema,
                                  const std::vector<std::string>& inputs, const std::string& systemPrompt,
                                  Callback<Answers> done) const {
  // With nothing to ask, `done` runs before this method returns and no request is sent.
  if (inputs.empty()) return done(Result<Answers>::success({{}, CodexBackend::kID, 0}));
  std::string contract;
  try {
    contract = jsontext::compact(schema.toJSON());
  } catch (const json::type_error&) {
    contract = "{}";  // a contract text that is not UTF-8
  }
  std::string user = "Task:\n" + goalText(goal);
  if (!systemPrompt.empty())
    user +=
        "\n\nStanding instruction the model always runs under. Treat it as given, and use anything\n"
        "it states \u2014 categories, options, rules \u2014 as available to you:\n" +
        text::prefix(systemPrompt, kInstructionCharacters);
  user += "\n\nContract to fill:\n" + contract;
  user += "\n\nInputs (" + std::to_string(inputs.size()) + ", numbered from 0):\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i) user += "\n\n";
    // The label is the position in `inputs`, and the reader uses the returned number as that same
    // index: "[2]" comes back as input_index 2 and selects inputs[2].
    user += "[" + std::to_string(i) + "]\n" + inputs[i];
  }
  user += "\n\nReturn {\"answers\":[{\"input_index\":number,\"answer\":object}]} with one entry per input.";

  auto request = makeRequest(answersSystem(), std::move(user), kAnswersBudget, ContractSchema::extraction(schema));
  ask<Answers>(
      backend_, request, "the answers it filled in for the example inputs",
      [inputs](const AssistantRawResponse& reply) {
        json object = readObject(reply.text);
        auto list = object.find("answers");
        if (list == object.end() || !list->is_array()) throw LocalError();
        // One entry that is not an object fails the whole reply before any is used, whereas the
        // faults tested in the loop below cost only their own entry.
        for (const json& entry : *list)
          if (!entry.is_object()) throw LocalError();
        Answers out{{}, modelOf(reply), reply.latencyMS};
        std::set<int64_t> claimed;
        for (const json& entry : *list) {
          auto indexMember = entry.find("input_index");
          if (indexMember == entry.end()) continue;
          auto index = jsontext::integerValue(*indexMember);
          // The range is checked while the index is still signed, ahead of the cast to size_t
          // below. With three inputs, 0 to 2 pass, while -1 and 3 are skipped.
          if (!index || *index < 0 || *index >= static_cast<int64_t>(inputs.size())) continue;
          // The first entry naming an index claims it, usable or not.
          if (!claimed.insert(*index).second) continue;
          auto answer = entry.find("answer");
          if (answer == entry.end() || !(answer->is_object() || answer->is_array())) continue;
          GeneratedExample example;
          example.input = inputs[static_cast<size_t>(*index)];
          try {
            example.answerJSON = jsontext::compact(*answer);
          } catch (const json::exception&) {
            // Skips just this entry; left uncaught, the exception would reach ask and turn the
            // whole reply into a failure.
            continue;
          }
          out.examples.push_back(std::move(example));
        }
        // Reached with no examples when the list was empty or every entry was skipped; both are
        // reported as an unreadable reply.
        if (out.examples.empty()) throw LocalError();
        return out;
      },
      std::move(done));
}

}  // namespace assistant
