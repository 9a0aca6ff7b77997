// Pictures of the Score and Ship steps in the window, with the shipped model
// really trained, scored and exported: before training, ready, scoring,
// structured results with the held-out loss and the assistant's card, a
// stopped run, an engine error, a missing file, prose results, the judged
// panel's states; the Ship step's options, checks, export run and package.
#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/steps/score/ScorePanels.h"
#include "app/steps/score/ScoreStep.h"
#include "app/steps/ship/ShipStep.h"
#include "AppTestSupport.h"
#include "CodexChild.h"
#include "Shots.h"
#include "../../../base/UnwritableFile.h"
#include "steps/TrainedEngine.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/LabControls.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "assistant/CodexAppServer.h"
#include "assistant/ResultsReview.h"

using namespace app;
using nlohmann::json;

namespace {

// The stand-in Codex server on PATH through HOME, answering every turn with
// `verdict`.
void scriptCodex(const apptest::fs::path& home, const std::string& verdict) {
  // The last component, codex, is the link made next. Creating a link over an existing one is an
  // error in the filesystem library, so each home folder can be scripted once.
  apptest::fs::create_directories(home / ".local" / "bin");
  apptest::fs::create_symlink(FAKE_CODEX_SERVER, home / ".local" / "bin" / "codex");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CORVANE_CODEX_HOME", (home / "codex-home").c_str(), 1);
  ::setenv("FAKE_CODEX_SCRIPT", (home / "script.json").c_str(), 1);
  ::setenv("FAKE_CODEX_RECORD", (home / "record.jsonl").c_str(), 1);
  // One turn as the server plays it: the reply to turn/start, then the agent's message carrying
  // the verdict as text, then the notice that the turn is over. The thread id t1 has to match the
  // one handed out under thread/start below.
  json turn = json::array({{{"result", {{"turn", {{"id", "u1"}}}}}},
                           {{"notify", "item/completed"},
                            {"params", {{"threadId", "t1"}, {"item", {{"type", "agentMessage"}, {"text", verdict}}}}}},
                           {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}});
  json on = json::object();
  // Each method maps to a list of calls, and each call to a list of messages, hence the doubled
  // json::array even for a single reply. A turn is already a list of messages, so turn/start needs
  // just one more level around its four copies.
  on["account/read"] = json::array({json::array({json{{"result", {{"account", {{"email", "ana@example.com"}}}}}}})});
  on["thread/start"] = json::array({json::array({json{{"result", {{"thread", {{"id", "t1"}}}}}}})});
  on["turn/start"] = json::array({turn, turn, turn, turn});
  std::ofstream(home / "script.json") << json{{"on", on}}.dump();
  // Comes last, once the environment and the script file are in place, so a server started from
  // here on finds both.
  apptest::stopCodexChild();
}

// The whole application, opened and driven for pictures. The engine and the wizard both belong to
// corvane, so the references handed out here last no longer than this object.
struct Window {
  Window()
      : corvane(apptest::scoringEngine(), std::make_unique<WizardModel>(apptest::resourcesCLI(), WizardCommands::coreTool())) {
    corvane.window().resize(1180, 860);
    corvane.launch();
    corvane.wizard().setStarted(true);
    apptest::settle();
  }
  // Runs before the corvane member is destroyed, so the engine is still alive while its work winds
  // down. Scoring is cancelled, but an export is waited for, two minutes at the longest. The
  // outcome of the wait is ignored and teardown goes on either way.
  ~Window() {
    engine().cancelEval();
    apptest::waitUntil([&] { return !engine().evalRunning() && !engine().heldOutLossRunning() && !engine().exporting(); },
                       120000);
    engine().waitForQueuedWork();
  }
  engine::Engine& engine() { return corvane.engine(); }
  WizardModel& wizard() { return corvane.wizard(); }
  // Lets queued reactions run and the Score step read its rows (off the
  // GUI thread), so no picture shows the file still being read.
  void settle() {
    // The first pass lets a change just made to the wizard reach the step and start its read;
    // without it the wait below could find nothing reading yet and end too soon.
    apptest::settle();
    // With no Score step in the window the loop has nothing to check and the wait succeeds at
    // once, which lets the Ship pictures use the same method.
    const bool read = apptest::waitUntil([&] {
      for (auto* s : corvane.window().findChildren<ScoreStep*>())
        if (s->readingRows()) return false;
      return true;
    }, 5000);
    // Running out of time is reported but not fatal: the picture is still taken, possibly with the
    // rows unread.
    if (!read) std::fprintf(stderr, "score shots: the held-out rows were still being read\n");
    apptest::settle();
  }
  QWidget* window() { return &corvane.window(); }
  // The whole step, below the fold included.
  QWidget* body() { return corvane.window().findChild<QWidget*>("detail.body"); }
  template <class T>
  T* find(const QString& name = {}) {
    // An empty name matches any child of type T, so find<ScoreStep>() needs no object name. The
    // result is null when there is no match.
    return corvane.window().findChild<T*>(name);
  }
  // Scrolls the nearest enclosing scroll area so that the named widget sits near its top. An
  // unknown name, or a widget outside any scroll area, leaves the view as it was.
  void reveal(const QString& name) {
    apptest::settle();
    QWidget* w = find<QWidget>(name);
    if (!w) return;
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(p)) {
        // Measured against the scrolled content rather than the viewport, so the result does not
        // depend on where the area is scrolled now. A widget at y 300 gives 288, leaving 12 pixels
        // above it; one at y 5 is held at 0.
        const QPoint at = w->mapTo(area->widget(), QPoint(0, 0));
        area->verticalScrollBar()->setValue(std::max(0, at.y() - 12));
        return;
      }
  }
  void top() {
    for (auto* area : corvane.window().findChildren<QScrollArea*>()) area->verticalScrollBar()->setValue(0);
  }
  // Waits up to five minutes for both the scoring and the held-out loss, since the results show
  // the two together. False means time ran out.
  bool runsEnded() {
    return apptest::waitUntil([&] { return !engine().evalRunning() && !engine().heldOutLossRunning(); }, 300000);
  }
  CorvaneApp corvane;
};

// Chat rows as JSON lines, two for each input: the same user text under two instructions with
// different answers. Output for a smaller count is an exact prefix of that for a larger one, which
// the held-out file below relies on.
std::string proseRows(int inputs) {
  const char* names[] = {"Tim", "Lily", "Sam", "Mia", "Ben", "Sue", "Max", "Ann"};
  std::string rows;
  for (int i = 0; i < inputs; ++i) {
    const std::string name = names[i % 8];
    // The ending changes after the eight names are used up, so inputs stay distinct up to 16:
    // index 0 is Tim with a dog, index 8 Tim with a cat. From 16 on they would repeat.
    const std::string input = "A story about " + name + (i >= 8 ? " and a cat." : " and a dog.");
    for (auto [instruction, answer] : {std::pair<std::string, std::string>{"Tell a short story.", name + " had a big dog. They played in the park."},
                                       {"Answer in one word.", "Happy."}})
      rows += json{{"messages",
                    {{{"role", "system"}, {"content", instruction}},
                     {{"role", "user"}, {"content", input}},
                     {{"role", "assistant"}, {"content", answer}}}}}
                  .dump() +
              "\n";
  }
  return rows;
}

// A page of its own for panels built from chosen figures.
QWidget* page(int height) {
  // Has no parent, so the caller must delete it.
  auto* p = new LabBackground;
  p->resize(900, height);
  auto* column = new QVBoxLayout(p);
  column->setContentsMargins(32, 28, 32, 28);
  column->setSpacing(14);
  return p;
}

}  // namespace

CORVANE_SHOTS(score) {
  // Declared before the window, so it is destroyed after it, when the engine's work on files in
  // this folder has been waited for.
  apptest::ScopedWorkspace workspace;
  // Has to come before the window is built, because it changes HOME and the other variables the
  // application and its children inherit.
  scriptCodex(workspace.dir() / "home",
              R"({"verdict": "iterate", "headline": "The trained model is not yet better than the base model on these receipts.",
                  "gain_within_noise": true,
                  "what_improved": [], "what_regressed": [],
                  "why": "Three training rounds on a model this small barely move the answers, and eight rows are too few to tell.",
                  "next_lever": "train_longer", "eval_trustworthy": false})");
  Window w;
  w.wizard().setStep(Step::score);
  w.settle();
  shots.save(w.window(), "untrained");

  std::string why;
  // Without a trained model none of the later pictures can be made, so a failure prints its reason
  // and ends the set here.
  if (!apptest::trainShippedModel(w.engine(), 3, why)) {
    std::fprintf(stderr, "score shots: %s\n", why.c_str());
    return;
  }
  w.settle();
  shots.save(w.window(), "ready");

  auto* step = w.find<ScoreStep>();
  step->setSampleSize(10);
  step->score();
  // Four answers of the ten are enough to show progress. The second condition ends the wait if the
  // run finishes or fails first, instead of sitting out the two minutes. There is no settle before
  // the picture, to catch the run while it is still going.
  apptest::waitUntil([&] { return w.engine().evalDone() >= 4 || !w.engine().evalRunning(); }, 120000);
  shots.save(w.window(), "running");
  w.runsEnded();
  // The assistant's review is waited for after the scoring has ended, so its card is filled in
  // before the picture.
  apptest::waitUntil([&] { return !step->review()->isRunning(); }, 30000);
  w.settle();
  shots.save(w.window(), "structured-window");
  shots.save(w.body(), "structured");

  step->setSampleSize(25);
  step->score();
  apptest::waitUntil([&] { return w.engine().evalDone() >= 3 || !w.engine().evalRunning(); }, 120000);
  // Cancelled after at least three answers, unless the run ended sooner, so the stopped picture
  // has partial scores to show.
  w.engine().cancelEval();
  w.runsEnded();
  w.settle();
  shots.save(w.body(), "stopped");

  // Stopped before the first answer: no scores of nothing.
  step->score();
  w.engine().cancelEval();
  w.runsEnded();
  w.settle();
  shots.save(w.body(), "stopped-at-once");

  // Goes straight to the engine with empty arguments instead of through the step, to bring up an
  // engine error.
  w.engine().runEval({}, "", true, "");
  w.settle();
  w.top();
  shots.save(w.window(), "error");

  w.wizard().setEvalPath((workspace.dir() / "missing.jsonl").string());
  w.settle();
  shots.save(w.window(), "nofile");

  // A held-out file that repeats two of the rows the model trained on.
  {
    std::ifstream trained(apptest::fs::path(w.engine().adapterRunDir()) / "data" / "train.jsonl");
    std::string rows, line;
    // Two lines copied as they stand from the training data of the last run, plus one new row
    // below, give a file of three rows with two overlaps.
    for (int i = 0; i < 2 && std::getline(trained, line); ++i) rows += line + "\n";
    rows += apptest::chatRow("Corner Shop\nTOTAL $4.20", R"({"vendor":"Corner Shop","total":4.2})") + "\n";
    const apptest::fs::path overlapping = workspace.dir() / "overlapping.jsonl";
    apptest::writeFile(overlapping, rows);
    w.wizard().setEvalPath(overlapping.string());
    w.settle();
    w.top();
    shots.save(w.window(), "overlap");
  }
  // Drops the overlapping file so that it is not what the prose run is scored on.
  w.wizard().setEvalPath("");

  // A model trained on prose under two instructions, scored on its own held-back rows.
  const apptest::fs::path stories = workspace.dir() / "stories.jsonl";
  apptest::writeFile(stories, proseRows(16));
  if (!apptest::trainShippedModel(w.engine(), 3, why, stories)) {
    std::fprintf(stderr, "score shots: %s\n", why.c_str());
    return;
  }
  w.settle();
  w.top();
  shots.save(w.window(), "prose-ready");
  step->score();
  w.runsEnded();
  w.settle();
  shots.save(w.body(), "prose");
  // The user's own file, every input under both instructions: the flip is counted.
  const apptest::fs::path heldOut = workspace.dir() / "held-out-stories.jsonl";
  // Cutting the text for 8 inputs off the front of the text for 12 leaves indexes 8 to 11: Tim,
  // Lily, Sam and Mia with a cat, eight rows in four pairs.
  apptest::writeFile(heldOut, proseRows(12).substr(proseRows(8).size()));
  w.wizard().setEvalPath(heldOut.string());
  w.settle();
  step->score();
  w.runsEnded();
  w.settle();
  shots.save(w.body(), "prose-flip");

  // The judged panel as a build with it switched on shows it.
  QWidget* judged = page(1500);
  judged->layout()->addWidget(ScorePanels::judgedPanel(w.engine()));
  inference::JudgedScorecard card;
  // The outcomes have to add up to the pairs judged: 1 and 3 preferred, 2 tied, 1 that followed
  // position and 1 in partial agreement make 8. Keep the sum when changing a figure.
  card.pairs = card.pairsJudged = 8;
  card.armAFollowed = 5;
  card.armBFollowed = 7;
  card.followedDisagreements = 1;
  card.preferredArmA = 1;
  card.preferredArmB = 3;
  card.tied = 2;
  card.followedPosition = 1;
  card.partialAgreement = 1;
  card.decisiveCalls = 13;
  card.slotOnePreferred = 7;
  card.judge = inference::JudgeIdentity{"codex:chatgpt", "gpt-5", "3", "9f2c1ab"};
  auto* numbers = new Panel(QStringLiteral("Did training make the answers better"));
  numbers->addWidget(ScorePanels::judgedNumbers(card));
  judged->layout()->addWidget(numbers);
  inference::JudgedScorecard biased = card;
  // Still 8 pairs, but 5 of them now follow position, against 1 each for the two arms and 1 in
  // partial agreement. The judge's identity is cleared as well, so this panel is drawn without
  // one.
  biased.followedPosition = 5;
  biased.preferredArmA = biased.preferredArmB = 1;
  biased.tied = 0;
  biased.partialAgreement = 1;
  biased.judge.reset();
  auto* withheld = new Panel(QStringLiteral("Did training make the answers better"));
  withheld->addWidget(ScorePanels::judgedNumbers(biased));
  judged->layout()->addWidget(withheld);
  // Takes up the spare height of the tall page, so the panels keep their natural size at the top.
  // The cast holds because page() installs a QVBoxLayout.
  static_cast<QVBoxLayout*>(judged->layout())->addStretch(1);
  shots.save(judged, "judged");
  // Frees the panels with the page, while the engine the first one was built from still exists.
  delete judged;
}

CORVANE_SHOTS(ship) {
  apptest::ScopedWorkspace workspace;
  Window w;
  w.wizard().setStep(Step::export_);
  w.settle();
  shots.save(w.window(), "untrained");
  std::string why;
  if (!apptest::trainShippedModel(w.engine(), 2, why)) {
    std::fprintf(stderr, "ship shots: %s\n", why.c_str());
    return;
  }
  w.settle();
  shots.save(w.window(), "ready");

  auto* step = w.find<ShipStep>();
  w.wizard().setExportName("My Kit");
  // With the weights left out of the package, the download address set next comes into play.
  w.wizard().setBundleWeights(false);
  w.wizard().setBaseURL("https://huggingface.co/acme/receipts");
  w.settle();
  shots.save(w.window(), "download-borrowed");
  w.wizard().setBaseURL("weights.example.com/model");
  w.settle();
  shots.save(w.window(), "checks");
  // A name the run folder's own folders take, and one whose module differs.
  w.wizard().setExportName("Data");
  w.settle();
  shots.save(w.window(), "name-taken");
  w.wizard().setExportName("My-Kit");
  w.settle();
  shots.save(w.window(), "module-name");

  // Replaces the name and address left by the check pictures before an export is started.
  w.wizard().setExportName("StoryKit");
  w.wizard().setBaseURL("https://cdn.example.com/storykit/model.safetensors");
  w.wizard().setVerifyExport(false);
  const apptest::fs::path chosen = workspace.dir() / "Downloads";
  apptest::fs::create_directories(chosen);
  // Answers with the folder at once and never shows the dialog, so the export starts without a
  // user. The lambda holds chosen by reference, so the path must outlive every call made with it.
  step->setFolderChooser([&](QFileDialog&) { return std::optional<std::string>(chosen.string()); });
  step->chooseDestinationAndExport();
  w.settle();
  shots.save(w.window(), "exporting");
  apptest::waitUntil([&] { return !w.engine().exporting(); }, 300000);
  w.settle();
  w.reveal("panel.What it's doing");
  shots.save(w.window(), "exported");
  shots.save(w.body(), "exported-full");

  // The same name and folder a second time, now that the first package is there, brings up the
  // refusal.
  step->chooseDestinationAndExport();
  w.settle();
  w.reveal("ship.create");
  shots.save(w.window(), "refused");

  // A folder nothing can be written into, refused when it is chosen, at the
  // smallest size a user keeps and a large one.
  const apptest::fs::path locked = workspace.dir() / "Locked";
  apptest::fs::create_directories(locked);
  // Made after the folder exists and kept in a named variable, so it lasts through both sizes
  // below and is destroyed before the workspace.
  testsupport::UnwritableFile unwritable(locked);
  step->setFolderChooser([&](QFileDialog&) { return std::optional<std::string>(locked.string()); });
  const QSize before = w.window()->size();
  for (const QSize size : {QSize(1024, 700), QSize(1400, 900)}) {
    // Resized before the folder is chosen, so the refusal is laid out at this size. The picture's
    // name carries it, as in refused-unwritable-1024x700.
    w.window()->resize(size);
    w.settle();
    step->chooseDestinationAndExport();
    w.settle();
    shots.save(w.window(), QStringLiteral("refused-unwritable-%1x%2").arg(size.width()).arg(size.height()));
  }
  w.window()->resize(before);
  w.settle();

  // The chooser as it opens.
  step->setFolderChooser([&](QFileDialog& dialog) -> std::optional<std::string> {
    dialog.resize(820, 520);
    // Shown without running its own event loop, which would block here until someone closed it.
    // The picture is taken from inside the chooser, while the dialog exists, and no folder is
    // returned.
    dialog.show();
    w.settle();
    shots.save(&dialog, "chooser");
    return std::nullopt;
  });
  step->chooseDestinationAndExport();
}
