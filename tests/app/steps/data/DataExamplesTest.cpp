// The Data step's examples in the window (offscreen): the uploaded file
// checked by the real core tool with its report, the second opinion only on
// request, the held-out choice; the seed set and the full set generated
// through the stand-in Codex app server, edited, accepted and carried on to
// training; the generation notes and the failure panel.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/steps/data/DataCheckPanel.h"
#include "app/steps/data/DataPanels.h"
#include "app/steps/data/DataStep.h"
#include "app/steps/data/GenerationNotes.h"
#include "AppTestSupport.h"
#include "CodexChild.h"
#include "FilePanels.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/LabControls.h"
#include "app/shell/MainWindow.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/CodexAppServer.h"
#include "assistant/DataReview.h"
#include "assistant/ExampleGenerationModel.h"
#include "assistant/Host.h"
#include "engine/AnswerContract.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "engine/Workspace.h"

using namespace app;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kResources = CORVANE_RESOURCES;

fs::path scratch(const std::string& what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(APP_TEST_SCRATCH) / (std::string(info->test_suite_name()) + "." + info->name()) / what;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

OutputSchema receiptContract() {
  assistant::GuidePlan::OutputField vendor{"vendor", "string", true, "Shop", std::nullopt, std::nullopt,
                                           "must_appear_in_input"};
  assistant::GuidePlan::OutputField total{"total", "number", true, "Paid", std::nullopt, std::nullopt,
                                          "must_appear_in_input"};
  return {"Receipt", "A shop receipt", {vendor, total}};
}

std::string input(int n) {
  return "Shop" + std::to_string(n) + " receipt number " + std::to_string(n * 7) + " total " + std::to_string(n) + ".50";
}
json answer(int n) { return {{"vendor", "Shop" + std::to_string(n)}, {"total", n + 0.5}}; }

// One assistant turn of the stand-in server answering `text`.
json turn(const std::string& text) {
  return json::array({{{"result", {{"turn", {{"id", "u1"}}}}}},
                      {{"notify", "item/completed"},
                       {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}},
                      {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}});
}

// The two turns of one generation pass writing inputs from..to, all answered.
void goodPass(json& turns, int from, int to) {
  json inputs = json::array(), answers = json::array();
  for (int n = from; n <= to; ++n) {
    inputs.push_back(input(n));
    answers.push_back({{"input_index", n - from}, {"answer", answer(n)}});
  }
  turns.push_back(turn(json{{"inputs", inputs}}.dump()));
  turns.push_back(turn(json{{"answers", answers}}.dump()));
}

using apptest::answerNextFilePanel;

// A backend that answers from a list, for generations whose panels are looked at.
struct ListBackend : assistant::AssistantBackend {
  std::vector<std::string> replies;
  size_t next = 0;
  std::string id() const override { return "test:list"; }
  void complete(const assistant::AssistantRequest&,
                assistant::Callback<assistant::AssistantRawResponse> done) override {
    assistant::AssistantRawResponse raw;
    raw.text = next < replies.size() ? replies[next++] : std::string("{}");
    raw.modelReported = "test-model";
    QTimer::singleShot(0, qApp, [raw, done] { done(assistant::Result<assistant::AssistantRawResponse>::success(raw)); });
  }
};

// The replies of one pass writing inputs from..to, every answer right.
std::vector<std::string> goodReplies(int from, int to) {
  json inputs = json::array(), answers = json::array();
  for (int n = from; n <= to; ++n) {
    inputs.push_back(input(n));
    answers.push_back({{"input_index", n - from}, {"answer", answer(n)}});
  }
  return {json{{"inputs", inputs}}.dump(), json{{"answers", answers}}.dump()};
}

class DataExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared Codex link finds the stand-in first in ~/.local/bin.
    home = scratch("home");
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CORVANE_CODEX_HOME", (home / "codex-home").c_str(), 1);
    ::setenv("FAKE_CODEX_SCRIPT", (home / "script.json").c_str(), 1);
    ::setenv("FAKE_CODEX_RECORD", (home / "record.jsonl").c_str(), 1);
    script({});
    // What start-up installs must come from the application itself.
    assistant::host() = assistant::Host{};

    engine::CoreCLI cli(kResources, kResources / "bin" / "corvane", true);
    corvane = std::make_unique<CorvaneApp>(std::make_unique<engine::Engine>(),
                                           std::make_unique<WizardModel>(cli, WizardCommands::coreTool()));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    checks = std::make_unique<apptest::CheckWatch>(wizard());
    wizard().setStarted(true);
    wizard().setStep(Step::data);
    wizard().setDataStepPart(DataStepPart::add);
    apptest::settle();
    ASSERT_NE(step(), nullptr);
    // The preview of the examples is read off the GUI thread.
    ASSERT_TRUE(apptest::waitUntil([&] { return step()->exampleTotal > 0; }));
    apptest::settle();
  }
  void TearDown() override {
    EXPECT_TRUE(apptest::stopCodexChild()) << "the stand-in Codex child did not end";
    checks.reset();
    corvane.reset();
    engine::AppLog::flush();
  }

  void script(const json& turnStarts) {
    auto once = [](json result) { return json::array({json::array({json{{"result", std::move(result)}}})}); };
    json on = json::object();
    on["account/read"] = once({{"account", {{"email", "ana@example.com"}}}});
    on["thread/start"] = once({{"thread", {{"id", "t1"}}}});
    if (!turnStarts.empty()) on["turn/start"] = turnStarts;
    std::ofstream(home / "script.json") << json{{"on", on}}.dump();
  }
  // The requests of `method` the stand-in received, in the order they came.
  // The record grows while it is read: a line still being written (no
  // newline yet) is not taken.
  std::vector<json> received(const std::string& method) const {
    std::ifstream in(home / "record.jsonl", std::ios::binary);
    const std::string record{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<json> out;
    size_t start = 0;
    for (size_t end; (end = record.find('\n', start)) != std::string::npos; start = end + 1) {
      json e = json::parse(record.substr(start, end - start), nullptr, false);
      if (e.is_object() && e.value("method", "") == method) out.push_back(e);
    }
    return out;
  }
  static std::string turnText(const json& turn) {
    const json& input = turn["params"]["input"];
    return input.is_array() && !input.empty() ? input[0].value("text", "") : "";
  }
  // The turns received whose text holds `part`, in the order they came.
  std::vector<json> turnsHolding(const std::string& part) const {
    std::vector<json> out;
    for (const json& t : received("turn/start"))
      if (turnText(t).find(part) != std::string::npos) out.push_back(t);
    return out;
  }
  // Each turn received, by id and the start of its text: what a failure saw.
  std::string turnsSeen() const {
    std::string out;
    for (const json& t : received("turn/start")) {
      std::string head = turnText(t).substr(0, 60);
      std::replace(head.begin(), head.end(), '\n', ' ');
      out += "\n  id " + t.value("id", json()).dump() + ": " + head;
    }
    return out.empty() ? "\n  (no turn)" : out;
  }

  WizardModel& wizard() { return corvane->wizard(); }
  DataStep* step() { return corvane->window().findChild<DataStep*>(); }
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : corvane->window().findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  void click(const QString& name) {
    apptest::settle();
    // A panel that follows the check is rebuilt as the check lands; its new
    // controls show a moment later.
    QAbstractButton* b = nullptr;
    apptest::waitUntil([&] { return (b = find<QAbstractButton>(name)) != nullptr; }, 15000);
    ASSERT_NE(b, nullptr) << name.toStdString() << " is not shown";
    ASSERT_TRUE(b->isEnabled()) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  // Every visible text block and label under `in` (or the window).
  QStringList texts(QWidget* in = nullptr) {
    QWidget* root = in ? in : static_cast<QWidget*>(&corvane->window());
    QStringList out;
    for (auto* t : root->findChildren<TextBlock*>())
      if (t->isVisible()) out << t->text();
    for (auto* l : root->findChildren<QLabel*>())
      if (l->isVisible()) out << (qobject_cast<LabLabel*>(l) ? static_cast<LabLabel*>(l)->sourceText() : l->text());
    return out;
  }
  bool shows(const QString& text, QWidget* in = nullptr) { return texts(in).contains(text); }
  bool showsPart(const QString& part) {
    for (const QString& t : texts())
      if (t.contains(part)) return true;
    return false;
  }
  // Waits for the check that an action since `mark` started.
  bool checkedSince(int mark) {
    const bool landed = checks->landedSince(mark);
    apptest::settle();
    return landed;
  }
  void uploadThroughPanel(const std::string& path, const QString& button) {
    const int mark = checks->ended();
    answerNextFilePanel(path);
    click(button);
    ASSERT_TRUE(checkedSince(mark)) << "no check of " << path << " landed";
  }
  // As the contract editor approves one: its file written, its path taken.
  void approveContract() {
    const fs::path file = engine::Workspace::jobDir("velkor") / "answer.schema.toml";
    engine::ApprovedOutputSchema::write(receiptContract(), file);
    wizard().setOutputSchema(receiptContract());
    wizard().setSchemaPath(file.string());
    wizard().setOutputSchemaApproved(true);
    wizard().setGoalDescription("Read shop receipts into vendor and total.");
    apptest::settle();
  }

  fs::path home;
  apptest::ScopedWorkspace workspace;
  std::unique_ptr<CorvaneApp> corvane;
  std::unique_ptr<apptest::CheckWatch> checks;
};

}  // namespace

TEST_F(DataExamples, TheStartUpInstallsTheAssistantsHost) {
  ASSERT_TRUE(assistant::host().writeChatFile);
  ASSERT_TRUE(assistant::host().log);
  const fs::path file = workspace.root() / "jobs" / "velkor" / "probe.jsonl";
  assistant::host().writeChatFile({{"", "in", "{\"a\":1}"}}, file);
  EXPECT_NE(apptest::readFile(file).find("\"in\""), std::string::npos);
  assistant::appLog("codex", "probe line from the assistant");
  engine::AppLog::flush();
  EXPECT_NE(apptest::readFile(workspace.root() / "app.log").find("probe line from the assistant"), std::string::npos);
}

TEST_F(DataExamples, TheSampleReceiptsAreCheckedLocallyAndReviewedOnlyWhenAsked) {
  ASSERT_NE(step()->review, nullptr);
  const std::string receipts = wizard().cli().defaultDataset();
  EXPECT_TRUE(shows("Upload a .jsonl or .json file containing paired examples."));
  EXPECT_NE(find("panel.Already have examples?"), nullptr);

  // Cancelling the panel changes nothing.
  answerNextFilePanel("");
  click("Choose dataset");
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::starter);

  // The sample file is the dataset path already: choosing it must still check it.
  uploadThroughPanel(receipts, "Choose dataset");
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::uploaded);
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("");
  EXPECT_TRUE(wizard().validation()->passes());
  EXPECT_NE(find("panel.Your dataset"), nullptr);
  EXPECT_TRUE(shows("train-receipts-v2.jsonl"));
  EXPECT_TRUE(shows("Ready to use"));
  EXPECT_TRUE(shows("ONE PAIR FROM THIS FILE"));
  EXPECT_TRUE(shows("All " + QString::number(wizard().validation()->valid) + " examples look good"));
  EXPECT_TRUE(shows("yes \u2014 safe to train"));
  EXPECT_TRUE(shows("Your uploaded dataset passed local validation."));
  EXPECT_FALSE(wizard().baselineInput().empty());
  EXPECT_EQ(corvane->engine().baselineInput(), wizard().baselineInput());
  EXPECT_EQ(wizard().suggestedBaselineInput(), wizard().baselineInput());
  EXPECT_NE(find("panel.Examples to test against"), nullptr);

  // The check is over and nothing has left this computer.
  json verdict = {{"verdict", "fix_first"},
                  {"rows_seen", 20},
                  {"issues", json::array({{{"code", "low_diversity"},
                                           {"severity", "high"},
                                           {"evidence", "Most receipts come from the same few shops."},
                                           {"fix", "Add receipts from other shops and countries."}}})}};
  script(json::array({turn(verdict.dump())}));
  QTest::qWait(300);
  EXPECT_TRUE(received("turn/start").empty());
  EXPECT_FALSE(step()->review->isRunning());

  // Re-checking the file sends nothing either.
  const int beforeRecheck = checks->ended();
  click("validation.recheck");
  ASSERT_TRUE(checkedSince(beforeRecheck));
  QTest::qWait(200);
  EXPECT_TRUE(received("turn/start").empty());

  click("Read my examples");
  ASSERT_TRUE(apptest::waitUntil([&] { return !received("turn/start").empty(); }, 20000));
  const std::string sent = received("turn/start").front().dump();
  EXPECT_NE(sent.find("SBB CFF FFS"), std::string::npos) << "the file's rows go out on request";
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->review->isRunning(); }, 20000));
  apptest::settle();
  EXPECT_EQ(step()->review->blocks(), std::optional<bool>(true));
  EXPECT_NE(find("uploaded.reviewAdvice"), nullptr);
  // Advice, never a gate.
  click("uploaded.continueToTraining");
  EXPECT_EQ(wizard().step(), Step::train);
}

TEST_F(DataExamples, ANoteBeingTypedOnTheVerdictOutlivesARecheck) {
  script(json::array({turn(json{{"verdict", "train"}, {"rows_seen", 20}, {"issues", json::array()}}.dump())}));
  uploadThroughPanel(wizard().cli().defaultDataset(), "Choose dataset");
  click("Read my examples");
  ASSERT_TRUE(apptest::waitUntil(
      [&] { return step()->review->state().phase == assistant::DataReview::State::Phase::done; }, 20000));
  apptest::settle();
  click("No");
  auto* note = find<QPlainTextEdit>("review.note");
  ASSERT_NE(note, nullptr);
  note->setFocus();
  QTest::keyClicks(note, "Half of these are");

  // The check runs again (the file was edited outside, say): the status and
  // its card are built anew, the note with them.
  const int beforeRecheck = checks->ended();
  click("validation.recheck");
  ASSERT_TRUE(checkedSince(beforeRecheck));
  note = find<QPlainTextEdit>("review.note");
  ASSERT_NE(note, nullptr) << "the note editor is open again";
  EXPECT_EQ(note->toPlainText(), "Half of these are");
  note->setPlainText("Half of these are from one shop.");
  click("Save");
  EXPECT_TRUE(step()->review->feedbackGiven());
  EXPECT_EQ(find("review.note"), nullptr);
}

TEST_F(DataExamples, AFileWithBadRowsNamesTheirLinesAndGoingBackRestoresTheStarter) {
  const fs::path bad = scratch("files") / "bad-rows.jsonl";
  {
    std::ifstream in(wizard().cli().defaultDataset());
    std::ofstream out(bad);
    std::string line;
    std::string first;
    for (int i = 0; i < 3 && std::getline(in, line); ++i) {
      if (first.empty()) first = line;
      out << line << "\n";
    }
    out << "{not json\n";
    // Under the same system turn as the rest: rows that disagree on one are not ready.
    nlohmann::json noAnswer = nlohmann::json::parse(first);
    noAnswer["messages"] = {noAnswer["messages"][0], {{"role", "user"}, {"content", "Coop 12.00"}}};
    out << noAnswer.dump() << "\n";
  }
  // Without a contract of the user's, one is built from the answers of the
  // rows that read, and the file is checked against it with its broken
  // lines named.
  uploadThroughPanel(bad.string(), "Choose dataset");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  EXPECT_EQ(wizard().validation()->valid, 3);
  EXPECT_EQ(find<QLabel>("errorBox.message"), nullptr);
  auto* named = find<TextBlock>("validation.warning");
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(named->text().contains("line 4 is not valid JSON")) << named->text().toStdString();
  EXPECT_TRUE(named->text().contains("line 5 has no assistant turn"));

  // Checked against the receipt contract the user confirmed, the file passes
  // with its bad lines named.
  const int beforeApproval = checks->ended();
  wizard().setOutputSchemaApproved(true);
  ASSERT_TRUE(checkedSince(beforeApproval)) << "no check against the confirmed answer";
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  const auto& v = *wizard().validation();
  EXPECT_EQ(v.total, 5);
  EXPECT_EQ(v.valid, 3);
  EXPECT_TRUE(shows("Ready to use")) << "passed with its bad lines named";
  auto* warning = find<TextBlock>("validation.warning");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->text().contains("line 4 is not valid JSON")) << warning->text().toStdString();
  EXPECT_TRUE(warning->text().contains("line 5 has no assistant turn"));
  EXPECT_TRUE(shows("Checked against the answer you confirmed."));
  auto* details = find<DisclosureRow>("validation.detailsRow");
  ASSERT_NE(details, nullptr);
  QTest::mouseClick(details->header(), Qt::LeftButton);
  apptest::settle();
  EXPECT_TRUE(shows("not JSON: 1  no assistant turn: 1"));
  EXPECT_TRUE(shows("assistant:3  system:4  user:4"));
  EXPECT_TRUE(step()->showDetails);

  // Answers that break the contract: the report does not pass, and shows no way on.
  const fs::path wrong = scratch("files") / "wrong-answers.jsonl";
  {
    std::ofstream out(wrong);
    for (int n = 1; n <= 7; ++n)
      out << apptest::chatRow(input(n), n % 2 ? answer(n).dump() : json{{"vendor", n}}.dump()) << "\n";
  }
  // Checked against the shipped receipt contract, confirmed by the user.
  approveContract();
  uploadThroughPanel(wrong.string(), "Choose another file");
  ASSERT_TRUE(wizard().validation());
  ASSERT_TRUE(wizard().validation()->schema);
  EXPECT_FALSE(wizard().validation()->schema->conforms);
  EXPECT_TRUE(shows("Checked against the answer you confirmed."));
  EXPECT_TRUE(shows("Some examples need attention"));
  EXPECT_TRUE(shows("no \u2014 needs attention"));
  EXPECT_NE(find("validation.problems"), nullptr);
  EXPECT_EQ(find("uploaded.continueToTraining"), nullptr);
  EXPECT_EQ(find("Read my examples"), nullptr);
  EXPECT_FALSE(shows("Ready to use"));

  click("Generate examples instead");
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::starter);
  EXPECT_EQ(wizard().datasetPath(), (kResources / "examples" / "train-receipts-v2.jsonl").string());
  EXPECT_FALSE(wizard().validation());
  apptest::settle();
  EXPECT_NE(find("data.orCreate"), nullptr);
  EXPECT_TRUE(shows("Upload a .jsonl or .json file containing paired examples."));
}

// Item 3: the file edited in place while the check of its old contents is
// shown. Once the user comes back to the step, or to the window, the old
// check is not shown as current: the screen says the file changed and reads
// it again (the check runs off the GUI thread), then shows what it holds now.
TEST_F(DataExamples, AFileEditedInPlaceIsReadAgainWhenTheUserComesBack) {
  const fs::path file = scratch("files") / "my-people.jsonl";
  auto rows = [&](int n) {
    std::ofstream out(file, std::ios::trunc);
    for (int i = 1; i <= n; ++i) out << apptest::chatRow(input(i), answer(i).dump()) << "\n";
  };
  rows(12);
  uploadThroughPanel(file.string(), "Choose dataset");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  EXPECT_TRUE(shows("All 12 examples look good"));
  EXPECT_FALSE(showsPart("changed since"));

  struct Return {
    const char* how;
    int rows;
    std::function<void()> leave, comeBack;
  };
  QWidget other;
  const Return returns[] = {
      {"by the rail", 7, [&] { wizard().setStep(Step::train); }, [&] { wizard().setStep(Step::data); }},
      {"to the window", 9,
       [&] {
         other.show();
         other.activateWindow();
         ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
       },
       [&] {
         corvane->window().activateWindow();
         ASSERT_TRUE(QTest::qWaitForWindowActive(&corvane->window()));
       }},
  };
  for (const Return& r : returns) {
    SCOPED_TRACE(r.how);
    // Edited while another step shows, or in another window.
    r.leave();
    if (HasFatalFailure()) return;
    apptest::settle();
    rows(r.rows);
    const int mark = checks->ended();
    r.comeBack();
    if (HasFatalFailure()) return;
    // The step's panels are built from the event loop.
    apptest::waitUntil([&] { return showsPart("examples look good") || showsPart("changed since"); }, 5000);
    EXPECT_FALSE(shows("All 12 examples look good")) << "the check of the old contents is shown as current";
    // Read off the GUI thread: while it is read, the screen says why.
    if (wizard().validating())
      EXPECT_TRUE(showsPart("my-people.jsonl changed since it was checked")) << texts().join(" | ").toStdString();
    ASSERT_TRUE(checkedSince(mark)) << "the changed file was not read again";
    ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
    EXPECT_EQ(wizard().validation()->valid, r.rows);
    EXPECT_TRUE(shows("All " + QString::number(r.rows) + " examples look good"));
    EXPECT_TRUE(shows("my-people.jsonl changed since its last check, so it was read again."))
        << texts().join(" | ").toStdString();
  }
  // Checked again by hand with nothing changed: no change to speak of.
  const int mark = checks->ended();
  click("validation.recheck");
  ASSERT_TRUE(checkedSince(mark));
  EXPECT_TRUE(shows("All 9 examples look good"));
  EXPECT_FALSE(showsPart("changed since"));
}

TEST_F(DataExamples, TerminalEscapesInTheFileNeverReachTheScreen) {
  // A colour escape, a bell and a window-title command in an input and an
  // answer of the file.
  const fs::path file = scratch("files") / "escapes.jsonl";
  {
    std::ofstream out(file);
    out << apptest::chatRow("\x1b[31mShop1\x07 receipt\x1b]0;owned\x07 total 1.50",
                            "{\"vendor\": \"Shop1\x1b[0m\", \"total\": 1.5}")
        << "\n";
    for (int n = 2; n <= 4; ++n) out << apptest::chatRow(input(n), answer(n).dump()) << "\n";
  }
  uploadThroughPanel(file.string(), "Choose dataset");
  auto* card = find<ExamplePairCard>("examplePair");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->inputText()->text().toStdString(), "Shop1 receipt total 1.50");
  EXPECT_EQ(card->inputText()->accessibleName(), card->inputText()->text());
  for (QWidget* w : {static_cast<QWidget*>(card->inputText()), static_cast<QWidget*>(card->answerText())}) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(face, nullptr);
    const QString heard = face->text(QAccessible::Name) + face->text(QAccessible::Value) +
                          (qobject_cast<QLabel*>(w) ? static_cast<QLabel*>(w)->text() : QString());
    for (QChar c : heard)
      EXPECT_FALSE(c.unicode() < 0x20 && c != QLatin1Char('\n')) << "control character " << int(c.unicode()) << " in "
                                                                  << heard.toStdString();
    EXPECT_FALSE(heard.contains("owned")) << heard.toStdString();
  }
}

TEST_F(DataExamples, AnEmptyFileIsSaidToBeEmpty) {
  const fs::path file = scratch("files") / "empty.jsonl";
  std::ofstream(file).flush();
  uploadThroughPanel(file.string(), "Choose dataset");
  apptest::settle();
  EXPECT_TRUE(showsPart("empty")) << texts().join(" | ").toStdString();
  EXPECT_FALSE(shows("a messy input + the answer"));
  EXPECT_FALSE(shows("Some examples need attention"));
}

// Files of a user's own, uploaded with no contract written: the contract
// built from one holds what its answers share, so a file of one shape passes
// (a list field and an object field among them), only the answers that
// differ are named, and a file that is not a row a line is told what the
// check reads.
TEST_F(DataExamples, AFileOfTheUsersOwnIsCheckedAgainstWhatItsAnswersShare) {
  auto writeRows = [&](const std::string& name, int rows, const std::function<json(int)>& answerOf) {
    const fs::path file = scratch("files") / name;
    std::ofstream out(file);
    for (int n = 1; n <= rows; ++n) out << apptest::chatRow("order " + std::to_string(n), answerOf(n).dump());
    return file;
  };
  auto order = [](int n) {
    return json{{"customer", "Ana " + std::to_string(n)}, {"order_date", "2025-11-08"}, {"quantity", 2},
                {"unit_price", 4.5}, {"gift", n % 2 == 0}, {"items", {"notebook"}}, {"ship_to", {{"city", "Porto"}}}};
  };
  const fs::path orders = writeRows("orders.jsonl", 60, order);
  uploadThroughPanel(orders.string(), "Choose dataset");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  EXPECT_TRUE(wizard().validation()->passes()) << wizard().validation()->toJson().dump(2);
  EXPECT_TRUE(shows("Your uploaded dataset passed local validation.")) << texts().join(" | ").toStdString();
  EXPECT_TRUE(shows("Nobody wrote a contract for this file, so this is checked against one built from the answers in it."));

  const fs::path tickets = writeRows("tickets.jsonl", 100, [](int n) {
    json t{{"label", "billing"}, {"urgent", false}, {"summary", "Charged twice"}};
    if (n == 7) t["confidence"] = 0.9;
    if (n == 40) t["urgent"] = "yes";
    if (n == 81) t.erase("summary");
    return t;
  });
  uploadThroughPanel(tickets.string(), "Choose another file");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  ASSERT_TRUE(wizard().validation()->schema);
  const auto& schema = *wizard().validation()->schema;
  EXPECT_EQ(schema.summary, "3 of 100 answers do not fit the TaskOutput contract (3 fields).");
  ASSERT_EQ(schema.problems.size(), 3u) << wizard().validation()->toJson().dump(2);
  EXPECT_TRUE(QString::fromStdString(schema.problems[0]).startsWith("line 7: unexpected field \"confidence\""));
  EXPECT_TRUE(QString::fromStdString(schema.problems[1]).startsWith("line 40: field \"urgent\" should be"));
  EXPECT_EQ(schema.problems[2], "line 81: missing field \"summary\"");
  EXPECT_NE(find("validation.problems"), nullptr);

  // Three sentences among fifty records: the file's answers are records, as
  // most of them are, and the three are the ones named.
  const fs::path intents = scratch("files") / "intents.jsonl";
  {
    std::ofstream out(intents);
    for (int n = 1; n <= 50; ++n)
      out << apptest::chatRow("request " + std::to_string(n),
                              n == 7 || n == 23 || n == 41
                                  ? std::string("Sure, I can help with that.")
                                  : json{{"intent", "book"}, {"city", "Oslo"}, {"urgent", n % 3 == 0}}.dump());
  }
  uploadThroughPanel(intents.string(), "Choose another file");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  ASSERT_TRUE(wizard().validation()->schema) << wizard().validation()->toJson().dump(2);
  EXPECT_FALSE(wizard().validation()->passes());
  EXPECT_EQ(wizard().validation()->schema->summary, "3 of 50 answers do not fit the TaskOutput contract (3 fields).");
  EXPECT_EQ(wizard().validation()->schema->problems,
            (std::vector<std::string>{"line 7: the answer is not JSON", "line 23: the answer is not JSON",
                                      "line 41: the answer is not JSON"}));
  EXPECT_TRUE(shows("Nobody wrote a contract for this file, so this is checked against one built from the answers in it."));
  EXPECT_FALSE(shows("These answers are not records, so there is no contract to check them against."));

  json list = json::array();
  for (int n = 1; n <= 50; ++n) list.push_back(json::parse(apptest::chatRow("order " + std::to_string(n), order(n).dump())));
  const fs::path array = scratch("files") / "orders.json";
  std::ofstream(array) << list.dump(2) << "\n";
  uploadThroughPanel(array.string(), "Choose another file");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  auto* warning = find<TextBlock>("validation.warning");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->text().startsWith("This file is one JSON document holding 50 rows, and the check reads one "
                                         "example per line"))
      << warning->text().toStdString();
  EXPECT_FALSE(warning->text().contains("line 1")) << warning->text().toStdString();
  EXPECT_FALSE(shows("These answers are not records, so there is no contract to check them against."));

  // Answers meant as records that are not JSON: the file opened, and the
  // line of the first such answer is named with what is wrong.
  const fs::path unquoted = scratch("files") / "unquoted.jsonl";
  {
    std::ofstream out(unquoted);
    for (int n = 1; n <= 3; ++n) out << apptest::chatRow("order " + std::to_string(n), "{vendor: \"X\", total: 1");
  }
  uploadThroughPanel(unquoted.string(), "Choose another file");
  ASSERT_TRUE(wizard().validateError());
  EXPECT_NE(wizard().validateError()->find("line 1: the answer is not valid JSON"), std::string::npos)
      << *wizard().validateError();
  EXPECT_EQ(wizard().validateError()->find("correct format"), std::string::npos) << *wizard().validateError();

  // Answers written as lists of parts are named for their content, and not
  // called prose.
  const fs::path parts = scratch("files") / "parts.jsonl";
  std::ofstream(parts) << R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"{}"}]}]})"
                       << "\n";
  uploadThroughPanel(parts.string(), "Choose another file");
  ASSERT_TRUE(wizard().validation()) << wizard().validateError().value_or("(no error)");
  warning = find<TextBlock>("validation.warning");
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->text().contains("message 2 has a list of parts as its \"content\"; a message's content must be "
                                       "text"))
      << warning->text().toStdString();
  EXPECT_FALSE(shows("These answers are not records, so there is no contract to check them against."));
  EXPECT_TRUE(shows("No row of this file could be read, so there are no answers to check against a contract."));
}

TEST_F(DataExamples, TheHeldOutFileIsNeverTheTrainingFile) {
  uploadThroughPanel(wizard().cli().defaultDataset(), "Choose dataset");
  EXPECT_TRUE(shows("Held back automatically"));
  const char* keptAside = "We keep 20% of your examples aside and never train on them, so step 5 can score your model "
                          "on work it hasn't seen.";
  EXPECT_TRUE(shows(keptAside));
  EXPECT_EQ(find("Back to automatic"), nullptr);

  // The same file by another spelling of its path.
  const fs::path training = wizard().datasetPath();
  const std::string spelled = (training.parent_path() / "." / training.filename()).string();
  answerNextFilePanel(spelled);
  click("Use my own file");
  EXPECT_EQ(wizard().evalPath(), "");
  EXPECT_NE(find("errorBox.heldOut.choose"), nullptr);

  const std::string eval = (kResources / "examples" / "eval-receipts.jsonl").string();
  answerNextFilePanel(eval);
  click("Use my own file");
  EXPECT_EQ(wizard().evalPath(), eval);
  ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().readingHeldOut(); })) << "the held-out file is still read";
  apptest::settle();
  EXPECT_EQ(find("errorBox.heldOut.choose"), nullptr);
  EXPECT_TRUE(shows("eval-receipts.jsonl"));
  EXPECT_TRUE(shows("Your own test set. Nothing in it should appear in your training examples."));
  EXPECT_FALSE(shows(keptAside)) << "with a test file of its own a run holds nothing back";
  click("Back to automatic");
  EXPECT_EQ(wizard().evalPath(), "");
  EXPECT_TRUE(shows("Held back automatically"));
  EXPECT_TRUE(shows(keptAside));
}

// A held-out file of no row a run keeps is said to be one, with what the run
// does instead; a file with such a row says how many of its rows will be
// scored, counted as the Score step counts them: flat evaluation rows among
// them. The file is read off the GUI thread, and the card says so meanwhile.
// A held-out file of another kind is told what it is on the Data step, as a
// training file is: UTF-16 text, a compressed file, another tool's rows.
TEST_F(DataExamples, AHeldOutFileOfAnotherKindIsToldWhatItIs) {
  uploadThroughPanel(wizard().cli().defaultDataset(), "Choose dataset");
  std::string rows;
  for (int i = 0; i < 5; ++i) rows += apptest::chatRow("q" + std::to_string(i), "{}") + "\n";
  std::string utf16 = "\xff\xfe";
  for (char c : rows) {
    utf16 += c;
    utf16 += '\0';
  }
  const std::string tail =
      " The run trains on all your examples and holds none back, so there will be nothing to score it on.";
  const struct {
    const char* name;
    std::string bytes;
    QString says;
  } cases[] = {
      {"utf16le_bom.jsonl", utf16,
       QString::fromStdString("No row of utf16le_bom.jsonl can be used. This file is UTF-16 text: save it as UTF-8." + tail)},
      {"held.jsonl.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x03\xff", 10),
       QString::fromStdString("No row of held.jsonl.gz can be used. This file is compressed (gzip): unpack it first." + tail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch("held-out") / c.name;
    std::ofstream(file, std::ios::binary) << c.bytes;
    answerNextFilePanel(file.string());
    click("Use my own file");
    ASSERT_EQ(wizard().evalPath(), file.string());
    ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().readingHeldOut(); })) << "the held-out file is still read";
    apptest::settle();
    EXPECT_TRUE(shows(c.says)) << c.says.toStdString();
  }
}

TEST_F(DataExamples, AHeldOutFileOfNoUsableRowSaysWhatTheRunDoes) {
  uploadThroughPanel(wizard().cli().defaultDataset(), "Choose dataset");
  const char* parts =
      R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"{}"}]}]})";
  std::string flat;
  for (int i = 0; i < 20; ++i)
    flat += R"({"text":"Book a table in Oslo )" + std::to_string(i) +
            R"(","expected":{"intent":"book","city":"Oslo"},"category":"booking"})" "\n";
  const struct {
    const char* name;
    std::string rows;
    bool unusable;
    QString count;
  } cases[] = {
      {"parts.jsonl", std::string(parts) + "\n" + parts + "\n", true, {}},
      {"broken.jsonl", "{\"messages\": [\n", true, {}},
      {"mixed.jsonl", std::string(parts) + "\n" + apptest::chatRow("q", "{}") + "\n", false,
       "1 of 2 rows of mixed.jsonl will be scored; the other one does not hold an input and an answer that can be "
       "scored."},
      {"flat.jsonl", flat, false, "20 rows of flat.jsonl will be scored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch("held-out") / c.name;
    std::ofstream(file) << c.rows;
    answerNextFilePanel(file.string());
    click("Use my own file");
    ASSERT_EQ(wizard().evalPath(), file.string());
    ASSERT_TRUE(apptest::waitUntil([&] { return !wizard().readingHeldOut(); })) << "the held-out file is still read";
    apptest::settle();
    EXPECT_EQ(shows(QString("No row of ") + c.name +
                    " can be used: none holds an input and an answer written as text. The run trains on all your "
                    "examples and holds none back, so there will be nothing to score it on."),
              c.unusable);
    if (!c.count.isEmpty()) EXPECT_TRUE(shows(c.count));
  }
  click("Back to automatic");
  EXPECT_FALSE(showsPart("can be used: none holds an input"));
  EXPECT_FALSE(showsPart("will be scored"));
}

TEST_F(DataExamples, SeedExamplesAreEditedAcceptedAndGrownIntoTheFullSet) {
  json turns = json::array();
  goodPass(turns, 1, 20);   // the seed set
  goodPass(turns, 21, 40);  // the full set, two passes
  goodPass(turns, 41, 60);
  script(turns);
  EXPECT_FALSE(find<QAbstractButton>("Generate 20 examples")->isEnabled()) << "no approved contract yet";
  approveContract();
  EXPECT_TRUE(shows("Read shop receipts into vendor and total."));
  EXPECT_TRUE(shows("ANSWER"));

  click("Generate 20 examples");
  EXPECT_TRUE(shows("Creating 20 examples\u2026"));
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->generator->isRunning(); }, 60000));
  apptest::settle();
  ASSERT_EQ(step()->generator->state().kind, assistant::ExampleGenerationModel::State::Kind::ready)
      << step()->generator->state().message;
  EXPECT_NE(find("panel.Your first 20 examples"), nullptr);
  EXPECT_TRUE(shows("Add a standing instruction") || find("addInstruction"));

  // Edit the first input in place: the card (and its focus) stays.
  auto* first = find<QPlainTextEdit>("example.1.input");
  ASSERT_NE(first, nullptr);
  first->setFocus();
  first->setPlainText(QString::fromStdString(input(1) + " paid by card"));
  apptest::settle();
  EXPECT_EQ(find<QPlainTextEdit>("example.1.input"), first);
  EXPECT_EQ(step()->generator->batch()->examples.front().input, input(1) + " paid by card");

  // Remove the second: the rest are renumbered.
  click("example.2.remove");
  EXPECT_NE(find("panel.Your first 19 examples"), nullptr);
  EXPECT_EQ(find<QPlainTextEdit>("example.2.input")->toPlainText().toStdString(), input(3));
  EXPECT_EQ(find("example.20.input"), nullptr);

  // An answer that is no longer a JSON object is refused beside the button.
  auto* answerEditor = find<QPlainTextEdit>("example.3.answer");
  const QString kept = answerEditor->toPlainText();
  answerEditor->setPlainText("vendor: Shop4");
  click("Use these examples");
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::starter);
  ASSERT_TRUE(step()->inferError());
  EXPECT_NE(find("errorBox.seed.accept"), nullptr);
  find<QPlainTextEdit>("example.3.answer")->setPlainText(kept);

  const int beforeSeed = checks->ended();
  click("Use these examples");
  EXPECT_EQ(find("errorBox.seed.accept"), nullptr);
  const fs::path seedFile = workspace.root() / "jobs" / "velkor" / "generated-seed.jsonl";
  EXPECT_EQ(wizard().datasetPath(), seedFile.string());
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::generatedSeed);
  EXPECT_EQ(wizard().dataStepPart(), DataStepPart::check);
  EXPECT_EQ(wizard().baselineInput(), input(1) + " paid by card");
  EXPECT_EQ(corvane->engine().baselineInput(), input(1) + " paid by card");
  const std::string written = apptest::readFile(seedFile);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 19);
  EXPECT_NE(written.find("paid by card"), std::string::npos);
  EXPECT_EQ(written.find(input(2) + "\""), std::string::npos);
  ASSERT_TRUE(checkedSince(beforeSeed)) << "no check of the seed examples";
  EXPECT_TRUE(shows("All 19 examples look good"));
  EXPECT_FALSE(wizard().dataReadyForTraining());

  // The full set: 40 examples, the stepper stopping at its lower end.
  EXPECT_TRUE(shows("Held back automatically"));
  auto* stepper = find<PMStepper>("fullSet.count");
  ASSERT_NE(stepper, nullptr);
  EXPECT_EQ(stepper->minusButton()->accessibleName(), "Fewer examples");
  EXPECT_EQ(stepper->plusButton()->accessibleName(), "More examples");
  for (int i = 0; i < 4; ++i) QTest::mouseClick(stepper->minusButton(), Qt::LeftButton);
  EXPECT_EQ(step()->fullExampleCount, 40);
  click("Generate 40 examples");
  EXPECT_TRUE(shows("Creating the full training set\u2026"));
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->fullGenerator->isRunning(); }, 60000));
  apptest::settle();
  ASSERT_NE(find("panel.Full set ready"), nullptr) << step()->fullGenerator->state().message;
  EXPECT_TRUE(shows("Receipt"));
  // The seed inputs, as edited, were not to be repeated.
  // Each request went once, and every pass of the full set was told to
  // avoid the seed inputs, as edited.
  ASSERT_EQ(received("turn/start").size(), 6u) << turnsSeen();
  const auto fullSetInputs = turnsHolding("Inputs that already exist.");
  ASSERT_EQ(fullSetInputs.size(), 2u) << turnsSeen();
  for (const json& t : fullSetInputs) EXPECT_NE(turnText(t).find("paid by card"), std::string::npos) << turnsSeen();

  const int beforeFull = checks->ended();
  click("Use the full dataset");
  EXPECT_EQ(wizard().datasetPath(), (workspace.root() / "jobs" / "velkor" / "generated-training.jsonl").string());
  EXPECT_EQ(wizard().datasetOrigin(), DatasetOrigin::generatedFull);
  // Not on, nor called ready, while the accepted file is still being checked
  // (the screen follows the file's preview, read off the GUI thread).
  apptest::waitUntil(
      [&] { return find<QAbstractButton>("generated.continueToTraining") != nullptr || !wizard().validating(); });
  if (wizard().validating()) {
    EXPECT_FALSE(find<QAbstractButton>("generated.continueToTraining")->isEnabled());
    EXPECT_NE(find("panel.Checking the full set"), nullptr);
    EXPECT_EQ(find("panel.Ready for training"), nullptr);
  }
  ASSERT_TRUE(checkedSince(beforeFull)) << "no check of the full set";
  ASSERT_TRUE(wizard().dataReadyForTraining());
  EXPECT_TRUE(shows("The full dataset matches the answer format and passed Corvane's checks."));
  click("generated.continueToTraining");
  EXPECT_EQ(wizard().step(), Step::train);
}

TEST_F(DataExamples, TheSeedSetIsReviewedOnRequestBeforeTheFullSetIsMade) {
  json turns = json::array();
  goodPass(turns, 1, 20);
  turns.push_back(turn(json{{"ok", false},
                            {"checked", 20},
                            {"problems", json::array({{{"row", 2}, {"issue", "The total is not on the receipt."}}})}}
                           .dump()));
  script(turns);
  approveContract();
  click("Generate 20 examples");
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->generator->isRunning(); }, 60000));
  apptest::settle();
  // The text promises no review that nobody asked for.
  EXPECT_TRUE(shows("Next, Corvane checks that they load. You can then ask the independent reviewer to read them "
                    "before you create the full set."));
  const int beforeSeed = checks->ended();
  click("Use these examples");
  ASSERT_TRUE(checkedSince(beforeSeed)) << "no check of the seed examples";
  ASSERT_EQ(wizard().datasetOrigin(), DatasetOrigin::generatedSeed);

  // The reviewer is offered, for the seed set's own question; nothing has
  // left this computer yet.
  QWidget* card = find("review.seed");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(shows("The checks above tell you the file loads. This reads each example and tells you whether the "
                    "answer is actually right for the input it is paired with.",
                    card));
  QTest::qWait(200);
  EXPECT_EQ(received("turn/start").size(), 2u);

  click("Read my examples");
  auto reviews = [&] { return turnsHolding("Judge these rows."); };
  ASSERT_TRUE(apptest::waitUntil([&] { return !reviews().empty(); }, 20000)) << "no review was sent:" << turnsSeen();
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->review->isRunning(); }, 20000));
  apptest::settle();
  // The review went once, after both turns of the generation.
  const auto turnsSent = received("turn/start");
  ASSERT_EQ(turnsSent.size(), 3u) << turnsSeen();
  ASSERT_EQ(reviews().size(), 1u) << turnsSeen();
  EXPECT_EQ(turnsSent.back(), reviews().front()) << "the review overtook the generation:" << turnsSeen();
  EXPECT_NE(turnText(reviews().front()).find(input(1)), std::string::npos) << "the seed rows go out on request";
  EXPECT_EQ(step()->review->kind(), assistant::DataReview::Kind::seed);
  EXPECT_NE(find("review.validity"), nullptr);
  EXPECT_TRUE(shows("Some examples need fixing"));
  EXPECT_TRUE(shows("The total is not on the receipt."));
  // Advice, never a gate: the full set can still be made.
  EXPECT_NE(find("Generate 100 examples"), nullptr);
}

TEST_F(DataExamples, AnAcceptedFullSetThatFailsItsCheckIsGeneratedAgainFromThere) {
  json turns = json::array();
  goodPass(turns, 21, 40);
  goodPass(turns, 41, 60);
  script(turns);
  approveContract();
  // An accepted full set whose answers break the contract.
  const fs::path accepted = workspace.root() / "jobs" / "velkor" / "generated-training.jsonl";
  {
    std::ofstream out(accepted);
    for (int n = 1; n <= 7; ++n) out << apptest::chatRow(input(n), json{{"vendor", n}}.dump()) << "\n";
  }
  const int beforeAccepted = checks->ended();
  wizard().setDatasetPath(accepted.string());
  wizard().setDatasetOrigin(DatasetOrigin::generatedFull);
  wizard().setGeneratedDatasetApproved(true);
  wizard().setFinalDatasetReviewed(true);
  wizard().setDataStepPart(DataStepPart::check);
  ASSERT_TRUE(checkedSince(beforeAccepted)) << "no check of the accepted full set";
  ASSERT_FALSE(wizard().dataReadyForTraining());
  EXPECT_TRUE(shows("The full dataset has not passed Corvane's checks. Read the report above, then generate the "
                    "examples again."));
  // Its headings say so too: nothing reads as ready or approved.
  EXPECT_NE(find("panel.Not ready for training"), nullptr);
  EXPECT_EQ(find("panel.Ready for training"), nullptr);
  EXPECT_TRUE(shows("Your examples need another pass"));
  EXPECT_FALSE(shows("Your examples are approved"));
  EXPECT_FALSE(find<QAbstractButton>("generated.continueToTraining")->isEnabled());

  step()->fullExampleCount = 40;
  click("generated.generateAgain");
  EXPECT_FALSE(wizard().generatedDatasetApproved());
  EXPECT_FALSE(wizard().finalDatasetReviewed());
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->fullGenerator->isRunning(); }, 60000));
  apptest::settle();
  ASSERT_NE(find("panel.Full set ready"), nullptr) << step()->fullGenerator->state().message;
  const int beforeFull = checks->ended();
  click("Use the full dataset");
  ASSERT_TRUE(checkedSince(beforeFull)) << "no check of the full set made again";
  ASSERT_TRUE(wizard().dataReadyForTraining());
  EXPECT_EQ(find("generated.generateAgain"), nullptr);
  EXPECT_NE(find("panel.Ready for training"), nullptr);
  EXPECT_TRUE(shows("Your examples are approved"));
  click("generated.continueToTraining");
  EXPECT_EQ(wizard().step(), Step::train);
}

TEST_F(DataExamples, AGenerationThatKeepsFailingShowsWhatTheChecksRejected) {
  // Seven rows a pass whose answers name a shop the input never mentions.
  json turns = json::array();
  for (int pass = 0; pass < 2; ++pass) {
    json inputs = json::array(), answers = json::array();
    for (int i = 0; i < 7; ++i) {
      inputs.push_back(input(pass * 10 + i + 1));
      answers.push_back({{"input_index", i}, {"answer", {{"vendor", "Nowhere"}, {"total", pass * 10 + i + 1.5}}}});
    }
    turns.push_back(turn(json{{"inputs", inputs}}.dump()));
    turns.push_back(turn(json{{"answers", answers}}.dump()));
  }
  script(turns);
  approveContract();
  click("Generate 20 examples");
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->generator->isRunning(); }, 60000));
  apptest::settle();
  ASSERT_NE(find("panel.Couldn\u2019t create the examples"), nullptr) << step()->generator->state().message;
  auto* message = find<TextBlock>("generation.failureMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->text().startsWith("Codex kept producing rows that failed Corvane's checks (14 dropped)."))
      << message->text().toStdString();
  QWidget* rejected = find("generation.rejected");
  ASSERT_NE(rejected, nullptr);
  int bullets = 0;
  for (const QString& t : texts(rejected)) bullets += t.startsWith(QStringLiteral("\u2022 "));
  EXPECT_EQ(bullets, 5);
  EXPECT_TRUE(shows("\u2026and 9 more", rejected));

  click("Change the answer");
  EXPECT_EQ(wizard().dataStepPart(), DataStepPart::understand);
  wizard().setDataStepPart(DataStepPart::add);
  apptest::settle();
  EXPECT_NE(find("generation.retry"), nullptr) << "the failure stays until Try again";
}

TEST(GenerationNotes, CountsReasonsAndThinFields) {
  // The notes read only the model's published lists, filled by a run over a
  // backend that answers from a list.
  assistant::host().resources = kResources;
  struct Case {
    int bad;            // rows whose vendor is not in the input
    bool emptyNote;     // every good row leaves `note` empty
    int bulletLines;
    QString more;
    QString thinHeading;
  };
  const std::vector<Case> cases = {
      {1, false, 1, {}, {}},
      {5, false, 5, {}, {}},
      {6, true, 5, QStringLiteral("\u2026and 1 more"), QStringLiteral("One field came back empty in almost every example.")},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<ListBackend>();
    json inputs = json::array(), answers = json::array();
    const int good = 3;
    // Rows past the number wanted are not looked at: the bad ones come first.
    for (int i = 0; i < good + c.bad; ++i) {
      inputs.push_back(input(i + 1));
      const bool bad = i < c.bad;
      json a = bad ? json{{"vendor", "Nowhere"}, {"total", i + 1.5}} : answer(i + 1);
      a["note"] = c.emptyNote ? "" : "paid at the till";
      answers.push_back({{"input_index", i}, {"answer", a}});
    }
    backend->replies = {json{{"inputs", inputs}}.dump(), json{{"answers", answers}}.dump()};
    assistant::GuidePlan::OutputSchema schema = receiptContract();
    schema.fields.push_back({"note", "string", false, "Anything else", std::nullopt, std::nullopt, std::nullopt});
    assistant::ExampleGenerationModel model;
    model.generate("Read receipts.", schema, good, {}, std::nullopt, "", backend);
    ASSERT_TRUE(apptest::waitUntil([&] { return !model.isRunning(); }));
    ASSERT_EQ(model.state().kind, assistant::ExampleGenerationModel::State::Kind::ready)
        << c.bad << " bad rows: " << model.state().message << " after " << backend->next << " replies";
    ASSERT_EQ(int(model.rejected().size()), c.bad);

    std::unique_ptr<QWidget> dropped(droppedRowsNote(model));
    ASSERT_NE(dropped, nullptr);
    QStringList lines;
    for (auto* t : dropped->findChildren<TextBlock*>()) lines << t->text();
    EXPECT_EQ(lines.front(), QString::number(c.bad) + " generated rows failed Corvane's checks and were replaced.");
    EXPECT_EQ(int(lines.filter(QRegularExpression("^\u2022 ")).size()), c.bulletLines);
    EXPECT_EQ(lines.contains(c.more), !c.more.isEmpty());

    std::unique_ptr<QWidget> thin(thinFieldsNote(model));
    if (c.thinHeading.isEmpty()) {
      EXPECT_EQ(thin, nullptr);
      continue;
    }
    ASSERT_NE(thin, nullptr);
    QStringList thinLines;
    for (auto* t : thin->findChildren<TextBlock*>()) thinLines << t->text();
    EXPECT_TRUE(thinLines.contains(c.thinHeading));
    EXPECT_TRUE(thinLines.contains("\u2022 note is empty in 3 of 3"));
  }
  assistant::host().resources.reset();
}

TEST(GenerationNotes, TheContractAdviceComesOnlyWhenEveryReasonPointsAtTheContract) {
  assistant::host().resources = kResources;
  auto pass = [](const std::vector<std::string>& inputs, std::optional<json> answer) {
    json written = json::array(), answers = json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
      written.push_back(inputs[i]);
      if (answer) answers.push_back({{"input_index", i}, {"answer", *answer}});
    }
    std::vector<std::string> replies = {json{{"inputs", written}}.dump()};
    if (answer) replies.push_back(json{{"answers", answers}}.dump());
    return replies;
  };
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool advice;
  };
  const json nowhere = {{"vendor", "Nowhere"}, {"total", 1.5}};
  std::vector<Case> cases;
  {
    // Answers naming a shop no input mentions, two passes over.
    std::vector<std::string> replies = pass({input(1), input(2)}, nowhere);
    for (const auto& r : pass({input(3), input(4)}, nowhere)) replies.push_back(r);
    cases.push_back({"every answer breaks the contract", replies, true});
  }
  {
    // Only repeats of the seed row: no answer is ever asked for.
    std::vector<std::string> replies = pass({input(9), input(9)}, std::nullopt);
    for (const auto& r : pass({input(9)}, std::nullopt)) replies.push_back(r);
    cases.push_back({"only repeats", replies, false});
  }
  {
    // Answers that are no JSON object, and a repeat beside a broken answer.
    std::vector<std::string> replies = pass({input(1)}, json("not an object"));
    for (const auto& r : pass({input(9), input(2)}, nowhere)) replies.push_back(r);
    cases.push_back({"unreadable answers and repeats", replies, false});
  }
  cases.push_back({"no rows at all (an unreadable reply)", {"{}"}, false});
  for (const Case& c : cases) {
    auto backend = std::make_shared<ListBackend>();
    backend->replies = c.replies;
    assistant::ExampleGenerationModel model;
    assistant::GeneratedExample seed;
    seed.input = input(9);
    seed.answerJSON = answer(9).dump();
    model.generate("Read receipts.", receiptContract(), 3, {seed}, std::nullopt, "", backend);
    ASSERT_TRUE(apptest::waitUntil([&] { return !model.isRunning(); })) << c.name;
    ASSERT_EQ(model.state().kind, assistant::ExampleGenerationModel::State::Kind::failed) << c.name;
    std::unique_ptr<QWidget> panel(generationFailure(QString::fromStdString(model.state().message), model, {}));
    EXPECT_EQ(panel->findChild<TextBlock*>("generation.contractAdvice") != nullptr, c.advice)
        << c.name << ": " << model.rejected().size() << " rejected, " << model.state().message;
  }
  assistant::host().resources.reset();
}

TEST_F(DataExamples, TheReportShowsEachResultAsItIs) {
  struct Case {
    engine::ValidateResponse v;
    DatasetOrigin origin;
    QString title, conform, shape;
    bool problems, warning;
  };
  auto make = [](bool ok, std::optional<bool> conforms, std::vector<std::string> problems = {}) {
    engine::ValidateResponse v = apptest::report(20, ok, conforms);
    v.total = 22;
    v.roles = {{"user", 20}, {"system", 20}, {"assistant", 20}};
    v.warning = "2 of 22 rows will be dropped: line 3 is not valid JSON (column 1).";
    if (v.schema) v.schema->problems = std::move(problems);
    return v;
  };
  engine::ValidateResponse cutShort = make(true, true);
  cutShort.overSeqHeuristic = 3;
  cutShort.answersCut = 3;
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back("line " + std::to_string(i) + ": missing field \"total\"");
  const std::vector<Case> cases = {
      {make(true, std::nullopt), DatasetOrigin::uploaded, "All 20 examples look good", "yes \u2014 safe to train", "\u2014", false, true},
      {make(true, false, seven), DatasetOrigin::generatedFull, "Some examples need attention", "no \u2014 needs attention", "record", true, true},
      // Rows that fail the format check are not "safe to train", whatever the answers say.
      {make(false, true), DatasetOrigin::generatedSeed, "Some examples need attention", "no \u2014 needs attention", "record", false, false},
      // Rows whose answers the sequence length would cut are never "safe to train".
      {cutShort, DatasetOrigin::uploaded, "Some examples need attention", "no \u2014 3 answers would be cut", "record", false, true},
  };
  for (const Case& c : cases) {
    wizard().setDatasetOrigin(c.origin);
    std::unique_ptr<QWidget> card(report(*step(), c.v));
    card->resize(800, 600);
    card->show();
    const QStringList shown = texts(card.get());
    EXPECT_TRUE(shown.contains(c.title)) << c.title.toStdString();
    EXPECT_TRUE(shown.contains(c.conform));
    EXPECT_TRUE(shown.contains(c.shape));
    int bullets = 0;
    for (const QString& t : shown) bullets += t.startsWith(QStringLiteral("\u2022 line"));
    EXPECT_EQ(bullets, c.problems ? 5 : 0) << "at most five problems";
    EXPECT_EQ(card->findChild<TextBlock*>("validation.warning") != nullptr, c.warning);
    auto* details = card->findChild<DisclosureRow*>("validation.detailsRow");
    if (!details->content()) QTest::mouseClick(details->header(), Qt::LeftButton);
    apptest::settle();
    EXPECT_TRUE(texts(card.get()).contains("assistant:20  system:20  user:20"));
    EXPECT_FALSE(texts(card.get()).contains("skipped"));
  }

  // The rows the check skipped are said in words, never by the check's keys.
  engine::ValidateResponse skipped = make(true, std::nullopt);
  skipped.dropped = {{"utf16", 30}, {"json_document", 1}, {"bad_json", 2}};
  std::unique_ptr<QWidget> skippedCard(report(*step(), skipped));
  skippedCard->resize(800, 600);
  skippedCard->show();
  auto* skippedDetails = skippedCard->findChild<DisclosureRow*>("validation.detailsRow");
  if (!skippedDetails->content()) QTest::mouseClick(skippedDetails->header(), Qt::LeftButton);
  apptest::settle();
  EXPECT_TRUE(texts(skippedCard.get()).contains("not JSON: 2  one JSON document: 1  UTF-16 text: 30"))
      << texts(skippedCard.get()).join(" | ").toStdString();

  // Past the five shown, the rest are counted as the check counts them.
  std::vector<std::string> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back("line " + std::to_string(i) + ": missing field \"total\"");
  hundred.push_back("\u2026 and 40 more problems");
  const std::pair<std::vector<std::string>, QString> rests[] = {{seven, "and 2 more"}, {hundred, "and 135 more"}};
  for (const auto& [problems, rest] : rests) {
    std::unique_ptr<QWidget> card(report(*step(), make(true, false, problems)));
    card->resize(800, 600);
    card->show();
    EXPECT_TRUE(texts(card.get()).contains(rest)) << rest.toStdString();
  }

  // A review of examples that are not an uploaded file is never started.
  wizard().setDatasetOrigin(DatasetOrigin::generatedFull);
  runReview(*step(), false);
  runReview(*step(), true);
  QTest::qWait(200);
  EXPECT_FALSE(step()->review->isRunning());
  EXPECT_TRUE(received("turn/start").empty());
}

TEST_F(DataExamples, TheFullSetsSaveErrorIsShownBesideItsButtonAndTheThinNoteLeadsToTheInstruction) {
  approveContract();
  wizard().setDataStepPart(DataStepPart::check);
  apptest::settle();
  // Rows whose note is always empty, written by a backend of the test's own.
  auto backend = std::make_shared<ListBackend>();
  backend->replies = goodReplies(1, 40);
  {
    json answers = json::array();
    for (int n = 1; n <= 40; ++n) {
      json a = answer(n);
      a["note"] = "";
      answers.push_back({{"input_index", n - 1}, {"answer", a}});
    }
    backend->replies[1] = json{{"answers", answers}}.dump();
  }
  OutputSchema schema = receiptContract();
  schema.fields.push_back({"note", "string", false, "Anything else", std::nullopt, std::nullopt, std::nullopt});
  wizard().setOutputSchema(schema);
  step()->fullGenerator->generate("Read receipts.", schema, 40, {}, std::nullopt, "", backend);
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->fullGenerator->isRunning(); }));
  apptest::settle();
  ASSERT_NE(find("panel.Full set ready"), nullptr) << step()->fullGenerator->state().message;

  // The file cannot be written: a folder stands where it goes.
  const fs::path target = workspace.root() / "jobs" / "velkor" / "generated-training.jsonl";
  fs::create_directories(target / "in-the-way");
  const std::string before = wizard().datasetPath();
  const int beforeFull = checks->ended();
  click("Use the full dataset");
  EXPECT_EQ(wizard().datasetPath(), before);
  EXPECT_FALSE(wizard().generatedDatasetApproved());
  auto* error = find("errorBox.fullSet.accept");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(shows("The generated dataset could not be saved. Try generating it again.", error));

  ASSERT_NE(find("generation.thinFields"), nullptr);
  click("thin.editInstruction");
  EXPECT_EQ(wizard().dataStepPart(), DataStepPart::add);
  EXPECT_TRUE(step()->editingInstruction);
}

TEST_F(DataExamples, LeavingTheStepDuringAGenerationDropsItsResultSafely) {
  json turns = json::array();
  goodPass(turns, 1, 20);
  // The answers come late, after the step has gone.
  turns[1].insert(turns[1].begin(), json{{"sleep", 800}});
  script(turns);
  approveContract();
  click("Generate 20 examples");
  ASSERT_TRUE(step()->generator->isRunning());
  std::weak_ptr<assistant::ExampleGenerationModel> generator = step()->generator;
  wizard().setStep(Step::model);
  apptest::settle();
  EXPECT_EQ(step(), nullptr);
  QTest::qWait(1500);
  EXPECT_TRUE(generator.expired()) << "nothing keeps a discarded screen's generator";
  wizard().setStep(Step::data);
  apptest::settle();
  ASSERT_NE(step(), nullptr);
  EXPECT_EQ(step()->generator->state().kind, assistant::ExampleGenerationModel::State::Kind::idle);
  // The screen follows the preview of the examples, read off the GUI thread.
  EXPECT_TRUE(apptest::waitUntil([&] { return find("Generate 20 examples") != nullptr; }));
}

TEST_F(DataExamples, AStandingInstructionAddedAfterGeneratingGoesWithTheNextGeneration) {
  json turns = json::array();
  goodPass(turns, 1, 20);
  goodPass(turns, 21, 40);
  script(turns);
  approveContract();
  click("Generate 20 examples");
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->generator->isRunning(); }, 60000));
  apptest::settle();
  EXPECT_EQ(find("data.systemPrompt"), nullptr) << "no instruction yet: only the button to add one";
  click("addInstruction");
  auto* editor = find<QPlainTextEdit>("data.systemPrompt");
  ASSERT_NE(editor, nullptr);
  editor->setFocus();
  QTest::keyClicks(editor, "Receipts from Swiss shops.");
  apptest::settle();
  EXPECT_EQ(find<QPlainTextEdit>("data.systemPrompt"), editor) << "typing keeps the editor";
  EXPECT_EQ(wizard().systemPrompt(), "Receipts from Swiss shops.");

  click("regenerateWithInstruction");
  EXPECT_FALSE(step()->editingInstruction);
  ASSERT_TRUE(apptest::waitUntil([&] { return !step()->generator->isRunning(); }, 60000));
  apptest::settle();
  ASSERT_EQ(step()->generator->batch()->examples.front().input, input(21)) << "a new batch replaces the old";
  // The first generation's inputs were asked for without the instruction,
  // the second's under it.
  ASSERT_EQ(received("turn/start").size(), 4u) << turnsSeen();
  const auto inputTurns = turnsHolding("Task the app performs:");
  ASSERT_EQ(inputTurns.size(), 2u) << turnsSeen();
  EXPECT_EQ(turnText(inputTurns[0]).find("Receipts from Swiss shops."), std::string::npos) << turnsSeen();
  EXPECT_NE(turnText(inputTurns[1]).find("Receipts from Swiss shops."), std::string::npos) << turnsSeen();
  // The instruction is not empty, so its editor stays although the flag is off.
  EXPECT_NE(find("data.systemPrompt"), nullptr);
}
