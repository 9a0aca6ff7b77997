// Pictures of the Model step: the real catalogue with a model that is not on
// this computer and one the engine does not read, each detail sheet, and a
// failed fetch.
#include <QAbstractButton>
#include <QDialog>

#include <cstdlib>

#include "AppTestSupport.h"
#include "Shots.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "engine/Engine.h"

using namespace app;
namespace fs = std::filesystem;

namespace {

// Clicks the model's visible details button, lets the event loop settle, then looks the dialog up
// by name. Hidden widgets of the same name may still exist, so both loops test visibility. Returns
// null when no sheet is showing.
QDialog* openSheet(QWidget& window, const QString& id) {
  for (auto* b : window.findChildren<QAbstractButton*>("model." + id + ".details"))
    if (b->isVisible()) b->click();
  apptest::settle();
  for (auto* d : window.findChildren<QDialog*>("modelDetail"))
    if (d->isVisible()) return d;
  return nullptr;
}

}  // namespace

CORVANE_SHOTS(model) {
  apptest::ScopedWorkspace workspace;
  const fs::path resources = CORVANE_RESOURCES;
  const fs::path models = workspace.dir() / "more-models";
  // A config and a tokenizer but no weights: the catalogue lists this folder, yet its model can't
  // be chosen.
  apptest::writeFile(models / "Qwen2.5-0.5B-Instruct" / "config.json",
                     R"({"architectures": ["Qwen2ForCausalLM"], "max_position_embeddings": 32768})");
  apptest::writeFile(models / "Qwen2.5-0.5B-Instruct" / "tokenizer.json", "{}");
  apptest::writeFile(models / "mamba-130m" / "config.json", R"({"architectures": ["MambaForCausalLM"]})");
  ::setenv("CORVANE_MODELS_DIR", models.c_str(), 1);
  {
    // The variable must stay set until the catalogue has been fetched, so this application lives
    // and ends in a block before the unsetenv.
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(engine::CoreCLI(resources, resources / "bin" / "corvane", false),
                                                     WizardCommands::coreTool()));
    MainWindow& window = corvane.window();
    window.resize(1180, 780);
    corvane.launch();
    corvane.wizard().setStarted(true);
    // Showing this step starts a fetch when no catalogue is held.
    corvane.wizard().setStep(Step::model);
    // An error ends the wait as well, so a failed fetch doesn't use up the 30 seconds.
    apptest::waitUntil([&] { return corvane.wizard().catalog().has_value() || corvane.wizard().catalogError(); }, 30000);
    shots.save(&window, "catalogue");
    // Only the first entry spells out std::pair; the braced ones after it convert to that type.
    for (auto [id, name] : {std::pair{"stories260K", "detail-ready"}, {"Qwen2.5-0.5B-Instruct", "detail-not-here"},
                            {"mamba-130m", "detail-unsupported"}}) {
      if (QDialog* sheet = openSheet(window, id)) {
        shots.save(sheet, name);
        // Closed before the next round, since openSheet returns the first visible sheet and could
        // otherwise hand back this one.
        sheet->reject();
        apptest::settle();
      }
    }
  }
  ::unsetenv("CORVANE_MODELS_DIR");

  // Declared outside the block so that it outlives the application using its commands.
  apptest::ScriptedCommands commands;
  commands.setCatalog([]() -> engine::CatalogResponse {
    throw std::runtime_error("The core tool could not be found at /usr/share/corvane/bin/corvane.");
  });
  {
    CorvaneApp corvane(std::make_unique<engine::Engine>(),
                       std::make_unique<WizardModel>(apptest::fakeCLI(workspace.dir()), commands.commands()));
    corvane.window().resize(1180, 780);
    corvane.launch();
    corvane.wizard().setStarted(true);
    corvane.wizard().setStep(Step::model);
    apptest::waitUntil([&] { return corvane.wizard().catalogError().has_value(); });
    shots.save(&corvane.window(), "failed");
  }
  commands.releaseAll();
}
