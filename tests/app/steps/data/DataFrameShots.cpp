// Pictures of the Data step's answer contract editor: empty, filled, the
// suggestion running and failed, an incomplete approval, and approved.
#include <QAbstractButton>
#include <QTimer>

#include "AppTestSupport.h"
#include "Shots.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "assistant/AssistantBackend.h"
#include "assistant/SchemaSuggestionModel.h"
#include "engine/Engine.h"
#include "app/steps/data/DataStep.h"

using namespace app;
using assistant::GuidePlan;

namespace {

// Holds each request until the pictures have been taken, then fails it.
class HeldBackend : public assistant::AssistantBackend {
 public:
  std::string id() const override { return "shots:held"; }
  void complete(const assistant::AssistantRequest&, assistant::Callback<assistant::AssistantRawResponse> done) override {
    // The callback is stored instead of run, so the request stays pending until answer() or fail()
    // is called. There is room for one request: a second call replaces the stored callback.
    held = std::move(done);
  }
  void answer(const std::string& text) {
    assistant::AssistantRawResponse raw;
    raw.text = text;
    // The callback moves into a local before it runs, so a request started from inside it can fill
    // held again without replacing the function being executed.
    if (auto done = std::move(held)) done(assistant::Result<assistant::AssistantRawResponse>::success(raw));
  }
  void fail(const std::string& message) {
    if (auto done = std::move(held)) done(assistant::Result<assistant::AssistantRawResponse>::failure(
        std::make_exception_ptr(std::runtime_error(message))));
  }
  assistant::Callback<assistant::AssistantRawResponse> held;
};

// Clicks the first visible and enabled button with this object name. When none matches, nothing is
// clicked and nothing is reported, so a renamed button shows up as a wrong picture.
void click(QWidget& window, const QString& name) {
  for (auto* b : window.findChildren<QAbstractButton*>(name))
    if (b->isVisible() && b->isEnabled()) {
      b->click();
      break;
    }
  apptest::settle();
}

// The order of the fields matters to the callers: index 3 receives the choices below, and the
// incomplete picture clears the description at index 2, the date.
GuidePlan::OutputSchema receipt() {
  GuidePlan::OutputSchema s;
  s.recordName = "Receipt";
  s.description = "One shop receipt, as printed";
  auto field = [](const char* name, const char* type, const char* description) {
    GuidePlan::OutputField f;
    f.name = name;
    f.type = type;
    f.required = true;
    f.description = description;
    f.evidence = "must_appear_in_input";
    return f;
  };
  s.fields = {field("vendor", "string", "The shop's name as printed at the top"),
              field("total", "number", "The amount paid, tax included"),
              field("date", "date", "The day of purchase"),
              field("currency", "enum", "The currency of the total")};
  s.fields[3].values = std::vector<std::string>{"EUR", "USD", "GBP"};
  return s;
}

}  // namespace

CORVANE_SHOTS(datacontract) {
  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  {
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    MainWindow& window = corvane.window();
    window.resize(1180, 1250);
    corvane.launch();
    WizardModel& wizard = corvane.wizard();
    wizard.setStarted(true);
    wizard.setGoalDescription("Read a shop receipt and return the vendor, total, date and currency.");
    wizard.setStep(Step::data);
    apptest::settle();
    shots.save(&window, "empty");

    click(window, "Start with a blank answer");
    shots.save(&window, "blank");

    wizard.setOutputSchema(receipt());
    shots.save(&window, "filled");

    // The suggestion through a backend the pictures hold.
    auto backend = std::make_shared<HeldBackend>();
    DataStep* step = window.findChild<DataStep*>("step.Data");
    // The model is swapped before the button is clicked, so the request reaches the held backend
    // and stays running for as long as the picture needs.
    step->schemaSuggestion = std::make_shared<assistant::SchemaSuggestionModel>(backend);
    step->refresh();
    apptest::settle();
    click(window, "Generate fields with Tavi");
    shots.save(&window, "suggesting");
    backend->fail("Codex timed out while sending your request.");
    apptest::settle();
    shots.save(&window, "suggestion-failed");

    // Approval asks for a name and a description in every field, so emptying this one makes the
    // next click end in the incomplete message.
    wizard.updateOutputSchema([](GuidePlan::OutputSchema& s) { s.fields[2].description.clear(); });
    apptest::settle();
    click(window, "Use this answer");
    shots.save(&window, "incomplete");

    // Puts back the text receipt() gave the date, which makes the contract complete again.
    wizard.updateOutputSchema([](GuidePlan::OutputSchema& s) { s.fields[2].description = "The day of purchase"; });
    apptest::settle();
    click(window, "Use this answer");
    shots.save(&window, "approved");

    // A suggestion that lands after the contract was confirmed is offered.
    click(window, "contract.retry");
    // The reply has one field where the confirmed contract has four, so the offer can be told
    // apart from what is being kept.
    backend->answer(R"({"output_schema": {"record_name": "Receipt", "description": "A receipt", "fields": [
        {"name": "vendor", "type": "string", "required": true, "description": "Who sold it", "values": null,
         "normalization": null, "evidence": null}]}})");
    apptest::settle();
    shots.save(&window, "offered");

    // Seed examples being checked on the check part.
    const auto seed = workspace.dir() / "seed.jsonl";
    apptest::writeFile(seed, apptest::chatRow("CORNER MARKET 14.20 EUR", R"({"vendor": "Corner Market"})") + "\n");
    wizard.setDatasetPath(seed.string());
    wizard.setDatasetOrigin(DatasetOrigin::generatedSeed);
    wizard.setDataStepPart(DataStepPart::check);
    // The scripted command is not released here, so the check is still running when the picture is
    // taken.
    apptest::waitUntil([&] { return commands.callCount() > 0; });
    shots.save(&window, "checking");
  }
  // The application lives in the inner block and is gone by now. The command still held for the
  // last picture is let go before commands itself is destroyed.
  commands.releaseAll();
}
