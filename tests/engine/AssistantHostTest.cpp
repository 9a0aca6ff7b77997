// The assistant's generated examples reach the job folder through the
// engine's chat-file writer, in the contract's key order, and the assistant
// entry finds the shipped knowledge packs.
#include <fstream>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "TempWorkspace.h"
#include "assistant/ExampleGenerationModel.h"
#include "engine/AppLog.h"
#include "engine/AssistantHost.h"

using assistant::AssistantRawResponse;
using assistant::AssistantRequest;
using assistant::GuidePlan;
using nlohmann::json;

namespace {

// Answers at once: one pass of inputs, then their answers.
struct InstantBackend : assistant::AssistantBackend {
  std::vector<std::string> replies;
  std::string id() const override { return "test:instant"; }
  void complete(const AssistantRequest&, assistant::Callback<AssistantRawResponse> done) override {
    AssistantRawResponse raw;
    raw.text = replies.front();
    replies.erase(replies.begin());
    done(assistant::Result<AssistantRawResponse>::success(raw));
  }
};

GuidePlan::OutputSchema receipt() {
  GuidePlan::OutputField vendor{"vendor", "string", true, "Shop", std::nullopt, std::nullopt, std::nullopt};
  GuidePlan::OutputField total{"total", "number", true, "Paid", std::nullopt, std::nullopt, std::nullopt};
  return {"Receipt", "", {vendor, total}};
}

std::vector<json> lines(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

}  // namespace

class AssistantHost : public TempWorkspace {};

TEST_F(AssistantHost, GeneratedSeedRowsAreWrittenInContractKeyOrder) {
  int argc = 1;
  char name[] = "engine_AssistantHostTest";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  engine::installAssistantHost();
  auto backend = std::make_shared<InstantBackend>();
  backend->replies = {R"({"inputs": ["A/B Foods\nTotal 4.50", "Shell 12.00"]})",
                      R"({"answers": [{"input_index": 0, "answer": {"total": 4.5, "vendor": "A/B Foods"}},
                                      {"input_index": 1, "answer": {"vendor": "Shell", "total": 12}}]})"};
  assistant::ExampleGenerationModel model;
  model.generate("Read receipts.", receipt(), 2, {}, std::nullopt, "Receipt to JSON.", backend);
  // The rows are checked on a worker thread and handed back through the event loop.
  QElapsedTimer clock;
  clock.start();
  while (model.isRunning() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_FALSE(model.isRunning()) << "the generation never finished";
  ASSERT_EQ(model.state().kind, assistant::ExampleGenerationModel::State::Kind::ready) << model.state().message;

  auto seed = engine::Workspace::jobDir("velkor") / "generated-seed.jsonl";
  model.writeDataset(seed, receipt(), "Receipt to JSON.");
  auto rows = lines(seed);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["messages"], json::parse(R"([{"role": "system", "content": "Receipt to JSON."},
      {"role": "user", "content": "A/B Foods\nTotal 4.50"},
      {"role": "assistant", "content": "{\"vendor\":\"A\\/B Foods\",\"total\":4.5}"}])"));
  EXPECT_EQ(rows[1]["messages"][2]["content"], R"({"vendor":"Shell","total":12})");

  // An empty standing instruction gives rows without a system turn.
  auto full = engine::Workspace::jobDir("velkor") / "generated-training.jsonl";
  model.writeDataset(full, receipt(), "");
  EXPECT_EQ(lines(full)[0]["messages"][0]["role"], "user");

  // The entry looked the packs up through the core tool's discovery.
  engine::AppLog::flush();
  std::ifstream log(engine::Workspace::root() / "app.log");
  std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(text.find("  cli        "), std::string::npos) << text;
  assistant::host() = {};
}
