// Writes a PNG of every screen of the shell into the folder given as the
// first argument, on the offscreen platform, over a workspace of its own
// with two trained runs. scripts/screenshots runs it.
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <clocale>
#include <cstdio>
#include <filesystem>

#include "AppTestSupport.h"
#include "Shots.h"
#include "app/shell/ContentView.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/FlowWrap.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/shell/MainWindow.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/TrainedModelsView.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Draws the pictures in two groups: the shell's own, made by `shellShots`, and the sets that
// `registerShots` has put in a list, which `main` walks afterwards. `shellShots` lays out runs on
// disk, drives one `CorvaneApp` by setting wizard state and grabbing widgets, then starts a second
// one over a single run. The shell's pictures add to `written` directly, while each set counts in
// its own `Shots` and `main` adds that up. The total decides the exit status.
QString outDir;
int written = 0;

// Queued reactions run first, so the picture shows the state just set. A picture that cannot be
// written is named on stderr and left out of the count, and the program goes on to the next.
void save(QWidget* w, const QString& name) {
  apptest::settle();
  const QString path = outDir + "/" + name + ".png";
  if (!w->grab().save(path)) {
    std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
    return;
  }
  ++written;
  std::printf("%s\n", qPrintable(path));
}

// Every shared control on one page, to judge the theme at a glance.
QWidget* themeGallery() {
  // The page has no parent, so the caller owns it; the layouts and controls added below become its
  // children and go with it.
  auto* page = new LabBackground;
  page->resize(1000, 860);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(32, 28, 32, 28);
  column->setSpacing(18);
  column->addWidget(stepHeader("Step 3", "Check your examples",
                               "Every row is read, its answer checked against the contract, and its length measured "
                               "against the model's context, before anything trains on it."));
  auto* row = new QHBoxLayout;
  row->setSpacing(18);
  auto* buttons = new Panel(QStringLiteral("Buttons"));
  auto* b1 = new QHBoxLayout;
  b1->setSpacing(10);
  b1->addWidget(new GlowButton("Start training", QStringLiteral("wand.and.stars")));
  b1->addWidget(new GlowButton("Export", QStringLiteral("shippingbox"), false));
  b1->addStretch(1);
  buttons->body()->addLayout(b1);
  auto* b2 = new QHBoxLayout;
  b2->setSpacing(10);
  b2->addWidget(new GhostButton("Back"));
  b2->addWidget(new GhostButton("Show", QStringLiteral("folder"), Lab::taupe));
  b2->addWidget(new GhostButton("Test", QStringLiteral("wand.and.stars"), Lab::accentHi));
  auto* off = new GhostButton("Disabled", QStringLiteral("xmark"));
  off->setEnabled(false);
  b2->addWidget(off);
  b2->addStretch(1);
  buttons->body()->addLayout(b2);
  auto* b3 = new QHBoxLayout;
  b3->setSpacing(10);
  // Static because the stepper keeps the two functions and may call them after this function has
  // returned; a plain local would be gone by then. The same holds for `open` below.
  static int rounds = 15;
  b3->addWidget(new QLabel("Rounds"));
  b3->addWidget(PMStepper::bound({[] { return rounds; }, [](int v) { rounds = v; }}, 5, 100, 5));
  b3->addWidget(new PMStepper(false, true, {}, {}));
  b3->addStretch(1);
  buttons->body()->addLayout(b3);
  static bool open = true;
  buttons->addWidget(new DisclosureRow("Advanced settings", {[] { return open; }, [](bool v) { open = v; }}, QColor(),
                                       [] { return plainGrid({{"rank", "8"}, {"scale", "2.0"}, {"lr", "0.0001"}}); }));
  row->addWidget(buttons, 1);
  auto* example = new Panel(QStringLiteral("One example"));
  example->addWidget(new ExamplePairCard("CORNER MARKET\n12 Baker St\nTOTAL 14.20 EUR\nVISA **** 4471",
                                         "{\n  \"vendor\": \"Corner Market\",\n  \"total\": 14.2,\n  \"currency\": "
                                         "\"EUR\",\n  \"payment_last4\": \"4471\"\n}"));
  row->addWidget(example, 1);
  column->addLayout(row);
  auto* chips = new Panel(QStringLiteral("Answer fields"));
  auto* flowHolder = new QWidget;
  auto* flow = new FlowWrap(8, flowHolder);
  for (const char* f : {"vendor", "date", "total", "currency", "category", "payment_last4", "notes", "tax", "tip"}) {
    auto* chip = new QLabel(QString::fromLatin1(f));
    chip->setFont(Lab::mono(11, QFont::Medium));
    chip->setStyleSheet("QLabel { background: #FBEDE9; color: #C03A24; border-radius: 8px; padding: 4px 10px; }");
    flow->addWidget(chip);
  }
  chips->addWidget(flowHolder);
  column->addWidget(chips);
  // Sample text only: nothing is looked up at that path.
  column->addWidget(errorBox("The core tool could not be found at /usr/share/corvane/bin/corvane. Build it, or set "
                             "CORVANE_ROOT to the folder that holds it."));
  column->addStretch(1);
  return page;
}

// The list is built on first use, so a `registerShots` call made while another source file's
// globals are being initialised finds it ready, whatever order the files are initialised in.
std::vector<std::pair<const char*, apptest::ShotSet>>& shotSets() {
  static std::vector<std::pair<const char*, apptest::ShotSet>> sets;
  return sets;
}

}  // namespace

namespace apptest {

// Puts the set's name before the picture's, so two sets can use the same picture name: set `a`
// with picture `01` gives `a-01.png`.
void Shots::save(QWidget* widget, const QString& name) {
  settle();
  const QString path = outDir_ + "/" + set_ + "-" + name + ".png";
  if (!widget->grab().save(path)) {
    std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
    return;
  }
  ++written_;
  std::printf("%s\n", qPrintable(path));
}

// Returns the number of sets so far, 1 for the first, which lets a registration be written as the
// initialiser of a global variable.
int registerShots(const char* name, ShotSet set) {
  shotSets().emplace_back(name, set);
  return int(shotSets().size());
}

}  // namespace apptest

void shellShots();

int main(int argc, char** argv) {
  // Has to come before the QApplication, which picks its platform while it is constructed. A
  // platform already set in the environment is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // Comes after the QApplication, whose construction takes the locale from the environment on
  // Unix; numbers then keep a point as decimal sign.
  std::setlocale(LC_NUMERIC, "C");
  Lab::installFonts();
  outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(outDir);
  // Sets named after the folder: only those, and not the shell's own pictures.
  QStringList only;
  for (int i = 2; i < argc; ++i) only << QString::fromLocal8Bit(argv[i]);
  // `shell` is not in the registered list; it is a name kept for these pictures, so they can be
  // asked for alongside other sets.
  if (only.isEmpty() || only.contains(QStringLiteral("shell"))) shellShots();
  // A full training run takes minutes: its set runs only when named.
  const QStringList namedOnly{QStringLiteral("trainedroad")};
  for (const auto& [name, set] : shotSets()) {
    // With no names given, only the sets in `namedOnly` are skipped; with names given, every set
    // not among them is. So a plain run leaves out `trainedroad`, and naming it runs that set
    // alone.
    if (only.isEmpty() ? namedOnly.contains(QString::fromLatin1(name)) : !only.contains(QString::fromLatin1(name)))
      continue;
    apptest::Shots shots(outDir, QString::fromLatin1(name));
    set(shots);
    written += shots.written();
  }
  engine::AppLog::flush();
  std::printf("%d screenshots in %s\n", written, qPrintable(outDir));
  // Fails only when not one picture was written; a name that matches no set ends here with 0
  // pictures and status 1.
  return written > 0 ? 0 : 1;
}

// The shell's own pictures: welcome, the trained-models sheet, the theme.
void shellShots() {

  // Made before any application object, so that the workspace is already redirected when one
  // starts, and destroyed after them all.
  apptest::ScopedWorkspace workspace;
  // One reading of the clock for all runs keeps their order fixed: 2, 5 and 26 hours old, whatever
  // time the set-up takes.
  const auto now = std::chrono::system_clock::now();
  const fs::path older =
      apptest::makeTrainedRun(workspace.root(), "receipt parser v2", now - 26h, 300, "/data/receipt.schema.toml");
  const fs::path newer =
      apptest::makeTrainedRun(workspace.root(), "model-2026-03-01T09-00-00", now - 2h, 120, std::nullopt);
  const fs::path badRows = apptest::makeTrainedRun(workspace.root(), "receipts with bad rows", now - 5h, 40, std::nullopt);
  // The core tool's records of each run's prepare and train stages: the
  // older run stopped at 720, the newer finished, the third left out three
  // rows of its 40.
  apptest::writeFile(older / ".corvane" / "prepare.json",
                     R"({"detail": "240 training rows, 60 held back in data/valid.jsonl", "message": ""})");
  apptest::writeFile(older / ".corvane" / "train.json",
                     R"({"message": "stopped after step 720 of 3000; the latest checkpoint is the adapter"})");
  // The counts agree with the rows given to `makeTrainedRun`: 96 and 24 make this run's 120, as
  // 240 and 60 make the older run's 300.
  apptest::writeFile(newer / ".corvane" / "prepare.json",
                     R"({"detail": "96 training rows, 24 held back in data/valid.jsonl", "message": ""})");
  apptest::writeFile(newer / ".corvane" / "train.json", R"({"message": "smoothed loss 0.3120 after 120 steps"})");
  apptest::writeFile(badRows / ".corvane" / "prepare.json",
                     R"({"detail": "37 training rows; 10 held-out rows from eval.jsonl", "message": ""})");
  apptest::writeFile(badRows / ".corvane" / "train.json", R"({"message": "smoothed loss 0.5210 after 300 steps"})");

  // Declared outside both blocks because both launches take their commands from it, so it has to
  // outlive each application.
  apptest::ScriptedCommands commands;
  commands.setCatalog([] {
    return apptest::catalogOf({apptest::modelEntry("stories260K", true, "ready")}, "stories260K");
  });
  {
    // The block ends this application before the second is built, so the relaunch starts from what
    // is on disk and not from this wizard's state.
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    MainWindow& window = corvane.window();
    window.resize(1180, 780);
    corvane.launch();
    apptest::settle();
    WizardModel& wizard = corvane.wizard();
    save(&window, "01-welcome");
    window.resize(1000, 700);
    save(&window, "02-welcome-minimum-size");
    window.resize(1180, 780);

    wizard.setShowingModels(true);
    apptest::settle();
    // Without a sheet the picture is skipped. With one, the wait lets the list of runs arrive
    // before the grab.
    if (auto* sheet = window.content()->sheet()) {
      apptest::waitUntil([&] { return sheet->listed(); });
      save(sheet, "03-trained-models");
    }
    wizard.setShowingModels(false);

    wizard.setStep(Step::goal);
    wizard.setStarted(true);
    save(&window, "04-task");
    wizard.setGoalDescription("Turn receipts into fields");
    wizard.setOutputSchema(assistant::GuidePlan::OutputSchema::blankStarter());
    wizard.loadCatalog();
    // The result is not looked at: after the default ten seconds the program goes on and pictures
    // whatever the step shows.
    apptest::waitUntil([&] { return !wizard.loadingCatalog(); });
    wizard.setStep(Step::model);
    save(&window, "05-model");
    wizard.setStep(Step::data);
    save(&window, "06-data-understand");
    wizard.setOutputSchemaApproved(true);
    wizard.setDataStepPart(DataStepPart::add);
    wizard.setDatasetOrigin(DatasetOrigin::generatedFull);
    save(&window, "07-data-add");
    wizard.setDataStepPart(DataStepPart::check);
    // Scripted checks are held until released at this point, so a finished report of 300 valid
    // rows is put in directly.
    wizard.setValidation(apptest::report(300, true));
    wizard.setGeneratedDatasetApproved(true);
    wizard.setFinalDatasetReviewed(true);
    save(&window, "08-data-check");
    // Only the first entry spells out `std::pair`, which fixes the element type; the braces after
    // it are converted to that type.
    for (auto [step, name] : {std::pair{Step::train, "09-train"}, {Step::score, "10-score"},
                              {Step::result, "11-result"}, {Step::export_, "12-ship"}}) {
      wizard.setStep(step);
      apptest::settle();
      // The Train step counts the examples off the GUI thread.
      apptest::waitUntil([&] {
        // A missing or hidden line counts as done, so the same wait passes at once on steps that
        // do not show it.
        auto* line = window.findChild<TextBlock*>("train.examples");
        return !line || !line->isVisible() || !line->text().startsWith("Reading the examples");
      });
      save(&window, name);
    }
    openSettingsWindow();
    save(settingsWindow(), "13-codex-account");

    // A run reopened from the library, then Review and approve: its own
    // file is checked (20 rows here), and Generate says what it waits for.
    wizard.setOutputSchema(std::nullopt);
    // The approvals given for the earlier pictures are withdrawn, so they do not carry over to the
    // reopened run.
    wizard.setGeneratedDatasetApproved(false);
    wizard.setFinalDatasetReviewed(false);
    // From here on, in the second launch too, a check answers at once; otherwise it would stay
    // blocked until a `release` call.
    commands.setAutoRelease(true);
    for (const auto& record : corvane.engine().trainedModels())
      if (record.name == "model-2026-03-01T09-00-00") {
        // The sheet serves only for its `open` call and is gone before the picture; what it opened
        // lives on in the wizard.
        TrainedModelsView sheet(wizard, corvane.engine(), &window);
        sheet.open(record, Step::export_);
      }
    wizard.setStep(Step::data);
    wizard.setDataStepPart(DataStepPart::check);
    apptest::waitUntil([&] { return wizard.validation().has_value(); });
    save(&window, "16-data-reopened-run");

    // "Test" on the older run, stopped at step 720: the Result step says
    // what its adapter holds; then the same at the smallest window.
    for (const auto& record : corvane.engine().trainedModels())
      if (record.name == "receipt parser v2") {
        TrainedModelsView sheet(wizard, corvane.engine(), &window);
        sheet.open(record, Step::result);
      }
    apptest::settle();
    save(&window, "17-result-reopened-run");
    window.resize(1000, 700);
    save(&window, "18-result-minimum-size");
    window.resize(1180, 780);

    // Back to the welcome screen. The library is emptied only now because the pictures above still
    // needed its runs.
    wizard.setStarted(false);
    apptest::settle();
    // An empty library, for the sheet's empty state.
    std::filesystem::remove_all(workspace.root() / "runs");
    wizard.setShowingModels(true);
    apptest::settle();
    if (auto* sheet = window.content()->sheet()) {
      apptest::waitUntil([&] { return sheet->listed(); });
      // The numbers in the names are fixed labels and not the order of drawing: 16 to 18 are
      // already written when 14 and 15 are made.
      save(sheet, "14-trained-models-empty");
    }
    wizard.setShowingModels(false);
    apptest::settle();

    // Owned here because the page has no parent; being declared last, it is destroyed before the
    // application object.
    std::unique_ptr<QWidget> gallery(themeGallery());
    gallery->show();
    save(gallery.get(), "15-theme");
  }
  {
    // A relaunch: the newest run is recovered, no examples were loaded or
    // checked in this session, and the user goes straight to Train.
    apptest::makeTrainedRun(workspace.root(), "model-2026-03-01T09-00-00", now - 2h, 120, std::nullopt);
    // The run has to be on disk before this launch. With `runs` removed above, it is the only one
    // there is to recover.
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    MainWindow& window = corvane.window();
    window.resize(1180, 780);
    corvane.launch();
    apptest::settle();
    WizardModel& wizard = corvane.wizard();
    // The wizard is a new one, so the catalogue loaded in the first launch has to be loaded again.
    wizard.loadCatalog();
    apptest::waitUntil([&] { return !wizard.loadingCatalog(); });
    // The wizard's own starting file, the shipped sample receipts.
    wizard.setDatasetPath((fs::path(CORVANE_RESOURCES) / "examples" / "train-receipts-v2.jsonl").string());
    wizard.setStarted(true);
    wizard.setStep(Step::train);
    apptest::settle();
    apptest::waitUntil([&] {
      auto* line = window.findChild<TextBlock*>("train.examples");
      // Unlike the wait in the first launch, a missing line here means not ready yet, since this
      // picture is about that very line.
      return line && !line->text().startsWith("Reading the examples");
    });
    save(&window, "19-train-after-relaunch");
  }
  // Answers whatever check is still waiting, so no worker stays blocked when the program ends.
  commands.releaseAll();
}
