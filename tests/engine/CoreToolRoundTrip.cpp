// The job spec as it travels: the application writes job.toml, the core tool
// reads it and leaves job.resolved.json in the run folder, the application
// reads that back. Built only together with the core tool's library.
#include <gtest/gtest.h>

#include "TempWorkspace.h"
#include "base/Files.h"
#include "coretool/JobSpec.h"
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
