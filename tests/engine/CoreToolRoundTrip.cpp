// The job spec as it travels: the application writes job.toml, the core tool
// reads it and leaves job.resolved.json in the run folder, the application
// reads that back; and a training file as both read it. Built only together
// with the core tool's library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TempWorkspace.h"
#include "base/Files.h"
#include "coretool/ChatRows.h"
#include "coretool/JobSpec.h"
#include "engine/DatasetSystemTurns.h"
#include "engine/ExamplePairs.h"
#include "engine/JobSpec.h"
#include "engine/Workspace.h"

using engine::JobSpecInput;

class CoreToolRoundTrip : public TempWorkspace {};

TEST_F(CoreToolRoundTrip, WhatTheCoreToolResolvesReadsBackAsTheJobWritten) {
  JobSpecInput full;
  full.jobName = "run-20260115";
  full.baseModelID = "stories260K";
  full.baseModelPath = (dir / "models" / "stories260K").string();
  full.datasetPath = (dir / "data" / "train \"receipts\"\tcopy.jsonl").string();
  full.evalPath = (dir / "data" / "eval.jsonl").string();
  full.schemaPath = (dir / "jobs" / "velkor" / "answer.schema.toml").string();
  full.train = {.K = 2, .rank = 16, .scale = 4.0f, .lr = 5e-5f, .seqMax = 256, .maxRows = 120, .steps = 40};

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
    std::filesystem::create_directories(written.runDir);
    auto resolved = written.runDir / "job.resolved.json";
    base::writeFileAtomically(resolved, coretool::resolvedJobJson(job, *input.baseModelPath, written.runDir, 0).dump(2));

    JobSpecInput want = input;
    want.exportInput.reset();  // never read back
    EXPECT_EQ(JobSpecInput::recovered(resolved), want) << input.jobName;
  }
}

// The rows the core tool trains are the rows the application reads its
// system turns and examples from, however a line is broken.
TEST_F(CoreToolRoundTrip, TheCoreToolAndTheApplicationCountTheSameRows) {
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
  nulRow.insert(nulRow.size() - 3, 1, '\0');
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
    engine::DatasetSystemTurns turns;
    ASSERT_NO_THROW(turns = engine::DatasetSystemTurns::read(file));
    EXPECT_EQ(turns.rowsTotal, usable);
    EXPECT_EQ(turns.rowsWithSystem, usable);
    EXPECT_EQ(engine::loadExamplePairs(file, 100).examples.size(), size_t(usable));
  }
}
