// The Data step's frame and its answer contract editor on screen (offscreen
// platform): the header and panels of each sub-part, the checks started when
// the examples or their contract change, the standing instruction, and the
// editor from a blank start or a suggestion of the stand-in Codex app server
// to an approved contract checked by the real core tool.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "AccessibleHands.h"
#include "AppTestSupport.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/AssistantBackend.h"
#include "assistant/SchemaSuggestionModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "engine/Workspace.h"
#include "inference/Scoring.h"
// The step's own class, for what only its members answer.
#include "app/steps/data/DataStep.h"
#include "app/steps/data/StandingInstruction.h"

using namespace app;
namespace fs = std::filesystem;
using nlohmann::json;
using assistant::GuidePlan;

namespace {

const fs::path kResources = CORVANE_RESOURCES;
const fs::path kScratch = APP_TEST_SCRATCH;

// The answer is serialised to JSON text first, so the row carries the record as a string, the form
// a model's reply has.
std::string row(const std::string& input, const json& answer) { return apptest::chatRow(input, answer.dump()); }

// Runs one application per test against a temporary workspace. With the default wizard the core
// tool is scripted: a check that starts is counted in commands and stays running until the test
// releases it by its index, which lets a test look at the state before, during and after a check.
class DataFrameTest : public ::testing::Test {
 protected:
  // The order matters: held commands are let go while the application still exists, then the
  // application is destroyed, then the log is flushed. All of it happens before the members go, so
  // the workspace directory is still there.
  void TearDown() override {
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
  }
  // Without an argument the wizard gets the fake CLI and the scripted commands; a test that wants
  // the real core tool passes its own. The window has to be exposed before the tests send it mouse
  // and key events. A failed assertion here returns from this helper, not from the test that
  // called it.
  void open(std::unique_ptr<WizardModel> wizard = nullptr) {
    if (!wizard) wizard = std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands());
    corvane = std::make_unique<CorvaneApp>(std::make_unique<engine::Engine>(), std::move(wizard));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    corvane->wizard().setStarted(true);
    corvane->wizard().setStep(Step::data);
    apptest::settle();
  }
  WizardModel& wizard() { return corvane->wizard(); }
  DataStep* step() { return find<DataStep>("step.Data"); }
  template <class T = QWidget>
  T* find(const QString& name, QObject* in = nullptr) {
    QObject* root = in ? in : static_cast<QObject*>(&corvane->window());
    // Hidden widgets are skipped, so a null result means that the widget is either missing or not
    // visible. The tests use this to check that a panel is gone, whether it was deleted or just
    // hidden.
    for (T* w : root->findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  // Sends a real mouse click to the widget instead of calling its click(), after checking that it
  // exists and is enabled. Events are then settled, so the caller can test the outcome at once.
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  // Focus given from code does not select the content of a line edit, so the keys are added to the
  // text already there. Typing "_x" into a box that holds "vendor" gives "vendor_x". The box keeps
  // the focus afterwards, which matters to the tests of text that is still being typed.
  void type(const QString& name, const QString& text) {
    auto* edit = find<QLineEdit>(name);
    ASSERT_NE(edit, nullptr) << name.toStdString();
    edit->setFocus();
    QTest::keyClicks(edit, text);
    apptest::settle();
  }
  void chooseType(int field, const QString& label) {
    auto* menu = find<QComboBox>(QString("contract.field.%1.type").arg(field));
    ASSERT_NE(menu, nullptr);
    const int index = menu->findText(label);
    ASSERT_GE(index, 0);
    menu->setCurrentIndex(index);
    // Qt emits activated for a choice made by the user, not for setCurrentIndex, so the signal is
    // sent by hand to imitate one. The accessible test below sets the index without it.
    emit menu->activated(index);
    apptest::settle();
  }
  QString headerTitle() { return find<TextBlock>("stepHeader.title", find("step.Data"))->text(); }
  QString currentPart() { return find<QLabel>("data.currentPart") ? find<QLabel>("data.currentPart")->text() : ""; }
  // Call this only once the wizard holds a contract, as the value is dereferenced without a test.
  // The result is a reference, so a test that wants to compare with an earlier state has to copy
  // it.
  const GuidePlan::OutputSchema& contract() { return *wizard().outputSchema(); }

  // A generated dataset whose answers are records.
  std::string recordsFile(const std::string& name) {
    const fs::path path = workspace.dir() / name;
    // One row with a one-field record is enough for a check to have something to read, and its
    // input text is what the preview test expects to find.
    apptest::writeFile(path, row("CORNER MARKET 14.20", {{"vendor", "Corner Market"}}) + "\n");
    return path.string();
  }

  // Members are destroyed in reverse order, so the application goes before the commands and the
  // workspace it was built with, even if TearDown has not reset it.
  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::unique_ptr<CorvaneApp> corvane;
};

}  // namespace

TEST_F(DataFrameTest, EachSubPartHasItsHeaderMarkerAndPanels) {
  open();
  wizard().setDatasetPath(recordsFile("seed.jsonl"));
  wizard().setDatasetOrigin(DatasetOrigin::generatedSeed);
  struct Case {
    DataStepPart part;
    DatasetOrigin origin;
    const char* title;
    const char* marker;
    std::vector<const char*> shown, hidden;
  };
  const char* heldOut = "panel.Examples to test against";
  // The two rows for the add part differ in origin alone: a generated seed shows the create panel
  // and hides the held-out choice, an uploaded file does the opposite. In the check row the
  // "data.checking" panel is expected because the scripted check has not been released and is
  // still running.
  for (const Case& c : std::vector<Case>{
           {DataStepPart::understand, DatasetOrigin::generatedSeed, "Define the answer", "understand",
            {"contract.editor"}, {heldOut, "data.orCreate"}},
           {DataStepPart::add, DatasetOrigin::generatedSeed, "Add examples", "add", {"data.orCreate"}, {heldOut}},
           {DataStepPart::check, DatasetOrigin::generatedSeed, "Review and approve", "check", {heldOut, "data.checking"},
            {"data.orCreate"}},
           {DataStepPart::add, DatasetOrigin::uploaded, "Add examples", "add", {heldOut}, {"data.orCreate"}},
       }) {
    SCOPED_TRACE(c.marker);
    // The origin is set before the part, and events are settled once after both, so the
    // expectations see the finished combination and not a mixture with the previous row.
    wizard().setDatasetOrigin(c.origin);
    wizard().setDataStepPart(c.part);
    apptest::settle();
    EXPECT_EQ(headerTitle(), c.title);
    EXPECT_EQ(currentPart(), c.marker);
    for (const char* name : c.shown) EXPECT_NE(find(name), nullptr) << name;
    for (const char* name : c.hidden) EXPECT_EQ(find(name), nullptr) << name;
  }
  // The eyebrow's dot is a middle dot.
  bool eyebrow = false;
  // The header has several labels and their order is not part of the test, so one label with
  // exactly this text is enough.
  for (auto* l : find("stepHeader", find("step.Data"))->findChildren<QLabel*>())
    eyebrow |= l->text() == QString::fromUtf8("DATA \u00B7 2");
  EXPECT_TRUE(eyebrow);
}

TEST_F(DataFrameTest, ChecksStartWhenTheExamplesOrTheirContractChange) {
  open();
  wizard().setDatasetPath(recordsFile("seed.jsonl"));
  wizard().setDatasetOrigin(DatasetOrigin::generatedSeed);
  apptest::settle();
  EXPECT_EQ(commands.callCount(), 0u) << "nothing to check on the understand part";

  // Entering the check part checks a generated dataset without a result, once.
  wizard().setDataStepPart(DataStepPart::check);
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 1; }));
  commands.release(0, apptest::report(1, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard().validation().has_value(); }));
  // Leaves the check part and comes back while a result is held. The count stays at 1, which shows
  // that entering the part starts a check for a missing result and not for each visit.
  wizard().setDataStepPart(DataStepPart::add);
  apptest::settle();
  wizard().setDataStepPart(DataStepPart::check);
  apptest::settle();
  EXPECT_EQ(commands.callCount(), 1u);

  // A new dataset path clears the result and checks again, also while a
  // check is still running.
  wizard().setDatasetPath(recordsFile("seed-2.jsonl"));
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 2; }));
  EXPECT_FALSE(wizard().validation());
  // Call 1, for seed-2, has not been released yet. The third path therefore has to start call 2
  // beside it instead of waiting for it to end.
  wizard().setDatasetPath(recordsFile("seed-3.jsonl"));
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 3; }));
  EXPECT_EQ(commands.calls().back().dataset, (workspace.dir() / "seed-3.jsonl").string());
  EXPECT_EQ(step()->examples.size(), 1u) << "the preview follows the dataset";
  EXPECT_EQ(step()->examples[0].input, "CORNER MARKET 14.20");
  // Only the newest check lands; its failure is shown in the check part.
  commands.release(1, apptest::report(1, true));
  // The outdated call 1 was released first, with a passing report. Had it been accepted, the
  // wizard would hold a result for seed-2; what has to appear is the failure of call 2, whose
  // message ends up behind the fixed opening words of the error box.
  commands.release(2, std::nullopt, "corvane: no such file");
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().validating(); }));
  apptest::settle();
  EXPECT_EQ(find("data.checking"), nullptr);
  ASSERT_NE(find<QLabel>("errorBox.message", find("step.Data")), nullptr);
  EXPECT_EQ(find<QLabel>("errorBox.message", find("step.Data"))->text(),
            QString::fromUtf8("Couldn\u2019t check the file. corvane: no such file"));

  // The starter examples: a new contract path only clears the result.
  wizard().setDatasetOrigin(DatasetOrigin::starter);
  // The result is placed directly in the wizard, without a check, so that there is something to
  // lose when the contract path changes.
  wizard().setValidation(apptest::report(1, true));
  apptest::settle();
  // Compared with the count after the change: the result has to go without a new command being
  // started.
  const size_t before = commands.callCount();
  wizard().setSchemaPath((workspace.dir() / "other.schema.toml").string());
  apptest::settle();
  EXPECT_FALSE(wizard().validation());
  EXPECT_EQ(commands.callCount(), before);
}

TEST_F(DataFrameTest, EveryApprovalClearsTheHeldResultEvenAtTheSamePath) {
  open();
  wizard().setDatasetPath(recordsFile("seed.jsonl"));
  wizard().setDatasetOrigin(DatasetOrigin::generatedSeed);
  // The blank starter comes with one field that still lacks its texts. Name and description are
  // filled in here because approval is refused without them.
  GuidePlan::OutputSchema schema = GuidePlan::OutputSchema::blankStarter();
  schema.fields[0].name = "vendor";
  schema.fields[0].description = "Who sold it";
  wizard().setOutputSchema(schema);
  apptest::settle();
  click(find<QAbstractButton>("Use this answer"));
  // The contract is saved under a fixed name in the job's directory, so approving again gives the
  // same path. A change of path can therefore not be what clears the result, and this test pins
  // that down.
  const std::string path = wizard().schemaPath();
  ASSERT_EQ(path, (engine::Workspace::jobDir("velkor") / "answer.schema.toml").string());
  // Each round plants a result, edits the description, which undoes the approval, and approves
  // again. The second round shows that clearing also works when the file and the path were already
  // there from an earlier approval of edited text. The description grows to "Who sold it and
  // where" and then gains a second " and where".
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    wizard().setValidation(apptest::report(1, true));
    apptest::settle();
    type("contract.field.0.description", " and where");
    ASSERT_NE(find<QAbstractButton>("Use this answer"), nullptr);
    click(find<QAbstractButton>("Use this answer"));
    EXPECT_EQ(wizard().schemaPath(), path);
    EXPECT_TRUE(wizard().outputSchemaApproved());
    EXPECT_FALSE(wizard().validation()) << "a result for the contract before the edit";
  }
}

TEST_F(DataFrameTest, AnUploadedFileIsCheckedOnceAndAgainWhenItsContractChanges) {
  open();
  // The file is set up while another step is showing, so the first check is started by the data
  // step appearing and not by one of the setters.
  wizard().setStep(Step::model);
  wizard().setDatasetPath(recordsFile("mine.jsonl"));
  wizard().setDatasetOrigin(DatasetOrigin::uploaded);
  wizard().setDataStepPart(DataStepPart::add);
  apptest::settle();
  wizard().setStep(Step::data);
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 1; }));
  // The inferred contract was written for it and the check uses it.
  EXPECT_EQ(commands.calls()[0].schema, std::optional<std::string>(wizard().inferredSchemaPath()));
  // Shown again while that check runs: nothing new starts.
  wizard().setStep(Step::model);
  apptest::settle();
  wizard().setStep(Step::data);
  apptest::settle();
  EXPECT_EQ(commands.callCount(), 1u);
  commands.release(0, apptest::report(1, true, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard().validation().has_value(); }));
  apptest::settle();
  // The arrival of a result must not count as a change that asks for another check, or the step
  // would check in a loop.
  EXPECT_EQ(commands.callCount(), 1u);

  // Approving a contract moves the check onto it; an edit that undoes the
  // approval moves it back onto the one built from the file. Neither changes
  // the contract path text the wizard holds for the approved file.
  GuidePlan::OutputSchema schema = GuidePlan::OutputSchema::blankStarter();
  schema.fields[0].name = "vendor";
  schema.fields[0].description = "Who sold it";
  wizard().setOutputSchema(schema);
  wizard().setDataStepPart(DataStepPart::understand);
  apptest::settle();
  click(find<QAbstractButton>("Use this answer"));
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 2; }));
  EXPECT_FALSE(wizard().validation());
  EXPECT_EQ(commands.calls()[1].schema, std::optional<std::string>(wizard().schemaPath()));
  // The second check is finished first, so the wizard holds a result that the coming edit has to
  // clear.
  commands.release(1, apptest::report(1, true, true));
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard().validation().has_value(); }));
  const std::string approvedPath = wizard().schemaPath();
  // One typed letter is enough to undo the approval, and with it the choice of contract for the
  // check.
  type("contract.name", "R");
  ASSERT_TRUE(apptest::waitUntil([&] { return commands.callCount() == 3; }));
  EXPECT_EQ(wizard().schemaPath(), approvedPath);
  EXPECT_FALSE(wizard().validation());
  // The wizard still names the approved file in schemaPath(), yet the third check ran against the
  // inferred contract. The path alone therefore does not tell which contract is in force; the
  // approval decides.
  EXPECT_EQ(commands.calls()[2].schema, std::optional<std::string>(wizard().inferredSchemaPath()));
}

TEST_F(DataFrameTest, TheGoalTextFallsBackAndTheStandingInstructionIsStoredAsTyped) {
  open();
  wizard().setGoalDescription("");
  wizard().setBaselineInstruction("");
  // The text is picked in order: the goal, else the baseline instruction, else this sentence built
  // with the name of the contract file. The assertions climb that order from the bottom, and the
  // empty path further down shows that the sentence is used even with nothing to name.
  EXPECT_EQ(step()->taskDescription(),
            "Turn a messy input into the fields described by receipt.schema.toml, on-device.");
  wizard().setSchemaPath("");
  EXPECT_EQ(step()->taskDescription(), "Turn a messy input into the fields described by , on-device.");
  wizard().setBaselineInstruction("Complete the task below.");
  EXPECT_EQ(step()->taskDescription(), "Complete the task below.");
  // The baseline instruction is still set at this point, so this shows that the goal wins over it
  // and not merely that it fills a gap.
  wizard().setGoalDescription("Read receipts");
  EXPECT_EQ(step()->taskDescription(), "Read receipts");

  // The held-out choice lives on the add part for an uploaded file only.
  for (auto [origin, part, shows] :
       {std::tuple{DatasetOrigin::uploaded, DataStepPart::add, true}, {DatasetOrigin::uploaded, DataStepPart::check, false},
        {DatasetOrigin::generatedFull, DataStepPart::check, true}, {DatasetOrigin::generatedFull, DataStepPart::add, false}}) {
    // For the uploaded file the choice shows on the add part, for the full generated dataset on
    // the check part. Each origin is tried with both parts, so a rule that looked at one of the
    // two values alone would fail.
    wizard().setDatasetOrigin(origin);
    wizard().setDataStepPart(part);
    EXPECT_EQ(step()->showsHeldOutPicker(), shows);
  }
  commands.releaseAll();

  // The editor is built on its own, outside the main window, and owned by this pointer. That is
  // why its children are looked up from the editor below and not through find(), which searches
  // the window.
  std::unique_ptr<QWidget> editor(systemPromptEditor(*step()));
  editor->resize(600, 300);
  editor->show();
  apptest::settle();
  auto* text = editor->findChild<QPlainTextEdit*>("data.systemPrompt");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->accessibleName(), "Standing instruction");
  auto* note = editor->findChild<TextBlock*>("data.systemPrompt.note");
  EXPECT_TRUE(note->text().startsWith("Nothing will be added."));
  text->setFocus();
  // A single space is the shortest text that trimming would lose. It also has to count as an
  // instruction, so the note switches from its empty wording.
  QTest::keyClicks(text, " ");
  apptest::settle();
  EXPECT_EQ(wizard().systemPrompt(), " ") << "not trimmed";
  EXPECT_TRUE(note->text().startsWith("This goes on every row"));
  // Changed elsewhere: followed once the editor is not being typed in.
  text->clearFocus();
  wizard().setSystemPrompt("You are terse.");
  apptest::settle();
  EXPECT_EQ(text->toPlainText(), "You are terse.");
}

TEST_F(DataFrameTest, AContractIsWrittenFromABlankStartAndApproved) {
  open();
  EXPECT_NE(find("contract.start"), nullptr);
  EXPECT_EQ(find("contract.main"), nullptr);
  click(find<QAbstractButton>("Start with a blank answer"));
  ASSERT_TRUE(wizard().outputSchema());
  // The whole contract is compared, so the button must add nothing of its own to the blank
  // starter.
  EXPECT_EQ(contract(), GuidePlan::OutputSchema::blankStarter());
  EXPECT_EQ(contract().fields[0].evidence, std::optional<std::string>("must_appear_in_input"));
  EXPECT_EQ(find("contract.start"), nullptr);

  type("contract.name", "Receipt");
  type("contract.description", "One shop receipt");
  type("contract.field.0.name", "vendor");
  type("contract.field.0.description", "Who sold it");
  click(find<QAbstractButton>("Add another field"));
  type("contract.field.1.name", "total");
  chooseType(1, "Number");
  click(find<QAbstractButton>("Add another field"));
  type("contract.field.2.name", "currency");
  EXPECT_EQ(find("contract.field.2.values"), nullptr) << "only a choice field has values";
  chooseType(2, "Fixed choices");
  ASSERT_NE(find("contract.field.2.values"), nullptr);
  // Typed with focus, the text stays as typed; the contract holds it cleaned.
  type("contract.field.2.values", "EUR, , USD ,GBP, ");
  // The text is split at the commas, the pieces are trimmed and empty ones dropped. "EUR, , USD
  // ,GBP, " gives five pieces, two of them blank, and three values remain.
  EXPECT_EQ(contract().fields[2].values, (std::vector<std::string>{"EUR", "USD", "GBP"}));
  EXPECT_EQ(find<QLineEdit>("contract.field.2.values")->text(), "EUR, , USD ,GBP, ");
  // Moving the focus to another box ends the typing, and the values box is then rewritten from the
  // cleaned contract.
  find<QLineEdit>("contract.name")->setFocus();
  apptest::settle();
  EXPECT_EQ(find<QLineEdit>("contract.field.2.values")->text(), "EUR, USD, GBP");
  // Object names count fields from 0 and spoken names from 1, so field.1 is read out as field 2.
  EXPECT_EQ(find<QComboBox>("contract.field.1.type")->accessibleName(), "Type of field 2");
  // What the accessibility bus reads: each menu by its name, its choice as
  // the value; it opens and closes through its accessible action.
  const QString chosen[] = {"Text", "Number", "Fixed choices"};
  for (int i = 0; i < 3; ++i) {
    auto* menu = find<QComboBox>(QString("contract.field.%1.type").arg(i));
    ASSERT_NE(menu, nullptr);
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(menu);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->role(), QAccessible::ComboBox);
    EXPECT_EQ(spoken->text(QAccessible::Name), QString("Type of field %1").arg(i + 1));
    EXPECT_EQ(spoken->text(QAccessible::Value), chosen[i]);
    ASSERT_GE(spoken->childCount(), 1);
    // The first accessible child has to be the list of the menu itself; otherwise a screen reader
    // could announce the menu but not walk through its choices.
    EXPECT_EQ(spoken->child(0)->object(), menu->view());
    EXPECT_EQ(spoken->child(0)->childCount() > 0, true) << "the choices are reachable";
  }
  {
    auto* menu = find<QComboBox>("contract.field.1.type");
    QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(menu)->actionInterface();
    ASSERT_NE(actions, nullptr);
    // The same action is run twice: the first call opens the list and the second closes it. Events
    // are settled after each, so the visibility tested is the final one.
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    apptest::settle();
    EXPECT_TRUE(menu->view()->isVisible());
    // The state is a value returned at the time of the call, so it is asked for again after the
    // list has opened.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(menu)->state().expanded);
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    apptest::settle();
    EXPECT_FALSE(menu->view()->isVisible());
  }
  EXPECT_EQ(find<QAbstractButton>("contract.field.1.remove")->accessibleName(), "Remove field 2");

  // Incomplete: the message beside the button, once.
  click(find<QAbstractButton>("Use this answer"));
  // Fields 1 and 2 have a name but no description yet, so the approval just clicked has to be
  // refused with this message.
  const QString incomplete = "Every field needs a name and a short description before it can be used.";
  EXPECT_EQ(find("contract.error"), nullptr) << "the same message above the editor";
  ASSERT_NE(find("contract.approve.error"), nullptr);
  EXPECT_EQ(find<QLabel>("errorBox.message", find("contract.approve.error"))->text(), incomplete);
  int shown = 0;
  QWidget* dataStep = find("step.Data");
  // Counts the labels across the whole step, since a second copy could sit in a panel that the
  // lookups above do not cover. isVisibleTo leaves out labels that are hidden themselves or inside
  // a hidden parent below the step.
  for (QLabel* label : dataStep->findChildren<QLabel*>("errorBox.message"))
    shown += label->isVisibleTo(dataStep) && label->text() == incomplete;
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(wizard().outputSchemaApproved());
  const fs::path file = engine::Workspace::jobDir("velkor") / "answer.schema.toml";
  // A refused approval must leave no file behind, because other parts of the step go on to read
  // the contract from disk.
  EXPECT_FALSE(fs::exists(file));

  type("contract.field.1.description", "Amount paid");
  type("contract.field.2.description", "Currency code");
  click(find<QAbstractButton>("Use this answer"));
  EXPECT_TRUE(wizard().outputSchemaApproved());
  EXPECT_EQ(find("contract.error"), nullptr);
  EXPECT_EQ(find("contract.approve.error"), nullptr);
  EXPECT_TRUE(fs::exists(file));
  // The written file has to carry the choices too, not just the field names. GBP is the last of
  // the three, so a list cut short would be noticed.
  EXPECT_NE(apptest::readFile(file).find("GBP"), std::string::npos);
  EXPECT_EQ(wizard().schemaPath(), file.string());
  // Approval also replaces the baseline instruction with one derived from the contract, which
  // keeps the prompt and the file in agreement.
  EXPECT_EQ(wizard().baselineInstruction(), inference::TaskPrompt::fromContract(contract()));
  auto* confirmed = find<QAbstractButton>("Answer confirmed");
  ASSERT_NE(confirmed, nullptr);
  EXPECT_FALSE(confirmed->isEnabled());
  EXPECT_EQ(find<TextBlock>("contract.approvalNote")->text(), "Generation will be locked to these fields.");
  EXPECT_TRUE(find<QAbstractButton>("Next")->isEnabled());

  // Any keystroke undoes the approval; a type switch keeps the values.
  type("contract.name", "s");
  EXPECT_FALSE(wizard().outputSchemaApproved());
  EXPECT_NE(find<QAbstractButton>("Use this answer"), nullptr);
  EXPECT_FALSE(find<QAbstractButton>("Next")->isEnabled());
  chooseType(2, "Text");
  EXPECT_EQ(find("contract.field.2.values"), nullptr);
  // Switching the type hides the values box but leaves the values in the contract, so going back
  // to fixed choices would not lose them.
  EXPECT_EQ(contract().fields[2].values, (std::vector<std::string>{"EUR", "USD", "GBP"}));
  // Removing the first field moves the others up.
  click(find<QAbstractButton>("contract.field.0.remove"));
  // Three fields become two: "total" moves from index 1 to 0, and no row is left for index 2.
  ASSERT_EQ(contract().fields.size(), 2u);
  EXPECT_EQ(find<QLineEdit>("contract.field.0.name")->text(), "total");
  EXPECT_EQ(find("contract.field.2"), nullptr);

  // A contract file that cannot be written.
  fs::remove(file);
  // A directory now stands where the contract file belongs. It has a child, so it can be neither
  // opened as a file nor replaced by a rename.
  fs::create_directories(file / "in-the-way");
  click(find<QAbstractButton>("Use this answer"));
  EXPECT_EQ(find<QLabel>("errorBox.message", find("contract.error"))->text(),
            QString::fromUtf8("Corvane couldn\u2019t save this answer contract."));
  // The remaining fields are complete, so the save is what failed. The approval must not be
  // granted, while the path from the earlier approval stays as it was.
  EXPECT_FALSE(wizard().outputSchemaApproved());
  EXPECT_EQ(wizard().schemaPath(), file.string());
  // Removing every field leaves nothing to approve.
  click(find<QAbstractButton>("contract.field.1.remove"));
  // The fields are removed from the end, so the index in each button's name is still valid when it
  // is clicked.
  click(find<QAbstractButton>("contract.field.0.remove"));
  EXPECT_TRUE(contract().fields.empty());
  click(find<QAbstractButton>("Use this answer"));
  // An empty contract has no field that lacks a text, so a test of the fields alone would let it
  // pass. It is refused with the same message, which takes the place of the save error.
  EXPECT_EQ(find<QLabel>("errorBox.message", find("contract.error"))->text(), incomplete);
}

namespace {

// The stand-in Codex app server as the application finds Codex: first in
// ~/.local/bin. Its n-th thread and turn run the n-th list of the script.
json codexScript(const json& contract) {
  auto message = [](const std::string& thread, const std::string& text) {
    return json{{"notify", "item/completed"},
                {"params", {{"threadId", thread}, {"turnId", "u1"}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}};
  };
  auto done = [](const std::string& thread) {
    return json{{"notify", "turn/completed"},
                {"params", {{"threadId", thread}, {"turn", {{"id", "u1"}, {"status", "completed"}}}}}};
  };
  json script;
  script["on"]["account/read"] = json::array({json::array({{{"result", {{"account", {{"email", "ana@example.com"}}}}}}})});
  script["on"]["thread/start"] = json::array({json::array({{{"result", {{"thread", {{"id", "t1"}}}}}}}),
                                             json::array({{{"result", {{"thread", {{"id", "t2"}}}}}}})});
  // The contract is serialised to text, because it travels as the text of an agent message and not
  // as part of the surrounding JSON.
  const std::string answer = json{{"output_schema", contract}}.dump();
  // In the second turn the pause sits between the accepted turn and its message. It keeps the
  // suggestion running long enough for the test to see the running state.
  script["on"]["turn/start"] = json::array({
      json::array({{{"error", {{"code", -32000}, {"message", "the model is overloaded"}}}}}),
      json::array({{{"result", {{"turn", {{"id", "u1"}}}}}}, {{"sleep", 400}}, message("t2", answer), done("t2")}),
  });
  return script;
}

}  // namespace

TEST_F(DataFrameTest, ASuggestedContractIsApprovedAndTheRealCoreToolChecksExamplesAgainstIt) {
  const fs::path home = kScratch / "home";
  // Leftovers of an earlier run have to go: the link could not be created over an existing one,
  // and old lines in the record would spoil the count of requests.
  fs::remove_all(home);
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CORVANE_CODEX_HOME", (home / "codex-home").c_str(), 1);
  // Two of the types are chosen with care: "date" is not offered by the type menu, and "enum"
  // brings values that must show up in their box.
  const json suggested = json::parse(R"({"record_name": "Receipt", "description": "One shop receipt", "fields": [
      {"name": "vendor", "type": "string", "required": true, "description": "Who sold it", "values": null,
       "normalization": null, "evidence": "must_appear_in_input"},
      {"name": "total", "type": "number", "required": true, "description": "Amount paid", "values": null,
       "normalization": null, "evidence": null},
      {"name": "date", "type": "date", "required": true, "description": "Day of purchase", "values": null,
       "normalization": null, "evidence": null},
      {"name": "currency", "type": "enum", "required": true, "description": "Currency code",
       "values": ["EUR", "USD"], "normalization": null, "evidence": null}]})");
  // The script and the environment are in place before the application opens, so that the server
  // finds both whenever it is started.
  apptest::writeFile(home / "script.json", codexScript(suggested).dump());
  ::setenv("FAKE_CODEX_SCRIPT", (home / "script.json").c_str(), 1);
  ::setenv("FAKE_CODEX_RECORD", (home / "record.jsonl").c_str(), 1);

  // The wizard as the application makes it, with the real core tool.
  open(std::make_unique<WizardModel>());
  wizard().setStep(Step::model);
  ASSERT_TRUE(apptest::waitUntil([&] { return find("model.stories260K") != nullptr; }, 30000));
  click(find<QAbstractButton>("model.stories260K"));
  wizard().setStep(Step::data);
  apptest::settle();
  click(find<QAbstractButton>("Start with a blank answer"));
  // A name that the suggestion does not contain, so the test can tell whether the edited contract
  // was kept or replaced.
  type("contract.field.0.name", "hand_written");

  // Without a goal there is nothing to suggest from.
  wizard().setGoalDescription("");
  wizard().setBaselineInstruction("Fallback goal");
  apptest::settle();
  // The baseline instruction stands in for the goal in the step's description, but it is not
  // enough to ask for a suggestion.
  EXPECT_FALSE(find<QAbstractButton>("Generate fields with Tavi")->isEnabled());
  wizard().setGoalDescription("Read shop receipts");
  // Set so that its loss can be seen later: examples approved for the old contract do not count
  // for a new one.
  wizard().setGeneratedDatasetApproved(true);
  apptest::settle();

  // The first answer fails: the message in the panel, the contract untouched.
  click(find<QAbstractButton>("Generate fields with Tavi"));
  ASSERT_TRUE(apptest::waitUntil([&] { return find("contract.retry") != nullptr; }, 30000));
  const QString failure = find<QLabel>("errorBox.message", find("contract.suggestion"))->text();
  EXPECT_TRUE(failure.startsWith(QString::fromUtf8("Couldn\u2019t generate the fields. "))) << failure.toStdString();
  // A failed suggestion must not cost the person what they have typed.
  EXPECT_EQ(contract().fields[0].name, "hand_written");

  // Try again: running, then the proposed contract replaces the edited one.
  click(find<QAbstractButton>("contract.retry"));
  EXPECT_NE(find("contract.suggesting"), nullptr);
  // The edited contract has one field and the suggested one four, so the number of fields tells
  // when the replacement has happened.
  ASSERT_TRUE(apptest::waitUntil([&] { return contract().fields.size() == 4; }, 30000));
  apptest::settle();
  EXPECT_EQ(contract(), GuidePlan::OutputSchema::fromJSON(suggested));
  EXPECT_FALSE(wizard().generatedDatasetApproved());
  EXPECT_NE(find<QAbstractButton>("Generate fields with Tavi"), nullptr);
  EXPECT_EQ(find<QLineEdit>("contract.field.3.values")->text(), "EUR, USD");
  // With no entry for the type, the menu shows no choice. The contract itself keeps "date", as the
  // comparison above has shown; the menu must not force it to one of its own types.
  EXPECT_EQ(find<QComboBox>("contract.field.2.type")->currentIndex(), -1) << "a date is none of the five";
  // The server records its traffic line by line. Keeping the turn/start lines gives one entry for
  // the failed attempt and one for the retry, and the last one has to carry the goal.
  const std::vector<json> asked = [&] {
    std::vector<json> out;
    std::ifstream in(home / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (json e = json::parse(line); e.value("method", "") == "turn/start") out.push_back(e);
    return out;
  }();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked.back().dump().find("Read shop receipts"), std::string::npos);

  click(find<QAbstractButton>("Use this answer"));
  ASSERT_TRUE(wizard().outputSchemaApproved());
  const fs::path file = engine::Workspace::jobDir("velkor") / "answer.schema.toml";
  EXPECT_EQ(wizard().schemaPath(), file.string());
  EXPECT_NE(wizard().baselineInstruction().find("- date (date)"), std::string::npos);

  // Seed examples that follow the contract, then the check part: the real
  // core tool checks them against the approved file.
  const fs::path seed = workspace.root() / "jobs" / "velkor" / "generated-seed.jsonl";
  std::string rows;
  // Both rows follow the four fields: the vendor also appears in the input, the totals are
  // numbers, and EUR and USD are the two allowed choices. The check should therefore find nothing
  // to object to.
  for (auto [input, vendor, total, date, currency] :
       {std::tuple{"Corner Market 2026-03-01 TOTAL 14.20 EUR", "Corner Market", 14.2, "2026-03-01", "EUR"},
        {"Blue Door Cafe 2026-04-11 TOTAL 7.50 USD", "Blue Door Cafe", 7.5, "2026-04-11", "USD"}})
    rows += row(input, {{"vendor", vendor}, {"total", total}, {"date", date}, {"currency", currency}}) + "\n";
  apptest::writeFile(seed, rows);
  wizard().setDatasetPath(seed.string());
  wizard().setDatasetOrigin(DatasetOrigin::generatedSeed);
  wizard().setGeneratedDatasetApproved(true);
  wizard().setDataStepPart(DataStepPart::check);
  // Waits for either outcome. If the check fails, the wait ends at once and the next assertion
  // prints its message instead of running into the time limit.
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard().validation() || wizard().validateError(); }, 30000));
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("");
  ASSERT_TRUE(wizard().validation()->schema);
  EXPECT_TRUE(wizard().validation()->schema->conforms) << wizard().validation()->schema->summary;
  EXPECT_EQ(wizard().validation()->valid, 2);

  // A suggestion still running when the step goes lands in the wizard.
  wizard().setDataStepPart(DataStepPart::understand);
  apptest::settle();
  // This edit serves two purposes. It undoes the approval, so the late suggestion replaces the
  // contract instead of being offered. It also turns the name into "vendor_x", so the wait for
  // "vendor" below cannot succeed before the suggestion has arrived.
  type("contract.field.0.name", "_x");
  click(find<QAbstractButton>("Generate fields with Tavi"));
  // Leaves the step right after the click. The result has to be handed over without the step's
  // widgets, so the test reads it from the wizard.
  wizard().setStep(Step::model);
  apptest::settle();
  ASSERT_TRUE(apptest::waitUntil([&] { return contract().fields[0].name == "vendor"; }, 30000));
  EXPECT_FALSE(wizard().outputSchemaApproved());
}

namespace {

// These two are functions of their own because ASSERT_TRUE returns from the function it stands in,
// which has to return void. A null result of find() or a failed action is reported here.
void writeAccessibly(QLineEdit* edit, const QString& text) { ASSERT_TRUE(apptest::writeAccessibly(edit, text)); }
void pressAccessibly(QAbstractButton* b) { ASSERT_TRUE(apptest::actAccessibly(b)); }

// Holds a suggestion until the test answers it.
class HeldSuggestion : public assistant::AssistantBackend {
 public:
  std::string id() const override { return "test:held"; }
  void complete(const assistant::AssistantRequest&, assistant::Callback<assistant::AssistantRawResponse> done) override {
    held = std::move(done);
  }
  void answer(const GuidePlan::OutputSchema& schema) {
    assistant::AssistantRawResponse raw;
    // The reply as the reply schema has it: every key of a field present.
    json contract = json::parse(schema.toJSON().dump());
    // A key without a value may be absent from the serialised contract, so it is added as null.
    // Keys that are present keep what they have.
    for (json& f : contract["fields"])
      for (const char* key : {"values", "normalization", "evidence"})
        if (!f.contains(key)) f[key] = nullptr;
    raw.text = json{{"output_schema", contract}}.dump();
    if (auto done = std::move(held)) done(assistant::Result<assistant::AssistantRawResponse>::success(raw));
  }
  assistant::Callback<assistant::AssistantRawResponse> held;
};

// Differs from what the tests type by hand in its record name, and from what the type menu offers
// in its type, so both can be recognised on screen.
GuidePlan::OutputSchema suggestedReceipt() {
  GuidePlan::OutputSchema s = GuidePlan::OutputSchema::blankStarter();
  s.recordName = "Suggested";
  s.description = "A receipt as Tavi sees it";
  s.fields[0].name = "vendor";
  s.fields[0].description = "Who sold it";
  s.fields[0].type = "date";
  return s;
}

}  // namespace

TEST_F(DataFrameTest, TheContractFollowsTextWrittenThroughTheAccessibleInterface) {
  open();
  pressAccessibly(find<QAbstractButton>("Start with a blank answer"));
  ASSERT_TRUE(wizard().outputSchema());
  writeAccessibly(find<QLineEdit>("contract.name"), "Receipt");
  writeAccessibly(find<QLineEdit>("contract.description"), "One shop receipt");
  writeAccessibly(find<QLineEdit>("contract.field.0.name"), "vendor");
  writeAccessibly(find<QLineEdit>("contract.field.0.description"), "Who sold it");
  // No key was pressed and no box was left, so the contract has to follow the change of text
  // itself, not key events or the end of editing.
  EXPECT_EQ(contract().recordName, "Receipt");
  EXPECT_EQ(contract().description, "One shop receipt");
  EXPECT_EQ(contract().fields[0].name, "vendor");
  EXPECT_EQ(contract().fields[0].description, "Who sold it");

  // A new field keeps what was written; its type is chosen by setting the
  // menu's index, as the accessible selection does, with no activation.
  pressAccessibly(find<QAbstractButton>("Add another field"));
  ASSERT_EQ(contract().fields.size(), 2u);
  EXPECT_EQ(find<QLineEdit>("contract.field.0.name")->text(), "vendor");
  EXPECT_EQ(contract().fields[0].description, "Who sold it");
  writeAccessibly(find<QLineEdit>("contract.field.1.name"), "currency");
  writeAccessibly(find<QLineEdit>("contract.field.1.description"), "Currency code");
  auto* menu = find<QComboBox>("contract.field.1.type");
  ASSERT_NE(menu, nullptr);
  // Without the activated signal, the editor has to notice the change of index alone.
  menu->setCurrentIndex(menu->findText("Fixed choices"));
  apptest::settle();
  EXPECT_EQ(contract().fields[1].type, "enum");
  // The values box exists for a field of fixed choices, so the type has to be set before this can
  // be written.
  writeAccessibly(find<QLineEdit>("contract.field.1.values"), "EUR, USD");
  EXPECT_EQ(contract().fields[1].values, (std::vector<std::string>{"EUR", "USD"}));

  pressAccessibly(find<QAbstractButton>("Use this answer"));
  EXPECT_EQ(find("contract.error"), nullptr);
  EXPECT_TRUE(wizard().outputSchemaApproved());
}

TEST_F(DataFrameTest, ALateSuggestionIsFollowedWhileTypingAndOfferedOnceConfirmed) {
  open();
  auto backend = std::make_shared<HeldSuggestion>();
  // Replaced before the first request, so all suggestions of this test wait in backend until it
  // answers them.
  step()->schemaSuggestion = std::make_shared<assistant::SchemaSuggestionModel>(backend);
  // The suggestion button is disabled without a goal.
  wizard().setGoalDescription("Read shop receipts");
  click(find<QAbstractButton>("Start with a blank answer"));

  // Landing while the name is being typed: the box shows the suggestion,
  // and the next key goes onto it instead of bringing the old text back.
  click(find<QAbstractButton>("Generate fields with Tavi"));
  // Proves that the click has sent a request. Otherwise the answer below would go nowhere and the
  // test would fail much later, for a reason hard to see.
  ASSERT_TRUE(backend->held);
  type("contract.field.0.name", "tot");
  ASSERT_TRUE(find<QLineEdit>("contract.field.0.name")->hasFocus());
  backend->answer(suggestedReceipt());
  apptest::settle();
  EXPECT_EQ(contract().recordName, "Suggested");
  EXPECT_EQ(find<QLineEdit>("contract.field.0.name")->text(), "vendor");
  EXPECT_EQ(find<QLineEdit>("contract.name")->text(), "Suggested");
  // Keys are sent without setting the focus again, as they would arrive from someone still typing.
  // The box holds "vendor", so one more key gives "vendors"; had the old text come back, it would
  // be "tots".
  QTest::keyClicks(find<QLineEdit>("contract.field.0.name"), "s");
  apptest::settle();
  EXPECT_EQ(contract().fields[0].name, "vendors");
  EXPECT_EQ(contract().recordName, "Suggested");
  // A type the menu does not offer says what it is.
  EXPECT_EQ(find<QComboBox>("contract.field.0.type")->currentIndex(), -1);
  EXPECT_EQ(find<QComboBox>("contract.field.0.type")->placeholderText(), "Date");

  // Landing after the contract was confirmed: the confirmed contract, its
  // file and instruction stay; the suggestion is offered.
  click(find<QAbstractButton>("Generate fields with Tavi"));
  ASSERT_TRUE(backend->held);
  // Changes the contract and confirms it while the request is still pending. The field has its
  // name and description from the first suggestion, so the approval goes through.
  writeAccessibly(find<QLineEdit>("contract.name"), "Mine");
  click(find<QAbstractButton>("Use this answer"));
  ASSERT_TRUE(wizard().outputSchemaApproved());
  // A copy, because contract() returns a reference and the comparison below would otherwise be
  // made with the object itself.
  const GuidePlan::OutputSchema confirmed = contract();
  const std::string instruction = wizard().baselineInstruction();
  backend->answer(suggestedReceipt());
  apptest::settle();
  EXPECT_TRUE(wizard().outputSchemaApproved());
  EXPECT_EQ(contract(), confirmed);
  EXPECT_EQ(wizard().baselineInstruction(), instruction);
  EXPECT_EQ(find<QLineEdit>("contract.name")->text(), "Mine");
  ASSERT_NE(find("contract.offer"), nullptr);
  // Kept: the offer goes, nothing else changes.
  click(find<QAbstractButton>("contract.offer.keep"));
  EXPECT_EQ(find("contract.offer"), nullptr);
  EXPECT_TRUE(wizard().outputSchemaApproved());
  // Turning the offer down ends the suggestion, and the button is back for a new request.
  EXPECT_NE(find<QAbstractButton>("Generate fields with Tavi"), nullptr);

  // Taken: the suggestion replaces the contract, which waits for approval.
  click(find<QAbstractButton>("Generate fields with Tavi"));
  // The contract is still the confirmed one, so this answer is offered as well and does not
  // replace it directly.
  backend->answer(suggestedReceipt());
  apptest::settle();
  ASSERT_NE(find("contract.offer"), nullptr);
  click(find<QAbstractButton>("contract.offer.take"));
  EXPECT_EQ(find("contract.offer"), nullptr);
  EXPECT_EQ(contract(), suggestedReceipt());
  // Taking the offer is not an approval: the new fields have to be confirmed before they count.
  EXPECT_FALSE(wizard().outputSchemaApproved());
  EXPECT_EQ(find<QLineEdit>("contract.name")->text(), "Suggested");
}
