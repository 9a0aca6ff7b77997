// The Ship step against the real engine and core tool on a model trained
// once for the whole program: options and their checks, the folder chooser,
// the export run with its log, the saved package and its usage lines.
#include <gtest/gtest.h>
#include <QApplication>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

#include "app/steps/ship/ShipStep.h"
#include "AccessibleHands.h"
#include "../../../base/UnwritableFile.h"
#include "AppTestSupport.h"
#include "steps/TrainedEngineSuite.h"
#include "app/theme/LabControls.h"
#include "app/theme/TextBlock.h"
#include "base/PackageName.h"
#include "base/SwiftNames.h"

using namespace app;
using namespace apptest;

// Takes the URLs "Show in File Manager" opens, instead of a file manager.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

namespace {

template <class T = QWidget>
T* find(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}
QString textOf(QWidget* root, const QString& name) {
  auto* t = find<TextBlock>(root, name);
  return t ? t->text() : QStringLiteral("<missing %1>").arg(name);
}

class ShipStepTest : public TrainedEngineSuite<2> {
 protected:
  void SetUp() override {
    TrainedEngineSuite::SetUp();
    if (IsSkipped()) return;
    wizard = std::make_unique<WizardModel>(resourcesCLI(), commands.commands());
  }
  std::unique_ptr<ShipStep> screen(engine::Engine& e) {
    auto s = std::make_unique<ShipStep>(*wizard, e);
    s->resize(900, 1200);
    s->show();
    settle();
    return s;
  }
  QAbstractButton* createButton(QWidget* s) { return find<QAbstractButton>(s, "ship.create"); }
  void typeName(QWidget* s, const QString& text) {
    auto* field = find<QLineEdit>(s, "ship.name");
    field->selectAll();
    QTest::keyClicks(field, text.isEmpty() ? QString() : text);
    if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Backspace);
    settle();
  }

  ScriptedCommands commands;
  std::unique_ptr<WizardModel> wizard;
};

}  // namespace

TEST(ShipStepRulesTest, NamesAddressesAndTheUsageLines) {
  // The screen holds a name to the engine's rule: what it lets through, the
  // engine exports.
  for (const char* good : {"RuvodivIza", "Kit_2", "a", "My-Kit", "K-"}) {
    EXPECT_TRUE(ShipStep::validPackageName(good)) << good;
    EXPECT_TRUE(engine::ExportInput::validName(good)) << good;
  }
  for (const char* bad : {"", " ", "   ", "My Kit", "9Kit", "_Kit", "-Kit", "../Kit", "Kit/x", "Kit\"", "Kité", "Kit\n"}) {
    EXPECT_FALSE(ShipStep::validPackageName(bad)) << bad;
    EXPECT_FALSE(engine::ExportInput::validName(bad)) << bad;
  }
  for (const char* good : {"https://example.com/w.safetensors", "http://10.0.0.2:8080/m", "HTTPS://Example.com"})
    EXPECT_TRUE(ShipStep::validWeightsURL(good)) << good;
  for (const char* bad : {"", "   ", "ftp://example.com/w", "https://", "example.com/w", "file:///etc/passwd",
                          " https://example.com", "https://exa mple.com", "https://example.com/\"\n[x]"})
    EXPECT_FALSE(ShipStep::validWeightsURL(bad)) << bad;
  for (const char* borrowed : {"https://HuggingFace.co/org/m", "https://hf.co/m", "https://x.io/?from=github.com"})
    EXPECT_TRUE(ShipStep::urlLooksBorrowed(borrowed)) << borrowed;
  EXPECT_FALSE(ShipStep::urlLooksBorrowed("https://cdn.example.com/m"));
  EXPECT_EQ(ShipStep::usage("StoryKit"),
            "import StoryKit\n\nlet model = try await StoryKit.load()\nlet fields = try model.extract(receiptText)");
  EXPECT_EQ(ShipStep::usage(""), "import YourKit\n\nlet model = try await YourKit.load()\nlet fields = try model.extract(receiptText)");
}

// What the screen accepts is what `corvane run` takes: the run folder's own
// folders are refused here, before an export starts, with the reason.
TEST(ShipStepRulesTest, TheRunFoldersOwnFolderNamesAreRefusedOnTheScreen) {
  const std::vector<std::pair<const char*, const char*>> taken = {
      {"Data", "data"}, {"data", "data"}, {"DATA", "data"}, {"adapter", "adapter"}, {"Adapter", "adapter"}};
  for (const auto& [name, folder] : taken) {
    EXPECT_FALSE(ShipStep::validPackageName(name)) << name;
    EXPECT_FALSE(engine::ExportInput::validName(name)) << name;
    EXPECT_EQ(ShipStep::packageNameHint(name), QStringLiteral("That name can't be used: the run folder's own ") +
                                                   QString::fromUtf8(folder) +
                                                   QStringLiteral("/ folder has that name; choose another name."))
        << name;
  }
  for (const char* free : {"DataKit", "MyData", "adapters", "Adapter2"}) {
    EXPECT_TRUE(ShipStep::validPackageName(free)) << free;
    EXPECT_TRUE(engine::ExportInput::validName(free)) << free;
  }
  // A word Swift keeps for itself is refused with the reason.
  for (const char* keyword : {"class", "import", "Self", "self", "nil"}) {
    EXPECT_FALSE(ShipStep::validPackageName(keyword)) << keyword;
    EXPECT_EQ(ShipStep::packageNameHint(keyword), QStringLiteral("That name can't be used: ") + keyword +
                                                      QStringLiteral(" is a word Swift keeps for itself; choose another "
                                                                     "name."))
        << keyword;
  }
  // A name longer than the export can name its files after is refused here too.
  const std::string tooLong(300, 'K');
  EXPECT_FALSE(ShipStep::validPackageName(tooLong));
  EXPECT_EQ(ShipStep::packageNameHint(tooLong),
            QStringLiteral("That name can't be used: it is 300 characters long; a package name has at most 128."));
}

// An app imports the package's Swift module, whose name writes "-" as "_".
TEST(ShipStepRulesTest, TheUsageLinesNameThePackagesModule) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"My-Kit", "My_Kit"}, {"K-", "K_"}, {"a-b-c", "a_b_c"}, {"Kit_2", "Kit_2"}, {"StoryKit", "StoryKit"}, {"", "YourKit"}};
  for (const auto& [name, module] : rows) {
    EXPECT_EQ(ShipStep::moduleName(name), module) << name;
    EXPECT_EQ(ShipStep::usage(name), QStringLiteral("import %1\n\nlet model = try await %1.load()\nlet fields = try "
                                                    "model.extract(receiptText)")
                                         .arg(QString::fromUtf8(module)))
        << name;
  }
}

// A refused name is still repeated where the module would be named: on one
// line, with the characters that break or reorder the line written escaped,
// as every other place shows a user's text.
TEST(ShipStepRulesTest, TheModuleOfARefusedNameIsShownOnOneLine) {
  const std::vector<std::pair<std::string, const char*>> rows = {
      {"Kit\u202Etxt.exe", "Kit\\u202Etxt.exe"},  // right-to-left override
      {"Kit\u2028Evil", "Kit\\u2028Evil"},        // line separator
      {"Kit\u2029Evil", "Kit\\u2029Evil"},        // paragraph separator
      {"Kit\u2066x\u2069", "Kit\\u2066x\\u2069"},  // an isolate and its end
      {"Kit\u200Fx", "Kit\\u200Fx"},              // right-to-left mark
      {"Kit\u0085x", "Kit\\u0085x"},              // next line
      {"Kit\nimport Evil", "Kit\\nimport Evil"},
      {"Kit\tx", "Kit\\tx"},
      {"Kit\x1b[31mx", "Kit\\x1b[31mx"},
      {"My-Kit\u202E", "My_Kit\\u202E"},
  };
  for (const auto& [name, shown] : rows) {
    SCOPED_TRACE(shown);
    EXPECT_FALSE(ShipStep::validPackageName(name));
    EXPECT_EQ(ShipStep::moduleName(name).toStdString(), shown);
    const QString usage = ShipStep::usage(name);
    EXPECT_TRUE(usage.startsWith(QStringLiteral("import ") + QString::fromUtf8(shown) + '\n')) << usage.toStdString();
    EXPECT_EQ(usage.count('\n'), 3) << usage.toStdString();
  }
}

TEST(ShipStepRulesTest, TheBundlingChoiceSaysTheSizeOfTheBaseModelsWeights) {
  apptest::ScopedWorkspace scratch;
  const fs::path single = scratch.dir() / "single";
  const fs::path sharded = scratch.dir() / "sharded";
  fs::create_directories(single);
  fs::create_directories(sharded);
  apptest::writeFile(single / "model.safetensors", std::string(1044992, 'w'));
  apptest::writeFile(single / "tokenizer.json", std::string(15222, 't'));
  apptest::writeFile(sharded / "model-00001-of-00002.safetensors", std::string(700000, 'a'));
  apptest::writeFile(sharded / "model-00002-of-00002.safetensors", std::string(500000, 'b'));
  apptest::writeFile(sharded / "model.safetensors.index.json", "{}");
  EXPECT_EQ(ShipStep::weightBytes(single.string()), std::optional<uint64_t>(1044992));
  EXPECT_EQ(ShipStep::weightBytes(sharded.string()), std::optional<uint64_t>(1200000));
  EXPECT_EQ(ShipStep::weightBytes((scratch.dir() / "missing").string()), std::nullopt);
  EXPECT_EQ(ShipStep::weightBytes(""), std::nullopt);
  EXPECT_EQ(ShipStep::bundleDetail(1044992),
            "About 1\u00A0MB larger. The app works offline the moment it's installed, and you don't have to host "
            "anything.");
  EXPECT_EQ(ShipStep::bundleDetail(uint64_t(240) * 1000 * 1000).left(18), "About 240\u00A0MB large");
  EXPECT_EQ(ShipStep::bundleDetail(std::nullopt),
            "Larger. The app works offline the moment it's installed, and you don't have to host anything.");
}

// The package holds the adapter run's own base model, so its weights are
// what bundling adds, whichever model the wizard has selected since.
TEST_F(ShipStepTest, TheBundlingSizeIsThatOfTheRunsOwnBaseModel) {
  ASSERT_FALSE(engine->baseModelPath().empty());
  const auto runWeights = ShipStep::weightBytes(engine->baseModelPath());
  ASSERT_TRUE(runWeights);
  const fs::path other = workspace->dir() / "another-model";
  fs::create_directories(other);
  apptest::writeFile(other / "model.safetensors", std::string(*runWeights + 3000000, 'w'));
  engine::ModelEntry entry = apptest::modelEntry("other", true, "ready");
  entry.localPath = other.string();
  commands.setCatalog([entry] { return apptest::catalogOf({entry}, "other"); });
  wizard->loadCatalog();
  ASSERT_TRUE(waitUntil([&] { return !wizard->loadingCatalog(); }));
  wizard->setSelectedModelID("other");
  ASSERT_EQ(wizard->selectedModel()->localPath, other.string());

  EXPECT_EQ(ShipStep::packagedModelFolder(*engine, *wizard), engine->baseModelPath());
  auto s = screen(*engine);
  auto* bundle = find<QAbstractButton>(s.get(), "ship.bundle");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->accessibleDescription(), ShipStep::bundleDetail(runWeights));
  EXPECT_NE(bundle->accessibleDescription(), ShipStep::bundleDetail(*runWeights + 3000000));
}

TEST_F(ShipStepTest, NothingTrainedShowsOnlyTheNotice) {
  auto untrained = scoringEngine();
  auto s = screen(*untrained);
  EXPECT_TRUE(find(s.get(), "ship.notTrained")->isVisible());
  EXPECT_FALSE(find(s.get(), "ship.body")->isVisible());
}

TEST_F(ShipStepTest, OptionsDecideWhetherThePackageCanBeCreated) {
  auto s = screen(*engine);
  EXPECT_TRUE(find(s.get(), "ship.body")->isVisible());
  EXPECT_TRUE(createButton(s.get())->isEnabled());
  EXPECT_EQ(textOf(s.get(), "ship.targetDetail"), "A static library — smallest, Mac apps only.");

  typeName(s.get(), "");
  EXPECT_EQ(wizard->exportName(), "");
  EXPECT_FALSE(createButton(s.get())->isEnabled());
  EXPECT_TRUE(find<QLabel>(s.get(), "ship.importCaption")->text().contains("import YourKit"));
  typeName(s.get(), "<b>My Kit</b>");
  EXPECT_FALSE(createButton(s.get())->isEnabled()) << "the name becomes a folder and an import line";
  EXPECT_TRUE(find(s.get(), "ship.nameProblem")->isVisible());
  EXPECT_EQ(textOf(s.get(), "ship.nameProblem"),
            "That name can't be used: use Latin letters (a-z, A-Z), digits, \"_\" and \"-\", starting with a letter.")
      << "the rule the engine states when it refuses a name";
  EXPECT_TRUE(find<QLabel>(s.get(), "ship.importCaption")->text().contains("&lt;b&gt;My Kit&lt;/b&gt;"))
      << "the typed name is shown as text, never as markup";
  typeName(s.get(), "_Kit");
  EXPECT_FALSE(createButton(s.get())->isEnabled()) << "the engine would refuse it once a folder was chosen";
  typeName(s.get(), "Data");
  EXPECT_FALSE(createButton(s.get())->isEnabled()) << "corvane run refuses it once the export has started";
  EXPECT_TRUE(find(s.get(), "ship.nameProblem")->isVisible());
  EXPECT_EQ(textOf(s.get(), "ship.nameProblem"), "That name can't be used: the run folder's own data/ folder has that "
                                                 "name; choose another name.");
  typeName(s.get(), "class");
  EXPECT_FALSE(createButton(s.get())->isEnabled()) << "\"public final class class\" would not compile";
  EXPECT_TRUE(find(s.get(), "ship.nameProblem")->isVisible());
  EXPECT_EQ(textOf(s.get(), "ship.nameProblem"),
            "That name can't be used: class is a word Swift keeps for itself; choose another name.");
  typeName(s.get(), "My-Kit");
  EXPECT_TRUE(createButton(s.get())->isEnabled());
  EXPECT_FALSE(find(s.get(), "ship.nameProblem")->isVisible());
  EXPECT_TRUE(find<QLabel>(s.get(), "ship.importCaption")->text().contains("import My_Kit"))
      << find<QLabel>(s.get(), "ship.importCaption")->text().toStdString();
  typeName(s.get(), "StoryKit");
  EXPECT_TRUE(createButton(s.get())->isEnabled());
  EXPECT_FALSE(find(s.get(), "ship.nameProblem")->isVisible());

  find<QAbstractButton>(s.get(), "ship.target.xcframework")->click();
  settle();
  EXPECT_EQ(wizard->exportTarget(), "xcframework");
  EXPECT_EQ(textOf(s.get(), "ship.targetDetail"), "An xcframework covering both platforms.");

  find<QAbstractButton>(s.get(), "ship.download")->click();
  settle();
  EXPECT_FALSE(wizard->bundleWeights());
  EXPECT_TRUE(find(s.get(), "ship.address")->isVisible());
  EXPECT_FALSE(createButton(s.get())->isEnabled()) << "downloading needs an address";
  auto* url = find<QLineEdit>(s.get(), "ship.url");
  QTest::keyClicks(url, "   ");
  settle();
  EXPECT_FALSE(createButton(s.get())->isEnabled());
  EXPECT_TRUE(find(s.get(), "ship.urlProblem")->isVisible());
  url->clear();
  QTest::keyClicks(url, "https://HuggingFace.co/org/model");
  settle();
  EXPECT_TRUE(createButton(s.get())->isEnabled()) << "the warning only advises";
  EXPECT_TRUE(find(s.get(), "ship.borrowed")->isVisible());
  EXPECT_EQ(s->exportInput().exportInput->baseURL, "https://HuggingFace.co/org/model");

  find<QAbstractButton>(s.get(), "ship.bundle")->click();
  settle();
  EXPECT_FALSE(find(s.get(), "ship.address")->isVisible());
  EXPECT_EQ(wizard->baseURL(), "https://HuggingFace.co/org/model") << "switching back keeps the address";
  const engine::JobSpecInput in = s->exportInput();
  ASSERT_TRUE(in.exportInput);
  EXPECT_EQ(*in.exportInput, (engine::ExportInput{"StoryKit", "xcframework", true, "https://HuggingFace.co/org/model", true}));
  EXPECT_EQ(in.baseModelID, "") << "no catalogue model is selected here";
  wizard->setBaseURL("not an address");
  EXPECT_EQ(s->exportInput().exportInput->baseURL, "") << "only an address goes into the job";
}

// The caption under the Name box and its spoken name repeat a refused name
// on one line: a right-to-left override or a line break typed into the box
// cannot turn or split the import line on the screen.
TEST_F(ShipStepTest, TheCaptionRepeatsARefusedNameOnOneLine) {
  auto s = screen(*engine);
  auto* caption = find<QLabel>(s.get(), "ship.importCaption");
  const std::vector<std::pair<QString, QString>> rows = {
      {QString::fromUtf8("Kit\u202Etxt.exe"), QStringLiteral("Kit\\u202Etxt.exe")},
      {QString::fromUtf8("Kit\u2028Evil"), QStringLiteral("Kit\\u2028Evil")},
      {QString::fromUtf8("Kit\u2066<b>x</b>"), QStringLiteral("Kit\\u2066&lt;b&gt;x&lt;/b&gt;")},
  };
  for (const auto& [name, shown] : rows) {
    SCOPED_TRACE(shown.toStdString());
    find<QLineEdit>(s.get(), "ship.name")->setText(name);
    settle();
    EXPECT_FALSE(createButton(s.get())->isEnabled());
    EXPECT_TRUE(caption->text().contains(QStringLiteral("import ") + shown)) << caption->text().toStdString();
    for (const char16_t raw : {u'\u202E', u'\u2028', u'\u2066'}) {
      EXPECT_FALSE(caption->text().contains(QChar(raw))) << caption->text().toStdString();
      EXPECT_FALSE(caption->accessibleName().contains(QChar(raw))) << caption->accessibleName().toStdString();
    }
    EXPECT_FALSE(caption->accessibleName().contains('\n'));
  }
  EXPECT_EQ(find<QLineEdit>(s.get(), "ship.name")->text(), rows.back().first) << "the box keeps what was typed";
}

// The recovered model is packaged, so the note names its run, not a newer
// run that failed before it left an adapter.
// The Name box says the one rule's own sentence for every name it refuses,
// the one `corvane run` and the engine give: a name the Swift sources or an
// app already use is refused naming it, and letters of another script are
// refused as not Latin letters.
TEST_F(ShipStepTest, TheNameBoxGivesTheRulesOwnReasonForEveryRefusedName) {
  auto s = screen(*engine);
  // Set as an input method or a screen reader sets it: the keyboard
  // simulation types only ASCII.
  auto setName = [&](const QString& name) {
    find<QLineEdit>(s.get(), "ship.name")->setText(name);
    settle();
  };
  struct Case {
    QString name;
    QString reason;  // a part of the sentence
  };
  const std::vector<Case> cases = {
      {QStringLiteral("Result"), QStringLiteral("already use the type Result")},
      {QStringLiteral("Task"), QStringLiteral("already use the type Task")},
      {QStringLiteral("String"), QStringLiteral("already use the type String")},
      {QStringLiteral("Foundation"), QStringLiteral("already import the module Foundation")},
      {QStringLiteral("SwiftUI"), QStringLiteral("SwiftUI is a module of the platform")},
      {QStringLiteral("Date"), QStringLiteral("Date is a type of Swift's standard library or Foundation")},
      {QStringLiteral("load"), QStringLiteral("the package's class already has a member load")},
      {QStringLiteral("POSIX"), QStringLiteral("error type would be named POSIXError")},
      {QString::fromUtf8("Απόδειξη"), QStringLiteral("use Latin letters (a-z, A-Z)")},
      {QString::fromUtf8("領収書"), QStringLiteral("use Latin letters (a-z, A-Z)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    setName(c.name);
    EXPECT_FALSE(createButton(s.get())->isEnabled());
    ASSERT_TRUE(find(s.get(), "ship.nameProblem")->isVisible());
    const std::string name = c.name.toStdString();
    EXPECT_EQ(textOf(s.get(), "ship.nameProblem"),
              QStringLiteral("That name can't be used: ") + QString::fromStdString(*base::packageNameProblem(name)) +
                  '.');
    EXPECT_TRUE(textOf(s.get(), "ship.nameProblem").contains(c.reason)) << textOf(s.get(), "ship.nameProblem").toStdString();
    EXPECT_FALSE(textOf(s.get(), "ship.nameProblem").contains(QStringLiteral("Use letters")));
  }
  // Every name of the table of the sources' names is refused here, naming it.
  for (const auto& entry : base::swift::sourceNames()) {
    const QString name = QString::fromUtf8(entry.name.data(), qsizetype(entry.name.size()));
    setName(name);
    EXPECT_FALSE(createButton(s.get())->isEnabled()) << name.toStdString();
    EXPECT_TRUE(textOf(s.get(), "ship.nameProblem").contains(name, Qt::CaseInsensitive)) << name.toStdString();
  }
  setName(QStringLiteral("ReceiptKit"));
  EXPECT_TRUE(createButton(s.get())->isEnabled());
  EXPECT_FALSE(find(s.get(), "ship.nameProblem")->isVisible());
}

TEST_F(ShipStepTest, TheRecoveredNoteNamesTheRunOfTheModelBeingPackaged) {
  auto recovered = scoringEngine();
  recovered->recoverLastAdapter();
  ASSERT_TRUE(recovered->recoveredAdapter());
  const std::string modelRun = fs::path(recovered->adapterRunDir()).filename().string();
  ASSERT_FALSE(modelRun.empty());
  failNewerRun(*recovered, "model-newer-ship");
  ASSERT_EQ(fs::path(recovered->lastRunDir()).filename(), "model-newer-ship");

  auto s = screen(*recovered);
  QWidget* note = find(s.get(), "ship.recovered");
  ASSERT_TRUE(note && note->isVisible());
  auto* line = note->findChild<TextBlock*>();
  ASSERT_TRUE(line);
  const QString expected = "Packaging the model from your last run — " + QString::fromStdString(modelRun) + ".";
  EXPECT_EQ(line->text(), expected);
  EXPECT_EQ(line->accessibleName(), expected);
}

namespace {

void writeBox(QLineEdit* edit, const QString& text) { ASSERT_TRUE(apptest::writeAccessibly(edit, text)); }
void act(QAbstractButton* b) { ASSERT_TRUE(apptest::actAccessibly(b)); }

}  // namespace

TEST_F(ShipStepTest, EveryChoiceFollowsTheAccessibleInterfaces) {
  auto s = screen(*engine);
  // The name as a dictation tool writes it: the wizard, the usage lines,
  // the caption and the chooser's title all take it.
  writeBox(find<QLineEdit>(s.get(), "ship.name"), "ReceiptReader");
  EXPECT_EQ(wizard->exportName(), "ReceiptReader");
  EXPECT_EQ(find<QLabel>(s.get(), "ship.usage")->text(), ShipStep::usage("ReceiptReader"));
  EXPECT_TRUE(find<QLabel>(s.get(), "ship.importCaption")->text().contains("import ReceiptReader"));
  QString title;
  s->setFolderChooser([&](QFileDialog& dialog) -> std::optional<std::string> {
    title = dialog.windowTitle();
    return std::nullopt;
  });
  act(createButton(s.get()));
  EXPECT_EQ(title, "Choose where to save ReceiptReader");

  // The target's segments answer their toggle, and the checked one stays.
  act(find<QAbstractButton>(s.get(), "ship.target.xcframework"));
  EXPECT_EQ(wizard->exportTarget(), "xcframework");
  EXPECT_EQ(textOf(s.get(), "ship.targetDetail"), "An xcframework covering both platforms.");
  act(find<QAbstractButton>(s.get(), "ship.target.staticlib"));
  EXPECT_EQ(wizard->exportTarget(), "staticlib");
  EXPECT_TRUE(find<QAbstractButton>(s.get(), "ship.target.staticlib")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>(s.get(), "ship.target.xcframework")->isChecked());

  // Downloading, its address, and back; the compile check.
  act(find<QAbstractButton>(s.get(), "ship.download"));
  EXPECT_FALSE(wizard->bundleWeights());
  writeBox(find<QLineEdit>(s.get(), "ship.url"), "https://cdn.example.com/w.safetensors");
  EXPECT_EQ(wizard->baseURL(), "https://cdn.example.com/w.safetensors");
  EXPECT_TRUE(createButton(s.get())->isEnabled());
  act(find<QAbstractButton>(s.get(), "ship.bundle"));
  EXPECT_TRUE(wizard->bundleWeights());
  const bool verify = wizard->verifyExport();
  act(find<QCheckBox>(s.get(), "ship.verify"));
  EXPECT_EQ(wizard->verifyExport(), !verify);

  // Changed elsewhere: the boxes follow, and their refill writes nothing back.
  wizard->setExportName("OtherKit");
  settle();
  EXPECT_EQ(find<QLineEdit>(s.get(), "ship.name")->text(), "OtherKit");
  EXPECT_EQ(wizard->exportName(), "OtherKit");
}

TEST_F(ShipStepTest, TheChooserIsConfiguredAndCancellingChangesNothing) {
  auto s = screen(*engine);
  wizard->setExportName("StoryKit");
  settle();
  const std::vector<std::string> logBefore = engine->exportLog();
  bool asked = false;
  s->setFolderChooser([&](QFileDialog& dialog) -> std::optional<std::string> {
    asked = true;
    EXPECT_EQ(dialog.windowTitle(), "Choose where to save StoryKit");
    EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "Save Here");
    EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
    EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly)) << "new folders can be made";
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QDir(downloads.front()).exists()) {
      EXPECT_EQ(dialog.directory().absolutePath(), QDir(downloads.front()).absolutePath());
    }
    auto* message = dialog.findChild<QLabel*>("ship.folderChooser.message");
    EXPECT_TRUE(message && message->text() == "Corvane will create a folder named StoryKit in this location.");
    return std::nullopt;
  });
  createButton(s.get())->click();
  EXPECT_TRUE(asked);
  EXPECT_EQ(engine->exportLog(), logBefore);
  EXPECT_FALSE(engine->exporting());
}

TEST_F(ShipStepTest, ExportsIntoTheChosenFolderAndRefusesAnExistingOne) {
  auto s = screen(*engine);
  wizard->setExportName("StoryKit");
  find<QCheckBox>(s.get(), "ship.verify")->click();
  settle();
  ASSERT_FALSE(wizard->verifyExport());
  const fs::path chosen = workspace->dir() / "Downloads";
  fs::create_directories(chosen);
  s->setFolderChooser([&](QFileDialog&) { return std::optional<std::string>(chosen.string()); });
  createButton(s.get())->setFocus(Qt::TabFocusReason);
  // How the button read while the export ran, taken the moment the export
  // ends, before the screen has heard of it: a short export may be over
  // before the test looks again.
  bool started = false;
  std::optional<QString> titleWhileExporting;
  bool enabledWhileExporting = true;
  const QMetaObject::Connection watch = QObject::connect(engine, &engine::Engine::exportingChanged, [&] {
    if (engine->exporting()) {
      started = true;
      return;
    }
    titleWhileExporting = find<GlowButton>(s.get(), "ship.create")->title();
    enabledWhileExporting = createButton(s.get())->isEnabled();
  });
  ASSERT_TRUE(actAccessibly(createButton(s.get())));
  // The press lands after its short animation, which a busy machine delays.
  ASSERT_TRUE(waitUntil([&] { return started && !engine->exporting(); }, 300000))
      << "started " << started << "; " << ::testing::PrintToString(engine->exportLog());
  QObject::disconnect(watch);
  settle();
  EXPECT_EQ(titleWhileExporting, QStringLiteral("Packaging…"));
  EXPECT_FALSE(enabledWhileExporting);
  EXPECT_TRUE(find(s.get(), "panel.What it's doing")->isVisible());
  ASSERT_TRUE(engine->exportedPackage()) << ::testing::PrintToString(engine->exportLog());
  EXPECT_TRUE(fs::exists(chosen / "StoryKit/Package.swift"));
  // The check that was skipped is named as the box on screen names it; and
  // the box names what is checked, for nothing is compiled here.
  auto* verifyBox = find<QCheckBox>(s.get(), "ship.verify");
  EXPECT_EQ(verifyBox->text(), "Check the files and a sample answer");
  EXPECT_FALSE(verifyBox->accessibleDescription().isEmpty());
  bool named = false;
  for (const auto& line : engine->exportLog())
    named |= line.find("not checked") != std::string::npos &&
             line.find("\u201c" + verifyBox->text().toStdString() + "\u201d is off") != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(engine->exportLog());
  EXPECT_TRUE(find(s.get(), "panel.Your package")->isVisible());
  // Item 3: the keyboard goes to the package made, its first control.
  EXPECT_EQ(QApplication::focusWidget(), find<QAbstractButton>(s.get(), "Show in File Manager"))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  EXPECT_EQ(textOf(s.get(), "ship.packageName"), "StoryKit");
  EXPECT_EQ(textOf(s.get(), "ship.packageSize"), QString::fromStdString(*engine->exportedSize()));
  EXPECT_EQ(s->findChildren<TextBlock*>("ship.logLine").size(), static_cast<qsizetype>(engine->exportLog().size()));
  {
    // The log box is cut between two lines, never through one, and shows
    // its bar only when the lines outgrow it.
    auto* log = find<QScrollArea>(s.get(), "ship.log");
    const int shown = log->viewport()->height();
    EXPECT_LE(log->height(), 120);
    bool endsOnALine = false;
    for (TextBlock* line : s->findChildren<TextBlock*>("ship.logLine"))
      endsOnALine = endsOnALine || line->geometry().bottom() + 1 == shown;
    EXPECT_TRUE(endsOnALine) << "box " << shown << " high";
    EXPECT_EQ(log->verticalScrollBar()->isVisible(), log->widget()->height() > shown);
  }
  EXPECT_EQ(find<QLabel>(s.get(), "ship.usage")->text(), ShipStep::usage("StoryKit"));
  EXPECT_EQ(find<QLabel>(s.get(), "ship.usage")->textFormat(), Qt::PlainText);

  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  find<QAbstractButton>(s.get(), "Show in File Manager")->click();
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((chosen / "StoryKit").string()))})
      << "the package folder itself";

  // Renaming changes the lines at once; the saved folder keeps its name.
  typeName(s.get(), "OtherKit");
  EXPECT_EQ(find<QLabel>(s.get(), "ship.usage")->text(), ShipStep::usage("OtherKit"));
  EXPECT_EQ(textOf(s.get(), "ship.packageName"), "StoryKit");

  // A folder of that name already there: refused before any job runs.
  typeName(s.get(), "StoryKit");
  const std::vector<std::string> logBefore = engine->exportLog();
  createButton(s.get())->click();
  settle();
  EXPECT_FALSE(engine->exporting());
  EXPECT_EQ(engine->exportLog(), logBefore);
  auto* refusal = find<QLabel>(s.get(), "errorBox.message");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text(),
            "A folder named StoryKit already exists there. Choose another folder or move the existing package.");
  // The last run's log, about another attempt, gives way to the refusal.
  EXPECT_FALSE(find(s.get(), "panel.What it's doing")->isVisible());
}

// A long answer without spaces in the log wraps inside the box: no line is
// wider than the box that shows it.
// A folder the package cannot be written into is refused when it is chosen,
// before any job runs, and the refusal shows whole in the page's view rather
// than after a whole packaging run in the log's last line.
TEST_F(ShipStepTest, AFolderThatCannotBeWrittenIntoIsRefusedBeforeTheRun) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* area = new QScrollArea;
  QScrollArea& page = *area;
  page.setWidgetResizable(true);
  auto* step = new ShipStep(*wizard, *engine);
  page.setWidget(step);
  column->addWidget(area);
  window.resize(900, 360);
  window.show();
  settle();
  wizard->setExportName("LockedKit");
  const fs::path chosen = workspace->dir() / "Locked";
  fs::create_directories(chosen);
  testsupport::UnwritableFile locked(chosen);
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a folder unwritable";
  step->setFolderChooser([&](QFileDialog&) { return std::optional<std::string>(chosen.string()); });
  const std::vector<std::string> logBefore = engine->exportLog();
  createButton(step)->setFocus(Qt::TabFocusReason);
  createButton(step)->click();
  settle();
  EXPECT_FALSE(engine->exporting());
  EXPECT_EQ(engine->exportLog(), logBefore) << "no job ran";
  auto* refusal = find<QLabel>(step, "errorBox.message");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text().toStdString(), *engine::Engine::exportDestinationProblem(chosen, "LockedKit"));
  EXPECT_TRUE(refusal->text().startsWith("Can't save the package in " + QString::fromStdString(chosen.string())))
      << refusal->text().toStdString();
  ASSERT_TRUE(waitUntil(
      [&] {
        const QRect box(refusal->mapTo(page.viewport(), QPoint(0, 0)), refusal->size());
        return refusal->isVisible() && page.viewport()->rect().contains(box);
      },
      5000))
      << "the refusal stands at " << refusal->mapTo(page.viewport(), QPoint(0, 0)).y() << " in a view "
      << page.viewport()->height() << " high";
  EXPECT_FALSE(find(step, "panel.What it's doing")->isVisible());
  EXPECT_FALSE(fs::exists(chosen / "LockedKit"));
}

TEST_F(ShipStepTest, ALongLogLineWrapsInsideTheBox) {
  auto s = screen(*engine);
  auto* log = find<QScrollArea>(s.get(), "ship.log");
  ASSERT_TRUE(log);
  // The engine refuses the name and says it whole: one line of 600 "{".
  engine::JobSpecInput input;
  input.exportInput = engine::ExportInput{std::string(600, '{'), "staticlib", true, "", true};
  engine->runExport(wizard->cli(), input, true, fs::temp_directory_path());
  settle();
  const auto lines = s->findChildren<TextBlock*>("ship.logLine");
  ASSERT_EQ(lines.size(), 1) << ::testing::PrintToString(engine->exportLog()) << " "
                             << s->findChildren<QWidget*>("ship.logLine").size();
  EXPECT_LE(lines.front()->width(), log->viewport()->width());
  EXPECT_LE(log->widget()->width(), log->viewport()->width());
  EXPECT_GT(lines.front()->height(), 20) << "the line wraps onto more lines";
}

// A log line is one line however many line breaks the text it quotes holds
// (a model's answer, a name as typed): each break shows escaped, in the
// line and in what a screen reader hears.
TEST_F(ShipStepTest, ALogLineQuotingLineBreaksStaysOnOneLine) {
  auto s = screen(*engine);
  const struct {
    const char* breakName;
    std::string brk;
    const char* escaped;
  } cases[] = {{"line feed", "\n", "\\n"},
               {"carriage return and line feed", "\r\n", "\\r\\n"},
               {"line separator", "\u2028", "\\u2028"},
               {"next line", "\u0085", "\\u0085"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.breakName);
    engine::JobSpecInput input;
    input.exportInput = engine::ExportInput{"{\"total\":" + c.brk + "  3.5" + c.brk + "}", "staticlib", true, "", true};
    engine->runExport(wizard->cli(), input, true, fs::temp_directory_path());
    settle();
    const auto lines = s->findChildren<TextBlock*>("ship.logLine");
    ASSERT_EQ(lines.size(), 1) << ::testing::PrintToString(engine->exportLog());
    for (const QString& shown : {lines.front()->text(), lines.front()->accessibleName()}) {
      for (QChar brk : {QChar('\n'), QChar('\r'), QChar(0x2028), QChar(0x0085)})
        EXPECT_FALSE(shown.contains(brk)) << shown.toStdString();
      EXPECT_TRUE(shown.contains(QString("{\"total\":") + c.escaped + "  3.5" + c.escaped + "}")) << shown.toStdString();
    }
    lines.front()->resize(2000, 400);
    EXPECT_FALSE(lines.front()->displayedText().contains('\n')) << lines.front()->displayedText().toStdString();
  }
}

#include "ShipStepTest.moc"
