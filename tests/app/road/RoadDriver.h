#pragma once
// The whole road through the real window as a user walks it: the welcome,
// the Task step skipped, the shipped model chosen, the answer defined field
// by field, the sample receipts uploaded with their held-out file, a short
// real training run, scoring of base and trained model, a reading of the
// sample input and the export into a folder. Every action presses or types
// into a control found by its objectName or accessible name, as a screen
// reader or a person would reach it.
//
// With `keyboardOnly` set, every control is reached by Tab and pressed with
// Space, every text typed into the box Tab reached, every choice typed into
// its menu; after each press `walk` says where the focus went.
//
// With `accessibleOnly` set, the road is worked as assistive tools work it:
// every press is the control's primary accessible action, every text is
// written through the editable-text interface, a value through the value
// interface, and no key or mouse event is sent.
//
// Shared by the road's test, its pictures and the accessibility walk, so each
// leg answers an empty text when it went through and says what was missing
// otherwise (the picture program has no test framework), and `onScreen` is
// called at every screen worth looking at.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "AccessibleHands.h"
#include "AppTestSupport.h"
#include "CodexChild.h"
#include "FilePanels.h"
#include "app/shell/ContentView.h"
#include "app/shell/CorvaneApp.h"
#include "app/theme/LabControls.h"
#include "app/theme/StepWidgets.h"
#include "app/steps/train/LossChart.h"
#include "app/shell/MainWindow.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/AssistantBackend.h"
#include "assistant/CodexAppServer.h"
#include "assistant/Host.h"
#include "engine/AppLog.h"
#include "engine/CoreCLI.h"
#include "engine/Engine.h"
#include "engine/MLXInferenceBackend.h"

#include <QLineSeries>

namespace road {

namespace fs = std::filesystem;
using nlohmann::json;
using app::Step;

inline const fs::path kResources = CORVANE_RESOURCES;
inline fs::path sample(const char* name) { return kResources / "examples" / name; }

// The answer the sample receipts carry, as a user types it into the editor:
// name, kind of value (the editor's own labels) and the allowed values.
struct FieldEntry {
  const char* name;
  const char* kind;
  const char* values;
};
inline constexpr FieldEntry kReceiptFields[] = {
    {"vendor", "Text", ""},
    {"date", "Text", ""},
    {"total", "Number", ""},
    {"currency", "Fixed choices", "USD, EUR, GBP, JPY, CHF, CAD, AUD, SEK"},
    {"category", "Fixed choices", "meals, groceries, travel, fuel, lodging, office, software, pharmacy, entertainment"},
    {"payment_last4", "Text", ""},
};

inline void answerNextFilePanel(const fs::path& path) { apptest::answerNextFilePanel(path.string()); }

// Every process below `pid`, depth first.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t child : engine::Engine::children(pid)) {
    out.push_back(child);
    for (pid_t grandchild : descendants(child)) out.push_back(grandchild);
  }
  return out;
}

class Road {
 public:
  // `home` is a scratch folder of the caller's: the stand-in Codex server is
  // found first in its ~/.local/bin, and its script and record live there.
  explicit Road(const fs::path& home, bool verifyExport = true) : home_(home), verify_(verifyExport) {
    fs::remove_all(home_);
    fs::create_directories(home_ / ".local" / "bin");
    fs::create_symlink(FAKE_CODEX_SERVER, home_ / ".local" / "bin" / "codex");
    fs::create_directories(home_ / "codex-home");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("CORVANE_CODEX_HOME", (home_ / "codex-home").c_str(), 1);
    ::setenv("FAKE_CODEX_SCRIPT", (home_ / "script.json").c_str(), 1);
    ::setenv("FAKE_CODEX_RECORD", (home_ / "record.jsonl").c_str(), 1);
    ::setenv("CORVANE_THREADS", "2", 0);
    writeScript();
    assistant::host() = assistant::Host{};
    engine::CoreCLI cli(kResources, kResources / "bin" / "corvane", true);
    engine::EngineOptions options;
    options.inference = engine::makeMLXInferenceBackend();
    corvane = std::make_unique<app::CorvaneApp>(std::make_unique<engine::Engine>(std::move(options)),
        std::make_unique<app::WizardModel>(cli, app::WizardCommands::coreTool()));
    corvane->window().resize(1180, 860);
    checks = std::make_unique<apptest::CheckWatch>(corvane->wizard());
    corvane->launch();
  }
  ~Road() { close(); }

  // Everything the road started ends here: a run in flight, the assistant's
  // child, the window.
  void close() {
    if (corvane) {
      if (engine().training() || engine().exporting()) engine().cancelTraining();
      apptest::waitUntil([&] { return !engine().training() && !engine().exporting(); }, 30000);
      engine().waitForQueuedWork();
    }
    apptest::stopCodexChild();
    checks.reset();
    corvane.reset();
    engine::AppLog::flush();
  }

  app::WizardModel& wizard() { return corvane->wizard(); }
  engine::Engine& engine() { return corvane->engine(); }
  QWidget& window() { return corvane->window(); }
  const fs::path& home() const { return home_; }
  fs::path exportFolder() const { return home_ / "Packages"; }

  // A visible widget whose objectName or accessible name is `name`.
  template <class T = QWidget>
  T* find(const QString& name) {
    for (T* w : window().findChildren<T*>())
      if (w->isVisible() && (w->objectName() == name || w->accessibleName() == name)) return w;
    return nullptr;
  }
  QString textOf(const QString& name) {
    if (auto* t = find<app::TextBlock>(name)) return t->text();
    if (auto* l = find<QLabel>(name)) return l->text();
    return QStringLiteral("<not shown: %1>").arg(name);
  }
  // Every visible text on screen.
  QStringList texts(QWidget* in = nullptr) {
    QWidget* root = in ? in : &window();
    QStringList out;
    for (auto* t : root->findChildren<app::TextBlock*>())
      if (t->isVisible()) out << t->text();
    for (auto* l : root->findChildren<QLabel*>())
      if (l->isVisible()) out << l->text();
    for (auto* b : root->findChildren<QAbstractButton*>())
      if (b->isVisible()) out << b->text();
    return out;
  }
  bool shows(const QString& text) { return texts().contains(text); }
  bool showsPart(const QString& part) {
    for (const QString& t : texts())
      if (t.contains(part)) return true;
    return false;
  }
  QString footer() { return textOf(QStringLiteral("footer.status")); }

  // ---- the legs -------------------------------------------------------------

  std::string welcome() {
    if (!QTest::qWaitForWindowExposed(&window())) return "the window never came up";
    apptest::settle();
    if (!find("welcome")) return "no welcome screen";
    shot("welcome");
    return press("Add intelligence to my app");
  }

  std::string skipTask() {
    if (!find("taskStep")) return "the Task step did not open";
    shot("task");
    if (auto e = press(QString::fromUtf8("Skip \u2014 I know what I'm doing")); !e.empty()) return e;
    if (wizard().step() != Step::model) return "Skip did not move to the Model step";
    return {};
  }

  std::string chooseModel() {
    if (!apptest::waitUntil([&] { return find("model.stories260K") != nullptr; }, 30000))
      return "the catalogue never showed stories260K: " + wizard().catalogError().value_or("no error");
    if (keyboardOnly)
      walk << "the list came \u2192 " + (QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName()
                                                                     : QStringLiteral("(nothing)"));
    if (auto e = press("model.stories260K"); !e.empty()) return e;
    if (wizard().selectedModelID() != std::optional<std::string>("stories260K")) return "the model was not chosen";
    shot("model");
    return press("Next");
  }

  std::string defineAnswer() {
    if (wizard().step() != Step::data) return "Next did not move to the Data step";
    if (!find("contract.editor")) return "no answer editor on the Data step";
    shot("data-answer-empty");
    if (find("Start with a blank answer"))
      if (auto e = press("Start with a blank answer"); !e.empty()) return e;
    type("contract.name", "Receipt");
    type("contract.description", "The key fields of one receipt.");
    int position = 0;
    for (const FieldEntry& f : kReceiptFields) {
      const QString id = QStringLiteral("contract.field.") + QString::number(position);
      if (position > 0)
        if (auto e = press("Add another field"); !e.empty()) return e;
      if (!apptest::waitUntil([&] { return find(id + ".name") != nullptr; }, 5000))
        return "field " + std::to_string(position + 1) + " has no name box";
      type(id + ".name", f.name);
      type(id + ".description", QStringLiteral("The ") + f.name + QStringLiteral(" of the receipt."));
      auto* kind = find<QComboBox>(id + ".type");
      if (!kind) return "field " + std::to_string(position + 1) + " has no type choice";
      const int index = kind->findText(QString::fromLatin1(f.kind));
      if (index < 0) return std::string("no type ") + f.kind;
      if (keyboardOnly) {
        if (!tabTo(kind)) return "Tab never reaches the type of field " + std::to_string(position + 1);
        // The first word finds the choice; a space would open the menu.
        QTest::keyClicks(kind, QString::fromLatin1(f.kind).section(' ', 0, 0));
        if (kind->currentIndex() != index) return std::string("typing ") + f.kind + " did not choose it";
      } else {
        kind->setCurrentIndex(index);
        if (!accessibleOnly) emit kind->activated(index);
      }
      apptest::settle();
      if (*f.values) type(id + ".values", f.values);
      ++position;
    }
    if (auto e = answerFollowsEditor(); !e.empty()) return e;
    shot("data-answer");
    if (auto e = press("Use this answer"); !e.empty()) return e;
    if (!apptest::waitUntil([&] { return wizard().outputSchemaApproved(); }, 5000))
      return "the answer was not approved: " + textOf("contract.approve.error").toStdString();
    shot("data-answer-confirmed");
    return press("Next");
  }

  std::string uploadExamples() {
    if (!find("customDatasetPanel")) return "no upload panel on the add part";
    shot("data-add");
    const int mark = checks->ended();
    answerNextFilePanel(sample("train-receipts-v2.jsonl"));
    if (auto e = press("Choose dataset"); !e.empty()) return e;
    if (!apptest::waitUntil([&] { return wizard().datasetOrigin() == app::DatasetOrigin::uploaded; }, 10000))
      return "the chosen file was not taken" + panelFailure();
    if (!checks->landedSince(mark, 60000)) return "the check of the chosen file never ended";
    apptest::settle();
    if (wizard().validateError()) return "the check failed: " + *wizard().validateError();
    if (!wizard().dataDone()) return "the check did not pass: " + wizard().validation()->toJson().dump();
    shot("data-checked");
    return {};
  }

  std::string chooseHeldOut() {
    if (!find("heldOutPanel")) return "no held-out choice";
    answerNextFilePanel(sample("eval-receipts.jsonl"));
    if (auto e = press("Use my own file"); !e.empty()) return e;
    if (!apptest::waitUntil([&] { return !wizard().evalPath().empty(); }, 10000))
      return "the held-out file was not taken" + panelFailure();
    apptest::settle();
    shot("data-held-out");
    return press("Next");
  }

  // A short real run: the Smoke test preset, or `rounds` when given.
  std::string train(int rounds = 0) {
    if (wizard().step() != Step::train) return "Next did not move to the Train step";
    shot("train");
    if (accessibleOnly || rounds == 0) {
      if (auto e = press("train.preset.Smoke test"); !e.empty()) return e;
      if (wizard().trainConfig().steps != 20)
        return "the Smoke test preset left the rounds at " + std::to_string(wizard().trainConfig().steps);
    }
    if (rounds > 0 && accessibleOnly) {
      auto* slider = find<QSlider>("train.rounds.slider");
      QAccessibleInterface* a = slider ? QAccessible::queryAccessibleInterface(slider) : nullptr;
      if (!a || !a->valueInterface()) return "the rounds slider has no accessible value";
      a->valueInterface()->setCurrentValue(rounds);
      apptest::settle();
      if (wizard().trainConfig().steps != rounds)
        return "the rounds slider set to " + std::to_string(rounds) + " left the rounds at " +
               std::to_string(wizard().trainConfig().steps);
    } else if (rounds > 0) {
      auto cfg = wizard().trainConfig();
      cfg.steps = rounds;
      wizard().setTrainConfig(cfg);
      apptest::settle();
    }
    if (auto e = press("Start training"); !e.empty()) return e;
    if (!engine().training()) return "Start training started nothing";
    auto* chart = window().findChild<app::LossChart*>();
    if (!chart) return "no loss chart";
    if (!apptest::waitUntil([&] { return chart->raw()->count() >= 3; }, 120000))
      return "no live chart points: " + engine().trainStatus();
    livePoints = int(chart->raw()->count());
    shot("train-running");
    if (!apptest::waitUntil([&] { return !engine().training(); }, 300000)) return "the run never ended";
    apptest::settle();
    if (engine().phase() != "done") return "the run ended in " + engine().phase() + ": " + engine().trainStatus();
    shot("train-done");
    return {};
  }

  std::string score(int rows = 5) {
    if (wizard().step() != Step::score) return "Next did not move to the Score step";
    auto* stepper = find<app::PMStepper>("score.sampleStepper");
    if (!stepper) return "no sample stepper";
    if (!apptest::waitUntil([&] { return !textOf("score.count").startsWith(QStringLiteral("Reading ")); }, 10000))
      return "the held-out rows were never read: " + textOf("score.count").toStdString();
    for (int i = 0; i < 10 && textOf("score.sampleFigure") != QString::number(rows); ++i) {
      if (!stepper->minusButton()->isEnabled()) break;
      work(stepper->minusButton());
    }
    if (textOf("score.sampleFigure") != QString::number(rows))
      return "the sample stepper stopped at " + textOf("score.sampleFigure").toStdString();
    auto* base = find<QCheckBox>("score.includeBase");
    if (!base) return "no base-model choice";
    if (!base->isChecked()) work(base);
    if (!base->isChecked()) return "the base-model choice did not take";
    shot("score");
    if (auto e = press("Score it"); !e.empty()) return e;
    if (!apptest::waitUntil([&] { return find("heldOutLoss.report") != nullptr && !engine().evalRunning() && !engine().heldOutLossRunning(); }, 600000))
      return "no held-out loss after scoring";
    apptest::settle();
    shot("score-done");
    return {};
  }

  std::string readSample() {
    if (wizard().step() != Step::result) return "Next did not move to the Result step";
    shot("result");
    // The answer grows while the model writes it: every piece that arrives,
    // watched from before the press (a press through the accessible action
    // lets events run while its click animates).
    std::vector<std::string> pieces;
    auto stream = QObject::connect(&engine(), &engine::Engine::outputChanged, &window(), [&] {
      if (!engine().output().empty() && (pieces.empty() || pieces.back() != engine().output()))
        pieces.push_back(engine().output());
    });
    if (auto e = press("Read it with your model"); !e.empty()) {
      QObject::disconnect(stream);
      return e;
    }
    const bool ended = apptest::waitUntil([&] { return !engine().generating() && !pieces.empty(); }, 120000);
    QObject::disconnect(stream);
    streamedStates = int(pieces.size());
    apptest::settle();
    if (!ended) return "the reading never ended";
    shot("result-done");
    return {};
  }

  std::string ship(const QString& name = QStringLiteral("ReceiptKit")) {
    if (wizard().step() != Step::export_) return "Next did not move to the Ship step";
    if (!find<QLineEdit>("ship.name")) return "no package name";
    type("ship.name", name);
    if (wizard().exportName() != name.toStdString())
      return "the package name reads " + name.toStdString() + " but the wizard holds " + wizard().exportName();
    if (!textOf("ship.importCaption").contains(QStringLiteral("import ") + name))
      return "the import line does not name " + name.toStdString();
    if (auto* check = find<QCheckBox>("ship.verify"); check && check->isChecked() != verify_) work(check);
    if (wizard().verifyExport() != verify_) return "the compile check choice did not take";
    if (auto* bundle = find<QAbstractButton>("ship.bundle")) work(bundle);
    if (!wizard().bundleWeights()) return "including the weights did not take";
    shot("ship");
    fs::create_directories(exportFolder());
    answerNextFilePanel(exportFolder());
    if (auto e = press("ship.create"); !e.empty()) return e;
    // A quick export may be over before the accessible press returns.
    if (!apptest::waitUntil([&] { return engine().exporting() || engine().exportedPackage(); }, 10000))
      return "the export never started" + panelFailure();
    if (engine().exporting()) shot("ship-running");
    if (!apptest::waitUntil([&] { return !engine().exporting(); }, 600000)) return "the export never ended";
    apptest::settle();
    if (!engine().exportedPackage()) {
      std::string log;
      for (const auto& l : engine().exportLog()) log += l + "\n";
      return "no package: " + log;
    }
    if (!textOf("ship.usage").contains(QStringLiteral("import ") + name))
      return "the usage lines do not name " + name.toStdString();
    shot("ship-done");
    return {};
  }

  std::string next() { return press("Next"); }

  std::string quit() {
    corvane->quit();
    apptest::settle();
    return {};
  }

  // Shown the road's screens as they come (set by the pictures and the walk).
  std::function<void(const QString&)> onScreen;
  int livePoints = 0;
  int streamedStates = 0;

  // Presses the visible control called `name`; an error names what was missing.
  std::string press(const QString& name) {
    apptest::settle();
    auto* b = find<QAbstractButton>(name);
    if (!b) apptest::waitUntil([&] { return (b = find<QAbstractButton>(name)) != nullptr; }, 5000);
    if (!b) return "no visible control " + name.toStdString() + " on the " + app::title(wizard().step()).toStdString() +
                   " step";
    if (!b->isEnabled()) return name.toStdString() + " is not enabled (footer: " + footer().toStdString() + ")";
    work(b);
    return {};
  }
  // Presses or toggles `b`: a click, or its primary accessible action.
  void work(QAbstractButton* b) {
    if (accessibleOnly) {
      apptest::actAccessibly(b);
      return;
    }
    if (keyboardOnly) {
      const QString name = b->accessibleName().isEmpty() ? b->objectName() : b->accessibleName();
      if (!tabTo(b)) {
        walk << "Tab never reached " + name;
        return;
      }
      QTest::keyClick(b, Qt::Key_Space);
      apptest::settle();
      backToTheWindow();
      // Where the press left the focus, once what it opened has come.
      QWidget* focus = QApplication::focusWidget();
      apptest::waitUntil(
          [&] {
            focus = QApplication::focusWidget();
            return focus && focus->isVisible() && !QAccessible::queryAccessibleInterface(focus)
                                                        ->text(QAccessible::Name)
                                                        .isEmpty();
          },
          3000);
      const QString heard = focus ? QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name) : QString();
      walk << "Space on " + name + " \u2192 " +
                  (heard.isEmpty() ? QStringLiteral("(no named control: ") +
                                         (focus ? QString::fromLatin1(focus->metaObject()->className()) + " " +
                                                      focus->objectName() + (focus->isVisible() ? "" : " hidden")
                                                : QStringLiteral("nothing")) +
                                         ")"
                                   : heard);
      if (heard.isEmpty()) unnamedFocus << name;
      return;
    }
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(qMin(10, b->width() / 2), b->height() / 2));
    apptest::settle();
  }
  void type(const QString& name, const QString& text) {
    auto* field = find<QLineEdit>(name);
    if (!field) return;
    if (accessibleOnly) {
      apptest::writeAccessibly(field, text);
    } else if (keyboardOnly) {
      // Tab selects what the box holds, so typing replaces it.
      if (!tabTo(field)) {
        walk << "Tab never reached " + name;
        return;
      }
      QTest::keyClicks(field, text);
      walk << "typed into " + field->accessibleName();
    } else {
      field->setFocus();
      field->selectAll();
      QTest::keyClicks(field, text);
      field->clearFocus();
    }
    apptest::settle();
  }

  // The contract the wizard holds is the one typed into the editor.
  std::string answerFollowsEditor() {
    const auto& schema = wizard().outputSchema();
    if (!schema) return "the wizard holds no contract";
    if (schema->recordName != "Receipt" || schema->description != "The key fields of one receipt.")
      return "the contract's name reads \"" + schema->recordName + "\"";
    if (schema->fields.size() != std::size(kReceiptFields))
      return "the contract holds " + std::to_string(schema->fields.size()) + " fields";
    static const std::map<std::string, std::string> stored{
        {"Text", "string"}, {"Number", "number"}, {"Fixed choices", "enum"}};
    for (size_t i = 0; i < schema->fields.size(); ++i) {
      const auto& f = schema->fields[i];
      const FieldEntry& typed = kReceiptFields[i];
      std::string values;
      if (f.values)
        for (const auto& v : *f.values) values += (values.empty() ? "" : ", ") + v;
      if (f.name != typed.name || f.description != std::string("The ") + typed.name + " of the receipt." ||
          f.type != stored.at(typed.kind) || values != typed.values)
        return "field " + std::to_string(i + 1) + " reads \"" + f.name + "\" (" + f.type + ", \"" + f.description +
               "\", \"" + values + "\")";
    }
    return {};
  }

  // Worked through the accessible interfaces alone (set before the legs).
  bool accessibleOnly = false;
  // Worked by Tab, Space and typing alone (set before the legs).
  bool keyboardOnly = false;
  // Each press and what had the focus after it; the presses after which no
  // named control had it.
  QStringList walk;
  QStringList unnamedFocus;

  // A file panel closed: the window comes back to the front, as a window
  // manager brings it back (the offscreen platform has none).
  void backToTheWindow() {
    if (QApplication::activeWindow() || QApplication::activeModalWidget()) return;
    window().activateWindow();
    QTest::qWaitForWindowActive(&window());
    apptest::settle();
  }
  // Tab from wherever the focus is until it reaches `w`, once round the window at most.
  bool tabTo(QWidget* w) {
    backToTheWindow();
    for (int i = 0; i < 120 && QApplication::focusWidget() != w; ++i) {
      QWidget* from = QApplication::focusWidget();
      QTest::keyClick(from ? from : &window(), Qt::Key_Tab);
    }
    return QApplication::focusWidget() == w;
  }

 private:
  // What the last file panel showed when an answer did not go through.
  static std::string panelFailure() {
    const std::string& failure = apptest::lastFilePanelFailure();
    return failure.empty() ? std::string() : " (" + failure + ")";
  }
  void shot(const QString& name) {
    if (!onScreen) return;
    apptest::settle();
    onScreen(name);
  }
  void writeScript() {
    // Signed in; every assistant turn answers with a verdict the results
    // review can read.
    json turn = json::array({{{"result", {{"turn", {{"id", "u1"}}}}}},
                             {{"notify", "item/completed"},
                              {"params",
                               {{"threadId", "t1"},
                                {"item",
                                 {{"type", "agentMessage"},
                                  {"text", R"({"verdict": "iterate", "headline": "Train it for longer."})"}}}}}},
                             {{"notify", "turn/completed"}, {"params", {{"threadId", "t1"}}}}});
    json on;
    on["account/read"] = json::array({json::array({{{"result", {{"account", {{"email", "ana@example.com"}}}}}}})});
    on["thread/start"] = json::array({json::array({{{"result", {{"thread", {{"id", "t1"}}}}}}})});
    on["turn/start"] = json::array({turn});
    std::ofstream(home_ / "script.json") << json{{"on", on}}.dump();
  }

  fs::path home_;
  bool verify_;

 public:
  std::unique_ptr<app::CorvaneApp> corvane;
  std::unique_ptr<apptest::CheckWatch> checks;
};

}  // namespace road
