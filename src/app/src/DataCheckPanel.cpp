// Placeholder until this panel lands.
#include "DataStep.h"

#include "app/TextBlock.h"
#include "app/Lab.h"
#include "assistant/ExampleGenerationModel.h"

namespace app {

namespace {
// Joins the subject to a fixed ending, so "The full-set panel" reads "The full-set panel is not
// built yet." Each call allocates a new widget without a parent, which the caller has to place or
// delete.
QWidget* notYet(const char* what) {
  return new TextBlock(QString::fromLatin1(what) + QStringLiteral(" is not built yet."), Lab::system(12), Lab::textLow);
}
}  // namespace

QWidget* DataStep::report(const engine::ValidateResponse&) { return notYet("The validation report"); }
QWidget* DataStep::expansionPanel() { return notYet("The full-set panel"); }
QWidget* DataStep::heldOutPanel() { return notYet("The held-out choice"); }
void DataStep::generateFullDataset() {}
void DataStep::acceptFullDataset() {}

}  // namespace app
