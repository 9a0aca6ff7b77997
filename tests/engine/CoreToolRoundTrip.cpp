// The job spec as it travels: the application writes job.toml, the core tool
// reads it and leaves job.resolved.json in the run folder, the application
// reads that back; and a training file as both read it. Built only together
// with the core tool's library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "TempWorkspace.h"
#include "base/Files.h"
#include "coretool/ChatRows.h"
#include "coretool/Contract.h"
#include "coretool/JobSpec.h"
#include "coretool/Validation.h"
#include "engine/AnswerContract.h"
#include "engine/DatasetSystemTurns.h"
#include "engine/ExamplePairs.h"
#include "engine/JobSpec.h"
#include "engine/Workspace.h"

using engine::JobSpecInput;

// Adds nothing to TempWorkspace; it only gives these tests a suite of their own.
class CoreToolRoundTrip : public TempWorkspace {};

TEST_F(CoreToolRoundTrip, WhatTheCoreToolResolvesReadsBackAsTheJobWritten) {
  JobSpecInput full;
  full.jobName = "run-20260115";
  full.baseModelID = "stories260K";
  full.baseModelPath = (dir / "models" / "stories260K").string();
  // The quotes and the tab must be escaped both in the TOML the application writes and in the JSON
  // it reads back.
  full.datasetPath = (dir / "data" / "train \"receipts\"\tcopy.jsonl").string();
  full.evalPath = (dir / "data" / "eval.jsonl").string();
  full.schemaPath = (dir / "jobs" / "velkor" / "answer.schema.toml").string();
  full.train = {.K = 2, .rank = 16, .scale = 4.0f, .lr = 5e-5f, .seqMax = 256, .maxRows = 120, .steps = 40};

  // Sets no evaluation file, schema or training values, so whatever the application leaves to
  // defaults must also come back equal.
  JobSpecInput bare;
  bare.jobName = "velkor";
  bare.baseModelID = "stories260K";
  bare.baseModelPath = (dir / "m").string();
  bare.datasetPath = (dir / "t.jsonl").string();

  JobSpecInput withExport = full;
  withExport.exportInput = engine::ExportInput{.name = "ReceiptModel", .target = "staticlib", .bundleBase = true};

  for (const JobSpecInput& input : {full, bare, withExport}) {
    auto written = engine::Workspace::writeSpec(input);
    coretool::JobSpec job = coretool::JobSpec::load(written.spec);
    // The test takes the place of a core tool run here: it makes the run folder and stores the
    // resolved job itself.
    std::filesystem::create_directories(written.runDir);
    auto resolved = written.runDir / "job.resolved.json";
    // The base model path is dereferenced, so every input in the list above has to set one.
    base::writeFileAtomically(resolved, coretool::resolvedJobJson(job, *input.baseModelPath, written.runDir, 0).dump(2));

    JobSpecInput want = input;
    // The export request is in the spec that was written but is not recovered from the resolved
    // job, so the third input has to come back equal to the first.
    want.exportInput.reset();  // never read back
    EXPECT_EQ(JobSpecInput::recovered(resolved), want) << input.jobName;
  }
}

// The rows the core tool trains are the rows the application reads its
// system turns and examples from, however a line is broken.
TEST_F(CoreToolRoundTrip, TheCoreToolAndTheApplicationCountTheSameRows) {
  // Builds one JSONL line holding a user and an assistant message, with a system message in front
  // on request.
  auto rowOf = [](bool system, const std::string& answer = R"({"total":1})") {
    nlohmann::json messages = nlohmann::json::array();
    if (system) messages.push_back({{"role", "system"}, {"content", "Receipt to JSON."}});
    messages.push_back({{"role", "user"}, {"content", "TOTAL 1.00"}});
    messages.push_back({{"role", "assistant"}, {"content", answer}});
    return nlohmann::json{{"messages", messages}}.dump() + "\n";
  };
  auto times = [](int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  std::string nulRow = rowOf(false);
  // Counting back over the line feed and the outer brace, size - 3 is the index of the closing
  // bracket. The NUL therefore lands between the last message and that bracket, outside any JSON
  // string.
  nulRow.insert(nulRow.size() - 3, 1, '\0');
  // In each case the odd row has no system turn. If the application counted it, rowsTotal would
  // rise above rowsWithSystem, in the first case 10 against 9, and the two checks against the same
  // `usable` could not both hold.
  const std::pair<const char*, std::string> cases[] = {
      {"nine with a system turn, a tenth without holding a NUL byte", times(9, rowOf(true)) + nulRow},
      {"a row without one whose answer is empty", times(5, rowOf(true)) + rowOf(false, "")},
      {"a row without one that is not UTF-8", times(5, rowOf(true)) + "{\"messages\":[{\"role\":\"user\",\"content\":\"\xE9\"}]}\n"},
      {"a row without one with a role nobody trains", times(4, rowOf(true)) +
           R"({"messages":[{"role":"user","content":"u"},{"role":"tool","content":"t"},{"role":"assistant","content":"a"}]})" "\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto file = engine::Workspace::root() / "rows.jsonl";
    std::filesystem::create_directories(file.parent_path());
    base::writeFileAtomically(file, bytes);
    int usable = 0;
    for (const auto& row : coretool::readChatFile(file)) usable += row.usable();
    // Declared outside the assertion because the macro runs its statement in a block of its own,
    // and the result is needed afterwards.
    engine::DatasetSystemTurns turns;
    ASSERT_NO_THROW(turns = engine::DatasetSystemTurns::read(file));
    EXPECT_EQ(turns.rowsTotal, usable);
    EXPECT_EQ(turns.rowsWithSystem, usable);
    // The limit of 100 is well above the ten rows of the largest case, so it does not cut the
    // count.
    EXPECT_EQ(engine::loadExamplePairs(file, 100).examples.size(), size_t(usable));
  }
}

// A contract built from a file is checked by the core tool's own check: a
// file whose answers share one shape fits it whole, and in a file with a few
// answers of another shape only those are named.
TEST_F(CoreToolRoundTrip, TheContractBuiltFromAFileNamesOnlyTheAnswersThatDiffer) {
  auto rowOf = [](const std::string& answer) {
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"role", "user"}, {"content", "order please"}});
    messages.push_back({{"role", "assistant"}, {"content", answer}});
    return nlohmann::json{{"messages", messages}}.dump() + "\n";
  };
  const std::string order =
      R"({"customer":"Ana","order_date":"2025-11-08","quantity":2,"unit_price":4.5,"gift":true,"items":["notebook"],"ship_to":{"city":"Porto"}})";
  const std::string ticket = R"({"label":"billing","urgent":false,"summary":"Charged twice"})";
  // Repeats one answer over `rows` lines, except where `odd` holds a replacement. Its keys are
  // line numbers counted from 1, the way the check reports them, so {37, ...} replaces the 37th
  // line.
  auto rowsOf = [&](int rows, const std::string& answer, const std::map<int, std::string>& odd) {
    std::string out;
    for (int line = 1; line <= rows; ++line) out += rowOf(odd.count(line) ? odd.at(line) : answer);
    return out;
  };
  // The odd answers differ in three ways: a field the rest lack, a value of another type, and a
  // missing field. They stay rare, at most three in a hundred, so the contract should follow the
  // majority and leave them outside it.
  struct Case {
    const char* name;
    std::string bytes;
    std::set<int> named;  // lines the check names
  } cases[] = {
      {"220 orders with a list and an object field", rowsOf(220, order, {}), {}},
      {"one ticket with a field the rest lack",
       rowsOf(100, ticket, {{37, R"({"label":"bug","urgent":true,"summary":"x","confidence":0.9})"}}), {37}},
      {"one order whose quantity is text",
       rowsOf(100, order,
            {{5, R"({"customer":"Bo","order_date":"2025-11-09","quantity":"3","unit_price":1,"gift":false,"items":[],"ship_to":{}})"}}),
       {5}},
      {"three odd tickets among a hundred",
       rowsOf(100, ticket,
            {{2, R"({"label":"bug","urgent":"yes","summary":"x"})"},
             {50, R"({"label":"bug","summary":"no urgency"})"},
             {99, R"({"label":"bug","urgent":false,"summary":"x","owner":"me"})"}}),
       {2, 50, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = file("rows.jsonl");
    const auto contractFile = file("inferred.schema.toml");
    base::writeFileAtomically(data, c.bytes);
    // The application infers the contract from the data and writes it to disk; the core tool then
    // loads that file with its own reader, so the two must agree on the format as well as on the
    // shape.
    engine::InferredExtractionSchema::write(data, contractFile);
    const coretool::Contract contract = coretool::Contract::load(contractFile);
    coretool::UnkeptRows unkept;
    // Parses the same bytes that were written to the data file. What is collected in `unkept` goes
    // on to the validation below together with the rows.
    std::vector<coretool::ChatRow> rows = coretool::readChatRows(c.bytes, &unkept);
    auto report = coretool::validateRows(data.string(), rows, 512, nullptr, &contract, {}, unkept);
    const auto& schema = report.document["schema"];
    std::set<int> named;
    for (const auto& problem : schema["problems"]) {
      const std::string text = problem.get<std::string>();
      // "… and N more problems" past those listed stands for lines of its own.
      named.insert(text.rfind("line ", 0) == 0 ? std::stoi(text.substr(5)) : -1);
    }
    // Equality works both ways: an odd line that goes unnamed fails, and so does an ordinary line
    // that is named.
    EXPECT_EQ(named, c.named) << schema.dump(2);
    EXPECT_EQ(schema["conforms"].get<bool>(), c.named.empty());
  }
}
