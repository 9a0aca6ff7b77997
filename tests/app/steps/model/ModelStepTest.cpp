// The Model step on screen (offscreen platform) over the catalogue of the
// real core tool: its cards and their states, choosing a ready model, and
// the detail sheet; the edge cases of a scripted catalogue.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QTest>

#include <fstream>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;
namespace fs = std::filesystem;

namespace {

const fs::path kResources = CORVANE_RESOURCES;

// The core tool of the build's resources folder, started as the application
// starts it but with the models folder of the environment passed through.
engine::CoreCLI resourcesCLI() { return engine::CoreCLI(kResources, kResources / "bin" / "corvane", false); }

class ModelStepTest : public ::testing::Test {
 protected:
  void TearDown() override {
    commands.releaseAll();
    corvane.reset();
    engine::AppLog::flush();
    QLocale::setDefault(QLocale::c());
  }
  void open(std::unique_ptr<WizardModel> wizard) {
    corvane = std::make_unique<CorvaneApp>(std::make_unique<engine::Engine>(), std::move(wizard));
    corvane->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&corvane->window()));
    corvane->wizard().setStarted(true);
    corvane->wizard().setStep(Step::model);
    apptest::settle();
  }
  WizardModel& wizard() { return corvane->wizard(); }
  // The visible widget of that name (replaced ones linger hidden until deleted).
  template <class T = QWidget>
  T* find(const QString& name, QObject* in = nullptr) {
    QObject* root = in ? in : static_cast<QObject*>(&corvane->window());
    for (T* w : root->findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  QDialog* sheet() { return find<QDialog>("modelDetail"); }
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
    apptest::settle();
  }
  bool catalogueShown() {
    return apptest::waitUntil([&] { return find("model.list") != nullptr || find("errorBox") != nullptr; }, 30000);
  }
  QStringList texts(const QString& name, QObject* in) {
    QStringList out;
    for (auto* t : in->findChildren<TextBlock*>(name)) out << t->text();
    return out;
  }
  QStringList labels(QObject* in) {
    QStringList out;
    for (auto* l : in->findChildren<QLabel*>()) out << l->text();
    return out;
  }

  apptest::ScopedWorkspace workspace;
  apptest::ScriptedCommands commands;
  std::unique_ptr<CorvaneApp> corvane;
};

}  // namespace

TEST_F(ModelStepTest, TheShippedModelIsChosenFromTheRealCatalogueThroughItsSheet) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The wizard as the application makes it: the core tool of the resources.
  open(std::make_unique<WizardModel>());
  ASSERT_TRUE(catalogueShown());
  ASSERT_TRUE(wizard().catalog()) << wizard().catalogError().value_or("");
  auto* choice = find<QAbstractButton>("model.stories260K");
  ASSERT_NE(choice, nullptr);
  EXPECT_TRUE(choice->isEnabled());
  const engine::ModelEntry& entry = *wizard().selectedModel();
  EXPECT_EQ(entry.id, "stories260K") << "the recommended ready model is preselected";
  EXPECT_EQ(choice->accessibleName(), QString::fromStdString(entry.displayName + ", " + entry.specLine() + ", ready"));
  EXPECT_TRUE(choice->isChecked()) << "the selected trait";
  auto* details = find<QAbstractButton>("model.stories260K.details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->toolTip(), "What this model is for");
  EXPECT_EQ(details->accessibleName(), QString::fromStdString("What " + entry.displayName + " is for"));

  // Choosing nothing, then reading the sheet and using the model from it.
  wizard().setSelectedModelID(std::nullopt);
  apptest::settle();
  EXPECT_FALSE(find<QAbstractButton>("model.stories260K")->isChecked());
  click(find<QAbstractButton>("model.stories260K.details"));
  QDialog* detail = sheet();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->windowModality(), Qt::WindowModal);
  EXPECT_EQ(detail->size(), QSize(620, 600));
  const QStringList shown = labels(detail);
  EXPECT_TRUE(shown.contains(QString::fromStdString(entry.id)));
  EXPECT_TRUE(shown.contains("The numbers"));
  EXPECT_TRUE(shown.contains("on disk"));
  if (entry.sizeMB) {
    EXPECT_TRUE(shown.contains(QString::number(*entry.sizeMB) + " MB"));
  }
  if (entry.ctxMax) {
    EXPECT_TRUE(shown.contains(QLocale().toString(qlonglong(*entry.ctxMax)) + " tokens"));
  }
  EXPECT_EQ(find("modelDetail.comingSoon", detail), nullptr);
  EXPECT_EQ(find("modelDetail.unsupported", detail), nullptr);
  ASSERT_NE(find<QAbstractButton>("Close", detail), nullptr);
  click(find<QAbstractButton>("Use this model", detail));
  EXPECT_EQ(wizard().selectedModelID(), std::optional<std::string>("stories260K"));
  EXPECT_TRUE(apptest::waitUntil([&] { return sheet() == nullptr; }));
  apptest::settle();
  EXPECT_TRUE(find<QAbstractButton>("model.stories260K")->isChecked());
  EXPECT_TRUE(wizard().modelDone());
  EXPECT_TRUE(find<QAbstractButton>("Next")->isEnabled());
}

// A folder the catalogue found wanting says on its card and in its sheet
// what the catalogue found (weights missing, a config key missing); an
// architecture the engine does not read says so.
TEST_F(ModelStepTest, ModelsNotOnThisComputerAndUnsupportedOnesAreShownButCannotBeChosen) {
  const fs::path models = workspace.dir() / "more-models";
  // A Qwen2 folder with its tokenizer but no weights, a Llama folder whose
  // config lacks its layer count, and an architecture the engine does not read.
  apptest::writeFile(models / "qwen-weightless" / "config.json",
                     R"({"architectures": ["Qwen2ForCausalLM"], "max_position_embeddings": 32768})");
  apptest::writeFile(models / "qwen-weightless" / "tokenizer.json", "{}");
  // The shipped model's folder, its config.json without the layer count.
  fs::copy(kResources / "models" / "stories260K", models / "llama-layerless", fs::copy_options::recursive);
  {
    auto config = nlohmann::json::parse(std::ifstream(models / "llama-layerless" / "config.json"));
    config.erase("num_hidden_layers");
    apptest::writeFile(models / "llama-layerless" / "config.json", config.dump());
  }
  apptest::writeFile(models / "mamba-tiny" / "config.json", R"({"architectures": ["MambaForCausalLM"]})");
  ::setenv("CORVANE_MODELS_DIR", models.c_str(), 1);
  open(std::make_unique<WizardModel>(resourcesCLI(), WizardCommands::coreTool()));
  ASSERT_TRUE(catalogueShown());
  ::unsetenv("CORVANE_MODELS_DIR");
  ASSERT_TRUE(wizard().catalog()) << wizard().catalogError().value_or("");

  struct Case {
    const char* id;
    const char* note;       // the sheet's availability note
    const char* noteTitle;
    const char* found;      // what the card and the note say the catalogue found; "" for none
    const char* status;     // the capsule's and the card's word
  };
  for (const Case& c : {Case{"qwen-weightless", "modelDetail.incomplete", "This folder can't be used yet.",
                             "no model.safetensors in the folder", "Incomplete"},
                        Case{"llama-layerless", "modelDetail.incomplete", "This folder can't be used yet.",
                             "\"num_hidden_layers\"", "Incomplete"},
                        Case{"mamba-tiny", "modelDetail.unsupported", "Not wired up yet.", "", "Coming soon"}}) {
    SCOPED_TRACE(c.id);
    const engine::ModelEntry* entry = nullptr;
    for (const auto& m : wizard().catalog()->models)
      if (m.id == c.id) entry = &m;
    ASSERT_NE(entry, nullptr);
    auto* choice = find<QAbstractButton>(QString("model.") + c.id);
    ASSERT_NE(choice, nullptr);
    EXPECT_FALSE(choice->isEnabled());
    EXPECT_TRUE(choice->accessibleName().endsWith(", " + QString(c.status).toLower())) << choice->accessibleName().toStdString();
    QWidget* tag = find("model.status", choice->parentWidget());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->accessibleName(), c.status);
    auto* cardFound = find<TextBlock>("model.found", choice);
    if (*c.found) {
      ASSERT_NE(cardFound, nullptr);
      EXPECT_TRUE(cardFound->accessibleName().contains(c.found)) << cardFound->accessibleName().toStdString();
      EXPECT_EQ(cardFound->text(), QString::fromStdString(entry->notes));
    } else {
      EXPECT_EQ(cardFound, nullptr);
    }
    QTest::mouseClick(choice, Qt::LeftButton);
    apptest::settle();
    EXPECT_NE(wizard().selectedModelID(), std::optional<std::string>(c.id));
    click(find<QAbstractButton>(QString("model.") + c.id + ".details"));
    QDialog* detail = sheet();
    ASSERT_NE(detail, nullptr);
    QWidget* note = find(c.note, detail);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(texts(QString(c.note) + ".title", detail), QStringList{c.noteTitle});
    EXPECT_EQ(find("modelDetail.comingSoon", detail), nullptr) << "the weights are not said to be elsewhere";
    if (*c.found) {
      const QStringList body = texts(QString(c.note) + ".body", detail);
      ASSERT_EQ(body.size(), 1);
      EXPECT_TRUE(body[0].contains(c.found)) << body[0].toStdString();
      EXPECT_EQ(body[0], QString::fromStdString(entry->notes));
    }
    EXPECT_EQ(find<QAbstractButton>("Use this model", detail), nullptr);
    click(find<QAbstractButton>("Close", detail));
    EXPECT_TRUE(apptest::waitUntil([&] { return sheet() == nullptr; }));
  }
  EXPECT_EQ(wizard().selectedModelID(), std::optional<std::string>("stories260K"));
}

TEST_F(ModelStepTest, ScriptedCataloguesShowEveryStateOfTheList) {
  auto ready = apptest::modelEntry("a", true, "ready");
  ready.summary = std::string(400, 'x') + " end";
  auto capital = apptest::modelEntry("b", true, "Ready");
  auto unsupported = apptest::modelEntry("c", false, "ready");
  commands.setCatalog([=] { return apptest::catalogOf({ready, capital, unsupported}, "zz"); });
  open(std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
  ASSERT_TRUE(catalogueShown());
  EXPECT_EQ(wizard().selectedModelID(), std::optional<std::string>("a")) << "the first ready one";
  // Only "ready" exactly, and only when supported, can be chosen.
  EXPECT_TRUE(find<QAbstractButton>("model.a")->isEnabled());
  EXPECT_FALSE(find<QAbstractButton>("model.b")->isEnabled());
  EXPECT_FALSE(find<QAbstractButton>("model.c")->isEnabled());
  QWidget* rowB = find<QAbstractButton>("model.b")->parentWidget();
  QWidget* tag = find("model.status", rowB);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->accessibleName(), "Coming soon");
  // A long summary is cut after two lines; a row without one has two texts.
  auto* summary = find<TextBlock>("model.summary", find("model.a"));
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(summary->displayedText().endsWith(QChar(0x2026)));
  EXPECT_EQ(summary->heightForWidth(summary->width()), 2 * summary->heightForWidth(10000));
  EXPECT_EQ(find("model.summary", find("model.b")), nullptr);
  // The spec line of a model without sizes is its parameters alone.
  EXPECT_EQ(find<TextBlock>("model.spec", find("model.b"))->text(), "260K");
  // Painted texts and tags reach a screen reader.
  for (QWidget* w : {static_cast<QWidget*>(find<TextBlock>("model.spec", find("model.b"))), tag}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), w == tag ? "Coming soon" : "260K");
  }
  // An id that is not in the catalogue selects no row.
  wizard().setSelectedModelID("gone");
  apptest::settle();
  for (const char* id : {"model.a", "model.b", "model.c"}) EXPECT_FALSE(find<QAbstractButton>(id)->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("Next")->isEnabled());
}

TEST_F(ModelStepTest, AModelIsChosenThroughItsAccessibleToggle) {
  commands.setCatalog([] {
    return apptest::catalogOf({apptest::modelEntry("a", true, "ready"), apptest::modelEntry("d", true, "ready")}, "zz");
  });
  open(std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
  ASSERT_TRUE(catalogueShown());
  ASSERT_EQ(wizard().selectedModelID(), std::optional<std::string>("a"));
  auto toggle = [&](const char* name) {
    auto* b = find<QAbstractButton>(name);
    ASSERT_NE(b, nullptr) << name;
    QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(b)->actionInterface();
    ASSERT_TRUE(actions && !actions->actionNames().isEmpty());
    actions->doAction(actions->actionNames().front());
    QTest::qWait(150);
    apptest::settle();
  };
  // The row's primary action chooses it; the check follows the wizard.
  toggle("model.d");
  EXPECT_EQ(wizard().selectedModelID(), std::optional<std::string>("d"));
  EXPECT_TRUE(find<QAbstractButton>("model.d")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("model.a")->isChecked());
  // Toggling the chosen one keeps it chosen and checked.
  toggle("model.d");
  EXPECT_EQ(wizard().selectedModelID(), std::optional<std::string>("d"));
  EXPECT_TRUE(find<QAbstractButton>("model.d")->isChecked());
}

TEST_F(ModelStepTest, AFailedFetchShowsItsMessageAndIsTriedAgainOnTheNextVisit) {
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  commands.setCatalog([&]() -> engine::CatalogResponse {
    ++calls;
    while (hold) QThread::msleep(5);
    if (calls == 1) throw std::runtime_error("corvane: catalog failed");
    return apptest::catalogOf({}, "none");
  });
  open(std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
  ASSERT_TRUE(catalogueShown());
  auto* message = find<QLabel>("errorBox.message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), QString::fromUtf8("Couldn\u2019t load the model list. corvane: catalog failed"));

  // Back on the step: the second fetch shows its progress line.
  hold = true;
  wizard().setStep(Step::data);
  apptest::settle();
  wizard().setStep(Step::model);
  apptest::settle();
  EXPECT_TRUE(wizard().loadingCatalog());
  ASSERT_NE(find("model.loading"), nullptr);
  EXPECT_EQ(find<QLabel>("busy.text", find("model.loading"))->text(), QString::fromUtf8("Loading models\u2026"));
  EXPECT_EQ(find("errorBox"), nullptr);
  hold = false;
  ASSERT_TRUE(apptest::waitUntil([&] { return find("model.list") != nullptr; }));
  EXPECT_EQ(calls.load(), 2);
  // An empty catalogue: an empty list, no placeholder, Next stays off.
  EXPECT_TRUE(find("model.list")->findChildren<QAbstractButton*>().isEmpty());
  EXPECT_FALSE(find<QAbstractButton>("Next")->isEnabled());
  // A held catalogue is not fetched again.
  wizard().setStep(Step::data);
  apptest::settle();
  wizard().setStep(Step::model);
  apptest::settle();
  EXPECT_EQ(calls.load(), 2);
}
