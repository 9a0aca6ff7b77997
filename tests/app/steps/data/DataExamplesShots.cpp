// Pictures of the Data step's examples: the sample receipts uploaded and
// checked by the real core tool, a file with bad lines, one whose answers
// break the contract, the second opinion on request, the held-out choice;
// the seed set and the full set generated through the stand-in Codex app
// server, with their notes, the acceptance error and the failure panel.
#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/steps/data/DataCheckPanel.h"
#include "app/steps/data/DataPanels.h"
#include "app/steps/data/DataStep.h"
#include "app/steps/data/DataUploadPanel.h"
#include "AppTestSupport.h"
#include "CodexChild.h"
#include "ModelFixtures.h"
#include "Shots.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/WizardModel.h"
#include "assistant/CodexAppServer.h"
#include "assistant/DataReview.h"
#include "assistant/ExampleGenerationModel.h"
#include "engine/AnswerContract.h"
#include "engine/Engine.h"
#include "engine/Workspace.h"

using namespace app;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The receipt text for number `n`, which must not be negative as it indexes the shop list. For 3
// it reads "Denner Filiale 3", "Bon 1021", "TOTAL CHF 3.50". Different numbers give different
// receipts, so ranges that do not overlap give no duplicates.
std::string input(int n) {
  static const char* shops[] = {"Migros", "Coop", "Aldi", "Denner", "Lidl", "Manor", "Spar", "Volg"};
  return std::string(shops[n % 8]) + " Filiale " + std::to_string(n) + "\nBon " + std::to_string(1000 + n * 7) +
         "\nTOTAL CHF " + std::to_string(n) + ".50";
}
// The right answer to input(n): for 3, Denner and 3.5. The shop list must stay in the same order
// as the one in input(), or the vendor would no longer appear in its receipt, as contract()
// demands.
json answer(int n) {
  static const char* shops[] = {"Migros", "Coop", "Aldi", "Denner", "Lidl", "Manor", "Spar", "Volg"};
  return {{"vendor", shops[n % 8]}, {"total", n + 0.5}, {"note", ""}};
}

// The messages for one turn: the reply to the request, the agent's finished message carrying
// `text`, and the end of the turn. The thread id must be the "t1" that answerCodexWith() hands out
// when the thread starts.
json turn(const std::string& text) {
  return json::array({{{"result", {{"turn", {{"id", "u1"}}}}}},
                      {{"notify", "item/completed"},
                       {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}},
                      {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}});
}

// Inputs from..to; the first `bad` answers name a shop the input never mentions.
void pass(json& turns, int from, int to, int bad = 0) {
  // Adds two turns, first the inputs and then their answers, which is the order they are asked
  // for. `input_index` counts from 0 within the pass, so in a pass from 31 to 50 receipt 31 has
  // index 0 and receipt 50 has index 19.
  json inputs = json::array(), answers = json::array();
  for (int n = from; n <= to; ++n) {
    inputs.push_back(input(n));
    json a = answer(n);
    // Breaks the must_appear_in_input rule on purpose. With from 1, to 22 and bad 2, receipts 1
    // and 2 are spoiled and 20 good rows remain, the number the seed panel asks for.
    if (n - from < bad) a["vendor"] = "Nowhere Ltd";
    answers.push_back({{"input_index", n - from}, {"answer", a}});
  }
  turns.push_back(turn(json{{"inputs", inputs}}.dump()));
  turns.push_back(turn(json{{"answers", answers}}.dump()));
}

// Vendor and total must be found in the input, which is what makes the "Nowhere Ltd" answers of
// pass() wrong. The note is optional and has no such rule, so the empty note of answer() is
// allowed.
OutputSchema contract() {
  using Field = assistant::GuidePlan::OutputField;
  return {"Receipt",
          "A shop receipt",
          {Field{"vendor", "string", true, "The shop's name", std::nullopt, std::nullopt, "must_appear_in_input"},
           Field{"total", "number", true, "The amount paid", std::nullopt, std::nullopt, "must_appear_in_input"},
           Field{"note", "string", false, "Anything the receipt adds", std::nullopt, std::nullopt, std::nullopt}}};
}

// The real core tool, held back a moment while a picture of its progress is wanted.
std::atomic<int> slowChecks{0};
// A model folder of the user's the catalogue lists beside the shipped one, when set.
std::string usersModel;
// Wraps two of the core tool's commands and leaves the others alone. The wrappers read
// `usersModel` and `slowChecks` at each call, so a picture can change them after the wizard has
// been built.
WizardCommands slowableCoreTool() {
  WizardCommands commands = WizardCommands::coreTool();
  // The original is copied out before the member is replaced; a wrapper that called
  // `commands.catalog` itself would end up calling itself.
  auto catalog = commands.catalog;
  commands.catalog = [catalog](const engine::CoreCLI& cli) {
    engine::CatalogResponse response = catalog(cli);
    if (!usersModel.empty() && !response.models.empty()) {
      // The user's model is a copy of the first listed entry with its own id, name and path, so
      // its remaining details are those of that entry. With an empty catalogue there is nothing to
      // copy and none is added.
      engine::ModelEntry mine = response.models.front();
      mine.id = "strict-stories";
      mine.displayName = "Strict stories";
      mine.localPath = usersModel;
      response.models.push_back(mine);
    }
    return response;
  };
  auto validate = commands.validate;
  commands.validate = [validate](const engine::CoreCLI& cli, const std::string& dataset,
                                 const std::optional<std::string>& schema, int seqMax) {
    // fetch_sub() returns the count from before the subtraction. Set to 1, the first check sees 1
    // and sleeps, the second sees 0 and does not. The count goes on falling below zero with later
    // checks, which is harmless because a picture sets it outright instead of adding to it.
    if (slowChecks.fetch_sub(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return validate(cli, dataset, schema, seqMax);
  };
  return commands;
}

using apptest::stopCodexChild;

// The stand-in Codex app server under `home`, signed in, answering the turns
// in order.
void answerCodexWith(const fs::path& home, const json& turns) {
  // `home` must be a fresh folder: create_symlink() throws when the link already exists, so this
  // can be called once for each home.
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CORVANE_CODEX_HOME", (home / "codex-home").c_str(), 1);
  ::setenv("FAKE_CODEX_SCRIPT", (home / "script.json").c_str(), 1);
  ::setenv("FAKE_CODEX_RECORD", (home / "record.jsonl").c_str(), 1);
  // The script maps a request's method to a list of answers, each itself a list of messages. That
  // is why the single answers below are wrapped in two arrays, while `turns` already has this
  // shape from turn().
  json on = json::object();
  on["account/read"] = json::array({json::array({json{{"result", {{"account", {{"email", "ana@example.com"}}}}}}})});
  on["thread/start"] = json::array({json::array({json{{"result", {{"thread", {{"id", "t1"}}}}}}})});
  on["turn/start"] = turns;
  std::ofstream(home / "script.json") << json{{"on", on}}.dump();
  // A running process keeps the environment it was started with, so a child from earlier would not
  // see the variables set above. It is stopped once the script is written and closed.
  stopCodexChild();
}

// The window launched on the Data step's add part, with the task `goal`.
void openDataStep(CorvaneApp& corvane, const std::string& goal) {
  // The size is set before launch so that the window is first laid out at the size it is pictured
  // in. The settle at the end lets the step be built before the caller looks for its widgets.
  corvane.window().resize(1180, 860);
  corvane.launch();
  WizardModel& wizard = corvane.wizard();
  wizard.setStarted(true);
  wizard.setGoalDescription(goal);
  wizard.setStep(Step::data);
  wizard.setDataStepPart(DataStepPart::add);
  apptest::settle();
}

// Drives the window by the object names of its widgets. A name that matches nothing visible is
// passed over in silence, so a renamed widget shows up as an unchanged or unscrolled picture and
// not as an error.
class Scene {
 public:
  Scene(CorvaneApp& app) : app_(app) {}
  // Null until the Data step has been built. The pictures dereference it unchecked, so
  // openDataStep() has to come first.
  DataStep* step() { return app_.window().findChild<DataStep*>(); }
  template <class T = QWidget>
  T* find(const QString& name) {
    // Several widgets may carry the same name, for instance on parts of the step that are hidden
    // at the moment; the first visible one counts.
    for (T* w : app_.window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  void click(const QString& name) {
    // Settles before looking, so that a button created by the previous change is found, and again
    // after the click, so that its effect is there for the next call.
    apptest::settle();
    if (auto* b = find<QAbstractButton>(name)) b->click();
    apptest::settle();
  }
  // Scrolls the detail area so that `name` is in view (its top near the top).
  void reveal(const QString& name) {
    apptest::settle();
    QWidget* w = find(name);
    if (!w) return;
    // Climbs to the nearest enclosing scroll area and moves that one alone.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(p)) {
        // The position is taken within the scrolled content, so it does not depend on how far the
        // area is scrolled already. A widget at y 500 gives a scroll value of 460, leaving 40
        // pixels above it; one at y 20 would give -20 and is held at 0.
        const QPoint at = w->mapTo(area->widget(), QPoint(0, 0));
        area->verticalScrollBar()->setValue(std::max(0, at.y() - 40));
        return;
      }
  }
  void top() {
    for (auto* area : app_.window().findChildren<QScrollArea*>()) area->verticalScrollBar()->setValue(0);
  }
  // Waits for a check to end with either a result or an error. A result left from an earlier check
  // satisfies it too, so the new check must have begun before this is called. It gives up after 30
  // seconds, and the callers take their picture either way.
  bool checked() {
    return apptest::waitUntil(
        [&] { return !app_.wizard().validating() && (app_.wizard().validation() || app_.wizard().validateError()); },
        30000);
  }

 private:
  CorvaneApp& app_;
};

}  // namespace

// One window goes through all the pictures, so each part inherits the dataset, contract and model
// left by the part before. Steps that put something back, such as clearing the held-out file, are
// there for the parts that follow.
CORVANE_SHOTS(dataexamples) {
  apptest::ScopedWorkspace workspace;
  const fs::path resources = CORVANE_RESOURCES;
  const fs::path home = workspace.dir() / "home";

  // The turns are handed out in the order they are added here, whatever is being asked. They must
  // therefore match the order of the clicks below: an opinion on the upload, the seed set, an
  // opinion on that, the full set, and the generation that fails. A new request in the middle
  // needs its turn in the same place.
  json turns = json::array();
  json verdict = {{"verdict", "fix_first"},
                  {"rows_seen", 20},
                  {"issues", json::array({{{"code", "low_diversity"},
                                           {"severity", "high"},
                                           {"evidence", "Most receipts come from the same few shops."},
                                           {"fix", "Add receipts from other shops and countries."}}})},
                  {"strengths", json::array({"Every answer fills all six fields."})}};
  turns.push_back(turn(verdict.dump()));
  pass(turns, 1, 22, 2);   // the seed set, two rows dropped and replaced
  // The second opinion on the seed set.
  turns.push_back(turn(json{{"ok", false},
                            {"checked", 19},
                            {"note", "Most answers match their receipts."},
                            {"problems", json::array({{{"row", 3},
                                                       {"field", "total"},
                                                       {"issue", "The total is not the one printed on the receipt."},
                                                       {"severity", "high"}}})}}
                           .dump()));
  // Two passes of 20 make the 40 examples asked for later. The receipts are numbered from 31,
  // clear of the seed set's 1 to 22, so that none repeats a seed row.
  pass(turns, 31, 50);     // the full set
  pass(turns, 51, 70);
  for (int p = 0; p < 2; ++p) pass(turns, 100 + p * 10, 106 + p * 10, 7);  // a generation that gives up
  // Comes before the app is built, so that nothing in it can look for Codex under the real home
  // folder first.
  answerCodexWith(home, turns);

  engine::CoreCLI cli(resources, resources / "bin" / "corvane", true);
  CorvaneApp corvane(std::make_unique<engine::Engine>(), std::make_unique<WizardModel>(cli, slowableCoreTool()));
  WizardModel& wizard = corvane.wizard();
  openDataStep(corvane, "Read shop receipts into vendor, total and a note.");
  Scene scene(corvane);
  QWidget* window = &corvane.window();

  // ---- the uploaded road
  shots.save(window, "add-starter");
  // Set before the examples are adopted, so that the check they start is held for a second and a
  // half and the next picture catches it under way.
  slowChecks = 1;
  adoptExamples(*scene.step(), cli.defaultDataset());
  shots.save(window, "upload-checking");
  scene.checked();
  shots.save(window, "upload-passed");
  scene.reveal("validation.report");
  shots.save(window, "upload-passed-report");
  scene.click("validation.detailsRow");
  if (auto* row = scene.find<DisclosureRow>("validation.detailsRow")) row->header()->click();
  scene.reveal("validation.report");
  shots.save(window, "upload-details");
  scene.click("Read my examples");
  shots.save(window, "upload-review-running");
  apptest::waitUntil([&] { return !scene.step()->review->isRunning(); }, 20000);
  scene.reveal("panel.Ready for training");
  shots.save(window, "upload-reviewed");

  // Offers the training file itself as the held-out file, which is the case that gets refused.
  chooseHeldOutFile(*scene.step(), wizard.datasetPath());
  scene.reveal("heldOutPanel");
  shots.save(window, "heldout-refused");
  chooseHeldOutFile(*scene.step(), (resources / "examples" / "eval-receipts.jsonl").string());
  apptest::waitUntil([&] { return !wizard.readingHeldOut(); });
  apptest::settle();
  scene.reveal("heldOutPanel");
  shots.save(window, "heldout-own-file");
  const fs::path files = workspace.dir() / "files";
  fs::create_directories(files);
  // Valid JSON, but the assistant's content is a list of typed parts instead of a string. It is
  // the file's one row, so none is left to use.
  std::ofstream(files / "held-out-parts.jsonl")
      << R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"{}"}]}]})"
      << "\n";
  chooseHeldOutFile(*scene.step(), (files / "held-out-parts.jsonl").string());
  apptest::waitUntil([&] { return !wizard.readingHeldOut(); });
  apptest::settle();
  scene.reveal("heldOutPanel");
  shots.save(window, "heldout-no-usable-row");
  // Flat evaluation rows, which the Score step scores.
  {
    std::ofstream out(files / "flat-held-out.jsonl");
    // The party size runs from 2 to 5 and is worked out the same way in the text and in the
    // expected answer: row 1 asks for 3 and expects 3.
    for (int n = 1; n <= 20; ++n)
      out << json{{"text", "Book a table for " + std::to_string(n % 4 + 2) + " in Oslo"},
                  {"expected", {{"intent", "book"}, {"city", "Oslo"}, {"party", n % 4 + 2}}},
                  {"category", "booking"}}
                 .dump()
          << "\n";
  }
  chooseHeldOutFile(*scene.step(), (files / "flat-held-out.jsonl").string());
  apptest::waitUntil([&] { return !wizard.readingHeldOut(); });
  apptest::settle();
  scene.reveal("heldOutPanel");
  shots.save(window, "heldout-flat-rows");
  // A model of the user's whose chat template refuses two user turns in a
  // row, and a held-out file of ten lines: one not JSON, one with a NUL, one
  // the template refuses.
  {
    const fs::path strict = testsupport::alternatingTemplateModel(resources / "models" / "stories260K",
                                                                  workspace.dir() / "strict-stories");
    // The path must be set before the catalogue is loaded, as the wrapper adds the entry while
    // loading. The model is selected after the load has ended, when its id is in the list.
    usersModel = strict.string();
    wizard.loadCatalog();
    apptest::waitUntil([&] { return !wizard.loadingCatalog(); });
    wizard.setSelectedModelID("strict-stories");
    std::ofstream out(files / "ten-held-out.jsonl");
    auto row = [](const std::string& user, const std::string& answer) {
      return json{{"messages", {{{"role", "user"}, {"content", user}}, {{"role", "assistant"}, {"content", answer}}}}}
          .dump();
    };
    // Seven good rows here and three bad ones after them make the ten lines.
    for (int n = 1; n <= 7; ++n)
      out << row("Receipt " + std::to_string(n) + ": Lidl 4.20 EUR", R"({"vendor":"Lidl","total":4.2})") << "\n";
    out << "{not json\n";
    std::string nul = row("Receipt N", R"({"vendor":"N","total":1})");
    // The row ends in "}]}", so two characters from the end is just before the closing bracket:
    // the zero byte lands between JSON tokens and not inside a text. It survives the write because
    // a std::string is streamed by its length and not up to the first zero.
    nul.insert(nul.size() - 2, 1, '\0');
    out << nul << "\n";
    out << testsupport::withTwoUserTurns(row("Receipt 9", R"({"vendor":"Aldi","total":2})"));
  }
  chooseHeldOutFile(*scene.step(), (files / "ten-held-out.jsonl").string());
  apptest::waitUntil([&] { return !wizard.readingHeldOut(); });
  apptest::settle();
  scene.reveal("heldOutPanel");
  shots.save(window, "heldout-rows-the-model-cannot-read");
  // Takes the extra model out again and goes back to the shipped one with no held-out file, so
  // that the uploads below are not checked against the strict template.
  usersModel.clear();
  wizard.loadCatalog();
  apptest::waitUntil([&] { return !wizard.loadingCatalog(); });
  wizard.setSelectedModelID("stories260K");
  wizard.setEvalPath({});

  // Fifty intent records, three of them a sentence, uploaded with no contract.
  {
    std::ofstream out(files / "intents.jsonl");
    // Rows 7, 23 and 41 answer with a sentence and the other 47 with a JSON object. The sentence
    // is made a std::string because both branches of the conditional need a common type with
    // dump().
    for (int n = 1; n <= 50; ++n)
      out << apptest::chatRow("I need a taxi, request " + std::to_string(n),
                              n == 7 || n == 23 || n == 41
                                  ? std::string("Sure, I can help with that.")
                                  : json{{"intent", "book_taxi"}, {"city", "Oslo"}, {"urgent", n % 3 == 0}}.dump());
  }
  scene.top();
  adoptExamples(*scene.step(), (files / "intents.jsonl").string());
  scene.checked();
  shots.save(window, "upload-intents-three-sentences");
  scene.reveal("validation.report");
  shots.save(window, "upload-intents-three-sentences-report");

  {
    std::ifstream in(cli.defaultDataset());
    std::ofstream out(files / "receipts-with-bad-lines.jsonl");
    std::string line;
    // Six good lines from the shipped file, then an object that is cut off and a row with a
    // question but no answer: two bad lines out of eight.
    for (int i = 0; i < 6 && std::getline(in, line); ++i) out << line << "\n";
    out << "{\"messages\": [\n";
    out << R"({"messages":[{"role":"user","content":"Coop 12.00"}]})" << "\n";
  }
  scene.top();
  adoptExamples(*scene.step(), (files / "receipts-with-bad-lines.jsonl").string());
  scene.checked();
  shots.save(window, "upload-not-ready");
  wizard.setOutputSchemaApproved(true);  // the shipped receipt contract, confirmed
  // The approval changes what the file is checked against. Events run first so that a check it
  // sets off can begin; otherwise checked() could return at once on the result from before.
  apptest::settle();
  scene.checked();
  scene.reveal("validation.report");
  shots.save(window, "upload-bad-lines");

  {
    std::ofstream out(files / "answers-off-contract.jsonl");
    // Rows 3, 6 and 9 are right. The other six give the total as the word "twelve" where the
    // contract wants a number.
    for (int n = 1; n <= 9; ++n)
      out << apptest::chatRow(input(n), n % 3 ? json{{"vendor", "Coop"}, {"total", "twelve"}}.dump() : answer(n).dump())
          << "\n";
  }
  const fs::path contractFile = engine::Workspace::jobDir("velkor") / "answer.schema.toml";
  // The contract is needed in two places: as a file, whose path is what the core tool's check is
  // given, and in the wizard itself. Both come from contract(), so they agree, and it is approved
  // last, once both are in place.
  engine::ApprovedOutputSchema::write(contract(), contractFile);
  wizard.setOutputSchema(contract());
  wizard.setSchemaPath(contractFile.string());
  wizard.setOutputSchemaApproved(true);
  scene.top();
  adoptExamples(*scene.step(), (files / "answers-off-contract.jsonl").string());
  scene.checked();
  scene.reveal("validation.report");
  shots.save(window, "upload-off-contract");

  // Three broken lines among good ones, the first input holding terminal
  // escapes; then a file with no lines at all.
  {
    std::ofstream out(files / "three-broken-lines.jsonl");
    // A hex escape in C++ takes in as many hex digits as follow it. The characters after each one
    // here are not hex digits, so it ends where it should; keep that in mind when changing the
    // text.
    out << apptest::chatRow("\x1b[31mShop1\x07 receipt\x1b]0;owned\x07 total 1.50", answer(1).dump()) << "\n";
    // Together with the row above this makes seven well-formed lines. The three broken ones are
    // not JSON, a row without an assistant turn, and a row whose answer is empty.
    for (int n = 2; n <= 7; ++n) out << apptest::chatRow(input(n), answer(n).dump()) << "\n";
    out << "{not json\n";
    out << R"({"messages":[{"role":"user","content":"Coop 12.00"}]})" << "\n";
    out << apptest::chatRow(input(8), "") << "\n";
  }
  scene.top();
  adoptExamples(*scene.step(), (files / "three-broken-lines.jsonl").string());
  scene.checked();
  shots.save(window, "upload-three-broken-lines");
  scene.reveal("validation.report");
  shots.save(window, "upload-three-broken-lines-report");
  // Opening the stream is enough to create the file; nothing is written, so it has zero bytes.
  std::ofstream(files / "empty.jsonl").flush();
  scene.top();
  adoptExamples(*scene.step(), (files / "empty.jsonl").string());
  scene.checked();
  scene.reveal("validation.report");
  shots.save(window, "upload-empty");

  // ---- the seed road
  scene.top();
  scene.click("Generate examples instead");
  apptest::settle();
  scene.reveal("seedGenerationPanel");
  shots.save(window, "seed-idle");
  // Uses up the two turns of the first pass. The picture is taken straight after the click, while
  // the generator is still at work, and the wait for its end comes after that.
  scene.click("Generate 20 examples");
  scene.reveal("seedGenerationPanel");
  shots.save(window, "seed-running");
  apptest::waitUntil([&] { return !scene.step()->generator->isRunning(); }, 60000);
  scene.reveal("seedGenerationPanel");
  shots.save(window, "seed-ready");
  scene.reveal("generation.thinFields");
  shots.save(window, "seed-notes");
  // Not JSON, so accepting the set is refused and the error can be pictured. The valid answer is
  // put back below, or the later acceptance would fail the same way.
  if (auto* answerEditor = scene.find<QPlainTextEdit>("example.2.answer")) answerEditor->setPlainText("vendor: Coop");
  scene.click("Use these examples");
  scene.reveal("errorBox.seed.accept");
  shots.save(window, "seed-accept-error");
  if (auto* answerEditor = scene.find<QPlainTextEdit>("example.2.answer"))
    answerEditor->setPlainText(QString::fromStdString(answer(4).dump()));
  // Leaves 19 of the 20 examples, the number the scripted second opinion on the seed set says it
  // checked.
  scene.click("example.3.remove");
  scene.click("addInstruction");
  scene.top();
  scene.reveal("regenerateWithInstruction");
  shots.save(window, "seed-instruction");
  scene.click("Use these examples");
  scene.checked();
  scene.top();
  shots.save(window, "check-seed");
  scene.reveal("review.seed");
  shots.save(window, "check-seed-review-offer");
  scene.click("Read my examples");
  apptest::waitUntil([&] { return !scene.step()->review->isRunning(); }, 20000);
  scene.reveal("review.seed");
  shots.save(window, "check-seed-reviewed");
  scene.reveal("expansionPanel");
  shots.save(window, "full-idle");

  // ---- the full set
  if (auto* stepper = scene.find<PMStepper>("fullSet.count"))
    for (int i = 0; i < 3; ++i) stepper->minusButton()->click();
  // The button's name includes the count, so this finds it only if the three presses on minus have
  // brought the count to 40. The two passes scripted for the full set hold just that many rows.
  scene.click("Generate 40 examples");
  scene.reveal("expansionPanel");
  shots.save(window, "full-running");
  apptest::waitUntil([&] { return !scene.step()->fullGenerator->isRunning(); }, 60000);
  scene.reveal("expansionPanel");
  shots.save(window, "full-ready");
  slowChecks = 2;  // accepting checks the file, and so does the step seeing the new path
  scene.click("Use the full dataset");
  scene.reveal("expansionPanel");
  shots.save(window, "full-accepted-checking");
  scene.checked();
  scene.top();
  shots.save(window, "full-accepted");
  scene.reveal("expansionPanel");
  shots.save(window, "full-ready-for-training");

  // ---- a generation that gives up
  scene.step()->editingInstruction = true;
  wizard.setDataStepPart(DataStepPart::add);
  apptest::settle();
  // Asks for a new set while the script has nothing left but the two passes in which all seven
  // answers name the wrong shop, so no row can be kept.
  scene.click("regenerateWithInstruction");
  apptest::waitUntil([&] { return !scene.step()->generator->isRunning(); }, 60000);
  // The name includes the panel's title with its curly apostrophe; a straight one would match
  // nothing and leave the view unscrolled.
  scene.reveal("panel.Couldn\u2019t create the examples");
  shots.save(window, "generation-failed");

  // ---- an accepted full set whose check fails: the way back to generating
  {
    const fs::path accepted = engine::Workspace::jobDir("velkor") / "generated-training.jsonl";
    std::ofstream out(accepted);
    // Each answer gives the vendor as a number and leaves out the total, so all nine rows break
    // the contract.
    for (int n = 1; n <= 9; ++n) out << apptest::chatRow(input(n), json{{"vendor", n}}.dump()) << "\n";
    // The stream stays in scope during the check below, so it is closed by hand; rows still in its
    // buffer would otherwise be missing from the file.
    out.close();
    wizard.setDatasetPath(accepted.string());
    // These settings put the wizard where it would be after the user had accepted a full set,
    // without generating one again.
    wizard.setDatasetOrigin(DatasetOrigin::generatedFull);
    wizard.setGeneratedDatasetApproved(true);
    wizard.setFinalDatasetReviewed(true);
    wizard.setDataStepPart(DataStepPart::check);
    apptest::settle();
    wizard.validate();  // the same path, its rows changed
    scene.checked();
    scene.top();
    scene.reveal("expansionPanel");
    shots.save(window, "full-accepted-failed");
  }

  // The child's record file lies in the workspace folder, so it is stopped before the workspace
  // goes out of scope.
  stopCodexChild();
}

// Files of a user's own, uploaded with no contract written: orders whose
// answers share one shape (a list and an object among their fields), support
// tickets with three odd answers among a hundred, and the orders as one
// pretty-printed JSON list in a .json file.
CORVANE_SHOTS(dataownfiles) {
  apptest::ScopedWorkspace workspace;
  const fs::path resources = CORVANE_RESOURCES;
  const fs::path home = workspace.dir() / "home";
  json turns = json::array();
  const json verdict = {{"verdict", "looks_good"}, {"rows_seen", 20}, {"issues", json::array()},
                        {"strengths", json::array({"The answers share one shape."})}};
  // The replies are all the same, so it does not matter which upload's review takes which.
  for (int i = 0; i < 4; ++i) turns.push_back(turn(verdict.dump()));
  answerCodexWith(home, turns);

  engine::CoreCLI cli(resources, resources / "bin" / "corvane", true);
  CorvaneApp corvane(std::make_unique<engine::Engine>(), std::make_unique<WizardModel>(cli, slowableCoreTool()));
  WizardModel& wizard = corvane.wizard();
  openDataStep(corvane, "Read customer orders into their fields.");
  Scene scene(corvane);
  QWidget* window = &corvane.window();

  const fs::path files = workspace.dir() / "files";
  fs::create_directories(files);
  auto order = [](int n) {
    static const char* names[] = {"Ana", "Bo", "Chen", "Dara", "Emeka", "Femi", "Gus", "Hana"};
    // The last digit of the date runs from 1 to 9, so the fixed "0" before it gives a valid
    // two-digit day: order 8 is dated the 9th and order 9 the 1st.
    return json{{"customer", names[n % 8]}, {"order_date", "2025-11-0" + std::to_string(1 + n % 9)},
                {"quantity", 1 + n % 4},    {"unit_price", 4.5},
                {"gift", n % 3 == 0},       {"items", json::array({"notebook", "pen"})}};
  };
  auto orderInput = [](int n) { return "Order " + std::to_string(n) + ": 2 notebooks and a pen, gift wrap"; };
  {
    std::ofstream out(files / "orders.jsonl");
    for (int n = 1; n <= 40; ++n) out << apptest::chatRow(orderInput(n), order(n).dump());
  }
  {
    std::ofstream out(files / "tickets.jsonl");
    for (int n = 1; n <= 100; ++n) {
      json t{{"label", n % 2 ? "billing" : "login"}, {"urgent", n % 5 == 0}, {"summary", "Charged twice"}};
      // The three odd answers differ in kind: ticket 12 has an extra field, ticket 57 gives
      // `urgent` as text where the others have true or false, and ticket 88 lacks its summary. The
      // other 97 share one shape.
      if (n == 12) t["confidence"] = 0.9;
      if (n == 57) t["urgent"] = "yes";
      if (n == 88) t.erase("summary");
      out << apptest::chatRow("Ticket " + std::to_string(n) + ": I was charged twice", t.dump());
    }
  }
  {
    json list = json::array();
    // Each row is parsed back into an object first; added as text, the list would hold strings and
    // not conversations. dump(2) then spreads each row over several lines, so the file cannot be
    // read line by line.
    for (int n = 1; n <= 50; ++n) list.push_back(json::parse(apptest::chatRow(orderInput(n), order(n).dump())));
    std::ofstream(files / "orders.json") << list.dump(2) << "\n";
  }
  for (const char* name : {"orders.jsonl", "tickets.jsonl", "orders.json"}) {
    scene.top();
    adoptExamples(*scene.step(), (files / name).string());
    scene.checked();
    // A step without a review counts as finished, so the wait does not stall on a file for which
    // none was started.
    apptest::waitUntil([&] { return !scene.step()->review || !scene.step()->review->isRunning(); }, 20000);
    scene.reveal("validation.report");
    // The extension is part of the name, less its dot: orders.jsonl gives "own-orders-jsonl" and
    // orders.json gives "own-orders-json". By the stem alone the second would overwrite the first.
    shots.save(window, QString::fromStdString("own-" + fs::path(name).stem().string() + "-" +
                                              fs::path(name).extension().string().substr(1)));
    // The full result also goes to stderr, so that what the picture shows can be compared with
    // what the check returned.
    if (const auto& v = wizard.validation()) std::fprintf(stderr, "%s: %s\n", name, v->toJson().dump(2).c_str());
    if (const auto& e = wizard.validateError()) std::fprintf(stderr, "%s: error %s\n", name, e->c_str());
  }
}
